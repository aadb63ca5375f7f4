/*
 * Performs HTTP GETs with libcurl under a rate limit, retries the failures that may pass, and
 * streams each decoded body into a sink: a string, or a temporary file renamed into place. get and
 * download_to both go through fetch, which for each attempt restarts the sink, waits on the
 * limiter and runs a new easy handle. During the transfer on_body judges status and size chunk by
 * chunk and leaves its verdict in a Transfer, from which fetch then picks success, retry or error.
 * Copies of a client point to one Shared, whose mutexes guard the curl caches across threads. A
 * file sink needs commit after a successful fetch.
 */
#include "sec/sec_client.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "common/fs.h"
#include "common/text.h"
#include "sec/layout.h"
#include "sec/rate_limiter.h"

namespace ombrix::sec {

namespace {

constexpr long kConnectTimeoutMs = 15'000;
// Bounds one whole attempt, name lookup and redirects included. Each retry gets a new 120 s, and
// the backoff waits are not counted.
constexpr long kTotalTimeoutMs = 120'000;
constexpr long kMaxRedirects = 10;
constexpr long kReceiveBufferBytes = 256 * 1024;
constexpr uint64_t kFirstBackoffMs = 1000;
constexpr uint64_t kMaxBackoffMs = 30'000;

// The whole line at once, so lines of concurrent clients never interleave.
void write_stderr_line(const std::string& line) {
  std::string text = line + "\n";
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    // write may take only part of the text, so p and left advance by what it took. An interrupted
    // call is repeated; any other failure drops the rest of the line and leaves the request
    // unaffected.
    ssize_t n = ::write(2, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= size_t(n);
  }
}

bool curl_ready(std::string& why) {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  // The first thread here runs curl_global_init while others wait in call_once. The result is
  // kept, so after a failed start each later create reports the same error instead of trying
  // again.
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) why = curl_easy_strerror(rc);
  return rc == CURLE_OK;
}

// Failures before or while the response arrives that a later attempt may
// not meet again: time-outs, failed connections, a request that broke off.
bool is_transient(CURLcode rc) {
  // Codes not listed end the request at once; a failed certificate check or too many redirects,
  // for instance, would most likely repeat on the next attempt.
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}


bool is_header_safe(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    // Without the cast, a UTF-8 byte such as 0xC3 is negative where char is signed and would count
    // as below 0x20. Tab passes; CR and LF do not, as they would break the header line.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

}  // namespace

std::string trim_user_agent(std::string_view ua) {
  size_t pos = 0, first = std::string_view::npos, end = 0;
  // first is the byte offset of the first code point that is not white space, end the offset just
  // past the last one so far, so inner spaces survive. For " Ab " they finish at 1 and 3, giving
  // "Ab". The loop relies on next_code_point to advance pos.
  while (pos < ua.size()) {
    const size_t at = pos;
    const char32_t cp = next_code_point(ua, pos);
    if (!u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE)) {
      if (first == std::string_view::npos) first = at;
      end = pos;
    }
  }
  if (first == std::string_view::npos) return {};
  return std::string(ua.substr(first, end - first));
}

// Lives behind a shared_ptr and never moves, because curl keeps its raw address as the user data
// of the lock callbacks.
struct SecClient::Shared {
  Shared(std::string ua, uint32_t rate, uint64_t max_body)
      : user_agent(std::move(ua)), limiter(rate), max_body_bytes(max_body) {}
  // Runs before the members are destroyed, so the mutexes still exist if curl calls the lock
  // callbacks during the cleanup.
  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  std::string user_agent;
  RateLimiter limiter;
  uint64_t max_body_bytes;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by curl_lock_data, so a DNS lookup does not
  // wait for the connection cache.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // The access argument is ignored: readers take the same exclusive lock as writers, and unlock
  // needs no record of which it was.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[size_t(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Shared*>(self)->locks[size_t(data)].unlock(); }
};

// Where a successful body goes. begin() runs before every attempt, so a
// retried transfer starts from nothing.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual SecStatus begin() = 0;
  // Gets one chunk of a 2xx body at a time. An error ends the transfer, and fetch returns it
  // unchanged without a retry.
  virtual SecStatus write(const char* p, size_t n) = 0;
};

namespace {

class StringSink final : public BodySink {
 public:
  SecStatus begin() override {
    body.clear();
    return {};
  }
  SecStatus write(const char* p, size_t n) override {
    body.append(p, n);
    return {};
  }
  std::string body;
};

// The body streamed into an AtomicFile beside the destination: a unique
// temporary name, removed when the transfer, the write or the rename fails.
class FileSink final : public BodySink {
 public:
  explicit FileSink(std::filesystem::path dest) : dest_(std::move(dest)) {}

  SecStatus begin() override {
    // No file exists until the first write, so a request refused before any body byte arrives
    // creates none.
    if (!file_) return {};
    if (Status s = fs::set_file_length(file_->fd(), 0); !s) return unexpected(SecError::io(fs::error_text(s.error())));
    // Truncating does not move the file offset; without the seek the retried body would start at
    // the old position, behind a gap of zero bytes.
    if (::lseek(file_->fd(), 0, SEEK_SET) < 0) return unexpected(io_error_from_errno(errno));
    return {};
  }
  SecStatus write(const char* p, size_t n) override {
    if (SecStatus s = open(); !s) return s;
    if (Status s = file_->write(p, n); !s) return unexpected(SecError::io(fs::error_text(s.error())));
    return {};
  }
  SecStatus commit() {
    if (SecStatus s = open(); !s) return s;  // an empty body is a file too
    if (Status s = file_->commit(); !s) return unexpected(SecError::io(fs::error_text(s.error())));
    return {};
  }

 private:
  SecStatus open() {
    if (file_) return {};
    Result<fs::AtomicFile> f = fs::AtomicFile::create(dest_);
    if (!f) return unexpected(SecError::io(fs::error_text(f.error())));
    file_.emplace(std::move(f).value());
    return {};
  }
  std::filesystem::path dest_;
  std::optional<fs::AtomicFile> file_;
};

// The state one transfer's write callback sees.
struct Transfer {
  CURL* easy = nullptr;
  BodySink* sink = nullptr;
  const std::string* url = nullptr;
  uint64_t max_body_bytes = UINT64_MAX;
  // Decoded bytes accepted in this attempt. It never exceeds max_body_bytes, which keeps the
  // subtraction in on_body from wrapping.
  uint64_t body_bytes = 0;
  std::optional<SecError> write_error;  // the sink failed, or the body is over the limit
  bool refused_status = false;          // a non-2xx body, dropped unread
};

// Returning anything but n makes curl stop with CURLE_WRITE_ERROR, so each refusal first records
// its reason in the Transfer for fetch to read.
size_t on_body(char* p, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 300 && code < 400) return n;  // the body of a redirect being followed
  if (code < 200 || code >= 300) {
    t->refused_status = true;
    return 0;
  }
  // Subtracting avoids the overflow that body_bytes + n could meet under a limit of UINT64_MAX.
  // With a limit of 100 and 90 bytes taken, a chunk of 10 fits, while one of 11 is refused whole.
  if (n > t->max_body_bytes - t->body_bytes) {
    // kOverLimitWords has to appear here unaltered, since is_over_download_limit recognises the
    // error by searching for it.
    t->write_error = SecError::http("the response from " + *t->url + kOverLimitWords +
                                    std::to_string(t->max_body_bytes) + " bytes (" + std::string(kMaxDownloadVariable) +
                                    ")");
    return 0;
  }
  t->body_bytes += n;
  if (SecStatus s = t->sink->write(p, n); !s) {
    t->write_error = std::move(s).error();
    return 0;
  }
  return n;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

}  // namespace

SecResult<SecClient> SecClient::create(std::string_view user_agent, uint32_t rate_per_sec, uint64_t max_retries,
                                       uint64_t max_body_bytes) {
  // Trimming comes before the control character check, so a newline at the end is removed, while
  // one in the middle gives Http.
  std::string ua = trim_user_agent(user_agent);
  if (ua.empty()) return unexpected(SecError::missing_user_agent());
  if (ua.find('@') == std::string::npos) {
    write_stderr_line("ombrix-sec: user_agent='" + ua +
                      "' has no '@' \u2014 SEC may 403. Give a name followed by a contact e-mail address, "
                      "e.g. 'Example Analytics admin@example.com'.");
  }
  if (!is_header_safe(ua)) {
    return unexpected(SecError::http("the User-Agent is not a valid header value (it holds a control character)"));
  }
  std::string why;
  if (!curl_ready(why)) return unexpected(SecError::http(why));
  if (rate_per_sec == 0) return unexpected(SecError::decode("rate_per_sec must be > 0"));
  auto shared = std::make_shared<Shared>(std::move(ua), rate_per_sec, max_body_bytes);
  shared->share = curl_share_init();
  if (!shared->share) return unexpected(SecError::http("cannot create the connection cache"));
  // Each attempt uses a new easy handle, so connections, DNS answers and TLS sessions outlive it
  // only through this share. Several threads use the share at once, hence the lock callbacks.
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return SecClient(std::move(shared), max_retries);
}

const std::string& SecClient::user_agent() const { return shared_->user_agent; }

namespace {
std::atomic<BackoffWait> g_backoff_wait{nullptr};
}  // namespace

void set_backoff_wait(BackoffWait wait) { g_backoff_wait.store(wait); }

// Succeeds only when a 2xx response arrived whole. Attempts count from 0 to max_retries_, so 3
// retries allow four requests with waits of 1000, 2000 and 4000 ms between them.
SecStatus SecClient::fetch(const std::string& url, BodySink& sink) const {
  uint64_t backoff_ms = kFirstBackoffMs;
  auto back_off = [&] {
    // Loaded once, so the pointer tested is the pointer called even if another thread replaces it
    // meanwhile.
    if (BackoffWait wait = g_backoff_wait.load()) {
      wait(backoff_ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
    }
    backoff_ms = std::min(backoff_ms * 2, kMaxBackoffMs);
  };
  for (uint64_t attempt = 0;; ++attempt) {
    const bool last = attempt >= max_retries_;
    if (SecStatus s = sink.begin(); !s) return s;
    // Taken inside the loop, so retries draw on the rate budget too.
    shared_->limiter.acquire();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return unexpected(SecError::http("cannot create a request handle"));
    CURL* e = easy.get();
    // New for each attempt, so the byte count restarts together with the sink.
    Transfer t{e, &sink, &url, shared_->max_body_bytes, 0, std::nullopt, false};
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(e, CURLOPT_USERAGENT, shared_->user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
    // curl unpacks the gzip itself, so on_body and the body limit count decoded bytes, not those
    // on the wire.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps curl from using signals for its time-outs, which do not suit a process with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    const CURLcode rc = curl_easy_perform(e);
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    // Must come before the test of rc: a stop by on_body shows there only as a general write
    // error, while this holds the real cause.
    if (t.write_error) return unexpected(std::move(*t.write_error));
    if (rc == CURLE_OK && code >= 200 && code < 300) return {};
    // A refused status also makes rc fail, so it is let through here and judged by its code below.
    if (rc != CURLE_OK && !t.refused_status) {
      std::string text = curl_easy_strerror(rc);
      if (errbuf[0] != '\0') text += std::string(": ") + errbuf;
      if (!is_transient(rc) || last) return unexpected(SecError::http(std::move(text)));
      back_off();
      continue;
    }
    const auto status = static_cast<uint16_t>(std::clamp<long>(code, 0, 65535));
    // Only 429 and 500 to 599 go on to a retry. A 404 ends here at once, as does a 3xx that curl
    // did not follow, such as 304.
    if (status != 429 && (status < 500 || status > 599)) return unexpected(SecError::bad_response(url, status));
    if (last) return unexpected(SecError::rate_limited(max_retries_));
    // Printed before back_off, which doubles backoff_ms; the first line for a 503 with 3 retries
    // reads "attempt 1/4" and "1000ms".
    write_stderr_line("ombrix-sec: " + std::to_string(status) + " on " + url + " (attempt " +
                      std::to_string(attempt + 1) + "/" + std::to_string(max_retries_ + 1) + "); backing off " +
                      std::to_string(backoff_ms) + "ms");
    back_off();
  }
}

SecResult<std::string> SecClient::get(const std::string& url) const {
  StringSink sink;
  if (SecStatus s = fetch(url, sink); !s) return unexpected(std::move(s).error());
  return std::move(sink.body);
}

SecResult<bool> SecClient::download_to(const std::string& url, const std::filesystem::path& dest,
                                       bool skip_if_exists) const {
  if (skip_if_exists && regular_file_exists(dest)) return false;
  if (dest.has_parent_path()) {
    // The temporary file is created beside dest, so the parent directory has to exist before the
    // sink opens it.
    if (Status s = fs::make_directories(dest.parent_path()); !s) {
      return unexpected(SecError::io(fs::error_text(s.error())));
    }
  }
  FileSink sink(dest);
  if (SecStatus s = fetch(url, sink); !s) return unexpected(std::move(s).error());
  // Until this point the bytes are only in the temporary file; an early return above leaves dest
  // untouched.
  if (SecStatus s = sink.commit(); !s) return unexpected(std::move(s).error());
  return true;
}

}  // namespace ombrix::sec
