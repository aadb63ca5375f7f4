// Directory listings of the stored-filings walk: names in byte order, so a
// run visits documents in the same order on every file system.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ombrix::sec {

// The entry names of a directory in byte order, without "." and "..";
// empty when it cannot be listed.
std::vector<std::string> sorted_names(const std::filesystem::path& dir);

}  // namespace ombrix::sec
