// Every request of the GitHub tools: the access token, a GET of one JSON
// document, a GET of a paginated list (head and tail pages, the middle
// skipped), and a POST to the GraphQL endpoint.
//
// The token is looked up in the environment for every request and goes only
// to the configured API origin (scheme, host and port): a full URL or a
// `next` link to another origin is refused, and a redirect to another origin
// loses the Authorization header. No error text ever contains the token.
//
// All operations block on the calling thread and are safe to call from
// several threads at once; the HTTP client behind them is created once per
// process, on first use. Failures come back as one line of English for the
// agent, never as exceptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace ombrix::mcp::github {

// nlohmann's default object is a sorted map: keys print in byte order.
using Json = nlohmann::json;
using TextResult = Expected<Json, std::string>;

// GITHUB_TOKEN when set and valid UTF-8 (even when empty), else GH_TOKEN;
// an empty value is no token.
std::optional<std::string> github_token();
bool has_github_token();

// One GET. `path` starting with "http" is a complete URL; anything else is
// relative to the API base address (no leading slash).
TextResult rest_get_json(std::string_view path);

// The items of a paginated list: the first `head_pages` pages and the last
// `tail_pages` ones, with {"_skipped_middle": true} last when pages between
// them were not read. (0, 0) reads every page.
Expected<std::vector<Json>, std::string> rest_get_paged(std::string_view path, uint32_t head_pages,
                                                        uint32_t tail_pages);

// The `data` member of a GraphQL answer; needs a token.
TextResult graphql_post(std::string_view query, const Json& variables);

// One GET of a complete URL on the API origin with the REST headers, for
// callers that map statuses themselves. The error is the client's
// description of a transport failure (or of a refused URL).
struct RawResponse {
  long status = 0;
  std::string body;
  std::string effective_url;
};
Expected<RawResponse, std::string> rest_get_raw(const std::string& url);

// A response body as JSON, or `prefix` and the parser's message. A body
// nested deeper than any answer of the service is refused.
Expected<Json, std::string> parse_service_json(std::string_view body, std::string_view prefix);

// `text` with every occurrence of the current token replaced by "***".
std::string redact_token(std::string text);

// Percent-encoding of a value placed in a URL query.
std::string url_escape(std::string_view value);

// The target of relation `rel` ("next", "last") in a Link header value.
std::optional<std::string> parse_link_header(std::string_view link, std::string_view rel);

}  // namespace ombrix::mcp::github
