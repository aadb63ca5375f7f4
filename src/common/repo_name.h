// The shape of a repository name "owner/repo" that is safe to place in a
// URL path or a directory name: two parts of ASCII letters, digits, ".",
// "-" and "_" around one "/", neither part empty, "." or "..", nor longer
// than a directory name (255 bytes).
#pragma once

#include <string_view>

namespace ombrix {

// One character of a name part: an ASCII letter, digit, ".", "-" or "_".
bool is_repo_name_char(char c);
bool is_repo_name_part(std::string_view part);
bool is_repo_name(std::string_view name);

}  // namespace ombrix
