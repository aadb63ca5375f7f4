// pyproject.toml: PEP 621 metadata with the poetry fallbacks, dependencies
// and their optional groups, the source roots of poetry, setuptools, hatch
// and the conventional layouts, test roots, maturin's Cargo.toml, and the
// roots detected from the project's top-level directories. Also the
// discovery of a project's manifest.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <set>

#include "code_tree/builder/parse_stage.h"
#include "code_tree/manifest/project_manifest.h"
#include "code_tree/manifest/toml_doc.h"
#include "code_tree/parsers/dir_walk.h"
#include "code_tree/parsers/language_parser.h"
#include "common/text.h"

namespace ombrix::code_tree {

namespace {

// Trims by whole UTF-8 encoded spaces rather than single bytes, so a multi-byte character is not
// cut in half. The result is a view into the caller's text, which must stay alive;
// parse_requirement copies it into a std::string at once.
std::string_view trim_unicode(std::string_view s) {
  // ASCII white space and the Unicode spaces that requirement texts carry.
  auto is_space_at_front = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (t.starts_with("\xc2\xa0") || t.starts_with("\xc2\x85")) return 2;
    if (t.starts_with("\xe3\x80\x80")) return 3;
    // E2 80 xx covers U+2000 to U+200A, the line and paragraph separators U+2028 and U+2029, and
    // the narrow no-break space U+202F.
    if (t.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(t[1]) == 0x80) {
      unsigned char d = static_cast<unsigned char>(t[2]);
      if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;
    }
    if (t.starts_with("\xe2\x81\x9f") || t.starts_with("\xe1\x9a\x80")) return 3;
    return 0;
  };
  while (size_t n = is_space_at_front(s)) s.remove_prefix(n);
  // The front test cannot read UTF-8 backwards, so the last one, two and three bytes are tried as
  // a possible space. It counts only when it fills the whole tail: for "a" followed by C2 A0, the
  // tail A0 gives 0 and the tail C2 A0 gives 2, so two bytes go. The loop restarts after each cut
  // and ends when no length fits.
  for (;;) {
    bool cut = false;
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      std::string_view tail = s.substr(s.size() - n);
      if (is_space_at_front(tail) == n) {
        s.remove_suffix(n);
        cut = true;
        break;
      }
    }
    if (!cut) return s;
  }
}

// Works in one pass over the input, so text that was put in is not searched again.
std::string replace_all(std::string s, char from, std::string_view to) {
  std::string out;
  for (char c : s) {
    if (c == from) out += to;
    else out += c;
  }
  return out;
}

// Bytes outside A to Z stay as they are, whatever the locale, so UTF-8 sequences survive.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Resolves links and ".." so that two spellings of one directory compare equal. realpath allocates
// its result with malloc, hence the free deleter; when it fails, the path is used as given.
std::filesystem::path real_or_joined(const std::filesystem::path& p) {
  std::unique_ptr<char, decltype(&::free)> r(::realpath(p.c_str(), nullptr), &::free);
  return r ? std::filesystem::path(r.get()) : p;
}

// A configured directory that does not exist is dropped silently, so a stale manifest entry gives
// no root.
void add_if_dir(std::vector<SourceRoot>& out, const std::filesystem::path& p, const char* kind) {
  if (is_dir_path(p)) out.push_back({p, "python", kind, false});
}

// Collects candidates from the tool tables first and the naming convention last. One directory may
// turn up under several kinds; read_pyproject_manifest keeps the first, so the order of these
// blocks decides which kind a root reports.
std::vector<SourceRoot> source_root_candidates(const toml::table& tool, const std::string& name,
                                               const std::filesystem::path& root) {
  std::vector<SourceRoot> out;
  if (const toml::array* pkgs = array_at(tool, {"poetry", "packages"})) {
    for (const toml::node& n : *pkgs) {
      const toml::table* t = n.as_table();
      if (t == nullptr) continue;
      std::optional<std::string> include = text_at(*t, {"include"});
      // A glob names no single directory, so such an entry is passed over, as is one without a
      // text `include`.
      if (!include || include->find('*') != std::string::npos) continue;
      add_if_dir(out, root / text_at(*t, {"from"}).value_or(".") / *include, "poetry-packages");
    }
  }
  // `packages` has two forms: an array that names the packages, or a table whose `find` part says
  // where to look for them. The node is fetched once and its kind picks the branch.
  const toml::node* packages = nullptr;
  if (const toml::table* st = table_at(tool, {"setuptools"})) packages = st->get("packages");
  if (packages != nullptr && packages->is_array()) {
    std::string base = text_at(tool, {"setuptools", "package_dir", ""}).value_or(".");
    for (const std::string& e : texts_of(packages->as_array())) {
      // A dotted package name is a nested directory: "a.b" becomes a/b below the base.
      add_if_dir(out, root / base / replace_all(e, '.', "/"), "setuptools-packages");
    }
  }
  if (packages != nullptr && packages->is_table()) {
    if (const toml::node* find = packages->as_table()->get("find")) {
      std::vector<std::string> bases;
      const toml::table* ft = find->as_table();
      // A `find` without a `where` array searches the project root itself. What is recorded is the
      // directory searched, not the packages inside it.
      const toml::array* where = ft ? array_at(*ft, {"where"}) : nullptr;
      if (where) bases = texts_of(where);
      else bases = {"."};
      for (const std::string& b : bases) add_if_dir(out, root / b, "setuptools-find");
    }
  }
  for (const std::string& e : texts_of(array_at(tool, {"hatch", "build", "targets", "wheel", "packages"}))) {
    add_if_dir(out, root / e, "hatch-packages");
  }
  // flit names the import package itself; it lives at the top or in src.
  if (std::optional<std::string> flit = text_at(tool, {"flit", "module", "name"})) {
    std::string dir = replace_all(*flit, '.', "/");
    if (!flit->empty() && is_dir_path(root / dir)) out.push_back({root / dir, "python", "flit-module", false});
    else if (!flit->empty() && is_dir_path(root / "src" / dir)) {
      out.push_back({root / "src" / dir, "python", "flit-module", false});
    }
  }
  // A distribution name is compared in its normalised form: "My-Pkg" and
  // "my.pkg" are both installed as the package directory my_pkg.
  std::string import_name = replace_all(replace_all(ascii_lower(name), '-', "_"), '.', "_");
  // The directory alone is not enough, it must hold an __init__.py too. The flat layout is tried
  // before src, and at most one of them is added.
  if (is_dir_path(root / import_name) && is_file_path(root / import_name / "__init__.py")) {
    out.push_back({root / import_name, "python", "python-package", false});
  } else if (is_dir_path(root / "src" / import_name) && is_file_path(root / "src" / import_name / "__init__.py")) {
    out.push_back({root / "src" / import_name, "python", "python-package", false});
  }
  return out;
}

// Configured paths win, but only those that exist. When none is left, "tests" is tried and then
// "test", never both. The language stays unset.
std::vector<SourceRoot> test_roots(const toml::table& tool, const std::filesystem::path& root) {
  std::vector<SourceRoot> out;
  for (const std::string& e : texts_of(array_at(tool, {"pytest", "ini_options", "testpaths"}))) {
    if (is_dir_path(root / e)) out.push_back({root / e, std::nullopt, "pytest", true});
  }
  if (!out.empty()) return out;
  if (is_dir_path(root / "tests")) out.push_back({root / "tests", std::nullopt, "test-dir", true});
  else if (is_dir_path(root / "test")) out.push_back({root / "test", std::nullopt, "test-dir", true});
  return out;
}

// The components of a path without "." and empty ones (a trailing or doubled
// separator), so a root joined as "<root>/./a/b" compares like "<root>/a/b".
std::vector<std::filesystem::path> plain_path_components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const std::filesystem::path& c : p) {
    if (!c.empty() && c != ".") out.push_back(c);
  }
  return out;
}

// True when `inner` equals `outer` or lies inside it, component by component.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // The comparison is on the text of the paths; links and ".." are not resolved. Going by
  // components keeps /a/bc from counting as inside /a/b.
  const std::vector<std::filesystem::path> in = plain_path_components(inner);
  const std::vector<std::filesystem::path> out = plain_path_components(outer);
  // The length test must come first: std::equal reads as many elements of `in` as `out` has.
  return out.size() <= in.size() && std::equal(out.begin(), out.end(), in.begin());
}

// True when a regular file under `dir` (links not followed) has an
// extension that names a language in `wanted`; the walk stops at the first.
bool holds_wanted_source(const std::string& dir, const std::set<std::string, std::less<>>& wanted) {
  return walk_directory(
      dir, [](std::string_view) { return true; },
      [&](const std::string&, std::string_view name) {
        std::optional<std::string_view> ext = extension_of(name);
        if (!ext || !is_valid_utf8(*ext)) return false;
        std::optional<std::string_view> lang = language_of_extension(*ext);
        return lang && wanted.contains(*lang);
      });
}

// Adds top-level directories that hold sources in the project's languages but that no declared
// root covers. It reads languages, source_roots and test_roots from the manifest, so these must be
// filled in before the call.
void add_auto_roots(ProjectManifest& m, const std::filesystem::path& root) {
  std::vector<std::filesystem::path> claimed;
  std::set<std::string, std::less<>> wanted(m.languages.begin(), m.languages.end());
  for (const SourceRoot& r : m.source_roots) {
    claimed.push_back(r.path);
    if (r.language) wanted.insert(*r.language);
  }
  for (const SourceRoot& r : m.test_roots) claimed.push_back(r.path);
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return;
  // The names are gathered and the handle closed before any subdirectory is walked.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const std::string& name : names) {
    if (name == "." || name == "..") continue;
    std::filesystem::path dir = root / name;
    // The name goes into the kind text below, so one that is not valid UTF-8 is skipped.
    if (!is_dir_path(dir) || !is_valid_utf8(name) || is_excluded_dir_name(name)) continue;
    bool is_claimed = false;
    // A directory is claimed when a known root equals it or lies inside it: the root src/pkg
    // claims src, which is then not added a second time as a whole.
    for (const std::filesystem::path& c : claimed) is_claimed = is_claimed || path_within(c, dir);
    if (is_claimed) continue;
    if (holds_wanted_source(dir.native(), wanted)) {
      m.source_roots.push_back({dir, std::nullopt, "auto:" + name, false});
    }
  }
}

}  // namespace

// Containment is judged on the path text, so a path that reaches the root only through a link is
// given in full.
std::string path_text_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  if (path_within(path, root)) return lossy_utf8(relative_file_path(path.native(), root.native()));
  return lossy_utf8(path.native());
}

Dependency parse_requirement(std::string_view text) {
  Dependency d;
  // The operator stays with the version: "requests >= 2.0" gives the name "requests" and the spec
  // ">= 2.0". Without an operator, version_spec stays unset rather than empty.
  size_t at = text.find_first_of("!<=>~");
  if (at == std::string_view::npos) {
    d.name = std::string(trim_unicode(text));
  } else {
    d.name = std::string(trim_unicode(text.substr(0, at)));
    d.version_spec = std::string(trim_unicode(text.substr(at)));
  }
  return d;
}

// Builds the manifest in an order that matters: languages and declared roots first, then the Rust
// part, then test roots, and the detected roots last, since they depend on all of these. Only a
// failure to read or parse the file itself is returned as an error.
TextResult<ProjectManifest> read_pyproject_manifest(const std::filesystem::path& manifest_path,
                                                    const std::filesystem::path& root) {
  OB_ASSIGN_OR_RETURN(toml::table doc, read_toml_file(manifest_path));
  static const toml::table kEmpty;
  const toml::table* project = table_at(doc, {"project"});
  const toml::table* build = table_at(doc, {"build-system"});
  const toml::table* tool = table_at(doc, {"tool"});
  // Missing tables are replaced by an empty one, so the lookups below need no null checks and
  // simply find nothing.
  if (project == nullptr) project = &kEmpty;
  if (build == nullptr) build = &kEmpty;
  if (tool == nullptr) tool = &kEmpty;

  ProjectManifest m;
  // PEP 621 name first, then poetry's, then the directory name, which can be empty.
  m.name = text_at(*project, {"name"}).value_or(text_at(*tool, {"poetry", "name"}).value_or(root_dir_name(root)));
  m.version = text_at(*project, {"version"});
  if (!m.version) {
    bool dynamic = false;
    for (const std::string& s : texts_of(array_at(*project, {"dynamic"}))) dynamic = dynamic || s == "version";
    // A version declared dynamic is recorded as the literal text "dynamic"; poetry's version is
    // asked only when it is not declared so.
    m.version = dynamic ? std::optional<std::string>("dynamic") : text_at(*tool, {"poetry", "version"});
  }
  m.description = text_at(*project, {"description"});
  if (!m.description) m.description = text_at(*tool, {"poetry", "description"});
  if (const toml::array* authors = array_at(*project, {"authors"})) {
    for (const toml::node& a : *authors) {
      if (std::optional<std::string> s = format_author(a)) m.authors.push_back(std::move(*s));
    }
  }
  // `license` may be a text or a table. text_at gives none for the wrong kind, so the three
  // lookups can follow one another; for `file` the path is recorded, not the file's content.
  m.license = text_at(*project, {"license"});
  if (!m.license) m.license = text_at(*project, {"license", "text"});
  if (!m.license) m.license = text_at(*project, {"license", "file"});
  if (const toml::table* urls = table_at(*project, {"urls"})) {
    // The first key present wins. TOML keys are case-sensitive, hence both spellings, and the
    // homepage is the last resort.
    for (std::string_view k : {"Repository", "repository", "Source", "source", "Homepage"}) {
      if ((m.repository_url = text_at(*urls, {k}))) break;
    }
  }
  m.languages = {"python"};
  m.manifest_path = path_text_under(manifest_path, root);
  std::optional<std::string> backend = text_at(*build, {"build-backend"});
  m.build_system = backend && !backend->empty() ? *backend : "unknown";

  for (const std::string& r : texts_of(array_at(*project, {"dependencies"}))) {
    m.dependencies.push_back(parse_requirement(r));
  }
  if (const toml::table* groups = table_at(*project, {"optional-dependencies"})) {
    for (const auto& [k, v] : *groups) {
      if (!v.is_array()) continue;
      for (const std::string& r : texts_of(v.as_array())) {
        // With dev = ["pytest>=7"] this records the name "pytest", the spec ">=7" and the group
        // "dev", marked optional; is_dev stays false.
        Dependency d = parse_requirement(r);
        d.group = std::string(k.str());
        d.is_optional = true;
        m.dependencies.push_back(std::move(d));
      }
    }
  }

  // Duplicates are found by resolved path, but the stored path keeps the form it was joined in.
  std::set<std::filesystem::path> seen;
  for (SourceRoot& c : source_root_candidates(*tool, m.name, root)) {
    if (seen.insert(real_or_joined(c.path)).second) m.source_roots.push_back(std::move(c));
  }

  if (backend && backend->find("maturin") != std::string::npos && is_file_path(root / "Cargo.toml")) {
    // A Cargo.toml that cannot be read leaves the Python result as it stands. On success "rust"
    // joins the languages, which also makes add_auto_roots look for Rust sources.
    if (TextResult<ProjectManifest> cargo = read_cargo_manifest(root / "Cargo.toml", root)) {
      for (SourceRoot& r : cargo->source_roots) m.source_roots.push_back(std::move(r));
      m.languages.push_back("rust");
      for (Dependency& d : cargo->dependencies) m.dependencies.push_back(std::move(d));
      if (!m.version) m.version = cargo->version;
    }
  }

  // Must run before add_auto_roots, or a top-level tests directory would be unclaimed and could be
  // listed as a source root.
  m.test_roots = test_roots(*tool, root);
  // Detection only supplements roots already found; a project where none was found gets no
  // detected ones.
  if (!m.source_roots.empty()) add_auto_roots(m, root);
  return m;
}

std::optional<ProjectManifest> read_project_manifest(const std::filesystem::path& root) {
  if (is_file_path(root / "pyproject.toml")) {
    TextResult<ProjectManifest> m = read_pyproject_manifest(root / "pyproject.toml", root);
    // The error text is dropped here; a caller that needs the reason has to use the specific
    // reader.
    if (!m) return std::nullopt;
    return std::move(*m);
  }
  if (is_file_path(root / "Cargo.toml")) {
    TextResult<ProjectManifest> m = read_cargo_manifest(root / "Cargo.toml", root);
    if (!m) return std::nullopt;
    return std::move(*m);
  }
  return std::nullopt;
}

}  // namespace ombrix::code_tree
