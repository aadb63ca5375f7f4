/*
 * Creates the scratch directory of a load and clears away those left by dead processes. The two
 * halves meet in the directory name: creation puts the pid there, and the sweep parses it back
 * out. The sweep never reads the marker's content, only checks its type and owner.
 */
#include "graph/io/ntriples/build_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace ombrix::ntriples {

namespace {

constexpr std::string_view kPrefix = "ombrix_build_";

// The pid of a name "ombrix_build_<pid>_XXXXXX", or 0.
pid_t owner_pid(std::string_view name) {
  if (!name.starts_with(kPrefix)) return 0;
  name.remove_prefix(kPrefix.size());
  size_t us = name.find('_');
  // Ten digits are enough for 2147483647, the largest pid accepted below, and keep the sum far
  // from overflowing `long long`.
  if (us == 0 || us == std::string_view::npos || us > 10) return 0;
  long long v = 0;
  for (char c : name.substr(0, us)) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v > 0 && v <= 0x7fffffff ? static_cast<pid_t>(v) : 0;
}

// Signal 0 delivers nothing and only probes. A refusal such as EPERM still means the process
// exists, so ESRCH alone counts as gone.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

Expected<fs::ScratchDir, std::string> create_build_dir(const fs::Path& parent) {
  std::string prefix = std::string(kPrefix) + std::to_string(::getpid()) + "_";
  auto dir = fs::ScratchDir::create(parent, prefix);
  if (!dir) return unexpected(fs::error_text(dir.error()));
  // Until the marker exists, a sweep by another process skips this directory.
  auto marker = fs::create_new_file(dir->path() / std::string(kBuildDirMarker));
  if (!marker) return unexpected(fs::error_text(marker.error()));
  std::string pid = std::to_string(::getpid()) + "\n";
  if (auto w = fs::write_all(marker->get(), pid.data(), pid.size()); !w) return unexpected(fs::error_text(w.error()));
  return std::move(*dir);
}

void sweep_stale_build_dirs(const fs::Path& parent, const fs::Path& own) {
  int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  // On success the stream owns `dfd`, which stays usable for the `fstatat` calls until `closedir`
  // closes it; only this failure path closes it by hand.
  if (!d) {
    ::close(dfd);
    return;
  }
  uid_t me = ::getuid();
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    pid_t pid = owner_pid(name);
    // Skipping our own pid spares the directories of other loads in this process.
    if (pid == 0 || pid == ::getpid()) continue;
    fs::Path path = parent / std::string(name);
    if (path == own) continue;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != me) continue;
    struct stat ms;
    std::string marker = std::string(name) + "/" + std::string(kBuildDirMarker);
    if (::fstatat(dfd, marker.c_str(), &ms, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(ms.st_mode) || ms.st_uid != me)
      continue;
    // A pid reused by an unrelated process counts as alive, so that directory stays for a later
    // sweep.
    if (process_alive(pid)) continue;
    (void)fs::remove_tree(path);
  }
  ::closedir(d);
}

}  // namespace ombrix::ntriples
