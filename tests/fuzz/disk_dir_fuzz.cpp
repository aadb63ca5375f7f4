// libFuzzer target over the disk-graph directory reader (load_disk_dir):
// every file of a saved directory at once (metadata, names, the array files
// of each segment, the segment manifest, sidecars, type and id indices,
// persistent property indexes, column stores).
//
// Input: a packed directory, a sequence of
//   u16 name length, name (a relative path, '/' between components),
//   u32 data length, data
// little-endian; names with an empty, "." or ".." component are passed
// over, a length past the end takes the rest. make_seeds.py packs graphs
// saved by the module.
//
// Invariants:
// - no crash, hang or sanitizer report; damage is an error with a message;
// - damage is caught: a directory whose checksum list does not match its
//   files (or cannot be read) fails to load, or loads with checks of its
//   mapped arrays (left to the graph's first call) that fail. Nearly every
//   mutation of a directory with a list is such damage, so the same files
//   under a list written afresh are loaded as well: the mutations then
//   reach the readers behind the check;
// - a directory that loads answers every read: each live node's record,
//   id and properties, each connection's endpoints (slots within the bound)
//   and record;
//   the counts agree with the enumerations;
// - a loaded graph saves into a new directory that loads with the same
//   counts.
// -max_len=65536.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_files.h"
#include "graph/dir_graph.h"
#include "graph/io/deferred_file_checks.h"
#include "graph/io/dir_checksums.h"
#include "graph/io/disk_dir.h"

namespace {

using namespace ombrix;

bool safe_relative(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.size() > 200) return false;
    start = end + 1;
  }
  return true;
}

void unpack(const uint8_t* data, size_t size, const fs::Path& dir) {
  size_t pos = 0;
  auto take = [&](size_t n) {
    n = std::min(n, size - pos);
    const uint8_t* p = data + pos;
    pos += n;
    return std::string_view(reinterpret_cast<const char*>(p), n);
  };
  while (pos + 2 <= size) {
    uint16_t name_len;
    std::memcpy(&name_len, data + pos, 2);
    pos += 2;
    const std::string name(take(name_len));
    if (pos + 4 > size) return;
    uint32_t data_len;
    std::memcpy(&data_len, data + pos, 4);
    pos += 4;
    const std::string_view bytes = take(data_len);
    if (!safe_relative(name)) continue;
    const fs::Path path = dir / name;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec || std::filesystem::is_directory(path, ec)) continue;
    (void)fs::write_file_in_place(path, bytes);
  }
}

struct Counts {
  uint64_t nodes = 0, edges = 0;
};

Counts read_everything(const DirGraph& g) {
  const auto& b = g.graph;
  Counts c;
  auto nodes = b.node_indices();
  while (auto n = nodes.next()) {
    ++c.nodes;
    const NodeData* d = b.node_weight(*n);
    OMBRIX_FUZZ_CHECK(d, "a live node without a record");
    (void)b.get_node_id(*n);
    (void)b.get_node_title(*n);
    for (const std::string& name : d->properties.names(g.interner)) {
      OMBRIX_FUZZ_CHECK(b.get_node_property(*n, intern_key(name)), "a listed property that does not read");
    }
  }
  auto edges = b.edge_indices();
  while (auto e = edges.next()) {
    ++c.edges;
    auto ends = b.edge_endpoints(*e);
    OMBRIX_FUZZ_CHECK(ends, "a live connection without endpoints");
    // A damaged slot file can leave a live connection at a dead slot (the
    // loader does not cross-check the two; readers skip such ends), but
    // never at a slot past the bound.
    OMBRIX_FUZZ_CHECK(ends->first < b.node_bound() && ends->second < b.node_bound(),
                      "a connection to a slot past the bound");
    (void)b.node_weight(ends->first);
    (void)b.node_weight(ends->second);
    OMBRIX_FUZZ_CHECK(b.edge_weight(*e), "a live connection without a record");
  }
  OMBRIX_FUZZ_CHECK(c.nodes == b.node_count(), "node_count %llu, enumeration %llu",
                    (unsigned long long)b.node_count(), (unsigned long long)c.nodes);
  OMBRIX_FUZZ_CHECK(c.edges == b.edge_count(), "edge_count %llu, enumeration %llu",
                    (unsigned long long)b.edge_count(), (unsigned long long)c.edges);
  b.reset_arenas();
  return c;
}

// Whether the directory's checksum list is missing from it, cannot be read,
// or names a file that is gone or differs from its entry.
enum class ListState { none, matching, damaged };

ListState list_state(const fs::Path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir / kDirChecksumsFile, ec)) return ListState::none;
  auto listed = DirChecksums::read(dir);
  if (!listed || !*listed) return ListState::damaged;
  for (const auto& [name, entry] : (*listed)->files()) {
    auto now = checksum_file(dir / name);
    if (!now || now->size != entry.size || now->crc != entry.crc) return ListState::damaged;
  }
  return ListState::matching;
}

// A directory that loads answers every read, and saves into a new
// directory that loads with the same counts.
void load_and_check(const fs::Path& dir, const fs::Path& copy) {
  auto g = load_disk_dir(dir);
  if (!g) {
    OMBRIX_FUZZ_CHECK(!g.error().empty(), "an empty load message");
    return;
  }
  const Counts before = read_everything(*g);
  auto saved = save_disk(*g, copy);
  if (!saved) {
    OMBRIX_FUZZ_CHECK(!saved.error().empty(), "an empty save message");
    return;
  }
  auto again = load_disk_dir(copy);
  OMBRIX_FUZZ_CHECK(again, "a saved directory does not load: %s", again.error().c_str());
  const Counts after = read_everything(*again);
  OMBRIX_FUZZ_CHECK(before.nodes == after.nodes && before.edges == after.edges,
                    "nodes %llu -> %llu, connections %llu -> %llu", (unsigned long long)before.nodes,
                    (unsigned long long)after.nodes, (unsigned long long)before.edges,
                    (unsigned long long)after.edges);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::Path dir = fuzz::scratch_dir() / "g";
  const fs::Path copy = fuzz::scratch_dir() / "copy";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::remove_all(copy, ec);
  std::filesystem::create_directory(dir, ec);
  unpack(data, size, dir);

  if (list_state(dir) != ListState::damaged) {
    load_and_check(dir, copy);
    return 0;
  }
  if (auto g = load_disk_dir(dir); g) {
    auto checks = DeferredFileChecks::of(g->temp_dirs);
    OMBRIX_FUZZ_CHECK(checks && !checks->verify_all(),
                      "a directory whose checksum list does not match its files loaded and passed its checks");
  } else {
    OMBRIX_FUZZ_CHECK(!g.error().empty(), "an empty load message");
  }
  // The same files under a list that matches them.
  std::filesystem::remove_all(dir / kDirChecksumsFile, ec);
  auto sums = DirChecksums::of_tree(dir);
  OMBRIX_FUZZ_CHECK(sums, "the files just written cannot be listed: %s", sums ? "" : sums.error().c_str());
  auto written = sums->write(dir);
  OMBRIX_FUZZ_CHECK(written, "no checksum list written: %s", written ? "" : written.error().c_str());
  load_and_check(dir, copy);
  return 0;
}
