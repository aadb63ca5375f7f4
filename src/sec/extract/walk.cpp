/*
 * Lists one directory with opendir and readdir, then sorts the names, because readdir promises no
 * order of its own.
 */
#include "sec/extract/walk.h"

#include <dirent.h>

#include <algorithm>

namespace ombrix::sec {

std::vector<std::string> sorted_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ombrix::sec
