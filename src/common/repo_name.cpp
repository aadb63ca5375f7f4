#include "common/repo_name.h"

namespace ombrix {

bool is_repo_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

bool is_repo_name_part(std::string_view part) {
  // a part longer than a directory name can be would only fail in git
  if (part.empty() || part == "." || part == ".." || part.size() > 255) return false;
  for (char c : part) {
    if (!is_repo_name_char(c)) return false;
  }
  return true;
}

bool is_repo_name(std::string_view name) {
  const size_t slash = name.find('/');
  return slash != std::string_view::npos && name.find('/', slash + 1) == std::string_view::npos &&
         is_repo_name_part(name.substr(0, slash)) && is_repo_name_part(name.substr(slash + 1));
}

}  // namespace ombrix
