// Small helpers the server's readers share: reading an opened regular file
// whole, and trimming Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace ombrix::mcp {

// errno-style code for an opened file that is not a regular file.
inline constexpr int kNotRegularFile = -1;

// Reads the regular file open on `fd` whole into `out`; 0, an errno value,
// or kNotRegularFile (nothing is read from a FIFO or a device). Files larger
// than `limit` bytes give EFBIG.
int read_regular_file(int fd, std::string& out, size_t limit = SIZE_MAX);

// A file that may steer this process (its environment, its trust): only
// its owner can write it, and the owner is this user or root.
bool trusted_file(const struct stat& st);

// `s` without Unicode white space at its end / at both ends; bytes that are
// not UTF-8 are never white space.
std::string_view trim_space_end(std::string_view s);
std::string_view trim_space(std::string_view s);

}  // namespace ombrix::mcp
