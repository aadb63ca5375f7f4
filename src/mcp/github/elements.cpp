/*
 * Hands out element ids from a counter kept inside the elements object itself, so numbering
 * carries on wherever that object is passed.
 */
#include "mcp/github/elements.h"

namespace ombrix::mcp::github {

uint64_t next_element_number(Json& elements) {
  uint64_t n = 0;
  auto it = elements.find("_n");
  if (it != elements.end()) {
    if (it->is_number_unsigned()) {
      n = it->get<uint64_t>();
    } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
      n = uint64_t(it->get<int64_t>());
    }
  }
  ++n;
  elements["_n"] = n;
  return n;
}

std::string next_free_element_id(Json& elements, std::string_view prefix) {
  while (true) {
    // Each pass advances `_n`, so a taken id uses up a number: with `_n` at 2 and cb_3 present,
    // the call returns cb_4 and leaves `_n` at 4.
    std::string id = std::string(prefix) + std::to_string(next_element_number(elements));
    if (!elements.contains(id)) return id;
  }
}

bool is_maintainer_comment(const Json& comment) {
  if (!comment.is_object()) return false;
  auto it = comment.find("author_association");
  if (it == comment.end() || !it->is_string()) return false;
  const std::string& a = it->get_ref<const std::string&>();
  return a == "COLLABORATOR" || a == "MEMBER" || a == "OWNER";
}

}  // namespace ombrix::mcp::github
