/*
 * Turns loosely typed service JSON into record values; the field readers go through `member`,
 * whose nullptr covers both a missing key and a non-object, so nested look-ups need no object
 * checks of their own.
 */
#include "mcp/github/records.h"

#include "mcp/server/file_text.h"

namespace ombrix::mcp::github {

const Json* member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::string text_of(const Json& j, const char* key) {
  const Json* v = member(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string login_of(const Json& j, const char* key) {
  const Json* who = member(j, key);
  // A null user also ends as "(deleted)", because `member` gives nullptr for a non-object.
  const Json* login = who ? member(*who, "login") : nullptr;
  return login && login->is_string() ? login->get<std::string>() : "(deleted)";
}

bool is_non_negative_integer(const Json* v) {
  // Unsigned is tested first: a value above the int64_t maximum would turn negative if read as
  // int64_t.
  return v && (v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0));
}

uint64_t count_of(const Json& j, const char* key) {
  const Json* v = member(j, key);
  if (!is_non_negative_integer(v)) return 0;
  return v->is_number_unsigned() ? v->get<uint64_t>() : uint64_t(v->get<int64_t>());
}

Json trimmed_text(const Json& j, const char* key) {
  const Json* v = member(j, key);
  if (!v || !v->is_string()) return nullptr;
  std::string_view t = trim_space(v->get_ref<const std::string&>());
  if (t.empty()) return nullptr;
  return std::string(t);
}

Json label_names(const Json* array) {
  Json names = Json::array();
  if (!array || !array->is_array()) return names;
  for (const Json& e : *array) {
    const Json* n = member(e, "name");
    if (n && n->is_string()) names.push_back(*n);
  }
  return names;
}

uint64_t line_count(std::string_view text) {
  uint64_t n = 1;
  // Adds 1 per line feed: "a\nb" gives 2, the empty text 1.
  for (char c : text) n += c == '\n';
  return n;
}

}  // namespace ombrix::mcp::github
