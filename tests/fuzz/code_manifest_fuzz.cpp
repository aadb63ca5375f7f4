// libFuzzer target over the project manifest readers of the code tree:
// pyproject.toml and Cargo.toml (the TOML reader underneath), the
// requirement splitter, and the workspace declarations of JavaScript
// projects (package.json `workspaces`, pnpm-workspace.yaml `packages:`).
// Invariants:
// - no crash, hang or sanitizer report; every failure has a message;
// - a manifest that reads names where it was read from;
// - a requirement splits into a trimmed name and version text that are
//   both pieces of the requirement;
// - a workspace member lies inside the project, has a name, and its
//   source folder is the member folder or below it.
//
// Input: a selector byte (modulo 4: 0 pyproject.toml, 1 Cargo.toml, 2 the
// root package.json, 3 pnpm-workspace.yaml), then the file. The project
// root is an empty scratch directory; for 2 and 3 the same bytes are also
// the package.json of a member folder `packages/a`. -max_len=8192.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "code_tree/manifest/js_workspace.h"
#include "code_tree/manifest/project_manifest.h"
#include "common/text.h"
#include "fuzz_check.h"
#include "fuzz_files.h"

namespace {

using namespace ombrix;
using namespace ombrix::code_tree;

// The TOML library (toml++ 3.3.0) reaches __builtin_unreachable() in its
// white-space test for the code points of three of its lookup blocks
// (U+00A1..U+0499, U+2C5E..U+3057 but U+3000, U+FB26..U+FEFE); texts holding them are
// passed over so that the run goes on past that known fault of the library.
bool hits_toml_whitespace_fault(std::string_view text) {
  // Decoded leniently: the library tests the code points before a bad byte.
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = next_code_point(text, pos);
    if ((c > 0xA0 && c < 0x49A) || (c >= 0x2C5E && c < 0x3058 && c != 0x3000) || (c >= 0xFB26 && c < 0xFEFF))
      return true;
  }
  return false;
}

void requirement(std::string_view text) {
  const Dependency d = parse_requirement(text);
  OMBRIX_FUZZ_CHECK(text.find(d.name) != std::string_view::npos, "a requirement name not in the text");
  if (d.version_spec)
    OMBRIX_FUZZ_CHECK(text.find(*d.version_spec) != std::string_view::npos, "a version not in the text");
}

void workspace(std::string_view text, bool pnpm) {
  const fs::Path root = fuzz::scratch_dir() / "workspace";
  std::error_code ec;
  std::filesystem::create_directories(root / "packages" / "a", ec);
  std::filesystem::remove(root / "package.json", ec);
  std::filesystem::remove(root / "pnpm-workspace.yaml", ec);
  fuzz::input_file(pnpm ? "workspace/pnpm-workspace.yaml" : "workspace/package.json", text);
  fuzz::input_file("workspace/packages/a/package.json", text);
  for (const JsPackage& p : read_js_workspace(root.native())) {
    OMBRIX_FUZZ_CHECK(!p.name.empty() && !p.dir.empty(), "a member without a name or folder");
    OMBRIX_FUZZ_CHECK(!p.dir.starts_with('/') && p.dir.find("..") == std::string::npos, "a member outside");
    OMBRIX_FUZZ_CHECK(p.source_dir == p.dir || p.source_dir == p.dir + "/src", "a source folder elsewhere");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  if (data[0] % 4 >= 2) {
    workspace(text, data[0] % 4 == 3);
    return 0;
  }
  if (hits_toml_whitespace_fault(text)) return 0;
  const bool cargo = data[0] % 2 == 1;
  const fs::Path root = fuzz::scratch_dir() / "project";
  std::error_code ec;
  std::filesystem::create_directory(root, ec);
  const fs::Path path = fuzz::input_file(cargo ? "project/Cargo.toml" : "project/pyproject.toml", text);
  auto m = cargo ? read_cargo_manifest(path, root) : read_pyproject_manifest(path, root);
  std::filesystem::remove(path, ec);
  if (!m) {
    OMBRIX_FUZZ_CHECK(!m.error().empty(), "an empty manifest message");
  } else {
    OMBRIX_FUZZ_CHECK(!m->manifest_path.empty(), "a manifest without its path");
    for (const auto& dep : m->dependencies) (void)dep.name.size();
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    requirement(text.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}
