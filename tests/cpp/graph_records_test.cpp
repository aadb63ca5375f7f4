// The topology, embeddings and timeseries records of a saved graph: slots and
// holes survive a round trip, and damaged bytes fail with the messages the
// loader reports instead of building a broken graph.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/io/graph_records.h"
#include "graph/mutation/node_removal.h"

namespace ombrix {
namespace {

// Hand-builds the graphs of these tests. The add method puts a node into the storage and also into
// its type's list, and uses the id for the title as well, so add("A", 1) is titled "A1".
struct Fixture {
  DirGraph g;

  uint32_t add(const std::string& type, int64_t id) {
    uint32_t n = *g.graph.add_node(NodeData(g.interner.get_or_intern(type), Value::int64(id),
                                            Value::string(type + std::to_string(id)), PropertyStorage()));
    g.type_indices.get_mut_or_insert(type).push_back(n);
    return n;
  }
  uint32_t link(uint32_t a, uint32_t b, PropertyPairs props = {}) {
    return *g.graph.add_edge(a, b, EdgeData(g.interner.get_or_intern("R"), std::move(props)));
  }
};

// Appends the little-endian bytes of an integer.
template <class T>
void put(std::vector<uint8_t>& out, T v) {
  // Widening before the shift keeps every step inside 64 bits, and taking the low byte first gives
  // the same bytes on any host: a uint32_t 7 becomes 07 00 00 00. The type named at the call sets
  // the field width, so put<uint64_t> writes eight bytes even for 0.
  for (size_t i = 0; i < sizeof v; ++i) out.push_back(static_cast<uint8_t>(uint64_t(v) >> (8 * i)));
}

TEST(GraphRecords, TopologyKeepsSlotsHolesAndConnections) {
  Fixture f;
  std::vector<uint32_t> n;
  // In a fresh graph the slot numbers match i, so each node's id equals its slot. Even slots get
  // "B" and odd ones "A".
  for (int i = 0; i < 10; ++i) n.push_back(f.add(i % 2 ? "A" : "B", i));
  const InternedKey w = f.g.interner.get_or_intern("w");
  f.link(n[0], n[1], {{w, Value::int64(1)}, {w, Value::int64(2)}});  // a name twice: the first pair is kept
  uint32_t gone = f.link(n[1], n[2]);
  f.link(n[3], n[3]);
  (void)f.g.graph.remove_edge(gone);
  // Slots 5 and 9 have no connections, so these removals leave the connection slots as they are.
  remove_nodes(f.g, {n[5]});
  remove_nodes(f.g, {n[9]});  // above the last live slot: not written

  auto bytes = encode_topology(f.g);
  ASSERT_TRUE(bytes) << bytes.error().message();
  StringInterner names;
  auto rec = decode_topology(*bytes, names);
  ASSERT_TRUE(rec) << rec.error();
  // Slot 8 is the highest live one, so nine entries remain of the ten nodes added.
  ASSERT_EQ(rec->nodes.size(), 9u);  // by slot: the hole at 5 stays empty
  EXPECT_EQ(rec->holes, std::vector<uint32_t>{5});
  EXPECT_EQ(rec->node_bound(), 9u);
  EXPECT_FALSE(rec->nodes[5]);
  ASSERT_TRUE(rec->nodes[6]);
  EXPECT_TRUE(Value::eq(rec->nodes[6]->own_id(), Value::int64(6)));  // slot 6 is the sixth record
  EXPECT_EQ(names.resolve(rec->nodes[0]->node_type), "B");
  // The three slots are the 0 to 1 connection, the removed one and the self-loop on 3.
  ASSERT_EQ(rec->edges.size(), 3u);
  ASSERT_TRUE(rec->edges[0]);
  ASSERT_EQ(rec->edges[0]->properties.size(), 1u);
  EXPECT_TRUE(Value::eq(rec->edges[0]->properties[0].second, Value::int64(1)));
  EXPECT_FALSE(rec->edges[1]);  // a vacant connection slot stays vacant
  ASSERT_EQ(rec->ends.size(), 3u);
  EXPECT_FALSE(rec->ends[1].occupied());
  EXPECT_EQ(rec->ends[2].source(), 3u);
  EXPECT_EQ(rec->ends[2].target(), 3u);
  EXPECT_EQ(names.resolve(rec->edges[2]->connection_type), "R");
}

// Past 65,536 slots the record is encoded in runs at once; the runs must
// join into the record a single pass writes, names and all.
TEST(GraphRecords, TopologyOfManyRunsRoundTrips) {
  Fixture f;
  const uint32_t nodes = 150000;
  // Two type names of different length make the node records differ in size.
  for (uint32_t i = 0; i < nodes; ++i) f.add(i % 3 ? "A" : "Bee", i);
  const InternedKey w = f.g.interner.get_or_intern("w"), v = f.g.interner.get_or_intern("v");
  std::vector<uint32_t> gone;
  for (uint32_t e = 0; e < 200000; ++e) {
    PropertyPairs props;
    if (e % 5 == 0) props = {{w, Value::int64(e)}};
    // 65535 is a multiple of 5, so this replaces the w pair set just before. The two slots lie on
    // either side of the 65,536 mark and both carry a repeated name.
    if (e == 65535 || e == 65536) props = {{v, Value::string("x")}, {v, Value::string("y")}};  // the first is kept
    // Multiplying and wrapping spreads the ends over all nodes: connection 2 runs from 15838 to
    // 59458, as 209458 wraps once.
    const uint32_t id = f.link((e * 7919u) % nodes, (e * 104729u) % nodes, std::move(props));
    // Removal waits until the loop is over. A slot vacated earlier could be taken by a later
    // connection, and the checks below count on slot e being the connection made in round e.
    if (e % 1000 == 3) gone.push_back(id);
  }
  for (uint32_t e : gone) (void)f.g.graph.remove_edge(e);
  remove_nodes(f.g, {70000, 140001});

  auto bytes = encode_topology(f.g);
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto pieces = encode_topology_pieces(f.g);
  ASSERT_TRUE(pieces);
  // Without this the join below could pass on one undivided piece and prove nothing about runs.
  EXPECT_GT(pieces->size(), 4u);
  std::vector<uint8_t> joined;
  for (const auto& p : *pieces) joined.insert(joined.end(), p.begin(), p.end());
  EXPECT_TRUE(joined == *bytes);

  StringInterner names;
  auto rec = decode_topology(*bytes, names);
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(rec->holes, (std::vector<uint32_t>{70000, 140001}));
  const StableGraph& g = f.g.graph.as_stable_digraph();
  ASSERT_EQ(rec->node_bound(), g.node_bound());
  for (uint32_t n = 0; n < g.node_bound(); ++n) {
    const NodeData* node = g.node_weight(n);
    // This has to stop the test on a mismatch, because the lines below dereference the decoded
    // node whenever the graph has one.
    ASSERT_EQ(rec->nodes[n].has_value(), node != nullptr) << n;
    if (!node) continue;
    ASSERT_TRUE(Value::eq(rec->nodes[n]->own_id(), node->own_id())) << n;
    ASSERT_EQ(names.resolve(rec->nodes[n]->node_type), f.g.interner.resolve(node->node_type)) << n;
  }
  ASSERT_EQ(rec->edges.size(), g.edge_slot_count());
  for (uint32_t e = 0; e < g.edge_slot_count(); ++e) {
    const EdgeRecord* edge = g.edge_weight(e);
    ASSERT_EQ(rec->edges[e].has_value(), edge != nullptr) << e;
    if (!edge) continue;
    ASSERT_EQ(rec->ends[e].source(), g.edge_endpoints(e)->first) << e;
    ASSERT_EQ(rec->ends[e].target(), g.edge_endpoints(e)->second) << e;
    const EdgePairs& props = rec->edges[e]->properties;
    if (e == 65535 || e == 65536) {
      // These two are compared with the literal first pair and not with what the graph hands back,
      // so the expected result does not depend on how the graph stores a repeated name.
      ASSERT_EQ(props.size(), 1u) << e;
      EXPECT_TRUE(Value::eq(props[0].second, Value::string("x"))) << e;
      EXPECT_EQ(names.resolve(props[0].first), "v");
    } else {
      const PropertyPairs stored = f.g.graph.edge_properties(e);
      ASSERT_EQ(props.size(), stored.size()) << e;
      // The other connections carry at most one pair, w on multiples of 5, so comparing the first
      // value after the sizes is enough.
      if (!props.empty()) {
        ASSERT_TRUE(Value::eq(props[0].second, stored[0].second)) << e;
      }
    }
  }
}

TEST(GraphRecords, EmptyGraphTopology) {
  DirGraph g;
  auto bytes = encode_topology(g);
  ASSERT_TRUE(bytes);
  // Even an empty graph writes its counts: nodes, holes, the direction word 1 for directed, then
  // connection slots. That makes 8 + 8 + 4 + 8 = 28 bytes.
  std::vector<uint8_t> want;
  put<uint64_t>(want, 0);
  put<uint64_t>(want, 0);
  put<uint32_t>(want, 1);
  put<uint64_t>(want, 0);
  EXPECT_EQ(*bytes, want);
}

// A topology of `nodes` untyped records, the given holes and one connection.
std::vector<uint8_t> topology(uint64_t nodes, std::vector<uint32_t> holes, uint32_t kind, uint32_t source,
                              uint32_t target) {
  // The bytes are put together by hand so that a test can state holes, direction and ends that
  // contradict each other. Strings are an eight-byte length followed by their characters, so one
  // node record takes 4 + 4 + 9 + 8 = 25 bytes.
  std::vector<uint8_t> out;
  auto str = [&](std::string_view s) {
    put<uint64_t>(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
  };
  put<uint64_t>(out, nodes);
  for (uint64_t i = 0; i < nodes; ++i) {
    put<uint32_t>(out, 7);  // Null id
    put<uint32_t>(out, 7);  // Null title
    str("T");
    put<uint64_t>(out, 0);
  }
  put<uint64_t>(out, holes.size());
  for (uint32_t h : holes) put<uint32_t>(out, h);
  put<uint32_t>(out, kind);
  // One connection slot follows, with a byte of 1 ahead of its two ends.
  put<uint64_t>(out, 1);
  out.push_back(1);
  put<uint32_t>(out, source);
  put<uint32_t>(out, target);
  str("R");
  put<uint64_t>(out, 0);
  return out;
}

TEST(GraphRecords, DamagedTopologyFailsWithItsMessage) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string want;
  };
  const std::string prefix = "binrec deserialization failed: ";
  // Each case breaks one rule and keeps the others. Five records and two holes make a bound of 7,
  // so 5 and 2 both fit and only their order is wrong. Two records and one hole make a bound of 3,
  // which 4 exceeds. Eight records and two holes make 10, which 20 exceeds.
  const Case cases[] = {
      {"holes out of order", topology(5, {5, 2}, 1, 0, 1), prefix + "invalid value: node hole `2` is not allowed."},
      {"hole past the bound", topology(2, {4}, 1, 0, 1), prefix + "invalid value: node hole `4` is not allowed."},
      {"undirected", topology(2, {}, 0, 0, 1),
       prefix + "graph edge property mismatch, expected Directed, found Undirected"},
      {"endpoint past the bound", topology(8, {2, 5}, 1, 3, 20),
       prefix + "invalid value: node index `20` does not exist in graph with node bound 10"},
  };
  for (const Case& c : cases) {
    StringInterner names;
    auto rec = decode_topology(c.bytes, names);
    ASSERT_FALSE(rec) << c.name;
    EXPECT_EQ(rec.error(), c.want) << c.name;
  }
  // Holes at 2 and 5 with seven records: the records fill the other slots.
  StringInterner names;
  // Seven records and two holes make nine slots, so the target 8 is the last index still accepted.
  auto ok = decode_topology(topology(7, {2, 5}, 1, 0, 8), names);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->node_bound(), 9u);
}

TEST(GraphRecords, TruncatedRecordsFailAtEveryLength) {
  Fixture f;
  uint32_t a = f.add("A", 1), b = f.add("A", 2);
  f.link(a, b, {{f.g.interner.get_or_intern("w"), Value::string("x")}});
  auto store = EmbeddingStore(2, std::string("cosine"));
  // The vector's length matches the store's dimension of 2. The store has to be filled before the
  // next line moves it into the graph.
  ASSERT_TRUE(store.set(a, std::vector<float>{1.0f, 2.0f}));
  f.g.embeddings.insert_or_assign(EmbeddingKey{"A", "text"}, std::move(store));
  f.g.timeseries_store[b] = NodeTimeseries{{Date::from_ymd(2024, 1, 1).value()}, {{"v", {1.5}}}};

  auto topo = encode_topology(f.g);
  auto emb = encode_embeddings(f.g);
  auto ts = encode_timeseries(f.g);
  // The outer layer is empty when a graph has nothing to write, as the last two checks show, and
  // the inner one tells whether encoding worked. Both must hold before the double dereferences
  // below.
  ASSERT_TRUE(topo && emb && *emb && ts && *ts);
  // The cut stops one byte short of the full size, so each prefix is incomplete, the empty one
  // included. A new interner per round keeps names read from one prefix out of the next.
  for (size_t cut = 0; cut < topo->size(); ++cut) {
    StringInterner names;
    EXPECT_FALSE(decode_topology(std::span(topo->data(), cut), names)) << cut;
  }
  for (size_t cut = 0; cut < (*emb)->size(); ++cut)
    EXPECT_FALSE(read_embeddings_section(std::span((*emb)->data(), cut))) << cut;
  for (size_t cut = 0; cut < (*ts)->size(); ++cut)
    EXPECT_FALSE(read_timeseries_section(std::span((*ts)->data(), cut))) << cut;

  auto emb_back = read_embeddings_section(**emb);
  ASSERT_TRUE(emb_back) << emb_back.error();
  const EmbeddingStore& back = emb_back->at(EmbeddingKey{"A", "text"});
  EXPECT_EQ(back.metric(), std::optional<std::string>("cosine"));
  ASSERT_TRUE(back.get(a));
  EXPECT_EQ((*back.get(a))[1], 2.0f);
  auto ts_back = read_timeseries_section(**ts);
  ASSERT_TRUE(ts_back) << ts_back.error();
  // The series come back under the node's slot number, not its id.
  EXPECT_EQ(ts_back->at(b), f.g.timeseries_store.at(b));
  EXPECT_FALSE(encode_embeddings(DirGraph{}));
  EXPECT_FALSE(encode_timeseries(DirGraph{}));
}

}  // namespace
}  // namespace ombrix
