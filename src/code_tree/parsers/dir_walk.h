// The one directory walk of the code tree: depth first, in the order the
// system lists entries (a directory's entries follow it at once), symbolic
// links never followed, unreadable entries passed over silently.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

namespace ombrix::code_tree {

// Calls `on_file(path, name)` for every regular file under `dir`, entering a
// subdirectory only when `enter(name)` is true. `on_file` returns true to
// stop the walk; the result tells whether it was stopped.
template <class Enter, class OnFile>
bool walk_directory(const std::string& dir, Enter&& enter, OnFile&& on_file) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  const bool has_slash = dir.ends_with('/');
  bool stopped = false;
  while (!stopped) {
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = has_slash ? dir + std::string(name) : dir + "/" + std::string(name);
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
    }
    if (type == DT_REG) {
      stopped = on_file(path, name);
    } else if (type == DT_DIR && enter(name)) {
      stopped = walk_directory(path, enter, on_file);
    }
  }
  ::closedir(d);
  return stopped;
}

}  // namespace ombrix::code_tree
