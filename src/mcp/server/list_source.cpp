/*
 * Turns a requested directory into indented text, one line per entry. list_source settles the path
 * against the roots, opens it beneath them, confirms from the open descriptor that it is a
 * directory and compiles the optional glob. Lister::tree then walks depth first, appending to the
 * shared lines vector, which is joined at the end. Problems come back as ordinary text beginning
 * "Error:", so callers see no separate failure channel.
 */
#include "mcp/server/list_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "common/text.h"
#include "mcp/server/events.h"
#include "mcp/server/globs.h"
#include "mcp/server/source_roots.h"
#include "mcp/server/source_walk.h"

namespace ombrix::mcp {

namespace {

struct Lister {
  const std::string& primary;  // canonical primary root
  bool dirs_only;
  const RE2* glob;
  uint64_t levels;
  std::vector<std::string> lines;

  void tree(fs::UniqueFd fd, const std::string& dir, uint64_t level) {
    DIR* d = ::fdopendir(fd.get());
    if (!d) return;
    // fdopendir takes over the descriptor only on success, so release waits until then; after a
    // failure fd still closes it. From here closedir does.
    fd.release();
    std::unique_ptr<DIR, int (*)(DIR*)> owner(d, ::closedir);
    const int dfd = ::dirfd(d);
    struct Entry {
      std::string name;
      bool is_dir;
    };
    std::vector<Entry> entries;
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems leave d_type unknown, so the type is asked for without following links;
      // an entry whose fstatat fails is listed as a file.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st{};
        is_dir = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      entries.push_back(Entry{std::string(name), is_dir});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (const Entry& e : entries) {
      if (dirs_only && !e.is_dir) continue;
      // The glob tests file names only; directories pass, so that matching files below them can
      // still be reached.
      if (glob && !e.is_dir && !RE2::FullMatch(lossy_utf8(e.name), *glob)) continue;
      const std::string path = dir == "/" ? "/" + e.name : dir + "/" + e.name;
      std::string line(2 * level, ' ');
      const std::optional<std::string_view> rel = strip_root(path, primary);
      line += lossy_utf8(rel ? *rel : std::string_view(path));
      if (e.is_dir) line += '/';
      lines.push_back(std::move(line));
      // Children sit at level + 1, so with levels 1 nothing is entered, and with 2 only the listed
      // directory's own subdirectories are.
      if (e.is_dir && level + 1 < levels) {
        fs::UniqueFd sub(::openat(dfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.valid()) tree(std::move(sub), path, level + 1);
      }
    }
  }
};

}  // namespace

std::string list_source(const std::vector<std::string>& roots, const std::string& path,
                        const ListSourceOptions& options) {
  const std::optional<ContainedPath> where = resolve_source_path(path, roots);
  if (!where) return "Error: path '" + path + "' does not exist or access denied.";
  const std::optional<std::string> primary = canonical_path(roots.front());
  if (!primary) return "Error: no source roots configured.";
  const std::string shown = lossy_utf8(where->path);
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the S_ISDIR test then turns
  // it away.
  OpenResult opened = open_beneath(*where, O_RDONLY | O_NONBLOCK);
  if (!opened.fd.valid()) return "Error: path '" + shown + "' does not exist.";
  struct stat st{};
  if (::fstat(opened.fd.get(), &st) != 0) return "Error: path '" + shown + "' does not exist.";
  if (!S_ISDIR(st.st_mode)) return "Error: path '" + shown + "' is not a directory.";
  std::unique_ptr<RE2> glob;
  if (options.glob) {
    auto compiled = compile_name_glob(*options.glob);
    if (compiled) {
      glob = std::move(*compiled);
    } else {
      emit_event(EventLevel::Warning, kTargetSource, "ignoring invalid glob: " + compiled.error(),
                 {{"glob", *options.glob}});
    }
  }
  Lister lister{*primary, options.dirs_only, glob.get(), options.depth == 0 ? 1 : options.depth, {}};
  lister.tree(std::move(opened.fd), where->path, 0);
  if (lister.lines.empty()) return "No entries in '" + shown + "'.";
  std::string out;
  for (size_t i = 0; i < lister.lines.size(); ++i) {
    if (i) out += '\n';
    out += lister.lines[i];
  }
  return out;
}

}  // namespace ombrix::mcp
