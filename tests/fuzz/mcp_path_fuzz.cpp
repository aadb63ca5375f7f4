// libFuzzer target over the path resolver of the MCP source tools: request
// paths against a source root that holds a link out of it, a link loop and
// a nested directory, beside a directory outside every root.
// Invariants:
// - no crash or sanitizer report;
// - a resolved path lies inside its canonical root by whole components and
//   that root is the configured one;
// - a resolved path opened from its root never reaches a file outside it.
//
// Input: the request path (may hold "..", absolute paths, NUL bytes).
// -max_len=8192.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_files.h"
#include "mcp/server/source_roots.h"

namespace {

using namespace ombrix;
using namespace ombrix::mcp;

struct Tree {
  std::string root;       // canonical
  std::string outside;    // canonical
  ino_t secret_inode = 0;
};

const Tree& tree() {
  static const Tree* t = [] {
    auto* out = new Tree();
    const fs::Path base = fuzz::scratch_dir();
    std::filesystem::create_directories(base / "root" / "sub");
    std::filesystem::create_directories(base / "outside");
    (void)fs::write_file_in_place(base / "root" / "a.txt", "a");
    (void)fs::write_file_in_place(base / "root" / "sub" / "b.txt", "b");
    (void)fs::write_file_in_place(base / "outside" / "secret", "s");
    std::error_code ec;
    std::filesystem::create_directory_symlink(base / "outside", base / "root" / "out", ec);
    std::filesystem::create_symlink(base / "outside" / "secret", base / "root" / "sub" / "s", ec);
    std::filesystem::create_symlink("loop", base / "root" / "loop", ec);
    out->root = *canonical_path((base / "root").string());
    out->outside = *canonical_path((base / "outside").string());
    struct stat st {};
    ::stat((base / "outside" / "secret").c_str(), &st);
    out->secret_inode = st.st_ino;
    return out;
  }();
  return *t;
}

void check(const std::optional<ContainedPath>& p, const Tree& t) {
  if (!p) return;
  OMBRIX_FUZZ_CHECK(p->root == t.root, "resolved against %s, not the root", p->root.c_str());
  OMBRIX_FUZZ_CHECK(path_within(p->path, p->root), "%s lies outside %s", p->path.c_str(), p->root.c_str());
  OMBRIX_FUZZ_CHECK(!path_within(p->path, t.outside), "%s reaches the outside directory", p->path.c_str());
  OpenResult opened = open_beneath(*p, O_RDONLY);
  if (!opened.fd.valid()) return;
  struct stat st {};
  OMBRIX_FUZZ_CHECK(::fstat(opened.fd.get(), &st) == 0, "fstat failed");
  OMBRIX_FUZZ_CHECK(st.st_ino != t.secret_inode, "the file outside the root was opened");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Tree& t = tree();
  const std::string_view path = fuzz::as_text(data, size);
  const std::vector<std::string> roots = {t.root};
  check(resolve_source_path(path, roots), t);
  check(resolve_source_file(path, roots), t);
  return 0;
}
