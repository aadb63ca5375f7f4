#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.h"
#include "graph/columnar.h"
#include "graph/dir_graph.h"

namespace ombrix {
namespace {

namespace sfs = std::filesystem;

using Props = std::vector<std::pair<std::string, Value>>;

struct NodeSpec {
  std::string type;
  Value id;
  Value title;
  Props props;
};

// A graph of map-stored nodes, each listed in the type index.
DirGraph make_graph(const std::vector<NodeSpec>& nodes, const NodeTypeMetadata& meta = {}) {
  DirGraph g;
  g.node_type_metadata = meta;
  for (const auto& spec : nodes) {
    PropertyMap map;
    for (const auto& [name, v] : spec.props) map.insert_or_assign(g.interner.get_or_intern(name), v);
    NodeData data(g.interner.get_or_intern(spec.type), spec.id, spec.title,
                  PropertyStorage::from_map(std::move(map)));
    auto n = g.graph.add_node(std::move(data));
    EXPECT_TRUE(n);
    g.type_indices.get_mut_or_insert(spec.type).push_back(*n);
  }
  return g;
}

// Every live node as one readable line: type, id, title, sorted properties.
std::map<uint32_t, std::string> snapshot(const DirGraph& g) {
  std::map<uint32_t, std::string> out;
  for (uint32_t n : GraphBackend::collect_node_indices(g.graph.node_indices())) {
    const NodeData* node = g.node_weight(n);
    std::string line = g.interner.resolve(node->node_type) + " id=" + node->id_view()->debug_text() +
                       " title=" + node->title_view()->debug_text();
    auto props = node->properties_map(g.interner);
    std::map<std::string, Value> sorted(props.begin(), props.end());
    for (const auto& [k, v] : sorted) line += " " + k + "=" + v.debug_text();
    out[n] = line;
  }
  return out;
}

Status set_prop(DirGraph& g, uint32_t n, const std::string& name, Value v) {
  return g.graph.node_weight_mut(n)->properties.insert(g.interner.get_or_intern(name), std::move(v));
}

// Every columnar node of a type holds the very cell of column_stores[type].
void expect_one_cell_per_type(const DirGraph& g) {
  for (uint32_t n : GraphBackend::collect_node_indices(g.graph.node_indices())) {
    const NodeData* node = g.node_weight(n);
    const auto* col = node->properties.as_columnar();
    if (!col) continue;
    auto it = g.column_stores.find(g.interner.resolve(node->node_type));
    ASSERT_NE(it, g.column_stores.end());
    EXPECT_EQ(it->second.get(), col->cell.get()) << "node " << n;
  }
}

size_t count_columnar(const DirGraph& g) {
  size_t c = 0;
  for (uint32_t n : GraphBackend::collect_node_indices(g.graph.node_indices()))
    c += g.node_weight(n)->properties.is_columnar();
  return c;
}

std::vector<NodeSpec> people_and_places() {
  return {
      {"Person", Value::int64(1), Value::string("Ann"), {{"age", Value::int64(31)}, {"city", Value::string("Oslo")}}},
      {"Person", Value::int64(2), Value::string("Bo"), {{"age", Value::int64(40)}, {"nick", Value::string("b")}}},
      {"Person", Value::int64(3), Value(), {}},
      {"Place", Value::string("p1"), Value::string("Oslo"), {{"pop", Value::float64(0.7)}, {"flag", Value::boolean(true)}}},
      {"Thing", Value::unique_id(9), Value::string("t"), {{"w", Value::int64(5)}}},
  };
}

// ---- enable then disable keeps everything -----------------------------------

struct RoundTripCase {
  std::string name;
  NodeTypeMetadata meta;
  // Types expected to get a store (the others have no layout).
  std::vector<std::string> stored_types;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class ColumnarRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ColumnarRoundTrip, KeepsEveryPropertyIdAndTitle) {
  const auto& c = GetParam();
  DirGraph g = make_graph(people_and_places(), c.meta);
  g.enable_columnar();
  ASSERT_EQ(g.column_stores.size(), c.stored_types.size());
  for (const auto& t : c.stored_types) EXPECT_TRUE(g.column_stores.contains(t)) << t;
  expect_one_cell_per_type(g);

  auto expected = make_graph(people_and_places(), c.meta);  // the same writes on map nodes
  // Writes while columnar: a key no layout knows, a replaced value, a removal.
  for (DirGraph* h : {&g, &expected}) {
    ASSERT_TRUE(set_prop(*h, 0, "added_later", Value::string("x")));
    ASSERT_TRUE(set_prop(*h, 1, "age", Value::int64(41)));
    ASSERT_TRUE(set_prop(*h, 3, "pop", Value()));
    ASSERT_TRUE(set_prop(*h, 4, "added_too", Value::int64(7)));
  }
  EXPECT_TRUE(g.node_weight(0)->properties.is_columnar());
  // A Null written over a map value stays a stored Null in the map: drop it
  // from the expectation the way columnar reads see it.
  std::map<uint32_t, std::string> want = snapshot(expected);
  for (auto& [n, line] : want) {
    auto pos = line.find(" pop=");
    if (pos != std::string::npos) line.erase(pos, line.find(' ', pos + 1) - pos);
  }
  EXPECT_EQ(snapshot(g), want);

  g.disable_columnar();
  EXPECT_TRUE(g.column_stores.empty());
  EXPECT_EQ(count_columnar(g), 0u);
  EXPECT_EQ(snapshot(g), want);
  // Nodes of a type with a layout are compact again, even with the new key.
  for (uint32_t n : {0u, 1u}) {
    bool has_layout = g.type_schemas.contains("Person");
    EXPECT_EQ(g.node_weight(n)->properties.is_compact(), has_layout) << n;
  }

  // A second round trip is as lossless as the first.
  g.enable_columnar();
  g.disable_columnar();
  EXPECT_EQ(snapshot(g), want);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ColumnarRoundTrip,
    ::testing::ValuesIn(std::vector<RoundTripCase>{
        {"nothing_declared", {}, {"Person", "Place", "Thing"}},
        // Declared names cover only part of the keys in use.
        {"partly_declared",
         {{"Person", {{"age", "int64"}}}, {"Place", {}}, {"Thing", {{"w", "string"}}}},
         {"Person", "Place", "Thing"}},
        // Declared types without nodes get a layout but no store; Thing is
        // not declared, gets no layout, and keeps its map nodes.
        {"other_types_declared",
         {{"Person", {{"age", "int64"}, {"city", "string"}}}, {"Place", {{"pop", "float64"}}}, {"Ghost", {{"g", "int64"}}}},
         {"Person", "Place"}},
    }),
    [](const auto& info) { return info.param.name; });

TEST(Columnar, CompactionKeepsUndeclaredKeysAndRebuildsTheTypeIndex) {
  DirGraph g = make_graph(people_and_places(), {{"Person", {{"age", "int64"}}}, {"Place", {}}});
  auto before = snapshot(g);
  // A stale index: a deleted node, and a node listed under the wrong type.
  ASSERT_TRUE(g.graph.remove_node(2));
  before.erase(2);
  g.type_indices.get_mut_or_insert("Place").push_back(0);

  g.compact_properties();
  EXPECT_EQ(snapshot(g), before);
  for (uint32_t n : {0u, 1u, 3u}) EXPECT_TRUE(g.node_weight(n)->properties.is_compact()) << n;
  EXPECT_TRUE(g.node_weight(4)->properties.is_map());  // Thing: not declared, no layout
  EXPECT_EQ(g.type_indices.get("Person")->to_vec(), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(g.type_indices.get("Place")->to_vec(), (std::vector<uint32_t>{3}));
  EXPECT_EQ(g.type_indices.get("Thing")->to_vec(), (std::vector<uint32_t>{4}));
  const auto& person = g.type_schemas.at("Person");
  EXPECT_EQ(person->keys().front(), intern_key("age"));  // declared names first
  for (const char* k : {"city", "nick"}) EXPECT_TRUE(person->slot_of(intern_key(k))) << k;

  // A key written to a compact node after compaction (the node's own copy of
  // the layout has it, the type's layout does not) survives the move into
  // the column store, and the type's layout learns it.
  ASSERT_TRUE(set_prop(g, 1, "written_later", Value::int64(5)));
  auto want = snapshot(g);
  g.enable_columnar();
  EXPECT_EQ(snapshot(g), want);
  EXPECT_TRUE(g.type_schemas.at("Person")->slot_of(intern_key("written_later")));
  g.disable_columnar();
  EXPECT_EQ(snapshot(g), want);
}

TEST(Columnar, RepeatedEnableChangesNothingUntilANodeLeavesItsStore) {
  DirGraph g = make_graph(people_and_places());
  g.enable_columnar();
  auto cell = g.column_stores.at("Person");
  g.enable_columnar();
  EXPECT_EQ(g.column_stores.at("Person").get(), cell.get());
  EXPECT_EQ(g.node_weight(1)->properties.as_columnar()->row, 1u);

  // A new map node makes the next call rebuild every store from scratch.
  auto n = g.graph.add_node(NodeData(g.interner.get_or_intern("Person"), Value::int64(7), Value(),
                                     PropertyStorage::from_map({{g.interner.get_or_intern("zz"), Value::int64(1)}})));
  ASSERT_TRUE(n);
  g.type_indices.get_mut_or_insert("Person").push_back(*n);
  auto want = snapshot(g);
  g.enable_columnar();
  EXPECT_NE(g.column_stores.at("Person").get(), cell.get());
  EXPECT_TRUE(g.node_weight(*n)->properties.is_columnar());
  EXPECT_EQ(snapshot(g), want);
  expect_one_cell_per_type(g);
}

TEST(Columnar, EmptyAndNonColumnarGraphs) {
  DirGraph empty;
  empty.memory_limit = 0;
  empty.enable_columnar();
  EXPECT_TRUE(empty.column_stores.empty());
  EXPECT_EQ(empty.temp_dirs->size(), 0u);

  DirGraph g = make_graph(people_and_places());
  auto want = snapshot(g);
  g.disable_columnar();
  EXPECT_TRUE(g.column_stores.empty());
  EXPECT_TRUE(g.node_weight(0)->properties.is_map());
  EXPECT_EQ(snapshot(g), want);
}

TEST(Columnar, DisableKeepsValuesWithoutRoomInTheLayout) {
  DirGraph g = make_graph(people_and_places());
  g.enable_columnar();
  ASSERT_TRUE(set_prop(g, 0, "late", Value::int64(1)));
  auto want = snapshot(g);

  // Thing loses its layout: its nodes come back as maps of their rows.
  g.type_schemas.erase("Thing");
  // Person's layout is full: the new key cannot get a slot.
  auto& person = g.type_schemas.at("Person").make_mut();
  for (uint32_t i = 0; person.len() < PropertySlots::kMaxKeys; ++i)
    ASSERT_TRUE(person.slot_or_insert(intern_key("filler" + std::to_string(i))));

  g.disable_columnar();
  EXPECT_EQ(snapshot(g), want);
  EXPECT_TRUE(g.node_weight(0)->properties.is_map());      // "late" did not fit
  EXPECT_TRUE(g.node_weight(1)->properties.is_compact());  // every key has a slot
  EXPECT_TRUE(g.node_weight(4)->properties.is_map());      // no layout
}

TEST(Columnar, IdsAndTitlesOnlyInTheStoreComeBack) {
  DirGraph g = make_graph(people_and_places());
  g.enable_columnar();
  // Records as a loader leaves them: ids and titles only in the store.
  for (uint32_t n : {0u, 3u}) {
    g.graph.node_weight_mut(n)->set_id(Value());
    g.graph.node_weight_mut(n)->set_title(Value());
  }
  auto want = snapshot(g);
  EXPECT_NE(want[0].find("id=Int64(1)"), std::string::npos);
  g.disable_columnar();
  EXPECT_EQ(snapshot(g), want);
  EXPECT_EQ(g.node_weight(3)->own_id(), Value::string("p1"));
  EXPECT_EQ(g.node_weight(0)->own_title(), Value::string("Ann"));
}

// ---- spilling ------------------------------------------------------------------

mode_t mode_of(const sfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<NodeSpec> typed_nodes(const std::string& big, const std::string& small, int big_n, int small_n) {
  std::vector<NodeSpec> out;
  for (int i = 0; i < big_n; ++i)
    out.push_back({big, Value::int64(i), Value::string("b" + std::to_string(i)),
                   {{"n", Value::int64(i * 3)}, {"s", Value::string(std::string(20, 'a' + i % 26))}}});
  for (int i = 0; i < small_n; ++i)
    out.push_back({small, Value::int64(i), Value::string("s"), {{"n", Value::int64(i)}}});
  return out;
}

NodeTypeMetadata typed_meta(const std::string& big, const std::string& small) {
  return {{big, {{"n", "int64"}, {"s", "string"}}}, {small, {{"n", "int64"}}}};
}

// The total heap bytes of the stores of a freshly built graph.
uint64_t unlimited_total(const std::vector<NodeSpec>& nodes, const NodeTypeMetadata& meta) {
  DirGraph g = make_graph(nodes, meta);
  g.enable_columnar();
  return g.columnar_heap_bytes();
}

struct SpillCase {
  std::string name;
  int64_t limit_offset;  // memory_limit = total + offset; 0 - total for a zero limit
  bool big_spilled;
  bool small_spilled;
};

void PrintTo(const SpillCase& c, std::ostream* os) { *os << c.name; }

class ColumnarSpill : public ::testing::TestWithParam<SpillCase> {};

TEST_P(ColumnarSpill, SpillsTheLargestStoresUnderAFreshRoot) {
  const auto& c = GetParam();
  const auto nodes = typed_nodes("Big", "Small", 200, 5);
  const auto meta = typed_meta("Big", "Small");
  const uint64_t total = unlimited_total(nodes, meta);
  ASSERT_GT(total, 0u);

  std::optional<DirGraph> g(make_graph(nodes, meta));
  const auto want = snapshot(*g);
  g->memory_limit = c.limit_offset == INT64_MIN ? 0 : uint64_t(int64_t(total) + c.limit_offset);
  const uint64_t big_bytes = [&] {
    DirGraph h = make_graph(nodes, meta);
    h.enable_columnar();
    return h.column_stores.at("Big")->store->heap_bytes();
  }();
  g->enable_columnar();
  EXPECT_EQ(snapshot(*g), want);
  expect_one_cell_per_type(*g);

  const bool any = c.big_spilled || c.small_spilled;
  auto roots = g->temp_dirs->paths();
  ASSERT_EQ(roots.size(), any ? 1u : 0u);
  EXPECT_EQ(g->columnar_heap_bytes() < total, any);
  EXPECT_EQ(g->column_stores.at("Big")->store->heap_bytes() < big_bytes, c.big_spilled);
  if (!any) return;

  const sfs::path root = roots[0];
  EXPECT_EQ(root.parent_path(), fs::temp_directory());
  EXPECT_TRUE(root.filename().string().starts_with("ombrix_spill_"));
  EXPECT_EQ(mode_of(root), 0700u);
  for (const auto& [type, spilled] : {std::pair{"Big", c.big_spilled}, std::pair{"Small", c.small_spilled}}) {
    const sfs::path dir = columnar::store_spill_dir(root, type);
    ASSERT_EQ(sfs::exists(dir), spilled) << type;
    if (!spilled) continue;
    EXPECT_EQ(mode_of(dir), 0700u);
    size_t files = 0;
    for (const auto& e : sfs::directory_iterator(dir)) {
      ++files;
      EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
    }
    EXPECT_GT(files, 0u);
  }

  // The root goes with the last copy of the graph, not before.
  std::optional<DirGraph> copy(g->clone());
  g.reset();
  EXPECT_TRUE(sfs::exists(root));
  EXPECT_EQ(snapshot(*copy), want);  // spilled columns still readable
  copy.reset();
  EXPECT_FALSE(sfs::exists(root));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ColumnarSpill,
    ::testing::ValuesIn(std::vector<SpillCase>{
        {"limit_equal_to_total", 0, false, false},
        {"one_byte_under_total", -1, true, false},
        {"zero_limit", INT64_MIN, true, true},
    }),
    [](const auto& info) { return info.param.name; });

class ScratchParent {
 public:
  ScratchParent() : dir_(*fs::ScratchDir::create(fs::temp_directory(), "columnar_test_")) {}
  const sfs::path& path() const { return dir_.path(); }

 private:
  fs::ScratchDir dir_;
};

TEST(Columnar, ConfiguredSpillDirIsKeptAndHostileNamesStayInside) {
  ScratchParent parent;
  const sfs::path spill = parent.path() / "user_spill";
  sfs::create_directory(spill);
  std::ofstream(spill / "keep.txt") << "mine";

  const std::vector<std::string> hostile = {"../x", "..", ".", "", "a/b"};
  std::vector<NodeSpec> nodes;
  for (const auto& t : hostile) nodes.push_back({t, Value::int64(1), Value::string("t"), {{"../p", Value::int64(2)}}});
  std::optional<DirGraph> g(make_graph(nodes));
  const auto want = snapshot(*g);
  g->spill_dir = spill;
  g->memory_limit = 0;
  g->enable_columnar();
  EXPECT_EQ(snapshot(*g), want);

  auto roots = g->temp_dirs->paths();
  ASSERT_EQ(roots.size(), 1u);
  const sfs::path root = roots[0];
  EXPECT_EQ(root.parent_path(), spill);
  EXPECT_EQ(mode_of(root), 0700u);
  // Every type got its own directory directly inside the root.
  size_t dirs = 0;
  for (const auto& e : sfs::directory_iterator(root)) {
    ++dirs;
    EXPECT_TRUE(e.is_directory());
  }
  EXPECT_EQ(dirs, hostile.size());
  EXPECT_TRUE(sfs::is_directory(root / "%2E%2E%2Fx"));
  // Nothing was written beside the root or above the spill directory.
  for (const auto& e : sfs::recursive_directory_iterator(parent.path())) {
    const auto rel = e.path().lexically_relative(parent.path()).string();
    EXPECT_TRUE(rel == "user_spill" || rel == "user_spill/keep.txt" || rel.starts_with(root.lexically_relative(parent.path()).string()))
        << rel;
  }

  g.reset();
  EXPECT_FALSE(sfs::exists(root));
  EXPECT_TRUE(sfs::exists(spill / "keep.txt"));
}

TEST(Columnar, SpillFailureLeavesStoresOnTheHeap) {
  ScratchParent parent;
  std::ofstream(parent.path() / "file") << "x";
  const auto nodes = typed_nodes("Big", "Small", 50, 5);
  DirGraph g = make_graph(nodes, typed_meta("Big", "Small"));
  const auto want = snapshot(g);
  const uint64_t total = unlimited_total(nodes, typed_meta("Big", "Small"));
  g.spill_dir = parent.path() / "file" / "sub";  // under a regular file: cannot exist
  g.memory_limit = 0;
  g.enable_columnar();
  EXPECT_EQ(g.column_stores.size(), 2u);
  EXPECT_EQ(g.columnar_heap_bytes(), total);
  EXPECT_EQ(g.temp_dirs->size(), 0u);
  EXPECT_EQ(snapshot(g), want);
}

TEST(Columnar, UnspillBringsColumnsBackAndKeepsTheLimit) {
  const auto nodes = typed_nodes("Big", "Small", 100, 5);
  const auto meta = typed_meta("Big", "Small");
  const uint64_t total = unlimited_total(nodes, meta);
  DirGraph g = make_graph(nodes, meta);
  const auto want = snapshot(g);
  g.memory_limit = 0;
  g.enable_columnar();
  ASSERT_LT(g.columnar_heap_bytes(), total);
  ASSERT_TRUE(set_prop(g, 0, "late", Value::int64(1)));  // written into a spilled store

  g.unspill();
  EXPECT_EQ(g.memory_limit, std::optional<uint64_t>(0));
  EXPECT_GT(g.columnar_heap_bytes(), total);  // one more column, all on the heap
  expect_one_cell_per_type(g);
  auto got = snapshot(g);
  const std::string late = " late=Int64(1)";
  ASSERT_NE(got[0].find(late), std::string::npos) << got[0];
  got[0].erase(got[0].find(late), late.size());
  EXPECT_EQ(got, want);

  DirGraph plain = make_graph(nodes, meta);
  plain.unspill();  // not columnar: nothing happens
  EXPECT_TRUE(plain.column_stores.empty());
}

}  // namespace
}  // namespace ombrix
