/*
 * Walks source roots depth first and hands the regular files that pass the ignore rules and the
 * search glob to a visitor. Every directory entered pushes a level with its parsed ignore files
 * and pops it on leaving, so the stack holds ancestors of the entry being judged, outermost first.
 * Two spellings of each path travel together: the canonical one, which the ignore rules are
 * matched against, and the one built on the root as passed, which the glob and the visitor see. A
 * false from the visitor unwinds the recursion and ends the whole walk.
 */
#include "mcp/server/source_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "common/fs.h"
#include "mcp/server/file_text.h"
#include "mcp/server/source_roots.h"

namespace ombrix::mcp {

// Compares text only, without resolving anything. "src" and "src/" both turn "src/a.c" into "a.c",
// "srcx/a.c" gives none, and the root itself gives an empty view. The result points into `path`,
// which must outlive it.
std::optional<std::string_view> strip_root(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (root.empty()) return std::nullopt;
  if (path.substr(0, root.size()) != root) return std::nullopt;
  if (path.size() == root.size()) return path.substr(path.size());
  if (root == "/") return path.substr(1);
  if (path[root.size()] != '/') return std::nullopt;
  std::string_view rest = path.substr(root.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return rest;
}

namespace {

// A small regular file read whole through `dir_fd`, or empty.
std::string read_small_file(int dir_fd, const char* name, int follow = O_NOFOLLOW) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. A failed open or read
  // gives empty text, the same as an empty ignore file.
  fs::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | follow | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return {};
  std::string out;
  if (read_regular_file(fd.get(), out, size_t{64} << 20) != 0) return {};
  return out;
}

// The user's own configuration files may well be links.
std::string read_path_file(const std::string& path) { return read_small_file(AT_FDCWD, path.c_str(), 0); }

// The ignore files of one directory.
struct Level {
  std::string dir;  // canonical
  IgnoreRules dot_ignore;
  IgnoreRules gitignore;
  IgnoreRules exclude;
  bool has_git = false;
};

Level read_level(int dir_fd, std::string dir) {
  Level l;
  l.dir = std::move(dir);
  l.dot_ignore = IgnoreRules::parse(read_small_file(dir_fd, ".ignore"));
  l.gitignore = IgnoreRules::parse(read_small_file(dir_fd, ".gitignore"));
  struct stat st{};
  // `.git` may also be a plain file, as in a linked worktree. Either form marks a repository root,
  // but info/exclude is read only when it is a directory.
  if (::fstatat(dir_fd, ".git", &st, AT_SYMLINK_NOFOLLOW) == 0) {
    l.has_git = true;
    if (S_ISDIR(st.st_mode)) l.exclude = IgnoreRules::parse(read_small_file(dir_fd, ".git/info/exclude"));
  }
  return l;
}

// Empty when HOME is unset or empty, which global_excludes checks before using the result.
std::string home_path(std::string_view rest) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  return std::string(home) + std::string(rest);
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// core.excludesFile of a git config text, if set.
std::optional<std::string> excludes_file_setting(std::string_view config) {
  bool in_core = false;
  // Overwritten by each later setting instead of returned at the first, so the last one in the
  // text wins.
  std::optional<std::string> found;
  size_t pos = 0;
  while (pos < config.size()) {
    size_t nl = config.find('\n', pos);
    if (nl == std::string_view::npos) nl = config.size();
    std::string line = trim(config.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      std::string section;
      // Section names compare without case, so "[Core]" counts, while a subsection such as [core
      // "x"] does not. Without a closing bracket the rest of the line is taken as the name.
      for (char c : line.substr(1, line.find(']') - 1)) section += static_cast<char>(std::tolower(c));
      in_core = trim(section) == "core";
      continue;
    }
    if (!in_core) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key;
    for (char c : trim(std::string_view(line).substr(0, eq))) key += static_cast<char>(std::tolower(c));
    if (key != "excludesfile") continue;
    std::string value = trim(std::string_view(line).substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // substr(1) drops the tilde and keeps the slash: with HOME=/h, "~/ig" becomes "/h/ig". Without
    // HOME the value becomes empty but still counts as set, so the default ignore file is not used
    // in its place.
    if (value.rfind("~/", 0) == 0) value = home_path(value.substr(1));
    found = value;
  }
  return found;
}

// The user's global git excludes: core.excludesFile, else
// $XDG_CONFIG_HOME/git/ignore or ~/.config/git/ignore.
IgnoreRules global_excludes() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string config_dir = xdg && *xdg ? std::string(xdg) + "/git" : home_path("/.config/git");
  std::optional<std::string> file;
  if (!config_dir.empty()) file = excludes_file_setting(read_path_file(config_dir + "/config"));
  if (const std::string home_config = home_path("/.gitconfig"); !home_config.empty()) {
    // Read second, so a setting in ~/.gitconfig replaces one from the config directory; without a
    // setting here the earlier one stays.
    if (auto f = excludes_file_setting(read_path_file(home_config))) file = f;
  }
  if (!file && !config_dir.empty()) file = config_dir + "/ignore";
  return file ? IgnoreRules::parse(read_path_file(*file)) : IgnoreRules();
}

// `abs` must lie below `dir`, which is not checked. The extra 1 drops the slash: "/a/b/c" relative
// to "/a" is "b/c". "/" has its own case because its slash is already part of `dir`.
std::string_view relative_to(std::string_view abs, std::string_view dir) {
  if (dir == "/") return abs.substr(1);
  return abs.size() > dir.size() ? abs.substr(dir.size() + 1) : std::string_view();
}

class Walker {
 public:
  // Holds references to the options and the visitor, so both must outlive the walker. The global
  // excludes are read once here and serve all roots.
  Walker(const WalkOptions& options, const std::function<bool(const WalkFile&)>& visit)
      : options_(options), visit_(visit), global_(global_excludes()) {}

  // False once the visitor asked to stop.
  bool walk_root(const std::string& root) {
    std::optional<std::string> canon = canonical_path(root);
    // True means "carry on": a root that cannot be resolved is passed over and the next ones are
    // still walked.
    if (!canon) return true;
    struct stat st{};
    if (::stat(root.c_str(), &st) != 0) return true;
    // A root that is itself a file goes to the visitor without asking the ignore rules or the
    // glob. The WalkFile refers to the local `path`, so it is valid only during the call.
    if (S_ISREG(st.st_mode)) {
      const std::string path = root;
      return visit_(WalkFile{AT_FDCWD, path, path, false});
    }
    if (!S_ISDIR(st.st_mode)) return true;
    fs::UniqueFd fd(::open(canon->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return true;
    // walk_dir pops only what it pushed, so the parent levels of the previous root are still here
    // and would otherwise judge this one.
    levels_.clear();
    git_levels_ = 0;
    push_parent_levels(*canon);
    return walk_dir(std::move(fd), *canon, root);
  }

 private:
  void push_level(Level l) {
    git_levels_ += l.has_git ? 1 : 0;
    levels_.push_back(std::move(l));
  }
  void pop_level() {
    git_levels_ -= levels_.back().has_git ? 1 : 0;
    levels_.pop_back();
  }

  // The ignore files of every ancestor of the root, outermost first.
  void push_parent_levels(const std::string& canon) {
    std::vector<std::string> parents;
    std::string dir = canon;
    // For /a/b/c this collects /a/b, /a and /. The loop below pushes them in reverse, and the
    // root's own level is left to walk_dir. A parent that cannot be opened is left out.
    while (dir != "/") {
      const size_t slash = dir.rfind('/');
      dir = slash == 0 ? "/" : dir.substr(0, slash);
      parents.push_back(dir);
    }
    for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
      fs::UniqueFd fd(::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (fd.valid()) push_level(read_level(fd.get(), *it));
    }
  }

  // Goes from the innermost level outwards, keeping the first verdict of each kind, so deeper
  // files override outer ones. Between kinds, .ignore beats .gitignore, which beats info/exclude,
  // and the global excludes come last. A verdict that keeps an entry also ends the search, so an
  // .ignore file can bring back what .gitignore drops.
  IgnoreMatch decide(std::string_view abs, std::string_view name, bool is_dir) const {
    IgnoreMatch custom = IgnoreMatch::None, gi = IgnoreMatch::None, ex = IgnoreMatch::None;
    const bool any_git = git_levels_ > 0;
    bool saw_git = false;
    std::string_view repo_root;
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      const std::string_view rel = relative_to(abs, it->dir);
      if (custom == IgnoreMatch::None && !it->dot_ignore.empty()) custom = it->dot_ignore.match(rel, name, is_dir);
      if (any_git && !saw_git) {
        if (gi == IgnoreMatch::None && !it->gitignore.empty()) gi = it->gitignore.match(rel, name, is_dir);
        if (ex == IgnoreMatch::None && !it->exclude.empty()) ex = it->exclude.match(rel, name, is_dir);
      }
      // Set only after this level's git rules were consulted, so the repository root's own
      // .gitignore still counts. Levels further out then contribute .ignore rules only: a nested
      // repository does not inherit the git rules around it.
      if (it->has_git && !saw_git) {
        saw_git = true;
        repo_root = it->dir;
      }
    }
    if (custom != IgnoreMatch::None) return custom;
    if (gi != IgnoreMatch::None) return gi;
    if (ex != IgnoreMatch::None) return ex;
    if (any_git && !global_.empty()) return global_.match(relative_to(abs, repo_root), name, is_dir);
    return IgnoreMatch::None;
  }

  // The search glob's verdict: false when the entry is left out.
  bool glob_admits(const std::string& path, std::string_view name, bool is_dir) const {
    const GlobRule* g = options_.glob;
    if (!g) return true;
    const std::optional<std::string_view> rel = strip_root(path, options_.glob_base);
    const std::string_view subject = rel ? *rel : std::string_view(path);
    if (g->dir_only && !is_dir) return !g->negated;
    const bool hit = g->matches(subject, name);
    if (g->negated) return !hit;
    // A whitelist cannot rule out a directory by its name: with "*.h", "inc" fails the pattern but
    // must be entered to reach "inc/a.h".
    return is_dir || hit;
  }

  bool walk_dir(fs::UniqueFd fd, const std::string& abs, const std::string& shown) {
    DIR* d = ::fdopendir(fd.get());
    if (!d) return true;
    // The DIR owns the descriptor from here on. Releasing it earlier would leak it when fdopendir
    // fails; keeping it would close it twice.
    fd.release();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(d, ::closedir);
    const int dfd = ::dirfd(d);
    push_level(read_level(dfd, abs));
    struct Entry {
      std::string name;
      unsigned char type;
    };
    // Names are copied because readdir may reuse its buffer, and collected first because it
    // returns them in no fixed order.
    std::vector<Entry> entries;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;  // hidden, and "." and ".."
      entries.push_back(Entry{e->d_name, e->d_type});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    bool go_on = true;
    std::string child_abs = abs == "/" ? "/" : abs + "/";
    std::string child_shown = shown.empty() || shown.back() == '/' ? shown : shown + "/";
    const size_t abs_base = child_abs.size(), shown_base = child_shown.size();
    for (const Entry& e : entries) {
      unsigned char type = e.type;
      // Some file systems do not fill in d_type. Anything that is neither a directory nor a
      // regular file is labelled DT_LNK here just so that the next test drops it.
      if (type == DT_UNKNOWN) {
        struct stat st{};
        if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type != DT_DIR && type != DT_REG) continue;  // links and special files
      const bool is_dir = type == DT_DIR;
      // Both path buffers are reused: cutting back to the directory prefix removes the previous
      // entry's name before the new one is added.
      child_abs.resize(abs_base);
      child_abs += e.name;
      // An ignored directory is never entered, so rules deeper inside it cannot bring a file back.
      if (decide(child_abs, e.name, is_dir) == IgnoreMatch::Ignore) continue;
      child_shown.resize(shown_base);
      child_shown += e.name;
      if (!glob_admits(child_shown, e.name, is_dir)) continue;
      if (is_dir) {
        // If the entry was replaced by a link since it was listed, O_NOFOLLOW makes the open fail
        // and the entry is skipped.
        fs::UniqueFd sub(::openat(dfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.valid()) continue;
        const std::string sub_abs = child_abs, sub_shown = child_shown;
        if (!walk_dir(std::move(sub), sub_abs, sub_shown)) {
          go_on = false;
          break;
        }
      } else if (!visit_(WalkFile{dfd, e.name, child_shown, true})) {
        go_on = false;
        break;
      }
    }
    // Early stops leave the loop by break and so pass here too, keeping pushes and pops paired.
    pop_level();
    return go_on;
  }

  const WalkOptions& options_;
  const std::function<bool(const WalkFile&)>& visit_;
  IgnoreRules global_;
  std::vector<Level> levels_;
  int git_levels_ = 0;
};

}  // namespace

void walk_source_roots(const std::vector<std::string>& roots, const WalkOptions& options,
                       const std::function<bool(const WalkFile&)>& visit) {
  Walker w(options, visit);
  for (const std::string& root : roots) {
    if (root.find('\0') != std::string::npos) continue;
    if (!w.walk_root(root)) return;
  }
}

}  // namespace ombrix::mcp
