// libFuzzer target over the blueprint readers: the document reader, the CSV
// reader (whole-file and chunked) and the build that joins them.
//
// Input: a blueprint document, then CSV files, each after a line
// "--- NAME" (NAME one path component); e.g.
//
//   {"nodes": {"P": {"csv": "p.csv", "pk": "id"}}}
//   --- p.csv
//   id,name
//   1,Ann
//
// Invariants:
// - no crash, hang or sanitizer report; every failure has a message;
// - the whole-file and the chunked CSV reader agree on the header and the
//   number of rows of a file that both read;
// - a built graph is consistent enough to count (nodes within the slot
//   bound).
//
// Documents naming a file outside the scratch directory (a "/" in a name,
// an input root) are not built: the build opens paths as the document gives
// them, and the fuzzer must not wander the file system. -max_len=4096.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_files.h"
#include "graph/blueprint/build.h"
#include "graph/blueprint/csv_loader.h"
#include "graph/blueprint/document.h"
#include "graph/dir_graph.h"

namespace {

using namespace ombrix;
using namespace ombrix::blueprint;

struct Part {
  std::string name;
  std::string_view bytes;
};

bool plain_name(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\0') == std::string_view::npos && n.size() < 200;
}

// Every file a node spec names (its own, its sub-nodes', its junctions')
// is a plain name inside the directory.
bool names_stay_inside(const NodeSpec& spec) {
  if (spec.csv && !plain_name(*spec.csv)) return false;
  for (const auto& e : spec.connections.junction_edges)
    if (!plain_name(e.value.csv)) return false;
  for (const auto& sub : spec.sub_nodes)
    if (!names_stay_inside(sub.value)) return false;
  return true;
}

void check_csv(const fs::Path& path) {
  auto whole = csv_open(path);
  auto chunks = csv_open_streaming(path, 3);
  if (!whole) OMBRIX_FUZZ_CHECK(!whole.error().empty(), "an empty CSV message");
  if (!chunks) {
    OMBRIX_FUZZ_CHECK(!chunks.error().empty(), "an empty CSV message");
    return;
  }
  size_t rows = 0;
  bool failed = false;
  while (auto chunk = chunks->next()) {
    if (!*chunk) {
      OMBRIX_FUZZ_CHECK(!chunk->error().empty(), "an empty chunk message");
      failed = true;
      break;
    }
    OMBRIX_FUZZ_CHECK((*chunk)->row_count() > 0 && (*chunk)->row_count() <= 3, "a chunk of %zu rows",
                      (*chunk)->row_count());
    rows += (*chunk)->row_count();
  }
  if (whole && !failed) {
    OMBRIX_FUZZ_CHECK(whole->headers == chunks->headers(), "the two readers read two headers");
    OMBRIX_FUZZ_CHECK(whole->row_count() == rows, "whole file %zu rows, chunks %zu", whole->row_count(), rows);
    for (size_t r = 0; r < whole->row_count(); ++r)
      for (size_t c = 0; c < whole->width(); ++c) (void)whole->text(r, c).size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  std::string_view doc = text;
  std::vector<Part> parts;
  for (size_t at = text.find("\n--- "); at != std::string_view::npos;) {
    if (parts.empty()) doc = text.substr(0, at);
    const size_t name_start = at + 5;
    const size_t name_end = std::min(text.find('\n', name_start), text.size());
    const size_t body = std::min(name_end + 1, text.size());
    const size_t next = text.find("\n--- ", name_end);
    parts.push_back({std::string(text.substr(name_start, name_end - name_start)),
                     text.substr(body, (next == std::string_view::npos ? text.size() : next) - body)});
    at = next;
  }

  const fs::Path dir = fuzz::scratch_dir() / "bp";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directory(dir, ec);
  for (const Part& p : parts) {
    if (!plain_name(p.name)) continue;
    auto path = dir / p.name;
    OMBRIX_FUZZ_CHECK(fs::write_file_in_place(path, p.bytes), "cannot write %s", path.c_str());
    check_csv(path);
  }

  auto blueprint = read_blueprint(doc);
  if (!blueprint) {
    OMBRIX_FUZZ_CHECK(!blueprint.error().empty(), "an empty document message");
    return 0;
  }
  if (blueprint->settings.input_root) return 0;
  for (const auto& n : blueprint->nodes)
    if (!names_stay_inside(n.value)) return 0;

  DirGraph graph;
  auto report = build_graph_from_blueprint(graph, *blueprint, dir);
  if (!report) {
    OMBRIX_FUZZ_CHECK(!report.error().empty(), "an empty build message");
    return 0;
  }
  OMBRIX_FUZZ_CHECK(graph.graph.node_count() <= graph.graph.node_bound(), "more nodes than slots");
  return 0;
}
