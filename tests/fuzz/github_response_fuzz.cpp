// libFuzzer target over what the GitHub tools read from the server's
// answers: the Link header of a paginated list, the issue and comment
// records (summaries, labels, shortened bodies and comments) and the issue
// references inside their texts.
// Invariants:
// - no crash, no exception out of the readers (a record of the wrong shape
//   is read as far as it goes), no sanitizer report;
// - a Link target is a piece of the header;
// - a shortened text of valid UTF-8 stays valid UTF-8 and keeps to its byte
//   limit plus the truncation mark;
// - issue references are distinct and sorted.
//
// Input: a selector byte (0 Link header, 1 item record JSON, 2 text), then
// the bytes. -max_len=8192.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "fuzz_check.h"
#include "fuzz_files.h"
#include "mcp/github/compact_texts.h"
#include "mcp/github/elements.h"
#include "mcp/github/issue_refs.h"
#include "mcp/github/search_list.h"
#include "mcp/github/transport.h"

namespace {

using namespace ombrix;
using namespace ombrix::mcp::github;

void link(std::string_view header) {
  for (std::string_view rel : {"next", "last", "prev"}) {
    auto target = parse_link_header(header, rel);
    if (target) OMBRIX_FUZZ_CHECK(header.find(*target) != std::string_view::npos, "a Link target not in the header");
  }
}

void item(std::string_view text) {
  Json record = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (record.is_discarded()) return;
  (void)issue_summary_line(record);
  (void)label_suffix(record);
  (void)is_maintainer_comment(record);
  Json elements = Json::object();
  Json a = record, b = record;
  truncate_body(a, 64, &elements);
  truncate_maintainer_comments(a, 32, &elements);
  truncate_other_comments(a, 16, &elements);
  truncate_body(b, 64, nullptr);
  compact_comment(b, 8, nullptr);
  (void)a.dump(-1, ' ', false, Json::error_handler_t::replace);
  (void)next_free_element_id(elements, "code");
}

void texts(std::string_view text) {
  const bool utf8 = is_valid_utf8(text);
  for (size_t limit : {size_t(0), size_t(7), size_t(100)}) {
    Json elements = Json::object();
    auto [out, cut] = shorten_text(text, limit, &elements);
    (void)shorten_text(text, limit, nullptr);
    if (utf8) OMBRIX_FUZZ_CHECK(is_valid_utf8(out), "a shortened text is not UTF-8");
    if (cut) OMBRIX_FUZZ_CHECK(out.size() <= limit + std::string_view("\xE2\x80\xA6[truncated]").size(),
                               "a text of %zu bytes for a limit of %zu", out.size(), limit);
  }
  (void)collapse_code_blocks(text, nullptr);
  auto refs = extract_issue_refs(text, "owner/repo");
  for (size_t i = 0; i < refs.size(); ++i) {
    OMBRIX_FUZZ_CHECK(i == 0 || refs[i - 1] < refs[i], "references not distinct and sorted");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr fuzz::Reader kReaders[] = {link, item, texts};
  return fuzz::dispatch(data, size, kReaders);
}
