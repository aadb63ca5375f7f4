/*
 * Fetches JSON over HTTP with rate limiting and retries, without blocking on the transfer. Each
 * get_json call owns one Request that passes from the limiter to a curl transfer on the runtime
 * and then to finish_attempt, which either reports through done or sets a timer for another
 * attempt. The callbacks hold copies of the client and shared ownership of the Request, so the
 * caller's client may go away meanwhile; the Runtime is held by plain pointer and must outlive
 * them.
 */
#include "sodir/client.h"

#include <curl/curl.h>

#include <algorithm>
#include "sodir/text_format.h"

namespace ombrix::sodir {

// State of one get_json call across all its attempts. attempt counts the retries already
// scheduled, and backoff_ms is the wait before the next one.
struct SodirClient::Request {
  std::string url;
  JsonDone done;
  uint64_t attempt = 0;
  int64_t backoff_ms = kFirstBackoffMs;
  std::string body;
  bool too_large = false;
  char errbuf[CURL_ERROR_SIZE] = {};
};

namespace {

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::pair<std::string*, bool*>*>(user);
  size_t bytes = size * n;
  // Checked before appending, so the buffer never passes the limit; a body of exactly
  // kMaxBodyBytes is still accepted.
  if (body->first->size() + bytes > kMaxBodyBytes) {
    *body->second = true;
    // curl reports this as a write error; the flag lets finish_attempt tell it from other
    // failures.
    return 0;  // aborts the transfer
  }
  body->first->append(data, bytes);
  return bytes;
}

// Failures before any response where trying again may help.
bool retryable_before_response(int code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SEND_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
      return true;
    default:
      return false;
  }
}

std::string transfer_error_text(int code, const char* errbuf, const std::string& url) {
  std::string detail = errbuf && *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(CURLcode(code)));
  return fmt("error sending request for url ({}): {}", url, detail);
}

}  // namespace

// max_retries counts repeats, so 3 allows four requests and 0 allows one.
SodirResult<SodirClient> SodirClient::create(Runtime& rt, uint32_t rate_per_sec, uint64_t max_retries) {
  if (rate_per_sec == 0) return unexpected(SodirError::decode("rate_per_sec must be > 0"));
  return SodirClient(rt, std::make_shared<RateLimiter>(rt, rate_per_sec), max_retries);
}

void SodirClient::get_json(std::string url, JsonDone done) const {
  auto req = std::make_shared<Request>();
  req->url = std::move(url);
  req->done = std::move(done);
  attempt(std::move(req));
}

void SodirClient::attempt(std::shared_ptr<Request> req) const {
  SodirClient self = *this;
  limiter_->acquire([self, req] {
    CURL* easy = curl_easy_init();
    if (!easy) {
      req->done(unexpected(SodirError::http("cannot create an HTTP request handle")));
      return;
    }
    // A failed attempt may have left part of a body, which would otherwise be joined to the new
    // one.
    req->body.clear();
    req->too_large = false;
    req->errbuf[0] = '\0';
    // curl keeps only raw pointers to this pair and to errbuf; the completion callback below
    // captures sink and req to keep both alive.
    auto sink = std::make_shared<std::pair<std::string*, bool*>>(&req->body, &req->too_large);
    curl_easy_setopt(easy, CURLOPT_URL, req->url.c_str());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 60000L);
    // Keeps curl from using signals for timeouts, which is unsuitable in a process with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed only to https, so a redirect cannot downgrade
    // the transfer to plain text.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, sink.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, req->errbuf);
    self.rt_->start_transfer(easy, [self, req, sink, easy](int code) { self.finish_attempt(req, code, easy); });
  });
}

// Waits 500, 1000, 2000, 4000, 8000, 16000 and then 30000 ms, as 32000 is capped. The repeat goes
// through the limiter again and so counts against the rate.
void SodirClient::retry_later(std::shared_ptr<Request> req) const {
  auto at = Runtime::Clock::now() + std::chrono::milliseconds(req->backoff_ms);
  req->backoff_ms = std::min(req->backoff_ms * 2, kMaxBackoffMs);
  ++req->attempt;
  SodirClient self = *this;
  rt_->add_timer(at, [self, req] { self.attempt(req); });
}

void SodirClient::finish_attempt(std::shared_ptr<Request> req, int code, CURL* easy) const {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  bool last = req->attempt >= max_retries_;
  bool success_status = status >= 200 && status <= 299;
  // Comes first, because such a transfer usually has status 200 and would otherwise be reported as
  // a generic transfer error.
  if (code != CURLE_OK && req->too_large) {
    req->done(unexpected(SodirError::http(
        fmt("response body from {} exceeds the limit of {} bytes", req->url, kMaxBodyBytes))));
    return;
  }
  // A transfer that failed after an error status such as 503 skips this branch and is judged by
  // its status below.
  if (code != CURLE_OK && (status == 0 || success_status)) {
    // No response, or the body broke off: only the failures that may pass
    // are retried (while reading a body, only a timeout).
    bool retry = status == 0 ? retryable_before_response(code) : code == CURLE_OPERATION_TIMEDOUT;
    if (!retry || last) {
      req->done(unexpected(SodirError::http(transfer_error_text(code, req->errbuf, req->url))));
      return;
    }
    retry_later(std::move(req));
    return;
  }
  if (status == 429 || (status >= 500 && status <= 599)) {
    if (last) {
      req->done(unexpected(SodirError::rate_limited(req->attempt)));
      return;
    }
    retry_later(std::move(req));
    return;
  }
  if (!success_status) {
    req->done(unexpected(SodirError::bad_response(req->url, uint16_t(std::clamp<long>(status, 0, 65535)))));
    return;
  }
  auto doc = parse_json(req->body);
  // Swapping releases the buffer, which clear() need not do, before done runs.
  std::string().swap(req->body);
  if (!doc) {
    req->done(unexpected(SodirError::decode(fmt("json from {}: {}", req->url, doc.error()))));
    return;
  }
  req->done(std::move(doc).value());
}

}  // namespace ombrix::sodir
