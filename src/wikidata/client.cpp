/*
 * Asks a server for a file's modification time and downloads the file, resuming a partial copy
 * where the server agrees. Both requests reset one curl handle, attach a stack-held Transfer for
 * the callbacks, and run to the end on the calling thread. Headers are collected first; the first
 * body chunk then makes begin_body judge the response and open the file, and later chunks are
 * checked against the size limits and written. A callback that gives up stores its reason in the
 * Transfer, which is read before curl's own result code.
 */
#include "wikidata/client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "absl/strings/match.h"

#include "common/text.h"

namespace ombrix::wikidata {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUserAgent = "ombrix-datasets-wikidata/1";
// Bounds only the connection phase, so it does not cut off a long download.
constexpr long kConnectTimeoutSeconds = 15;
// Large reads keep the per-chunk work (one write, one clock read) small
// next to the bytes moved; memory stays flat at this one buffer.
constexpr long kReceiveBufferBytes = 512 * 1024;
constexpr auto kStopCheckEvery = std::chrono::milliseconds(100);
constexpr auto kProgressEvery = std::chrono::seconds(10);

#ifdef CURL_WRITEFUNC_ERROR
constexpr size_t kWriteFailed = CURL_WRITEFUNC_ERROR;
#else
constexpr size_t kWriteFailed = 0;  // any count but the one given is an error
#endif

// Line ends are stripped only at the back, because curl hands over each header line with its CR LF
// still attached.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool parse_u64(std::string_view s, uint64_t& out) {
  // Nineteen digits cannot overflow: the largest such number, 9999999999999999999, is below 2^64,
  // while twenty digits might not fit.
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + uint64_t(c - '0');
  }
  return true;
}

// Both ends are zero-based and inclusive, so 10-99 covers 90 bytes; total is empty when the server
// sent "*".
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  std::optional<uint64_t> total;
};

// "bytes */100", the total of a 416 answer.
std::optional<uint64_t> parse_unsatisfied_range(std::string_view v) {
  if (v.size() < 8 || !absl::EqualsIgnoreCase(absl::string_view(v.data(), 8), "bytes */")) return std::nullopt;
  uint64_t t = 0;
  if (!parse_u64(trim_ows(v.substr(8)), t)) return std::nullopt;
  return t;
}

// "bytes 10-99/100" or "bytes 10-99/*".
std::optional<ContentRange> parse_content_range(std::string_view v) {
  if (v.size() < 6 || !absl::EqualsIgnoreCase(absl::string_view(v.data(), 6), "bytes ")) return std::nullopt;
  v.remove_prefix(6);
  size_t dash = v.find('-');
  size_t slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  ContentRange r;
  // In "10-99/100" the dash is at 2 and the slash at 5, so last is the 5 - 2 - 1 = 2 characters
  // from position 3, "99".
  if (!parse_u64(v.substr(0, dash), r.first) || !parse_u64(v.substr(dash + 1, slash - dash - 1), r.last)) {
    return std::nullopt;
  }
  std::string_view total = v.substr(slash + 1);
  if (total != "*") {
    uint64_t t = 0;
    // The last byte's position must lie below the total: with last 99 the smallest valid total is
    // 100.
    if (!parse_u64(total, t) || t <= r.last) return std::nullopt;
    r.total = t;
  }
  if (r.last < r.first) return std::nullopt;
  return r;
}

// write may take fewer bytes than offered, so the loop advances by what was taken. A call broken
// off by a signal is repeated, and a count of zero is an error because repeating it might never
// end.
Expected<void, WikidataError> write_whole(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return unexpected(WikidataError::io_errno(errno));
    }
    if (w == 0) return unexpected(WikidataError::io(IoError::custom("failed to write whole buffer")));
    p += w;
    n -= size_t(w);
  }
  return {};
}

}  // namespace

// Held through a unique_ptr, so the addresses of errbuf and stop, which configure hands out, stay
// the same when the client is moved.
struct WikidataClient::Handle {
  CURL* curl = nullptr;
  StopCheck stop;
  char errbuf[CURL_ERROR_SIZE] = {};
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

namespace {

// What one download has seen and written so far.
struct DownloadState {
  std::string url;
  std::filesystem::path dest;
  bool verbose = false;
  // Size of the partial file to continue from; 0 asks for the whole file and sends no Range
  // header.
  uint64_t offset = 0;
  bool began = false;
  int fd = -1;
  std::optional<uint64_t> total;
  // Counts the bytes in the file, including those from earlier calls when resuming, so it compares
  // directly with total and max_bytes.
  uint64_t written = 0;
  uint64_t max_bytes = UINT64_MAX;
  bool complete_already = false;  // a 416 whose total is the partial file's size
  Clock::time_point last_report;
  ~DownloadState() {
    // Closes the file on the early returns; on success download() has already taken the descriptor
    // out.
    if (fd >= 0) ::close(fd);
  }
};

// The state the callbacks of one request share.
struct Transfer {
  CURL* curl = nullptr;
  const StopCheck* stop = nullptr;
  std::vector<std::pair<std::string, std::string>> headers;  // of the latest response
  // Set by the callback that aborts the transfer. It takes precedence over curl's code, which
  // would only say that a callback gave up.
  std::optional<WikidataError> failure;
  Clock::time_point last_stop_check = Clock::now();
  DownloadState* download = nullptr;

  // Asks the stop check at most every kStopCheckEvery; true means stop.
  bool should_stop() {
    // Covers both a Transfer that is not configured yet and a caller that passed no stop check.
    if (!stop || !*stop) return false;
    Clock::time_point now = Clock::now();
    if (now - last_stop_check < kStopCheckEvery) return false;
    last_stop_check = now;
    if (!(*stop)()) return false;
    failure = WikidataError::interrupted();
    return true;
  }

  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (absl::EqualsIgnoreCase(k, absl::string_view(name.data(), name.size()))) return std::string_view(v);
    }
    return std::nullopt;
  }

  long status() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // A status line starts the headers of a new response (after a redirect
  // or an interim answer), so only the final response's headers remain.
  if (line.starts_with("HTTP/")) {
    // Without this, a Content-Range or Last-Modified from a redirect could be taken for the final
    // answer's.
    t.headers.clear();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t.headers.emplace_back(std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1))));
  }
  // curl treats any other count as a failure and aborts, so lines without a colon, such as the
  // blank one at the end, are accepted as well.
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // curl also calls this while no data arrives, so a stalled connection can still be stopped; a
  // non-zero result aborts the transfer.
  return static_cast<Transfer*>(user)->should_stop() ? 1 : 0;
}

// The final response's status and headers are in: decide resume or restart
// and open the partial file. Nothing is written before this succeeds.
Expected<void, WikidataError> begin_body(Transfer& t) {
  DownloadState& d = *t.download;
  // Set before any check, so begin_body runs once per download even when it fails.
  d.began = true;
  const long status = t.status();
  if (status == 416 && d.offset > 0) {
    // The range starts at the end of the file: the partial file may already
    // be whole. Only the server's stated size can tell; a partial file of
    // another size is not this dump's and goes, so the next call starts
    // afresh instead of asking for the same range forever.
    std::optional<std::string_view> raw = t.header("Content-Range");
    std::optional<uint64_t> total = raw ? parse_unsatisfied_range(*raw) : std::nullopt;
    if (total && *total == d.offset) {
      d.complete_already = true;
      d.total = total;
      d.written = d.offset;
      return {};
    }
    ::unlink(d.dest.c_str());
    return unexpected(WikidataError::malformed(
        "the server refused the range from byte " + std::to_string(d.offset) + " (Content-Range " +
        (raw ? debug_quote(*raw) : std::string("(none)")) + "); the partial file was removed"));
  }
  // Refused before the file is opened, so an error answer leaves an existing partial file as it
  // was.
  if (status < 200 || status > 299) {
    return unexpected(WikidataError::bad_response(d.url, static_cast<uint16_t>(status)));
  }
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  std::optional<uint64_t> content_length;
  if (length >= 0) content_length = uint64_t(length);

  bool resuming = false;
  if (status == 206) {
    std::optional<std::string_view> raw = t.header("Content-Range");
    std::optional<ContentRange> range = raw ? parse_content_range(*raw) : std::nullopt;
    // A 206 must start exactly where the file ends, or at 0 when no range was asked for.
    if (!range || range->first != d.offset) {
      // Bytes from elsewhere in the file (or from nowhere stated) would be
      // stitched into the partial file at the wrong place.
      ::unlink(d.dest.c_str());
      return unexpected(WikidataError::malformed(
          "unexpected Content-Range " + (raw ? debug_quote(*raw) : std::string("(none)")) +
          " for a download from byte " + std::to_string(d.offset)));
    }
    resuming = d.offset > 0;
    if (range->total) {
      d.total = range->total;
    } else if (content_length) {
      // The length of a 206 covers only the part being sent: 600 bytes from offset 400 make a
      // total of 1000.
      d.total = *content_length + d.offset;
    }
  } else {
    // Other success answers carry the whole file even if a range was asked for. resuming stays
    // false, so the partial file is truncated and counted from 0.
    d.total = content_length;
  }
  // An announced size over the limit fails before anything is opened or written.
  if (d.total && *d.total > d.max_bytes) {
    return unexpected(WikidataError::http("the dump is " + std::to_string(*d.total) +
                                          " bytes, larger than the download limit of " +
                                          std::to_string(d.max_bytes) + " bytes (" + kMaxDownloadVariable + ")"));
  }

  int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
  // Resuming leaves out O_CREAT on purpose: if the partial file has vanished, the open fails
  // instead of starting a file that lacks its beginning. O_NOFOLLOW refuses a symbolic link at
  // this name.
  flags |= resuming ? O_APPEND : (O_CREAT | O_TRUNC);
  d.fd = ::open(d.dest.c_str(), flags, 0666);
  if (d.fd < 0) return unexpected(WikidataError::io_errno(errno));
  d.written = resuming ? d.offset : 0;
  d.last_report = Clock::now();
  if (d.verbose) {
    status_line(std::string("  ") + (resuming ? "Resuming" : "Downloading") + " " + format_byte_size(d.total) + " ...");
  }
  return {};
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  DownloadState& d = *t.download;
  const size_t n = size * count;
  // By the first chunk the final status and headers are known, so the response is judged here,
  // before any byte reaches the disk.
  if (!d.began) {
    if (auto r = begin_body(t); !r) {
      t.failure = std::move(r).error();
      return kWriteFailed;
    }
  }
  if (t.should_stop()) return kWriteFailed;
  // Must come before the size checks and the write: no file is open, and these bytes are not part
  // of the dump.
  if (d.complete_already) return n;  // the 416's own short body
  if (n > d.max_bytes - d.written) {
    // Only a response that announced no size (or a wrong one) gets here.
    ::unlink(d.dest.c_str());
    t.failure = WikidataError::http("the download passed the limit of " + std::to_string(d.max_bytes) + " bytes (" +
                                    kMaxDownloadVariable + "); the partial file was removed");
    return kWriteFailed;
  }
  // The chunk is refused whole before it is written: with a total of 1000 and 900 written, 200
  // more bytes fail and the file stays at 900. written never exceeds total here, so the
  // subtraction cannot wrap.
  if (d.total && n > *d.total - d.written) {
    t.failure = WikidataError::malformed("the server sent more than the announced " + std::to_string(*d.total) +
                                         " bytes");
    return kWriteFailed;
  }
  if (auto r = write_whole(d.fd, data, n); !r) {
    t.failure = std::move(r).error();
    return kWriteFailed;
  }
  // Advanced only after the whole chunk is written, so the final size check in download() counts
  // no bytes that failed to reach the file.
  d.written += n;
  if (d.verbose) {
    Clock::time_point now = Clock::now();
    if (now - d.last_report >= kProgressEvery) {
      status_line("    " + format_byte_size(d.written) + " / " + format_byte_size(d.total));
      d.last_report = now;
    }
  }
  return n;
}

// The options every request starts from.
Expected<void, WikidataError> configure(WikidataClient::Handle& h, Transfer& t, const std::string& url) {
  CURL* c = h.curl;
  // Clears what the previous request set, such as the HEAD request's NOBODY, which would leave a
  // download without a body. Open connections survive the reset and can be reused.
  curl_easy_reset(c);
  // curl_failure takes an empty buffer to mean that curl gave no details, so old text must not
  // linger.
  h.errbuf[0] = '\0';
  bool ok = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h.errbuf) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds) == CURLE_OK;
  // Keeps curl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  ok = ok && curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  // A redirect never leaves transport security behind.
  ok = ok && curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBufferBytes) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK;
  // curl keeps this pointer, so t must stay in place until curl_easy_perform has returned.
  ok = ok && curl_easy_setopt(c, CURLOPT_HEADERDATA, &t) == CURLE_OK;
  // Progress calls are off by default; without this line on_progress would never run.
  ok = ok && curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t) == CURLE_OK;
  if (!ok) return unexpected(WikidataError::http("could not configure the HTTP client"));
  t.curl = c;
  t.stop = &h.stop;
  return {};
}

WikidataError curl_failure(const WikidataClient::Handle& h, CURLcode rc) {
  // The buffer's text names the particular failure, while curl_easy_strerror gives only the
  // general meaning of the code.
  return WikidataError::http(h.errbuf[0] != '\0' ? std::string(h.errbuf) : std::string(curl_easy_strerror(rc)));
}

}  // namespace

WikidataClient::WikidataClient(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
WikidataClient::WikidataClient(WikidataClient&&) noexcept = default;
WikidataClient& WikidataClient::operator=(WikidataClient&&) noexcept = default;
// Defined here, where Handle is complete, because destroying a unique_ptr needs the full type.
WikidataClient::~WikidataClient() = default;

Expected<WikidataClient, WikidataError> WikidataClient::create(StopCheck stop) {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  // curl's global setup runs once per process, and its result is kept: after a failure, each later
  // create() reports the same error.
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return unexpected(WikidataError::http(curl_easy_strerror(init)));
  auto h = std::make_unique<Handle>();
  h->curl = curl_easy_init();
  if (!h->curl) return unexpected(WikidataError::http("could not create the HTTP client"));
  h->stop = std::move(stop);
  return WikidataClient(std::move(h));
}

Expected<std::optional<LastModified>, WikidataError> WikidataClient::head_last_modified(const std::string& url) {
  Transfer t;
  OB_TRY(configure(*h_, t, url));
  if (curl_easy_setopt(h_->curl, CURLOPT_NOBODY, 1L) != CURLE_OK) {
    return unexpected(WikidataError::http("could not configure the HTTP client"));
  }
  CURLcode rc = curl_easy_perform(h_->curl);
  // Checked first so that a stop request comes back as Interrupted and not as an HTTP error.
  if (t.failure) return unexpected(std::move(*t.failure));
  if (rc != CURLE_OK) return unexpected(curl_failure(*h_, rc));
  const long status = t.status();
  if (status < 200 || status > 299) return unexpected(WikidataError::bad_response(url, static_cast<uint16_t>(status)));
  std::optional<std::string_view> value = t.header("Last-Modified");
  // A missing or unusable time is not an error: the server answered, so the result is a success
  // without a value.
  if (!value) return std::optional<LastModified>();
  for (char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return std::optional<LastModified>();
  }
  std::optional<UtcTime> time = parse_http_date(*value);
  if (!time) return std::optional<LastModified>();
  // The server's own text is kept beside the parsed time because download() sends it back
  // unchanged in If-Range.
  return std::optional<LastModified>(LastModified{*time, std::string(*value)});
}

Expected<void, WikidataError> WikidataClient::download(const std::string& url, const std::filesystem::path& dest,
                                                       bool verbose, const std::optional<LastModified>& remote,
                                                       uint64_t max_bytes) {
  DownloadState d;
  d.max_bytes = max_bytes;
  d.url = url;
  d.dest = dest;
  d.verbose = verbose;
  struct stat st{};
  // lstat looks at the name itself and not at a link's target, in line with the O_NOFOLLOW used to
  // open it. A missing or empty file leaves the offset at 0.
  if (::lstat(dest.c_str(), &st) == 0 && st.st_size > 0) {
    d.offset = uint64_t(st.st_size);
    const UtcTime written_at{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    // A partial file from before the remote dump's time is part of an
    // older dump: appending the new one to it would mix two versions.
    if (remote && written_at <= remote->time) d.offset = 0;
  }

  Transfer t;
  t.download = &d;
  OB_TRY(configure(*h_, t, url));
  struct curl_slist* extra = nullptr;
  bool ok = curl_easy_setopt(h_->curl, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
            curl_easy_setopt(h_->curl, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  // An open-ended range: offset 400 gives "400-", everything from byte 400 on.
  std::string range = std::to_string(d.offset) + "-";
  if (ok && d.offset > 0) {
    ok = curl_easy_setopt(h_->curl, CURLOPT_RANGE, range.c_str()) == CURLE_OK;
    if (ok && remote) {
      // The range only if the server's file is still the one we asked
      // about; otherwise it sends the whole new file.
      extra = curl_slist_append(nullptr, ("If-Range: " + remote->text).c_str());
      ok = extra && curl_easy_setopt(h_->curl, CURLOPT_HTTPHEADER, extra) == CURLE_OK;
    }
  }
  if (!ok) {
    curl_slist_free_all(extra);
    return unexpected(WikidataError::http("could not configure the HTTP client"));
  }
  CURLcode rc = curl_easy_perform(h_->curl);
  // The handle must let go of the list before it is freed, as the handle outlives this call.
  curl_easy_setopt(h_->curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(extra);
  if (t.failure) return unexpected(std::move(*t.failure));
  if (rc != CURLE_OK) return unexpected(curl_failure(*h_, rc));
  // on_body never ran, so the status still has to be checked here; a bodiless 416 or error answer
  // is judged like the others.
  if (!d.began) OB_TRY(begin_body(t));  // a response without a body
  if (d.complete_already) {
    if (verbose) status_line("  Partial download already complete: " + format_byte_size(d.written));
    return {};
  }
  // A short transfer keeps its partial file for a later resume. When the server stated no size
  // there is nothing to compare.
  if (d.total && d.written != *d.total) {
    return unexpected(WikidataError::malformed("incomplete download: " + std::to_string(d.written) + " of " +
                                               std::to_string(*d.total) + " bytes"));
  }
  // Taken out of d so its destructor does not close the descriptor again. The result of close
  // matters because some file systems report a failed write only then.
  const int fd = std::exchange(d.fd, -1);
  if (::close(fd) != 0 && errno != EINTR) return unexpected(WikidataError::io_errno(errno));
  if (verbose) status_line("  Download complete: " + format_byte_size(d.written));
  return {};
}

}  // namespace ombrix::wikidata
