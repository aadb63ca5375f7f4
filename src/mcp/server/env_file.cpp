/*
 * Seeds the process environment from one .env file. load_env_walk forms one candidate path per
 * directory, from the start path upward, and try_candidate's result decides whether the walk goes
 * on. Text that passes the owner, mode and UTF-8 checks goes to apply_env_text, which sets
 * variables line by line. setenv is not synchronised with getenv in other threads, so call this
 * before starting any.
 */
#include "mcp/server/env_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/fs.h"
#include "common/text.h"
#include "mcp/server/file_text.h"
#include "mcp/server/source_roots.h"

namespace ombrix::mcp {

namespace {

// Absent and Skipped send the walk upward; Applied ends it, even where the file set nothing.
enum class Candidate { Absent, Skipped, Applied };

Candidate try_candidate(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Candidate::Absent;
  // O_NONBLOCK keeps open from hanging if a FIFO has taken the file's place since the stat.
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Candidate::Applied;  // found but unreadable: nothing is set
  // Judged on the opened file, so nothing swapped in after the check is read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Candidate::Applied;
  if (!trusted_file(st)) return Candidate::Skipped;
  std::string text;
  if (read_regular_file(fd.get(), text) == 0 && is_valid_utf8(text)) apply_env_text(text);
  return Candidate::Applied;
}

std::string parent_of(const std::string& dir) {
  // "/a/b" -> "/a" -> "/" -> none; "a/b" -> "a" -> "" -> none.
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  const size_t slash = d.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return d.substr(0, slash);
}

}  // namespace

void apply_env_text(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.find('\0') != std::string_view::npos) continue;
    line = trim_space(line);
    if (line.empty() || line.front() == '#') continue;
    // The first '=' splits the line, so A=b=c gives A the value "b=c".
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key(trim_space(line.substr(0, eq)));
    std::string_view value = trim_space(line.substr(eq + 1));
    // One matching pair of quotes is removed; the size test leaves a lone quote as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (key.empty()) continue;
    // Because of this test the first of two assignments to a key wins, and a variable set to an
    // empty string still counts as set.
    if (std::getenv(key.c_str()) != nullptr) continue;
    ::setenv(key.c_str(), std::string(value).c_str(), 0);
  }
}

std::optional<std::string> load_env_walk(std::string_view start_path) {
  if (start_path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string dir(start_path);
  if (!dir.empty() && dir.front() != '/') {
    // An absolute path lets the walk climb above the working directory. If resolving fails, the
    // walk stays lexical: "a/b", then "a", then the working directory's .env.
    if (std::optional<std::string> canon = canonical_path(dir)) dir = *canon;
  }
  if (dir.empty()) {
    return try_candidate(".env") == Candidate::Applied ? std::optional<std::string>(".env") : std::nullopt;
  }
  while (true) {
    const std::string candidate = dir == "/" ? "/.env" : (dir.back() == '/' ? dir + ".env" : dir + "/.env");
    if (try_candidate(candidate) == Candidate::Applied) return candidate;
    if (dir == "/") return std::nullopt;
    dir = parent_of(dir);
    if (dir.empty()) {
      return try_candidate(".env") == Candidate::Applied ? std::optional<std::string>(".env") : std::nullopt;
    }
  }
}

}  // namespace ombrix::mcp
