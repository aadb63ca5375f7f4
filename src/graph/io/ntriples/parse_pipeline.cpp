/*
 * One reader thread fills a shared channel; each worker numbers what it receives, parses it
 * outside the locks and files the result in done_ under that number. next() hands results out by
 * next_out_, so input order holds whichever worker finishes first. mu_ and cv_ cover done_, the
 * end mark, the failure and the stop flag. start() has to succeed before next(), because it
 * creates the channel and the pool.
 */
#include "graph/io/ntriples/parse_pipeline.h"

#include <algorithm>
#include <new>
#include <system_error>

namespace ombrix::ntriples {

// The test keeps the unsigned subtraction from wrapping: 0 or 1 processors give 1 worker, 4 give
// 2, 16 give 6.
size_t parse_workers_for(size_t processors) {
  return std::clamp<size_t>(processors > 2 ? processors - 2 : 1, 1, 6);
}

Expected<void, std::string> ParsePipeline::start(std::unique_ptr<ByteReader> reader, const Config& config) {
  const size_t workers = config.workers;
  // Two batches queued per worker keep them fed; the loader finds the next
  // batch parsed while the workers hold a window of those after it.
  in_ = std::make_shared<Channel<BatchMessage>>(workers == 0 ? kBatchChannelCapacity : 2 * workers);
  window_ = 2 * workers + 2;
  pool_ = std::make_unique<BatchPool>(workers + 2);
  LineBatchLimits limits = config.limits;
  limits.pool = pool_.get();
  try {
    reader_ = std::thread([r = std::move(reader), s = Sender<BatchMessage>(in_), limits]() mutable {
      read_input_batches(std::move(r), std::move(s), limits);
    });
  } catch (const std::system_error& e) {
    return unexpected("Cannot start the reader thread: " + std::string(e.what()));
  }
  for (size_t i = 0; i < workers; ++i) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      stop();
      return unexpected("Cannot start the parser threads: " + std::string(e.what()));
    }
  }
  return {};
}

void ParsePipeline::work() {
  for (;;) {
    std::optional<BatchMessage> msg;
    uint64_t seq;
    {
      // Held across recv(), so that numbers follow channel order; two workers receiving at once
      // could otherwise number their batches the wrong way round.
      std::lock_guard take(take_mu_);
      msg = in_->recv();
      seq = taken_++;
    }
    std::unique_lock lock(mu_, std::defer_lock);
    if (!msg) {
      lock.lock();
      // Each worker draws a number past the last message, so the smallest is the message count:
      // after messages 0 to 4, three workers draw 5, 6 and 7, and end_ becomes 5.
      if (!end_ || seq < *end_) end_ = seq;
      cv_.notify_all();
      return;
    }
    std::optional<ParsedMessage> out;
    try {
      if (auto* f = std::get_if<ReadFailure>(&*msg)) {
        out.emplace(std::move(*f));
      } else {
        out.emplace(parse_batch(std::get<LineBatch>(*msg), opt_));
        pool_->give(std::move(std::get<LineBatch>(*msg)));
      }
    } catch (const std::bad_alloc&) {
      lock.lock();
      if (!failure_) failure_ = std::current_exception();
      stopping_ = true;
      cv_.notify_all();
      return;
    }
    msg.reset();
    lock.lock();
    // The batch numbered next_out_ passes at once, as window_ is at least 2, so the loader never
    // waits for a result held back here.
    cv_.wait(lock, [&] { return stopping_ || seq < next_out_ + window_; });
    if (stopping_) return;
    done_.emplace(seq, std::move(*out));
    cv_.notify_all();
  }
}

std::optional<ParsedMessage> ParsePipeline::next() {
  if (workers_.empty()) {
    std::optional<BatchMessage> msg = in_->recv();
    if (!msg) return std::nullopt;
    if (auto* f = std::get_if<ReadFailure>(&*msg)) return ParsedMessage(std::move(*f));
    ParsedMessage parsed(parse_batch(std::get<LineBatch>(*msg), opt_));
    pool_->give(std::move(std::get<LineBatch>(*msg)));
    return parsed;
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return failure_ || done_.contains(next_out_) || (end_ && next_out_ >= *end_); });
  if (failure_) std::rethrow_exception(failure_);
  auto it = done_.find(next_out_);
  if (it == done_.end()) return std::nullopt;
  ParsedMessage m = std::move(it->second);
  done_.erase(it);
  ++next_out_;
  cv_.notify_all();
  return m;
}

void ParsePipeline::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Closed before the joins: a reader blocked on a full channel could otherwise never be joined.
  if (in_) in_->close_receiver();
  if (reader_.joinable()) reader_.join();
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  workers_.clear();
  std::lock_guard lock(mu_);
  done_.clear();
}

}  // namespace ombrix::ntriples
