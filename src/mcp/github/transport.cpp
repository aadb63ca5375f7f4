/*
 * Carries the REST and GraphQL requests to the configured GitHub API and turns transport failures,
 * bad statuses and bad JSON into error texts. Every request goes through perform, which takes a
 * fresh easy handle attached to the one SharedClient. The callers around it keep two rules: a REST
 * URL is checked against the API origin before the token is sent to it, and error texts that quote
 * the client or a response body are cleared of the token, by redact here or by redact_token in the
 * callers of rest_get_raw.
 */
#include "mcp/github/transport.h"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"

#include "common/text.h"
#include "mcp/github/decimal.h"
#include "mcp/server/github_addresses.h"

namespace ombrix::mcp::github {

namespace {

constexpr const char* kUserAgent = "User-Agent: toolwerk";
// Used twice in perform: as the limit for connecting and as the limit for the whole transfer,
// redirects included.
constexpr long kTimeoutSeconds = 30;
constexpr long kMaxRedirects = 5;

// The one HTTP client of the process: a share object that pools
// connections, name lookups and TLS sessions across the easy handles of
// concurrent requests.
class SharedClient {
 public:
  static SharedClient& get() {
    static SharedClient client;  // thread-safe one-time creation
    return client;
  }
  // Null when curl_share_init failed; perform turns that into an error.
  CURLSH* share() const { return share_; }

 private:
  // The global initialisation has to precede other libcurl calls, and the lock callbacks are set
  // before data kinds are shared, because libcurl calls them whenever it touches shared data.
  SharedClient() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    // libcurl keeps this pointer and passes it to lock and unlock, so the object must not move; as
    // a function-local static it stays put.
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // One mutex per kind of data, so a name lookup does not wait for the connection pool. unlock
    // has to compute the same index. The access argument is ignored: readers lock exclusively too.
    static_cast<SharedClient*>(user)->locks_[size_t(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<SharedClient*>(user)->locks_[size_t(data) % kLocks].unlock();
  }
  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
};

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
// Frees the whole list from its head, so a unique_ptr must hold the head and not a later node.
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Filled by on_body and on_header while the transfer runs, and with status and effective_url after
// it. perform hands its address to libcurl, so it must stay in place until the transfer ends.
struct Response {
  long status = 0;
  std::string body;
  std::optional<std::string> link;
  std::string effective_url;
};

// libcurl delivers the body in pieces of any size, hence the append. Returning a count other than
// the one received would make it abort the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Response*>(user)->body.append(data, size * count);
  return size * count;
}

// Also removes the CR and LF that libcurl leaves at the end of a header line.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Called once per header line, which is not null-terminated, so its length comes from the
// arguments. Header names are compared without regard to case, as HTTP requires. If a response has
// several Link headers, the last one is kept.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& r = *static_cast<Response*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    r.link.reset();  // a new response (after a redirect) starts its own headers
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    if (absl::EqualsIgnoreCase(absl::string_view(line.data(), colon), "link")) {
      r.link = std::string(trim(line.substr(colon + 1)));
    }
  }
  return size * count;
}

// Scheme, lower-case host and port (the scheme's default when none is
// written), or none for a URL that does not parse.
std::optional<std::string> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string out;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    // Asking for the default port makes an address with and without ":443" equal under https: both
    // give "https|host|443|". Without the flag, a URL with no written port would fail here.
    if (curl_url_get(u.get(), part, &text, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK) {
      return std::nullopt;
    }
    // The text belongs to libcurl's allocator, so it is copied into `out` and then released with
    // curl_free.
    out += absl::AsciiStrToLower(text);
    out += '|';
    curl_free(text);
  }
  return out;
}

bool same_origin(const std::string& url, const std::string& base) {
  std::optional<std::string> a = origin_of(url);
  // The test of `a` matters: two URLs that do not parse both give none, and none equals none.
  return a && a == origin_of(base);
}

bool has_control_characters(std::string_view s) {
  for (char c : s) {
    // The cast is needed where char is signed: bytes of UTF-8 characters would be negative and
    // count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Error texts carry response bodies and client messages; a server that
// echoes the token must not make it reach the agent.
std::string redact(std::string text, const std::optional<std::string>& token) {
  // An empty token would be found at every position, and the loop below would not end.
  if (!token || token->empty()) return text;
  // The search resumes after the three asterisks just written, so the replacement itself is not
  // searched again.
  for (size_t at = text.find(*token); at != std::string::npos; at = text.find(*token, at + 3)) {
    text.replace(at, token->size(), "***");
  }
  return text;
}

// One request on a fresh easy handle of the shared client. The error is
// the client's description of a transport failure.
Expected<Response, std::string> perform(const std::string& url, std::vector<std::string> headers,
                                        const std::string* post_body) {
  // Line breaks in a URL could otherwise end up in the request line, so the URL is refused before
  // libcurl sees it.
  if (has_control_characters(url)) return unexpected(std::string("the request URL contains control characters"));
  CURLSH* share = SharedClient::get().share();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!share || !easy) return unexpected(std::string("could not create the HTTP client"));
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const std::string& h : headers) {
    // Append returns the head, which is the same pointer once the list has a node. The old owner
    // must therefore let go before reset, or reset would free the list it is about to hold. The
    // null test comes first so that a failure leaves the old list owned and freed.
    curl_slist* next = curl_slist_append(list.get(), h.c_str());
    if (!next) return unexpected(std::string("could not configure the HTTP client"));
    (void)list.release();
    list.reset(next);
  }
  Response r;
  // Zeroed so that an empty buffer after a failure is recognisable; the generic text for the code
  // is then used instead.
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = easy.get();
  // The chain stops at the first option that fails, and nothing is sent unless all were accepted.
  // A request without its redirect or protocol limits would break the rules set here.
  bool ok = curl_easy_setopt(c, CURLOPT_SHARE, share) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK;
  // Keeps libcurl from using signals for timeouts, which act on the whole process and do not suit
  // several threads.
  ok = ok && curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_TIMEOUT, kTimeoutSeconds) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK;
  // Authorization is a custom header: libcurl drops it when a redirect
  // leaves the host, port or scheme (never set CURLOPT_UNRESTRICTED_AUTH).
  ok = ok && curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK;  // no proxy from the environment
  ok = ok && curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get()) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_WRITEDATA, &r) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_HEADERDATA, &r) == CURLE_OK;
  if (post_body) {
    // The explicit size lets the body hold any bytes. libcurl does not copy POSTFIELDS, so the
    // caller's string must live until the transfer is over; setting it also makes the request a
    // POST.
    ok = ok && curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(post_body->size())) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->c_str()) == CURLE_OK;
  }
  if (!ok) return unexpected(std::string("could not configure the HTTP client"));
  CURLcode rc = curl_easy_perform(c);
  // Covers transport failures only. A response with status 404 or 500 is a success here, and the
  // callers judge the status.
  if (rc != CURLE_OK) return unexpected(std::string(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  // The pointer belongs to the easy handle, which is released on return, so the text is copied.
  r.effective_url = effective ? effective : url;
  return r;
}

// Without a token the request goes out unauthenticated, which works for public data under lower
// limits.
std::vector<std::string> rest_headers(const std::optional<std::string>& token) {
  std::vector<std::string> h = {"Accept: application/vnd.github+json", kUserAgent};
  if (token) h.push_back("Authorization: Bearer " + *token);
  return h;
}

// The complete URL of a REST path, checked to stay on the API origin.
Expected<std::string, std::string> rest_url(std::string_view path) {
  if (has_control_characters(path)) {
    return unexpected(std::string("GitHub API error: the request path contains control characters"));
  }
  auto base = github_api_base();
  if (!base) return unexpected("GitHub API error: " + base.error());
  // Anything beginning with "http" is taken as a complete URL and must pass the origin check; the
  // rest is joined with exactly one slash, which rest_get_paged counts on when it cuts the path
  // off again.
  if (!path.starts_with("http")) return *base + "/" + std::string(path);
  std::string url(path);
  if (!same_origin(url, *base)) {
    return unexpected("GitHub API error: " + url + " is not on the configured API origin " + *base);
  }
  return url;
}

// None for other statuses, so callers can go on to their own messages. The body is quoted as
// received; callers pass the result through redact.
std::optional<std::string> forbidden(long status, const std::string& body) {
  if (status != 403) return std::nullopt;
  if (body.find("rate limit") != std::string::npos) {
    return "GitHub API rate limit exceeded. Set GITHUB_TOKEN or GH_TOKEN env var for higher limits.";
  }
  return "GitHub API forbidden: " + body;
}

// Deeper than any answer of the service: copying, printing or walking a
// value nested far deeper recurses once per level and would overflow the
// stack of the thread that does it.
constexpr size_t kMaxJsonNesting = 200;

// A plain scan ahead of the parser that does not check validity: it counts both bracket kinds
// alike and leaves malformed text to Json::parse. 200 open brackets pass and the 201st ends the
// scan. Brackets inside strings do not count.
bool nested_too_deep(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Steps over the escaped character, so that an escaped quote does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonNesting) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}


// An unsigned decimal, optionally after one "+"; none on anything else.
std::optional<uint64_t> parse_page_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  return parse_decimal_u64(s);
}

// The page number in the query of a `last` link.
std::optional<uint64_t> last_page_of(std::string_view url) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('?'));
  while (true) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    // The whole name is compared, so "per_page=100&page=7" gives 7 and not 100. A "page" that is
    // no number is passed over and the search goes on.
    if (eq != std::string_view::npos && pair.substr(0, eq) == "page") {
      if (auto n = parse_page_number(pair.substr(eq + 1))) return n;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// A page that is not an array, such as a single object, adds nothing and is not an error.
void append_items(std::vector<Json>& out, Json&& value) {
  if (!value.is_array()) return;
  for (Json& item : value) out.push_back(std::move(item));
}

}  // namespace

// The depth check has to run before parsing, so that no deeply nested value comes into being, not
// even to be destroyed. `prefix` starts both kinds of error text, so each caller can name its
// source.
Expected<Json, std::string> parse_service_json(std::string_view body, std::string_view prefix) {
  if (nested_too_deep(body)) {
    return unexpected(std::string(prefix) + "nested more than " + std::to_string(kMaxJsonNesting) + " levels deep");
  }
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    return unexpected(std::string(prefix) + e.what());
  }
}

std::optional<std::string> github_token() {
  for (const char* name : {"GITHUB_TOKEN", "GH_TOKEN"}) {
    const char* v = std::getenv(name);
    // An unset or non-UTF-8 variable passes the turn to the next name, but an empty one ends the
    // search: an empty GITHUB_TOKEN means no token even if GH_TOKEN is set.
    if (v == nullptr || !is_valid_utf8(v)) continue;
    if (*v == '\0') return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}

bool has_github_token() { return github_token().has_value(); }

// Returns every HTTP status as a success, and the body unredacted; the caller checks the status
// and uses redact_token before quoting the body. Errors carry no prefix, so the caller adds its
// own.
Expected<RawResponse, std::string> rest_get_raw(const std::string& url) {
  auto base = github_api_base();
  if (!base) return unexpected(base.error());
  if (!same_origin(url, *base)) return unexpected(url + " is not on the configured API origin " + *base);
  const std::optional<std::string> token = github_token();
  auto r = perform(url, rest_headers(token), nullptr);
  if (!r) return unexpected(redact(std::move(r).error(), token));
  return RawResponse{r->status, std::move(r->body), std::move(r->effective_url)};
}

std::string redact_token(std::string text) { return redact(std::move(text), github_token()); }

// Works byte by byte and keeps only the unreserved characters of RFC 3986. A space becomes %20,
// "&" becomes %26, and a two-byte UTF-8 character becomes two escapes. The unsigned cast keeps the
// table index from going negative.
std::string url_escape(std::string_view value) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Takes a header such as "<U2>; rel="next", <U9>; rel="last"" apart at the commas; asked for
// "last" it returns U9. A matching part without a proper pair of angle brackets gives none.
std::optional<std::string> parse_link_header(std::string_view link, std::string_view rel) {
  const std::string target = "rel=\"" + std::string(rel) + "\"";
  while (true) {
    size_t comma = link.find(',');
    std::string_view part = link.substr(0, comma);
    if (part.find(target) != std::string_view::npos) {
      size_t open = part.find('<');
      size_t close = part.find('>');
      if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
      return std::string(part.substr(open + 1, close - open - 1));
    }
    if (comma == std::string_view::npos) return std::nullopt;
    link.remove_prefix(comma + 1);
  }
}

TextResult rest_get_json(std::string_view path) {
  auto url = rest_url(path);
  if (!url) return unexpected(std::move(url).error());
  // Read once per request, so that the token sent and the token removed from the error text are
  // the same even if the environment changes.
  const std::optional<std::string> token = github_token();
  auto r = perform(*url, rest_headers(token), nullptr);
  if (!r) return unexpected(redact("GitHub API error: " + r.error(), token));
  if (r->status >= 400) {
    if (auto f = forbidden(r->status, r->body)) return unexpected(redact(std::move(*f), token));
    if (r->status == 404) return unexpected("Not found: " + std::string(path));
    return unexpected(redact("GitHub API error (" + std::to_string(r->status) + "): " + lossy_utf8(r->body), token));
  }
  return parse_service_json(r->body, "JSON parse error: ");
}

// Fetches the first head_pages and the last tail_pages of a list into one vector. With both 0 it
// follows the next links to the end. With head_pages 0 and a tail, page 1 is still fetched,
// because its Link header tells where the list ends.
Expected<std::vector<Json>, std::string> rest_get_paged(std::string_view path, uint32_t head_pages,
                                                        uint32_t tail_pages) {
  if (path.starts_with("http")) return unexpected(std::string("GitHub API error: a list path must be relative"));
  auto first_url = rest_url(path);
  if (!first_url) return unexpected(std::move(first_url).error());
  // Cuts the path and the slash added by rest_url off again, which leaves the API base for the
  // origin checks below.
  const std::string base = first_url->substr(0, first_url->size() - path.size() - 1);
  const std::optional<uint64_t> max_head =
      head_pages > 0 ? std::optional<uint64_t>(head_pages) : (tail_pages == 0 ? std::nullopt : std::optional<uint64_t>(0));
  std::vector<Json> items;
  std::optional<uint64_t> last_page;
  std::string url = *first_url;
  for (uint64_t page = 1;; ++page) {
    const std::optional<std::string> token = github_token();
    auto r = perform(url, rest_headers(token), nullptr);
    if (!r) return unexpected(redact("GitHub API error: " + r.error(), token));
    if (r->status >= 400) {
      if (auto f = forbidden(r->status, r->body)) return unexpected(redact(std::move(*f), token));
      std::string what = r->effective_url + ": status code " + std::to_string(r->status);
      if (r->effective_url != url) what += " (redirected from " + url + ")";
      return unexpected(redact("GitHub API error: " + what, token));
    }
    auto value = parse_service_json(r->body, "JSON parse error: ");
    if (!value) return unexpected(std::move(value).error());
    append_items(items, std::move(*value));
    if (page == 1 && r->link) {
      std::optional<std::string> last = parse_link_header(*r->link, "last");
      // A page count from another origin is not believed.
      if (last && same_origin(*last, base)) last_page = last_page_of(*last);
    }
    // Tested after the fetch, so page 1 is requested even when the limit is 0.
    if (max_head && page >= *max_head) break;
    std::optional<std::string> next = r->link ? parse_link_header(*r->link, "next") : std::nullopt;
    if (!next) break;
    // The link comes from the server and the next request carries the token, so the origin is
    // checked before the link is followed.
    if (!same_origin(*next, base) || has_control_characters(*next)) {
      return unexpected("GitHub API error: the next page " + *next + " is not on the configured API origin " + base);
    }
    url = std::move(*next);
  }
  if (tail_pages > 0 && last_page) {
    const uint64_t L = *last_page;
    // With 10 pages, head 2 and tail 3, skip_to is 7, so pages 8 to 10 are fetched and 3 to 7 are
    // left out. With 4 pages, skip_to is 1, but start rises to 2, so page 2 is not fetched twice.
    // The comparison with L avoids an unsigned wrap when the tail is longer than the list.
    const uint64_t skip_to = tail_pages > L ? 0 : L - tail_pages;
    const uint64_t start = std::max<uint64_t>(skip_to, head_pages);
    const char* sep = first_url->find('?') != std::string::npos ? "&" : "?";
    for (uint64_t p = start + 1; p <= L; ++p) {
      const std::optional<std::string> token = github_token();
      auto r = perform(*first_url + sep + "page=" + std::to_string(p), rest_headers(token), nullptr);
      if (!r || r->status >= 400) continue;  // a missing tail page leaves a gap, not a failure
      auto value = parse_service_json(r->body, "");
      if (value) append_items(items, std::move(*value));
    }
    // The marker is added after the tail items, not at the gap, and is no item of the list: a
    // consumer has to recognise it by its key.
    if (skip_to > head_pages) items.push_back(Json{{"_skipped_middle", true}});
  }
  return items;
}

TextResult graphql_post(std::string_view query, const Json& variables) {
  const std::optional<std::string> token = github_token();
  if (!token) {
    return unexpected(std::string("GitHub token required for Discussions (GraphQL API). Set GITHUB_TOKEN or GH_TOKEN."));
  }
  auto url = github_graphql_url();
  if (!url) return unexpected("GitHub GraphQL error: " + url.error());
  Json body_json = {{"query", std::string(query)}, {"variables", variables}};
  // The replace handler substitutes invalid UTF-8 in the agent's text; the default handler would
  // throw.
  const std::string body = body_json.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto r = perform(*url, {"Authorization: Bearer " + *token, kUserAgent, "Content-Type: application/json"}, &body);
  if (!r) return unexpected(redact("GitHub GraphQL error: " + r.error(), token));
  if (r->status == 401) return unexpected(std::string("GitHub token is invalid or expired. Check GITHUB_TOKEN / GH_TOKEN."));
  if (r->status >= 400) {
    return unexpected(
        redact("GitHub GraphQL error (" + std::to_string(r->status) + "): " + lossy_utf8(r->body), token));
  }
  auto value = parse_service_json(r->body, "GraphQL JSON parse error: ");
  if (!value) return unexpected(std::move(value).error());
  if (value->is_object()) {
    // GraphQL reports failures in the body, often with status 200, so the errors are looked at
    // before the data. Partial data next to an error is discarded, and only the first message is
    // passed on.
    auto errors = value->find("errors");
    if (errors != value->end() && errors->is_array() && !errors->empty()) {
      const Json& first = (*errors)[0];
      std::string message = "Unknown GraphQL error";
      if (first.is_object() && first.contains("message") && first["message"].is_string()) {
        message = first["message"].get<std::string>();
      }
      return unexpected(redact("GitHub GraphQL error: " + message, token));
    }
    auto data = value->find("data");
    if (data != value->end()) return Json(*data);
  }
  return unexpected(std::string("GitHub GraphQL: no 'data' in response"));
}

}  // namespace ombrix::mcp::github
