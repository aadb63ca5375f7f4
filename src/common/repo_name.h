// The shape of a repository name "owner/repo" that is safe to place in a
// URL path or a directory name: two parts of ASCII letters, digits, ".",
// "-" and "_" around one "/", neither part empty, "." or "..".
#pragma once

#include <string_view>

namespace ombrix {

bool is_repo_name_part(std::string_view part);
bool is_repo_name(std::string_view name);

}  // namespace ombrix
