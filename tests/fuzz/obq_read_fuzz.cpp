// libFuzzer target over the reader of saved graphs (.obq files). The reader
// has an in-memory entry, read_graph_v3(bytes), which load_graph_path calls
// after reading or mapping the file, so no temporary file is needed to read.
//
// Input:
// - starting with "RGF": a whole file, passed to read_graph_v3 as it is;
// - otherwise the first byte picks one inner section decoder for the rest,
//   so mutations reach what the zstd blobs of a file hide: 0 the topology
//   record (decode_topology), 1 the embeddings section, 2 the timeseries
//   section, 3 the metadata document (FileMetadata::read_json).
//
// Invariants:
// - no crash, leak or sanitizer report; every failure is a message;
// - round trip: a graph that loads is prepared and written back to a file
//   (as the module's save does), and that file loads into a graph of the same
//   node count, connection count and node slot bound.
//
// Build (clang 14; the fuzzers link the sanitized engine library):
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//       -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_BUILD_MODULE=OFF -DOMBRIX_BUILD_FUZZ=ON \
//       -DOMBRIX_SANITIZE=address,undefined,fuzzer-no-link
//   ninja -C build/fuzz -j3 obq_read_fuzz
//
// Run (seeds are small saved graphs and their decompressed sections; see
// tests/fuzz/make_seeds.py):
//
//   mkdir -p /tmp/corpus-obq && cp tests/fuzz/corpus/obq_read_fuzz/* /tmp/corpus-obq/
//   build/fuzz/obq_read_fuzz -max_len=16384 -max_total_time=900 -rss_limit_mb=2048 -timeout=10 \
//       /tmp/corpus-obq
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "fuzz_check.h"
#include "graph/io/file_metadata.h"
#include "graph/io/graph_file.h"
#include "graph/io/graph_load.h"
#include "graph/io/graph_records.h"

namespace {

using namespace ombrix;

// One scratch directory per fuzzing process for the written-back files.
const fs::Path& scratch() {
  static fs::ScratchDir* dir = [] {
    auto d = fs::ScratchDir::create_in_temp("obq-fuzz");
    OMBRIX_FUZZ_CHECK(d, "no scratch directory: %s", d.error().message().c_str());
    return new fs::ScratchDir(std::move(*d));
  }();
  return dir->path();
}

void decode_section(uint8_t which, std::span<const uint8_t> bytes) {
  switch (which % 4) {
    case 0: {
      StringInterner interner;
      auto topo = decode_topology(bytes, interner);
      if (!topo) {
        OMBRIX_FUZZ_CHECK(!topo.error().empty(), "an empty topology error");
        return;
      }
      // The record's own promises, which the graph builder relies on.
      for (size_t i = 0; i < topo->holes.size(); ++i) {
        OMBRIX_FUZZ_CHECK(topo->holes[i] < topo->node_bound(), "a hole past the slot bound");
        OMBRIX_FUZZ_CHECK(i == 0 || topo->holes[i - 1] < topo->holes[i], "holes not ascending");
      }
      OMBRIX_FUZZ_CHECK(topo->ends.size() == topo->edges.size(), "endpoints and records of unequal length");
      for (size_t e = 0; e < topo->edges.size(); ++e) {
        if (!topo->edges[e]) continue;
        OMBRIX_FUZZ_CHECK(topo->ends[e].source() < topo->node_bound() && topo->ends[e].target() < topo->node_bound(),
                          "a connection end past the slot bound");
      }
      return;
    }
    case 1: {
      auto r = read_embeddings_section(bytes);
      if (!r) OMBRIX_FUZZ_CHECK(!r.error().empty(), "an empty embeddings error");
      return;
    }
    case 2: {
      auto r = read_timeseries_section(bytes);
      if (!r) OMBRIX_FUZZ_CHECK(!r.error().empty(), "an empty timeseries error");
      return;
    }
    default: {
      auto r = FileMetadata::read_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      (void)r;
      return;
    }
  }
}

struct Counts {
  uint64_t nodes, edges, bound;
};

Counts counts(const DirGraph& g) {
  return {g.graph.node_count(), g.graph.edge_count(), g.graph.node_bound()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  if (size == 0) return 0;
  if (size < 3 || std::memcmp(data, "RGF", 3) != 0) {
    decode_section(data[0], input.subspan(1));
    return 0;
  }

  auto g = read_graph_v3(input);
  if (!g) {
    OMBRIX_FUZZ_CHECK(!g.error().empty(), "an empty load error");
    return 0;
  }
  const Counts before = counts(*g);

  prepare_for_save(*g);
  g->enable_columnar();
  const fs::Path path = scratch() / "g.obq";
  auto written = write_graph_v3(*g, path);
  OMBRIX_FUZZ_CHECK(written, "a loaded graph cannot be saved: %s", written.error().c_str());
  auto again = load_graph_path(path);
  OMBRIX_FUZZ_CHECK(again, "a saved graph does not load: %s", again.error().c_str());
  const Counts after = counts(*again);
  OMBRIX_FUZZ_CHECK(before.nodes == after.nodes && before.edges == after.edges && before.bound == after.bound,
                    "nodes %llu -> %llu, connections %llu -> %llu, bound %llu -> %llu",
                    (unsigned long long)before.nodes, (unsigned long long)after.nodes,
                    (unsigned long long)before.edges, (unsigned long long)after.edges,
                    (unsigned long long)before.bound, (unsigned long long)after.bound);
  return 0;
}
