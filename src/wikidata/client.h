// The HTTP client of the dump cache: one libcurl handle, reused (and its
// connection with it) by the HEAD request and the download of one call.
//
// Transfers block the calling thread. There is a 15 s connect timeout and no
// overall timeout, so a download of many hours is never cut off; instead the
// optional stop check is asked about ten times a second (also while the
// server sends nothing), and a true answer ends the transfer with
// `Interrupted`.
//
// What a download leaves behind: only `dest`, the partial file. It is never
// longer than the total the server announced, and a short or foreign answer
// never adds bytes to it (see download()).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "wikidata/error.h"
#include "wikidata/text.h"

namespace ombrix::wikidata {

// A `Last-Modified` answer: the parsed time and the header text as sent
// (for `If-Range`).
struct LastModified {
  UtcTime time;
  std::string text;
};

using StopCheck = std::function<bool()>;

// The setting of the dump's size limit, and its default: 256 GiB, several
// times the compressed truthy dump, so only a runaway answer meets it.
inline constexpr const char* kMaxDownloadVariable = "OMBRIX_WIKIDATA_MAX_DOWNLOAD_BYTES";
inline constexpr uint64_t kDefaultMaxDownloadBytes = uint64_t{256} << 30;

class WikidataClient {
 public:
  // User-Agent "ombrix-datasets-wikidata/1". A failure is `Http`.
  static Expected<WikidataClient, WikidataError> create(StopCheck stop = {});

  WikidataClient(WikidataClient&&) noexcept;
  WikidataClient& operator=(WikidataClient&&) noexcept;
  ~WikidataClient();

  // HEAD `url`: the `Last-Modified` time, or none when the header is absent,
  // holds a byte other than tab or printable ASCII, or does not parse. A
  // failed request is `Http`, a status outside 200-299 `BadResponse`.
  Expected<std::optional<LastModified>, WikidataError> head_last_modified(const std::string& url);

  // Streams `url` into `dest`, resuming a partial file where that is safe:
  // - the partial file is resumed only when it was last written after
  //   `remote` (an older partial belongs to an older dump: it starts
  //   afresh); the request then carries `Range` and, with `remote`,
  //   `If-Range`, so a server whose file changed sends it whole;
  // - a 206 counts only when its Content-Range starts at the offset asked
  //   for; otherwise the partial file is removed and the result is
  //   `Malformed` "unexpected Content-Range ...";
  // - the expected total is the Content-Range total (else the length plus
  //   the offset); bytes past it are never written, and success means
  //   exactly that many bytes are in `dest` ("incomplete download: {} of {}
  //   bytes" otherwise, with the partial file kept for the next call).
  // - a 416 to a resumed request means the range starts at or past the
  //   server's end: when its Content-Range ("bytes */N") gives N equal to
  //   the partial file's size the file is complete and this succeeds;
  //   otherwise the partial file is removed and the result is `Malformed`;
  // - a body larger than `max_bytes` (announced, or counted while it
  //   arrives) is `Http` naming the limit; bytes counted past it remove the
  //   partial file.
  // A status outside 200-299 is `BadResponse` and leaves `dest` as it was.
  Expected<void, WikidataError> download(const std::string& url, const std::filesystem::path& dest, bool verbose,
                                         const std::optional<LastModified>& remote,
                                         uint64_t max_bytes = UINT64_MAX);

  struct Handle;  // the libcurl handle and the stop check (opaque)

 private:
  explicit WikidataClient(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> h_;
};

}  // namespace ombrix::wikidata
