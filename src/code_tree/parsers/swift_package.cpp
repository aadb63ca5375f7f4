/*
 * Works out the module of a Swift source file from its path and the package manifests on disk.
 * swift_module_of climbs from the file's folder towards the root and stops at the first manifest;
 * its text is cut into tokens, the tokens into target declarations, and the target with the
 * longest folder holding the file gives the name. Where no target claims the file, folder names
 * decide instead. Nothing is kept between calls, so each one probes the disk and reads the
 * manifest again.
 */
#include "code_tree/parsers/swift_package.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <span>

#include "code_tree/parsers/shared.h"

namespace ombrix::code_tree {

namespace {

// The manifest is only tokenized: identifiers, string literals (their
// contents) and single punctuation characters; comments and white space go.
struct Token {
  enum class Kind { Identifier, String, Punct } kind;
  // A view into the manifest text, which must outlive the tokens. For a string it leaves out the
  // quotes and keeps escapes as written.
  std::string_view text;
};

// Bytes from 0x80 up count, so a multi-byte UTF-8 letter stays in one piece. Digits count even in
// front, so a number becomes an Identifier token too.
bool identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::vector<Token> manifest_tokens(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      size_t nl = s.find('\n', i);
      i = nl == std::string_view::npos ? s.size() : nl + 1;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      // Swift block comments nest.
      int depth = 0;
      while (i < s.size()) {
        if (s.compare(i, 2, "/*") == 0) {
          ++depth;
          i += 2;
        } else if (s.compare(i, 2, "*/") == 0) {
          i += 2;
          if (--depth == 0) break;
        } else {
          ++i;
        }
      }
    } else if (c == '"') {
      const bool multi = s.compare(i, 3, "\"\"\"") == 0;
      const std::string_view close = multi ? "\"\"\"" : "\"";
      size_t start = i + close.size();
      // A backslash takes the next character along, so an escaped quote does not end the string.
      // If the text ends in a backslash, j lands one past the end and has to be pulled back.
      size_t j = start;
      while (j < s.size() && s.compare(j, close.size(), close) != 0) j += s[j] == '\\' ? 2 : 1;
      j = std::min(j, s.size());
      out.push_back({Token::Kind::String, s.substr(start, j - start)});
      i = std::min(s.size(), j + close.size());
    } else if (identifier_char(c)) {
      size_t j = i;
      while (j < s.size() && identifier_char(s[j])) ++j;
      out.push_back({Token::Kind::Identifier, s.substr(i, j - i)});
      i = j;
    } else if (c == ' ' || (c >= '\t' && c <= '\r')) {
      ++i;
    } else {
      out.push_back({Token::Kind::Punct, s.substr(i, 1)});
      ++i;
    }
  }
  return out;
}

constexpr std::array<std::string_view, 7> kTargetKinds = {
    "target", "executableTarget", "testTarget", "macro", "plugin", "systemLibrary", "binaryTarget",
};

// The kind is checked as well as the text, so a string whose content is ")" does not count as a
// bracket.
bool is_punct(const Token& t, char c) { return t.kind == Token::Kind::Punct && t.text.size() == 1 && t.text[0] == c; }

bool is_directory(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder counts as one; a failed call reads as "no".
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string joined(const std::vector<std::string_view>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// A `path:` as a folder below the package: "./" and trailing '/' dropped,
// "." for the package folder itself (the empty text).
std::string normal_target_dir(std::string_view p) {
  std::vector<std::string_view> parts = plain_components(p);
  return joined(parts, 0, parts.size());
}

// Whether a target without `path:` holds the file at `below` (relative to
// the package folder, ending in '/'): SwiftPM reads such a target from the
// first of its kind's predefined folders that holds a folder of its name.
// Only the folders before the one holding the file are looked at on disk.
bool default_dir_holds(const std::string& package_dir, const SwiftTarget& t, std::string_view below,
                       size_t& dir_size) {
  // The order is the search precedence, so it decides which folder a target gets when several
  // exist.
  static constexpr std::array<std::string_view, 4> kSources = {"Sources", "Source", "src", "srcs"};
  static constexpr std::array<std::string_view, 5> kTests = {"Tests", "Sources", "Source", "src", "srcs"};
  static constexpr std::array<std::string_view, 1> kPlugins = {"Plugins"};
  std::span<const std::string_view> roots = kSources;
  if (t.kind == "testTarget") roots = kTests;
  if (t.kind == "plugin") roots = kPlugins;
  for (size_t i = 0; i < roots.size(); ++i) {
    const std::string dir = std::string(roots[i]) + "/" + t.name;
    // The '/' after the folder keeps Sources/App from claiming Sources/AppKit/.
    if (below.size() <= dir.size() || !below.starts_with(dir) || below[dir.size()] != '/') continue;
    // A test target T found under Sources/T is refused when Tests/T exists, because the earlier
    // folder is then the target's own.
    for (size_t j = 0; j < i; ++j) {
      if (is_directory(package_dir + "/" + std::string(roots[j]) + "/" + t.name)) return false;
    }
    dir_size = dir.size();
    return true;
  }
  return false;
}

bool is_under(std::string_view path, std::string_view dir) {
  // An empty dir is the package folder itself and holds every file below it.
  return dir.empty() || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

// The conventional target of a file outside every declared one: the folder
// after a `Sources`, `Tests` or `Plugins` folder, else the first folder.
std::string conventional_module(const std::vector<std::string_view>& dirs, size_t from) {
  // The leftmost match wins, and a folder must follow it: Sources/App/Tests/X gives App, while a
  // file directly in Sources falls through to the first folder, Sources.
  for (size_t i = from; i + 1 < dirs.size(); ++i) {
    if (dirs[i] == "Sources" || dirs[i] == "Tests" || dirs[i] == "Plugins") return swift_module_identifier(dirs[i + 1]);
  }
  return from < dirs.size() ? swift_module_identifier(dirs[from]) : std::string();
}

}  // namespace

std::vector<SwiftTarget> swift_package_targets(std::string_view manifest) {
  const std::vector<Token> tokens = manifest_tokens(manifest);
  std::vector<SwiftTarget> out;
  size_t i = 0;
  while (i + 2 < tokens.size()) {
    const Token& name = tokens[i + 1];
    if (!is_punct(tokens[i], '.') || name.kind != Token::Kind::Identifier || !is_punct(tokens[i + 2], '(') ||
        std::find(kTargetKinds.begin(), kTargetKinds.end(), name.text) == kTargetKinds.end()) {
      ++i;
      continue;
    }
    SwiftTarget t;
    t.kind = std::string(name.text);
    bool is_product = false;
    int depth = 1;
    // Scanning starts just after the opening bracket, hence depth 1.
    size_t j = i + 3;
    for (; j < tokens.size() && depth > 0; ++j) {
      const Token& k = tokens[j];
      if (is_punct(k, '(') || is_punct(k, '[') || is_punct(k, '{')) {
        ++depth;
      } else if (is_punct(k, ')') || is_punct(k, ']') || is_punct(k, '}')) {
        --depth;
      } else if (depth == 1 && k.kind == Token::Kind::Identifier && j + 1 < tokens.size() &&
                 is_punct(tokens[j + 1], ':')) {
        // Only depth 1 holds the target's own arguments: in `.target(name: "A", dependencies:
        // [.target(name: "B")])` the inner name sits at depth 3 and is passed over. A value that
        // is not a string literal is ignored.
        const bool value_is_string = j + 2 < tokens.size() && tokens[j + 2].kind == Token::Kind::String;
        if (k.text == "name" && value_is_string && t.name.empty()) t.name = std::string(tokens[j + 2].text);
        if (k.text == "path" && value_is_string && !t.path) t.path = std::string(tokens[j + 2].text);
        if (k.text == "targets") is_product = true;
      }
    }
    if (!t.name.empty() && !(is_product && t.kind == "plugin")) out.push_back(std::move(t));
    // Nothing inside a declaration declares a target.
    i = j;
  }
  return out;
}

std::string swift_module_identifier(std::string_view target_name) {
  std::string out;
  for (char c : target_name) out += identifier_char(c) ? c : '_';
  // The digit test runs after the replacement: "2d-kit" becomes "2d_kit", then "_2d_kit". An empty
  // name stays empty.
  if (!out.empty() && out[0] >= '0' && out[0] <= '9') out.insert(out.begin(), '_');
  return out;
}

std::string swift_module_of(std::string_view root, std::string_view file_path) {
  std::vector<std::string_view> dirs = plain_components(file_path);
  if (!dirs.empty()) dirs.pop_back();
  // An absolute path or one with ".." cannot be placed below root, so no manifest is looked for.
  const bool inside_root = !file_path.starts_with('/') && std::find(dirs.begin(), dirs.end(), "..") == dirs.end();
  if (!inside_root) return conventional_module(dirs, 0);
  // k is the number of leading folders kept, from all of them down to 0, the root itself. Testing
  // before decrementing lets the unsigned counter reach 0 without wrapping.
  for (size_t k = dirs.size() + 1; k-- > 0;) {
    std::string package_dir(root);
    if (k > 0) package_dir += "/" + joined(dirs, 0, k);
    const std::string manifest_path = package_dir + "/Package.swift";
    if (!is_regular_file(manifest_path)) continue;
    std::ifstream in(manifest_path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // For Pkg/Sources/App/UI/V.swift with the manifest in Pkg, this is "Sources/App/UI/". A file
    // right beside the manifest gives "/", which only a target whose path is the package folder
    // holds.
    const std::string below = joined(dirs, k, dirs.size()) + "/";
    const SwiftTarget* best = nullptr;
    size_t best_size = 0;
    const std::vector<SwiftTarget> targets = swift_package_targets(text);
    for (const SwiftTarget& t : targets) {
      size_t dir_size = 0;
      if (t.path) {
        const std::string dir = normal_target_dir(*t.path);
        if (!is_under(below, dir)) continue;
        dir_size = dir.size();
      } else if (!default_dir_holds(package_dir, t, below, dir_size)) {
        continue;
      }
      // Folders holding the same file are nested, so the longer one is the inner: Sources/App (11)
      // beats Sources (7). On a tie the first declared stays, and testing best first lets a target
      // of size 0 be taken.
      if (best && dir_size <= best_size) continue;
      best = &t;
      best_size = dir_size;
    }
    if (best) return swift_module_identifier(best->name);
    // The nearest manifest is the file's package, whether or not a target
    // of it claims the file.
    return conventional_module(dirs, k);
  }
  return conventional_module(dirs, 0);
}

}  // namespace ombrix::code_tree
