#include "common/repo_name.h"

namespace ombrix {

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

}  // namespace

bool is_repo_name_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (char c : part) {
    if (!name_char(c)) return false;
  }
  return true;
}

bool is_repo_name(std::string_view name) {
  const size_t slash = name.find('/');
  return slash != std::string_view::npos && name.find('/', slash + 1) == std::string_view::npos &&
         is_repo_name_part(name.substr(0, slash)) && is_repo_name_part(name.substr(slash + 1));
}

}  // namespace ombrix
