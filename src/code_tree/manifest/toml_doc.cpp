/*
 * Parses TOML files and answers lookups on the result by key path and value kind, with a few path
 * and author helpers beside them. A caller parses once through read_toml_file, then queries the
 * table or a sub-table from table_at. array_at and text_at share one walk along the keys and check
 * the kind only at its end. Returned tables and arrays point into the parsed document, which must
 * outlive them, while texts are copies.
 */
#include "code_tree/manifest/toml_doc.h"

#include <sys/stat.h>

#include "common/fs.h"
#include "common/text.h"

namespace ombrix::code_tree {

TextResult<toml::table> read_toml_file(const std::filesystem::path& path) {
  Result<std::string> bytes = fs::read_file(path);
  if (!bytes) return unexpected(fs::error_text(bytes.error()));
  if (std::optional<Utf8Error> bad = check_utf8(*bytes)) return unexpected("stream did not contain valid UTF-8");
  // With exceptions turned off the parser reports a syntax error in its result, which must be
  // tested before the table is taken.
  toml::parse_result parsed = toml::parse(std::string_view(*bytes));
  if (!parsed) {
    const toml::parse_error& err = parsed.error();
    std::string text(err.description());
    const toml::source_position& at = err.source().begin;
    text += " at line " + std::to_string(at.line) + ", column " + std::to_string(at.column);
    return unexpected(std::move(text));
  }
  return std::move(parsed).table();
}

// Unlike node_at, the last key must name a table too. An empty key list gives `t` itself.
const toml::table* table_at(const toml::table& t, std::initializer_list<std::string_view> keys) {
  const toml::table* cur = &t;
  for (std::string_view k : keys) {
    const toml::node* n = cur->get(k);
    if (n == nullptr || !n->is_table()) return nullptr;
    cur = n->as_table();
  }
  return cur;
}

namespace {

const toml::node* node_at(const toml::table& t, std::initializer_list<std::string_view> keys) {
  const toml::table* cur = &t;
  const toml::node* n = nullptr;
  size_t i = 0;
  for (std::string_view k : keys) {
    if (cur == nullptr) return nullptr;
    n = cur->get(k);
    if (n == nullptr) return nullptr;
    // Only steps before the last need to be tables. With license = "MIT" and the keys license,
    // text, the first step finds a string, `cur` becomes null and the next round returns none.
    cur = ++i < keys.size() ? n->as_table() : nullptr;
  }
  return n;
}

}  // namespace

const toml::array* array_at(const toml::table& t, std::initializer_list<std::string_view> keys) {
  const toml::node* n = node_at(t, keys);
  return n ? n->as_array() : nullptr;
}

std::optional<std::string> text_at(const toml::table& t, std::initializer_list<std::string_view> keys) {
  const toml::node* n = node_at(t, keys);
  if (n == nullptr || !n->is_string()) return std::nullopt;
  return n->as_string()->get();
}

// Accepts null, so the result of array_at can be passed in unchecked.
std::vector<std::string> texts_of(const toml::array* a) {
  std::vector<std::string> out;
  if (a == nullptr) return out;
  for (const toml::node& n : *a) {
    if (const toml::value<std::string>* s = n.as_string()) out.push_back(s->get());
  }
  return out;
}

std::string root_dir_name(const std::filesystem::path& root) {
  std::string last;
  for (const std::filesystem::path& c : root) {
    // A trailing separator yields an empty last component, which is skipped: "/a/proj/" gives
    // "proj".
    if (!c.empty()) last = c.native();
  }
  if (last.empty() || last == "." || last == ".." || last == "/" || !is_valid_utf8(last)) return "";
  return last;
}

// stat follows links, so a link to a directory counts; any failure, a missing path included, is
// false.
bool is_dir_path(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file_path(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> format_author(const toml::node& value) {
  if (const toml::value<std::string>* s = value.as_string()) return s->get();
  const toml::table* t = value.as_table();
  if (t == nullptr) return std::nullopt;
  std::string name = text_at(*t, {"name"}).value_or("");
  std::optional<std::string> email = text_at(*t, {"email"});
  if (email && !email->empty()) return name + " <" + *email + ">";
  return name;
}

}  // namespace ombrix::code_tree
