#include "code_tree/builder/parse_stage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "code_tree/manifest/project_manifest.h"
#include "code_tree/parsers/dir_walk.h"
#include "code_tree/parsers/registry.h"
#include "common/text.h"

namespace ombrix::code_tree {

namespace {

struct ExtensionLanguage {
  std::string_view ext;
  std::string_view language;
};

constexpr ExtensionLanguage kExtensions[] = {
    {"rs", "rust"},        {"py", "python"},     {"pyi", "python"},     {"ts", "typescript"},
    {"tsx", "typescript"}, {"js", "javascript"}, {"jsx", "javascript"}, {"mjs", "javascript"},
    {"go", "go"},          {"java", "java"},     {"cs", "csharp"},      {"c", "c"},
    {"h", "c"},            {"cpp", "cpp"},       {"cc", "cpp"},         {"cxx", "cpp"},
    {"hpp", "cpp"},        {"hh", "cpp"},        {"hxx", "cpp"},        {"swift", "swift"},
    {"php", "php"},        {"html", "html"},     {"htm", "html"},       {"css", "css"},
    {"dart", "dart"},
};

// The name the exclusion rule sees for a starting directory: its last
// component, "." components not counting ("proj/." is "proj"); ".." is
// never excluded.
std::string_view own_name(std::string_view dir) {
  while (true) {
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    size_t slash = dir.rfind('/');
    std::string_view last = slash == std::string_view::npos ? dir : dir.substr(slash + 1);
    if (last == "." && slash != std::string_view::npos) {
      dir = dir.substr(0, slash);
      continue;
    }
    return last == ".." ? std::string_view() : last;
  }
}

using Groups = std::map<std::string, std::vector<std::string>>;

// Fills `groups` with the files of each language and `python_projects` with
// the folders that hold a pyproject.toml.
void walk(const std::string& dir, Groups& groups, std::vector<std::string>& python_projects) {
  walk_directory(
      dir, [](std::string_view name) { return !is_excluded_dir_name(name); },
      [&](std::string& path, std::string_view name) {
        if (name == "pyproject.toml") python_projects.push_back(path.substr(0, path.size() - name.size() - 1));
        std::optional<std::string_view> ext = extension_of(name);
        if (!ext || !is_valid_utf8(*ext)) return false;
        if (std::optional<std::string_view> lang = language_of_extension(*ext)) {
          groups[std::string(*lang)].push_back(std::move(path));
        }
        return false;
      });
}

// Whether a header's text uses syntax that only C++ has: a namespace, a
// class body, a template, an access label or a scope operator. A C header's
// `extern "C"` guard is not C++ syntax (it is written for C++ readers of C).
bool uses_cpp_syntax(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text(64 * 1024, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  // Comments and literals could mention any of the words: drop them first.
  std::string code;
  code.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
      code += '\n';
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? text.size() : end + 1;
      code += ' ';
    } else if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != c && text[j] != '\n') j += text[j] == '\\' ? 2 : 1;
      i = j;
      code += ' ';
    } else {
      code += c;
    }
  }
  auto word_at = [&](size_t at, std::string_view w) {
    if (code.compare(at, w.size(), w) != 0) return false;
    const bool left = at == 0 || !(std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_');
    const size_t end = at + w.size();
    const bool right = end >= code.size() || !(std::isalnum(static_cast<unsigned char>(code[end])) || code[end] == '_');
    return left && right;
  };
  auto next_non_space = [&](size_t at) {
    while (at < code.size() && std::isspace(static_cast<unsigned char>(code[at]))) ++at;
    return at;
  };
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == ':' && i + 1 < code.size() && code[i + 1] == ':') return true;
    if (!std::isalpha(static_cast<unsigned char>(c))) continue;
    if (word_at(i, "namespace") || word_at(i, "template")) return true;
    for (std::string_view label : {"public", "private", "protected"}) {
      if (word_at(i, label)) {
        size_t at = next_non_space(i + label.size());
        if (at < code.size() && code[at] == ':') return true;
      }
    }
    if (word_at(i, "class")) {
      // `class Name ... {` before any `;`: a class body, not a C name.
      size_t at = next_non_space(i + 5);
      if (at < code.size() && (std::isalpha(static_cast<unsigned char>(code[at])) || code[at] == '_')) {
        size_t brace = code.find_first_of(";{(", at);
        if (brace != std::string::npos && code[brace] == '{') return true;
      }
    }
  }
  return false;
}

// A .h file is C++ when the project holds C++ sources or when the header
// itself uses C++ syntax; only in a project of C sources alone, or for a
// header that reads as C, is it C. (The C++ grammar reads C headers too, so
// erring towards C++ loses nothing a C reading would have found.)
void assign_headers(Groups& groups) {
  auto c = groups.find("c");
  if (c == groups.end()) return;
  const bool project_has_cpp = groups.count("cpp") > 0;
  std::vector<std::string> keep, moved;
  for (std::string& path : c->second) {
    const bool header = path.ends_with(".h");
    if (header && (project_has_cpp || uses_cpp_syntax(path))) {
      moved.push_back(std::move(path));
    } else {
      keep.push_back(std::move(path));
    }
  }
  c->second = std::move(keep);
  if (moved.empty()) return;
  if (c->second.empty()) groups.erase(c);
  std::vector<std::string>& cpp = groups["cpp"];
  cpp.insert(cpp.end(), std::make_move_iterator(moved.begin()), std::make_move_iterator(moved.end()));
}

std::string real_path_or(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> r(::realpath(path.c_str(), nullptr), &::free);
  return r ? std::string(r.get()) : path;
}

bool lies_in(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// A Python project inside the tree (`examples/demo` with its own
// pyproject.toml) is a project of its own: its modules are named as its own
// build would name them, below its source roots (`demo_app.core` for
// examples/demo/src/demo_app/core.py), never by the folders above it. Each
// file gets the module root of the innermost such project that holds it:
// the innermost of that project's source and test roots holding the file,
// else the project's folder. Files outside every inner project keep
// `module_root`; the project root's own manifest is not an inner project.
std::map<std::string, std::vector<std::string>> python_files_by_module_root(
    std::vector<std::string> files, std::vector<std::string> projects, const std::string& root,
    std::string_view module_root) {
  std::map<std::string, std::vector<std::string>> out;
  const std::string real_root = real_path_or(root);
  std::erase_if(projects, [&](const std::string& p) { return real_path_or(p) == real_root; });
  if (projects.empty()) {
    out[std::string(module_root)] = std::move(files);
    return out;
  }
  std::map<std::string, std::vector<std::string>> roots_of;  // project -> its roots
  for (const std::string& p : projects) {
    std::vector<std::string>& roots = roots_of[p];
    TextResult<ProjectManifest> m = read_pyproject_manifest(std::filesystem::path(p) / "pyproject.toml", p);
    if (!m || m->source_roots.empty()) continue;
    for (const std::vector<SourceRoot>* list : {&m->source_roots, &m->test_roots}) {
      for (const SourceRoot& r : *list) roots.push_back(r.path.lexically_normal().native());
    }
  }
  for (std::string& f : files) {
    const std::string* project = nullptr;
    for (const auto& [p, roots] : roots_of) {
      if (lies_in(f, p) && (!project || p.size() > project->size())) project = &p;
    }
    if (!project) {
      out[std::string(module_root)].push_back(std::move(f));
      continue;
    }
    const std::string* inner = project;
    for (const std::string& r : roots_of[*project]) {
      if (lies_in(f, r) && r.size() > inner->size()) inner = &r;
    }
    out[*inner].push_back(std::move(f));
  }
  return out;
}

FileInfo too_large_record(const std::string& path, const std::string& root, std::string_view language,
                          uint64_t loc) {
  FileInfo info;
  info.path = lossy_utf8(relative_file_path(path, root));
  std::string_view name = file_name_of(path);
  info.filename = is_valid_utf8(name) ? std::string(name) : std::string();
  info.language = std::string(language);
  info.skip_reason = "too_large";
  info.loc = static_cast<uint32_t>(loc);
  return info;
}

}  // namespace

int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double seconds_since(int64_t start_ns) {
  int64_t d = monotonic_ns() - start_ns;
  return d <= 0 ? 0.0 : static_cast<double>(d / 1000000000) + static_cast<double>(d % 1000000000) / 1e9;
}

std::optional<std::string_view> language_of_extension(std::string_view ext) {
  for (const ExtensionLanguage& e : kExtensions) {
    if (e.ext == ext) return e.language;
  }
  return std::nullopt;
}

std::optional<std::string_view> extension_of(std::string_view file_name) {
  size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

bool is_excluded_dir_name(std::string_view name) {
  static constexpr std::string_view kNames[] = {"env",         "venv",         "target",       "_build",
                                                "__pycache__", "node_modules", "site-packages"};
  if (name.starts_with('.')) return true;
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

std::optional<LineCount> count_file_lines(const std::string& path, uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  LineCount out;
  char buf[8192];
  bool open_line = false;  // bytes seen since the last line break
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        ++out.lines;
        open_line = false;
      } else {
        open_line = true;
      }
    }
  }
  ::close(fd);
  if (open_line) ++out.lines;
  out.exceeded = out.lines > limit;
  return out;
}

TextResult<ParseResult> parse_source_tree(const std::string& dir, const std::string& root, bool verbose,
                                          std::optional<uint64_t> max_loc_per_file, std::string_view module_root) {
  const int64_t start = monotonic_ns();
  Groups groups;
  std::vector<std::string> python_projects;
  if (!is_excluded_dir_name(own_name(dir))) walk(dir, groups, python_projects);
  // The walked folder's own manifest makes it a project too, unless it is
  // the project root's.
  if (struct stat ms {}; ::stat((dir + "/pyproject.toml").c_str(), &ms) == 0 && S_ISREG(ms.st_mode)) {
    python_projects.push_back(dir);
  }
  assign_headers(groups);

  if (verbose) {
    std::string langs;
    for (const auto& [lang, files] : groups) {
      if (!langs.empty()) langs += ", ";
      langs += '"' + lang + '"';
    }
    std::fprintf(stderr, "  Detected languages in %s: [%s]\n", dir.c_str(), langs.c_str());
    for (const auto& [lang, files] : groups) std::fprintf(stderr, "  Found %zu %s files\n", files.size(), lang.c_str());
    std::fprintf(stderr, "[timing] walk: %.3fs\n", seconds_since(start));
  }

  ParseResult acc;
  for (auto& [lang, files] : groups) {
    std::unique_ptr<LanguageParser> parser = make_language_parser(lang);
    if (!parser) continue;  // every language of the table has a parser
    std::vector<std::string> to_parse;
    std::vector<FileInfo> skipped;
    if (!max_loc_per_file) {
      to_parse = std::move(files);
    } else {
      const uint64_t limit = *max_loc_per_file;
      for (std::string& path : files) {
        struct stat st {};
        // A file with no more bytes than the limit cannot have more lines.
        if (::stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) <= limit) {
          to_parse.push_back(std::move(path));
          continue;
        }
        std::optional<LineCount> count = count_file_lines(path, limit);
        if (!count || !count->exceeded) {
          to_parse.push_back(std::move(path));
          continue;
        }
        skipped.push_back(too_large_record(path, root, lang, count->lines));
      }
      if (verbose && !skipped.empty()) {
        std::fprintf(stderr, "  Skipped %zu %s files over max_loc_per_file (threshold %llu)\n", skipped.size(),
                     lang.c_str(), static_cast<unsigned long long>(limit));
      }
    }
    const int64_t parse_start = monotonic_ns();
    const size_t parsed_count = to_parse.size();
    ParseResult result;
    if (lang == "python") {
      for (auto& [files_root, files_there] :
           python_files_by_module_root(std::move(to_parse), python_projects, root, module_root)) {
        OB_ASSIGN_OR_RETURN(ParseResult part, parser->parse_files(files_there, root, files_root));
        result.merge(std::move(part));
      }
    } else {
      OB_ASSIGN_OR_RETURN(result, parser->parse_files(to_parse, root, module_root));
    }
    for (FileInfo& f : skipped) result.files.push_back(std::move(f));
    if (verbose) {
      std::fprintf(stderr, "[timing] parse %s: %.3fs (%zu files)\n", lang.c_str(), seconds_since(parse_start),
                   parsed_count);
    }
    acc.merge(std::move(result));
  }
  return acc;
}

}  // namespace ombrix::code_tree
