/*
 * Turns a path from a request into a canonical path inside an allowed root, then opens it starting
 * from that root. The resolvers go through realpath, so their target must exist, and they return
 * the pair of path and root that open_beneath takes. Nothing is kept between calls: the roots are
 * resolved anew each time. A refused path comes back as an empty optional whatever the cause,
 * while a failed open carries its errno.
 */
#include "mcp/server/source_roots.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace ombrix::mcp {

std::optional<std::string> canonical_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string p(path);
  if (p.empty()) return std::nullopt;
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

bool path_within(std::string_view path, std::string_view root) {
  // "/" already ends in the separator, so the test below, which wants a slash right after the
  // root, would refuse "/etc", where index 1 holds 'e'.
  if (root == "/") return !path.empty() && path[0] == '/';
  if (path.size() < root.size() || path.substr(0, root.size()) != root) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

std::string join_path(std::string_view base, std::string_view path) {
  if (!path.empty() && path[0] == '/') return std::string(path);
  std::string out(base);
  if (path.empty()) return out;
  if (!out.empty() && out.back() != '/') out += '/';
  out += path;
  return out;
}

namespace {

// Keeps one entry per root, empty where a root does not resolve, so that index i still matches
// roots[i]; resolve_source_file relies on this.
std::vector<std::optional<std::string>> canonical_roots(const std::vector<std::string>& roots) {
  std::vector<std::optional<std::string>> out;
  out.reserve(roots.size());
  for (const std::string& r : roots) out.push_back(canonical_path(r));
  return out;
}

const std::string* containing_root(const std::string& path, const std::vector<std::optional<std::string>>& roots) {
  for (const auto& r : roots) {
    if (r && path_within(path, *r)) return &*r;
  }
  return nullptr;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

// Relative paths start from the first root only, but the result may lie in any root: with roots /a
// and /b, "../b/x" becomes /b/x and is returned with root /b. If the first root does not resolve,
// even an absolute path is refused.
std::optional<ContainedPath> resolve_source_path(std::string_view path, const std::vector<std::string>& roots) {
  if (roots.empty() || has_nul(path)) return std::nullopt;
  std::optional<std::string> primary = canonical_path(roots.front());
  if (!primary) return std::nullopt;
  std::optional<std::string> candidate =
      path == "." ? primary : canonical_path(join_path(roots.front(), path));
  if (!candidate) return std::nullopt;
  const auto canon = canonical_roots(roots);
  if (const std::string* root = containing_root(*candidate, canon)) return ContainedPath{*candidate, *root};
  return std::nullopt;
}

std::optional<ContainedPath> resolve_source_file(std::string_view file_path,
                                                 const std::vector<std::string>& roots) {
  if (roots.empty() || has_nul(file_path)) return std::nullopt;
  const auto canon = canonical_roots(roots);
  // A root that does not resolve is skipped, and the first root under which the file exists wins.
  // A candidate counts only inside the root it was joined to.
  for (size_t i = 0; i < roots.size(); ++i) {
    if (!canon[i]) continue;
    std::optional<std::string> candidate = canonical_path(join_path(roots[i], file_path));
    if (candidate && path_within(*candidate, *canon[i])) return ContainedPath{*candidate, *canon[i]};
  }
  // Absolute paths were already tried in the loop, as join_path returns them unchanged, so this
  // step matters for relative ones, which realpath takes from the working directory.
  if (std::optional<std::string> candidate = canonical_path(file_path)) {
    if (const std::string* root = containing_root(*candidate, canon)) return ContainedPath{*candidate, *root};
  }
  return std::nullopt;
}

namespace {

// One component at a time with O_NOFOLLOW, for kernels without openat2.
OpenResult open_by_components(int root_fd, std::string_view rel, int flags) {
  // A duplicate, so that the loop can own and close `dir` at each step while the caller keeps its
  // root descriptor.
  fs::UniqueFd dir(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!dir.valid()) return {fs::UniqueFd(), errno};
  while (true) {
    const size_t slash = rel.find('/');
    const std::string part(rel.substr(0, slash));
    const bool last = slash == std::string_view::npos;
    if (part == ".." ) return {fs::UniqueFd(), EXDEV};
    // The directories on the way are only passed through, so O_PATH is enough; the caller's flags
    // apply to the last component alone.
    const int f = last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    fs::UniqueFd next(::openat(dir.get(), part.c_str(), f));
    if (!next.valid()) return {fs::UniqueFd(), errno};
    if (last) return {std::move(next), 0};
    dir = std::move(next);
    rel.remove_prefix(slash + 1);
  }
}

}  // namespace

OpenResult open_beneath(const ContainedPath& where, int flags) {
  fs::UniqueFd root(::open(where.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return {fs::UniqueFd(), errno};
  // For root /a/src and path /a/src/x/y this leaves "/x/y", then "x/y". The leading slash must go
  // because RESOLVE_BENEATH refuses absolute paths, and the root itself becomes "." because an
  // empty name does not open.
  std::string rel = where.path.size() > where.root.size() ? where.path.substr(where.root.size()) : std::string();
  while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
  if (rel.empty()) rel = ".";
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, root.get(), rel.c_str(), &how, sizeof how);
  if (fd >= 0) return {fs::UniqueFd(static_cast<int>(fd)), 0};
  // Any other error, such as ELOOP for a link, is final and must not reach the fallback.
  if (errno != ENOSYS && errno != EPERM) return {fs::UniqueFd(), errno};
  // Without openat2 (or where a sandbox refuses it).
  return open_by_components(root.get(), rel, flags);
}

std::string errno_text(int err) {
  char buf[256];
  // This form of strerror_r returns the text's address, which need not be `buf`, so only `s` is
  // read.
  const char* s = ::strerror_r(err, buf, sizeof buf);
  return std::string(s) + " (os error " + std::to_string(err) + ")";
}

}  // namespace ombrix::mcp
