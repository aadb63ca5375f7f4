// SecClient: the one HTTP client of the SEC downloads.
//
// Every request carries the caller's User-Agent (EDGAR blocks anonymous
// clients), waits for a cell of the client's rate limiter (EDGAR allows ten
// requests a second) and backs off on 429 and 5xx with one sequence per
// request: 1000, 2000, 4000 … 30000 ms. Each retry after a bad status is
// announced by an "ombrix-sec: ..." line on standard error.
//
// A response body (decoded) longer than the client's body limit ends the
// transfer with an Http error naming the limit, not retried; a download_to
// then leaves `dest` as it was (no partial file under that name).
//
// Copies are cheap and share the connection cache, the limiter and the user
// agent, so every copy draws on one rate budget; the client is safe for use
// from several threads. Calls block the calling thread (sleeps included);
// callers release the Python interpreter lock around them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "sec/sec_error.h"

namespace ombrix::sec {

// The setting of the body limit of the Python functions' clients, and its
// default: 4 GiB, room for the bulk submissions archive (about 1.5 GB) to
// grow while a runaway or hostile answer still stops well short of a full
// disk.
inline constexpr const char* kMaxDownloadVariable = "OMBRIX_SEC_MAX_DOWNLOAD_BYTES";
inline constexpr uint64_t kDefaultMaxDownloadBytes = uint64_t{4} << 30;

// The words of the error of a body over the limit, by which the batch
// fetches tell it from the other failures that count an item as skipped.
inline constexpr const char* kOverLimitWords = " is larger than the download limit of ";
inline bool is_over_download_limit(const SecError& e) {
  return e.kind == SecError::Kind::Http && e.text.find(kOverLimitWords) != std::string::npos;
}

// Where a response body goes (a string or a file being written).
class BodySink;

// The wait between two attempts of a request. Tests install their own to
// read the backoff sequence (its doubling and its cap) without waiting it
// out; nullptr restores the real sleep. Process-wide.
using BackoffWait = void (*)(uint64_t ms);
void set_backoff_wait(BackoffWait wait);

class SecClient {
 public:
  // Trims the user agent (Unicode white space at both ends): empty gives
  // MissingUserAgent; one without '@' prints a warning and is used anyway; a
  // control character in it gives Http. rate_per_sec 0 gives Decode.
  static SecResult<SecClient> create(std::string_view user_agent, uint32_t rate_per_sec, uint64_t max_retries,
                                     uint64_t max_body_bytes = UINT64_MAX);

  // The whole (decoded) body of a 2xx response.
  SecResult<std::string> get(const std::string& url) const;

  // Streams the body into a fresh temporary file beside `dest` and renames it
  // into place, so `dest` never holds a partial body. With skip_if_exists an
  // existing regular file at `dest` is kept and nothing is requested (false).
  // True when the file was fetched and stored.
  SecResult<bool> download_to(const std::string& url, const std::filesystem::path& dest, bool skip_if_exists) const;

  const std::string& user_agent() const;
  uint64_t max_retries() const { return max_retries_; }

 private:
  struct Shared;
  SecClient(std::shared_ptr<Shared> shared, uint64_t max_retries)
      : shared_(std::move(shared)), max_retries_(max_retries) {}
  SecStatus fetch(const std::string& url, BodySink& sink) const;

  std::shared_ptr<Shared> shared_;
  uint64_t max_retries_ = 3;
};

// The user agent with Unicode white space removed at both ends.
std::string trim_user_agent(std::string_view user_agent);

}  // namespace ombrix::sec
