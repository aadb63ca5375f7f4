// Disk-graph details Python cannot reach: the split of the parallel
// connectivity pass, the sidecar layouts on small hand-made inputs, the
// edge property record encoding, tombstones and the read scopes.
#include "graph/storage/disk/graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "graph/schema.h"
#include "graph/storage/disk/csr_build.h"
#include "graph/type_connectivity.h"

namespace ombrix {
namespace {

// Gives each test its own directory and deletes it with all its contents at scope end, also when
// an assertion returns early.
struct TempDir {
  fs::Path path;
  TempDir() {
    char tmpl[] = "/tmp/ombrix_disk_test_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Wraps a hand-written list in the array type that the builders take, held in memory with no file
// behind it.
MmapOrVec<DiskEdgeRecord> records(std::vector<DiskEdgeRecord> v) { return MmapOrVec<DiskEdgeRecord>(std::move(v)); }

TEST(DiskConnectivity, RangesOfAtLeastTwoToTheTwentieth) {
  using R = std::vector<std::pair<uint64_t, uint64_t>>;
  // An even split among 4 would give 750,000 records each, below the minimum of 1,048,576, so the
  // minimum decides: three ranges, the last one holding the remaining 902,848.
  EXPECT_EQ(disk_connectivity_ranges(3'000'000, 4), (R{{0, 1048576}, {1048576, 2097152}, {2097152, 3000000}}));
  // Here the even share of 10,000,000 is above the minimum, so there is one range per worker.
  EXPECT_EQ(disk_connectivity_ranges(40'000'000, 4),
            (R{{0, 10'000'000}, {10'000'000, 20'000'000}, {20'000'000, 30'000'000}, {30'000'000, 40'000'000}}));
  // Fewer records than the minimum still make one range, and no records make none.
  EXPECT_EQ(disk_connectivity_ranges(10, 8), (R{{0, 10}}));
  EXPECT_TRUE(disk_connectivity_ranges(0, 4).empty());
}

TEST(DiskConnectivity, ParallelPassMatchesSequentialAndSkipsDeadEnds) {
  DiskGraph g;
  const uint64_t a = intern_key("A"), b = intern_key("B"), r = intern_key("R");
  // The arrays are filled by hand because add_edge refuses dead endpoints, and this pass must cope
  // with them.
  g.node_slots = SharedArray<DiskNodeSlot>(MmapOrVec<DiskNodeSlot>(std::vector<DiskNodeSlot>{
      {a, 0, 1}, {b, 0, 1}, {b, 1, 0} /* dead */}));
  std::vector<DiskEdgeRecord> rec;
  // Even records go from node 0 to node 1 and odd ones back, so two type triples share the
  // 3,000,000 edges.
  for (uint32_t i = 0; i < 3'000'000; ++i) rec.push_back(DiskEdgeRecord{i % 2, (i + 1) % 2, r});
  rec[5] = DiskEdgeRecord{kDiskNone, kDiskNone, 0};
  rec[6] = DiskEdgeRecord{0, 2, r};  // target slot not alive
  rec[7] = DiskEdgeRecord{0, 9, r};  // target out of range
  g.edge_endpoints = SharedArray<DiskEdgeRecord>(records(rec));
  // Nothing went through add_edge, so the number of used records has to be set by hand.
  g.next_edge_idx = static_cast<uint32_t>(rec.size());
  auto ranges = disk_connectivity_ranges(rec.size(), 4);
  ASSERT_EQ(ranges.size(), 3u);
  auto parts = compute_type_connectivity_par(g, ranges);
  // Each part counts only its own range, and the same triple turns up in several parts, so the
  // counts are added and not overwritten.
  TypeTripleCounts merged;
  for (auto& p : parts)
    for (auto& [k, c] : p) merged[k] += c;
  TypeTripleCounts seq;
  for (const DiskEdgeRecord& e : rec) {
    // A target above 1 covers both the dead slot 2 and the missing slot 9. Records 5, 6 and 7 drop
    // out, leaving 1,499,999 edges from A to B and 1,499,998 from B to A.
    if (!e.live() || e.target > 1) continue;
    ++seq[TypeTripleKey{e.source == 0 ? a : b, r, e.target == 0 ? a : b}];
  }
  EXPECT_EQ(merged, seq);
}

TEST(DiskSidecars, PeerCountHistogramLayout) {
  TempDir dir;
  const uint64_t t7 = 7, t9 = 9;
  // Type 7 reaches peer 4 twice and peer 3 once; type 9 reaches peer 4 once; the last record is
  // deleted and counts nowhere.
  auto rec = records({{0, 4, t7}, {1, 4, t7}, {2, 3, t7}, {0, 4, t9}, {kDiskNone, kDiskNone, 0}});
  PeerCountIndex pc = build_peer_count_index(rec, 5, dir.path, false);
  EXPECT_EQ(pc.types.to_vector(), (std::vector<uint64_t>{7, 9}));
  // Offsets count pairs, not single numbers: type 7 owns pairs 0 and 1, which are (3, 1) and (4,
  // 2), and type 9 owns pair 2, which is (4, 1).
  EXPECT_EQ(pc.offsets.to_vector(), (std::vector<uint64_t>{0, 2, 3}));
  EXPECT_EQ(pc.entries.to_vector(), (std::vector<uint32_t>{3, 1, 4, 2, 4, 1}));
  // Three pairs of two 4-byte numbers make 24 bytes.
  EXPECT_EQ(std::filesystem::file_size(dir.path / "peer_count_entries.bin"), 24u);
  // With only a deleted record, the offsets still hold their leading 0, and the types file left by
  // the first build is replaced by an empty one.
  auto none = build_peer_count_index(records({{kDiskNone, kDiskNone, 0}}), 1, dir.path, false);
  EXPECT_EQ(none.types.len(), 0u);
  EXPECT_EQ(none.offsets.to_vector(), (std::vector<uint64_t>{0}));
  EXPECT_EQ(std::filesystem::file_size(dir.path / "peer_count_types.bin"), 0u);
}

TEST(DiskSidecars, ConnTypeIndexListsEachTypeChangeOfARun) {
  TempDir dir;
  // Node 0's run: types 5, 5, 9 (sorted); node 1's: 5, 9, 5; node 2: a tombstone only.
  auto rec = records({{0, 1, 5}, {0, 2, 5}, {0, 1, 9}, {1, 0, 5}, {1, 0, 9}, {1, 2, 5}, {2, 0, 5}});
  MmapOrVec<uint64_t> off(std::vector<uint64_t>{0, 3, 6, 7});
  // Each entry is a peer and an edge index, and the type is looked up in the records. The last
  // entry has no edge index, so record 6 must not bring node 2 into the index although it is live.
  MmapOrVec<CsrEdge> ent(std::vector<CsrEdge>{{1, 0}, {2, 1}, {1, 2}, {0, 3}, {0, 4}, {2, 5}, {0, kDiskNone}});
  ConnTypeIndex cti = build_conn_type_index(off, ent, rec, 3, dir.path, false);
  EXPECT_EQ(cti.types.to_vector(), (std::vector<uint64_t>{5, 9}));
  EXPECT_EQ(cti.offsets.to_vector(), (std::vector<uint64_t>{0, 3, 5}));
  // Type 5 lists node 1 twice because its run returns to 5 after 9. A source is added whenever the
  // type changes within a run, which gives one entry per node only if the run is sorted.
  EXPECT_EQ(cti.sources.to_vector(), (std::vector<uint32_t>{0, 1, 1, 0, 1}));
}

// Every CSR build, at every chunking, against one oracle: per direction the
// entry array is the stable sort of all records' entries by (node, type) in
// edge order (records without a node last), offsets count the entries below
// each node. The records hold entries that are not nodes on either side
// (deleted edges, a live edge to no node, an edge from no node) and runs of
// one type as well as mixed ones.
struct BuildSetting {
  const char* name;
  // Chooses which of the two builders runs.
  bool merge_sort;
  std::vector<std::pair<const char*, const char*>> env;
};

// Clears all three variables before setting its own, so values from the calling shell cannot
// change a build, and unsets its own at scope end. It must be alive while the build runs, since
// the variables steer the chunking.
struct ScopedEnv {
  std::vector<std::string> names;
  explicit ScopedEnv(const BuildSetting& s) {
    for (const char* n : {"OMBRIX_CSR_CHUNK_MB", "OMBRIX_CSR_FORCE_CHUNKS", "OMBRIX_CSR_CHUNK"}) ::unsetenv(n);
    for (auto [k, v] : s.env) {
      ::setenv(k, v, 1);
      names.emplace_back(k);
    }
  }
  ~ScopedEnv() {
    for (const std::string& n : names) ::unsetenv(n.c_str());
  }
};

// Makes the same records on each call with the same arguments, from a fixed seed. With 130,000
// records and 3 types, the first 65,000 fall into three stretches of about 21,667 records each.
std::vector<DiskEdgeRecord> build_test_records(uint32_t n, uint32_t e, uint32_t types) {
  std::vector<DiskEdgeRecord> rec;
  uint64_t x = 88172645463325252ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (uint32_t j = 0; j < e; ++j) {
    // The first half in stretches of one type, the rest mixed.
    const uint64_t t = 1000 + 37 * (j < e / 2 ? (j * types) / (e / 2) : next() % types);
    // Values in a braced list are evaluated left to right, so the source is always drawn before
    // the target.
    rec.push_back(DiskEdgeRecord{static_cast<uint32_t>(next() % n), static_cast<uint32_t>(next() % n), t});
  }
  for (uint32_t j = 5; j < e; j += 997) rec[j] = DiskEdgeRecord{kDiskNone, kDiskNone, 0};
  for (uint32_t j = 11; j < e; j += 1499) rec[j].target = n + 3;  // live, to no node
  for (uint32_t j = 17; j < e; j += 1999) rec[j].source = n + 1;  // from no node
  return rec;
}

// Rebuilds one direction by plain sorting and compares it entry by entry. For incoming edges
// source and target swap roles: the target owns the entry and the source is the peer.
void expect_oracle_runs(const std::vector<DiskEdgeRecord>& rec, uint32_t n, bool outgoing, const CsrArrays& a) {
  struct E {
    uint32_t node;
    uint64_t type;
    CsrEdge entry;
  };
  std::vector<E> all;
  // Walking the records in index order is what lets the stable sort keep edge order among equal
  // node and type.
  for (uint32_t j = 0; j < rec.size(); ++j) {
    const DiskEdgeRecord& r = rec[j];
    all.push_back(E{outgoing ? r.source : r.target, r.connection_type, CsrEdge{outgoing ? r.target : r.source, j}});
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const E& p, const E& q) { return std::tie(p.node, p.type) < std::tie(q.node, q.type); });
  const MmapOrVec<uint64_t>& off = outgoing ? a.out_offsets : a.in_offsets;
  const MmapOrVec<CsrEdge>& ent = outgoing ? a.out_edges : a.in_edges;
  // One more offset than nodes: the last one marks where the entries of real nodes end and those
  // without a node begin.
  ASSERT_EQ(off.len(), n + 1u);
  // Deleted records keep an entry too, so each direction has as many entries as there are records.
  ASSERT_EQ(ent.len(), rec.size());
  uint64_t below = 0;
  for (uint32_t v = 0; v <= n; ++v) {
    // Compared before the entries of v are counted, so the value is the number of entries of lower
    // nodes, 0 for node 0.
    ASSERT_EQ(off.data()[v], below) << "node " << v << (outgoing ? " out" : " in");
    while (below < all.size() && all[below].node == v) ++below;
  }
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(ent.data()[i].peer, all[i].entry.peer) << i << (outgoing ? " out" : " in");
    ASSERT_EQ(ent.data()[i].edge, all[i].entry.edge) << i << (outgoing ? " out" : " in");
  }
}

TEST(DiskCsrBuild, EveryBuildAndChunkingPlacesLikeAStableSort) {
  const std::vector<BuildSetting> settings = {
      {"partitioned", false, {}},
      {"partitioned, 1 MiB chunks", false, {{"OMBRIX_CSR_CHUNK_MB", "1"}}},
      {"partitioned, 1 MiB chunks, small partitions", false, {{"OMBRIX_CSR_CHUNK_MB", "1"}, {"OMBRIX_CSR_CHUNK", "1000"}}},
      {"merge_sort", true, {}},
      {"merge_sort, 1 MiB chunks", true, {{"OMBRIX_CSR_CHUNK_MB", "1"}}},
      {"merge_sort, 7 chunks, small partitions", true, {{"OMBRIX_CSR_FORCE_CHUNKS", "7"}, {"OMBRIX_CSR_CHUNK", "1000"}}},
      {"merge_sort, chunks of 26 records", true, {{"OMBRIX_CSR_FORCE_CHUNKS", "5000"}}},
  };
  // With 5,000 forced chunks, 130,000 edges give the 26 records per chunk named in the last
  // setting.
  const uint32_t n = 10000, e = 130000;
  // The counts fall on both sides of the limit of 16 types checked below, so 1 and 3 come with
  // sidecars and 20 without.
  for (uint32_t types : {1u, 3u, 20u}) {
    const std::vector<DiskEdgeRecord> rec = build_test_records(n, e, types);
    std::optional<CsrArrays> first;
    for (const BuildSetting& s : settings) {
      SCOPED_TRACE(std::string(s.name) + ", " + std::to_string(types) + " types");
      TempDir dir;
      std::filesystem::create_directories(dir.path / "out");
      ScopedEnv env(s);
      auto pending = records(rec);
      CsrArrays a = s.merge_sort ? build_csr_merge_sort(pending, n, dir.path / "out", true, false)
                                 : build_csr_from_endpoints(pending, n, dir.path / "out", true, false);
      EXPECT_EQ(a.records.len(), rec.size());
      // The builder must hand the records back byte for byte in their original order, deleted ones
      // included, because entries refer to them by index.
      EXPECT_EQ(std::memcmp(a.records.data(), rec.data(), rec.size() * sizeof(DiskEdgeRecord)), 0);
      expect_oracle_runs(rec, n, true, a);
      expect_oracle_runs(rec, n, false, a);
      absl::flat_hash_map<uint64_t, uint64_t> counts;
      // Deleted records are counted as well, under the type 0 they carry.
      for (const DiskEdgeRecord& r : rec) ++counts[r.connection_type];
      EXPECT_EQ(a.type_counts, counts);
      EXPECT_EQ(a.sidecars.has_value(), types <= 16);
      // The first setting becomes the reference for the sidecars of the rest. Its arrays are moved
      // away, so the loop must go on before they are used again.
      if (!first) {
        first = std::move(a);
        continue;
      }
      ASSERT_EQ(a.sidecars.has_value(), first->sidecars.has_value());
      if (a.sidecars) {
        EXPECT_EQ(a.sidecars->conn_types, first->sidecars->conn_types);
        EXPECT_EQ(a.sidecars->conn_offsets, first->sidecars->conn_offsets);
        EXPECT_EQ(a.sidecars->conn_sources, first->sidecars->conn_sources);
        EXPECT_EQ(a.sidecars->peer_types, first->sidecars->peer_types);
        EXPECT_EQ(a.sidecars->peer_offsets, first->sidecars->peer_offsets);
        EXPECT_EQ(a.sidecars->peer_entries, first->sidecars->peer_entries);
        EXPECT_EQ(a.sidecars->peers_complete, first->sidecars->peers_complete);
      }
    }
  }
}

TEST(DiskEdgeProperties, RecordEncodingAndSave) {
  const InternedKey k = intern_key("k");
  std::vector<uint8_t> bytes;
  EdgePropertyStore::encode_record(bytes, PropertyPairs{{k, Value::string("abc")}});
  // The number of pairs comes first, as 8 bytes with the lowest byte first; the key follows in the
  // same form. With the 15 bytes added below, the record is 31 bytes long.
  std::vector<uint8_t> want = {1, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) want.push_back(uint8_t(k >> (8 * i)));
  for (int b : std::initializer_list<int>{3, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'}) want.push_back(uint8_t(b));
  EXPECT_EQ(bytes, want);

  TempDir dir;
  EdgePropertyStore s;
  s.set(1, PropertyPairs{{k, Value::string("abc")}});
  ASSERT_TRUE(s.save(dir.path, 3));
  auto meta = EdgePropertyStoreMeta::from_files(dir.path);
  // Saving for 3 edges writes 4 offsets, the extra one closing the last record. Edges 0 and 2 have
  // no properties, so the heap holds just the one record.
  EXPECT_EQ(meta.offsets_len, 4u);
  EXPECT_EQ(meta.heap_len, want.size());
  auto got = s.get(1);
  // Pairs held by value, not a pointer, show that the record was decoded from the saved base.
  ASSERT_TRUE(std::holds_alternative<PropertyPairs>(got));
  EXPECT_EQ(std::get<PropertyPairs>(got).at(0).second, Value::string("abc"));
  // An empty list over a base edge shadows it.
  s.set(1, {});
  EXPECT_TRUE(std::holds_alternative<std::monostate>(s.get(1)));
}

TEST(DiskEdgeProperties, CorruptBaseRecordReadsEmptyButFailsTheStrictRead) {
  std::vector<uint8_t> heap = {5, 0, 0, 0, 0, 0, 0, 0, 1};  // claims 5 pairs, holds none
  // Taken before the heap is moved into the store below, where its size could no longer be relied
  // on.
  const uint64_t len = heap.size();
  EdgePropertyStore s = EdgePropertyStore::over_base(MmapOrVec<uint64_t>(std::vector<uint64_t>{0, len}),
                                                     MmapOrVec<uint8_t>(std::move(heap)));
  // The two reads differ on purpose: the plain one treats a broken record as having no properties,
  // the strict one returns an error that names the connection.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(s.get(0)));
  auto strict = s.get_checked(0);
  ASSERT_FALSE(strict);
  EXPECT_NE(strict.error().message().find("connection 0"), std::string::npos);
}

// Starts each test with a fresh disk graph holding live nodes 0, 1 and 2. The directory is
// declared before the graph, so the graph is destroyed before its files are deleted.
class DiskGraphOps : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<DiskGraph> g;
  void SetUp() override {
    auto made = DiskGraph::new_at_path(dir.path / "g");
    ASSERT_TRUE(made);
    g = std::move(*made);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(g->add_node(NodeData(intern_key("N"), Value(), Value(), {})));
  }
};

TEST_F(DiskGraphOps, RefusesDeadEndpointsAndCompactsDensely) {
  EXPECT_FALSE(g->add_edge(0, 7, EdgeData(1, {})));
  const InternedKey w = intern_key("w");
  // A ring from 0 to 1 to 2 and back, where each edge stores its own index as w so that it can be
  // recognised after renumbering.
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(g->add_edge(i, (i + 1) % 3, EdgeData(1, {{w, Value::int64(i)}})));
  ASSERT_TRUE(g->remove_edge(1));
  auto merged = g->compact();
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, 2u);
  EXPECT_EQ(g->next_edge_idx, 2u);
  EXPECT_EQ(g->edge_count, 2u);
  EXPECT_TRUE(g->free_edge_slots.empty());
  // Compaction closes the gap left by edge 1, so the former edge 2 is now edge 1 and its
  // properties must have moved along: w still reads 2.
  auto props = g->edge_properties->get(1);
  ASSERT_TRUE(std::holds_alternative<const PropertyPairs*>(props));
  EXPECT_EQ(std::get<const PropertyPairs*>(props)->at(0).second, Value::int64(2));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "g" / "seg_000" / "_pending_edges.bin"));
  // Nothing was added since the first run, so there is nothing left to merge.
  auto second = g->compact();
  EXPECT_EQ(*second, 0u);
}

TEST_F(DiskGraphOps, TombstonesInCsrAndOverflow) {
  // These become edges 0 to 2 and move into the CSR on compaction; the one added afterwards is
  // edge 3 and stays in the overflow.
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(g->add_edge(0, i, EdgeData(1, {})));
  ASSERT_TRUE(g->compact());
  ASSERT_TRUE(g->add_edge(0, 1, EdgeData(1, {})));  // overflow
  g->remove_edge(0);                                 // in the CSR: a tombstone
  g->remove_edge(3);                                 // in the overflow: removed
  auto [lo, hi] = g->run(0, true);
  // The run keeps its length, since removal only blanks the edge index in place and shifts no
  // entries.
  EXPECT_EQ(hi - lo, 3u);
  EXPECT_EQ(g->entries(true)[lo].edge, kDiskNone);
  EXPECT_EQ(g->overflow(0, true), nullptr);
  // Three CSR entries less one tombstone, plus an overflow that is empty again, leave 2.
  auto count = g->count_edges_filtered(0, true, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(*count, 2u);
}

TEST_F(DiskGraphOps, RecordsLiveUntilTheLastScopeCloses) {
  ASSERT_TRUE(g->add_edge(0, 1, EdgeData(1, {})));
  // Held by pointer so that it can be closed in mid-test, after the inner scope has already ended.
  auto outer = std::make_unique<DiskReadScope>(g->arenas);
  const NodeData* n = g->node_weight(0);
  {
    DiskReadScope inner(g->arenas);
    (void)g->node_weight(1);
  }
  EXPECT_EQ(n->node_type, intern_key("N"));  // still owned: the outer scope is open
  // Both node records are still there: closing the inner scope frees nothing, not even the record
  // read inside it.
  EXPECT_EQ(g->arenas->size(), 2u);
  outer.reset();
  EXPECT_EQ(g->arenas->size(), 0u);
}

}  // namespace
}  // namespace ombrix
