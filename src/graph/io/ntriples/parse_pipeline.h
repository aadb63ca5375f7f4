// The front of an N-Triples load: a reader thread cuts the decoded input
// into line batches, worker threads parse and fold each batch into its
// entity blocks (entity_block.h), and the loader takes the parsed batches
// in input order. With no workers the loader's own thread parses.
//
// Memory in flight is bounded: the reader runs at most a few batches ahead
// of the workers, and a worker holds a parsed batch back while it is more
// than a window of batches ahead of the loader.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/result.h"
#include "graph/io/ntriples/channel.h"
#include "graph/io/ntriples/entity_block.h"
#include "graph/io/ntriples/input.h"
#include "graph/io/ntriples/parallel_bz2.h"

namespace ombrix::ntriples {

using ParsedMessage = std::variant<ParsedBatch, ReadFailure>;

// Parse workers for this many processors: all but the loader's and the
// reader's, at least one and at most six (the loader's thread bounds the
// rate beyond that).
size_t parse_workers_for(size_t processors);

class ParsePipeline {
 public:
  struct Config {
    size_t workers = 0;  // 0: the loader's thread parses
    LineBatchLimits limits;
  };

  explicit ParsePipeline(const NtriplesLoadOptions& opt) : opt_(opt) {}
  ~ParsePipeline() { stop(); }
  ParsePipeline(const ParsePipeline&) = delete;
  ParsePipeline& operator=(const ParsePipeline&) = delete;

  Expected<void, std::string> start(std::unique_ptr<ByteReader> reader, const Config& config);
  // The next batch in input order, the read failure that ended the input
  // (the last message), or none at the end. A worker's std::bad_alloc is
  // rethrown here.
  std::optional<ParsedMessage> next();
  // Stops and joins every thread; what was not taken is dropped.
  void stop();

 private:
  void work();

  const NtriplesLoadOptions& opt_;
  std::unique_ptr<BatchPool> pool_;
  std::shared_ptr<Channel<BatchMessage>> in_;
  std::thread reader_;
  std::vector<std::thread> workers_;
  // Taking a batch and numbering it happen together.
  std::mutex take_mu_;
  uint64_t taken_ = 0;
  // Parsed batches waiting for the loader, by number.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, ParsedMessage> done_;
  uint64_t next_out_ = 0;
  std::optional<uint64_t> end_;  // the number of batches, once the input ended
  std::exception_ptr failure_;
  bool stopping_ = false;
  size_t window_ = 1;
};

}  // namespace ombrix::ntriples
