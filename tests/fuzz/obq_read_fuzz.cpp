// libFuzzer target over the reader of saved graphs (.obq files). The reader
// has an in-memory entry, read_graph_v3(bytes), which load_graph_path calls
// after reading or mapping the file, so no temporary file is needed to read.
//
// Input:
// - starting with "RGF": a whole file, passed to read_graph_v3 as it is;
//   a file that ends in a checksum trailer is also passed with its trailer
//   computed afresh over its bytes (below);
// - otherwise the first byte picks one inner section decoder for the rest,
//   so mutations reach what the zstd blobs of a file hide: 0 the topology
//   record (decode_topology), 1 the embeddings section, 2 the timeseries
//   section, 3 the metadata document (FileMetadata::read_json).
//
// Invariants:
// - no crash, leak or sanitizer report; every failure is a message;
// - damage is caught: a file whose checksum trailer does not match its
//   bytes never loads. Nearly every mutation of a file with a trailer is
//   such damage, so the same bytes under a trailer that matches them are
//   read as well: the mutations then reach the readers behind the check;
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
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "fuzz_check.h"
#include "graph/io/file_metadata.h"
#include "graph/io/graph_file.h"
#include "graph/io/graph_file_checksum.h"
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

template <class T>
void put_le(std::vector<uint8_t>& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t get_u32(std::span<const uint8_t> bytes, size_t at) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// The file with its checksum trailer replaced by one that matches its
// parts as its metadata lays them out (header, metadata, topology, column
// sections, embeddings, timeseries; bytes after the last part dropped);
// none when the file has no trailer, or when its trailer or metadata is too
// broken to find the parts.
std::optional<std::vector<uint8_t>> with_matching_trailer(std::span<const uint8_t> file) {
  constexpr size_t kTail = 12;  // count, CRC of the trailer, magic
  if (file.size() < 12 + kTail || std::memcmp(file.data() + file.size() - 4, kChecksumTrailerMagic, 4) != 0)
    return std::nullopt;
  const uint64_t count = get_u32(file, file.size() - 12);
  if (count * 4 > file.size() - 12 - kTail) return std::nullopt;
  const std::span<const uint8_t> content = file.first(file.size() - kTail - size_t(count) * 4);
  const uint64_t meta_len = get_u32(content, 8);
  if (meta_len > content.size() - 12) return std::nullopt;
  auto meta = FileMetadata::read_json(std::string_view(reinterpret_cast<const char*>(content.data()) + 12, meta_len));
  if (!meta) return std::nullopt;
  std::vector<uint64_t> sizes = {12, meta_len, meta->topology_compressed_size};
  for (const V3ColumnSection& sec : meta->column_sections) sizes.push_back(sec.compressed_size);
  sizes.push_back(meta->embeddings_compressed_size);
  sizes.push_back(meta->timeseries_compressed_size);
  std::vector<uint8_t> trailer;
  uint64_t offset = 0;
  for (uint64_t n : sizes) {
    if (n > content.size() - offset) return std::nullopt;
    put_le<uint32_t>(trailer, crc32_of(content.subspan(offset, n)));
    offset += n;
  }
  put_le<uint32_t>(trailer, static_cast<uint32_t>(sizes.size()));
  put_le<uint32_t>(trailer, crc32_of(trailer));
  trailer.insert(trailer.end(), kChecksumTrailerMagic, kChecksumTrailerMagic + 4);
  std::vector<uint8_t> out(content.begin(), content.begin() + offset);
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

struct Counts {
  uint64_t nodes, edges, bound;
};

Counts counts(const DirGraph& g) {
  return {g.graph.node_count(), g.graph.edge_count(), g.graph.node_bound()};
}

// A loaded graph is prepared and saved as the module's save does, and the
// file loads back with the same counts.
void check_round_trip(DirGraph& g) {
  const Counts before = counts(g);
  prepare_for_save(g);
  g.enable_columnar();
  const fs::Path path = scratch() / "g.obq";
  auto written = write_graph_v3(g, path);
  OMBRIX_FUZZ_CHECK(written, "a loaded graph cannot be saved: %s", written.error().c_str());
  auto again = load_graph_path(path);
  OMBRIX_FUZZ_CHECK(again, "a saved graph does not load: %s", again.error().c_str());
  const Counts after = counts(*again);
  OMBRIX_FUZZ_CHECK(before.nodes == after.nodes && before.edges == after.edges && before.bound == after.bound,
                    "nodes %llu -> %llu, connections %llu -> %llu, bound %llu -> %llu",
                    (unsigned long long)before.nodes, (unsigned long long)after.nodes,
                    (unsigned long long)before.edges, (unsigned long long)after.edges,
                    (unsigned long long)before.bound, (unsigned long long)after.bound);
}

void load_file(std::span<const uint8_t> file) {
  auto g = read_graph_v3(file);
  if (!g) {
    OMBRIX_FUZZ_CHECK(!g.error().empty(), "an empty load error");
    return;
  }
  check_round_trip(*g);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  if (size == 0) return 0;
  if (size < 3 || std::memcmp(data, "RGF", 3) != 0) {
    decode_section(data[0], input.subspan(1));
    return 0;
  }
  const auto matching = with_matching_trailer(input);
  if (!matching || std::ranges::equal(*matching, input)) {
    load_file(input);
    return 0;
  }
  // The trailer does not match the bytes: the load must say so.
  auto g = read_graph_v3(input);
  OMBRIX_FUZZ_CHECK(!g, "a file whose checksums do not match its bytes loaded");
  OMBRIX_FUZZ_CHECK(!g.error().empty(), "an empty load error");
  load_file(*matching);
  return 0;
}
