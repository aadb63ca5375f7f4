// "{}"-style message building (the standard <format> is missing from the
// library this code must also build with): each "{}" takes the next argument.
#pragma once

#include <string>
#include <string_view>

#include <absl/strings/str_cat.h>

namespace ombrix::sodir {

template <class... Args>
std::string fmt(std::string_view pattern, const Args&... args) {
  const std::string parts[] = {std::string(), absl::StrCat(args)...};
  std::string out;
  size_t next = 1;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next < std::size(parts)) {
      out += parts[next++];
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

}  // namespace ombrix::sodir
