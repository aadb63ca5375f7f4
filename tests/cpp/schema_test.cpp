#include <gtest/gtest.h>

#include <functional>

#include "graph/schema.h"

namespace ombrix {
namespace {

const InternedKey kName = intern_key("name");
const InternedKey kAge = intern_key("age");
const InternedKey kGone = intern_key("gone");
const InternedKey kNull = intern_key("nothing");

StringInterner make_interner() {
  StringInterner in;
  for (const char* n : {"name", "age", "gone", "nothing", "extra"}) in.get_or_intern(n);
  return in;
}

// Three nodes of one type holding name="ann"/age=41, in the given layout.
struct Fixture {
  const char* layout;
  std::function<std::vector<NodeData>(const StringInterner&)> make;
};

std::vector<NodeData> map_nodes(const StringInterner&) {
  std::vector<NodeData> out;
  for (int i = 0; i < 3; ++i)
    out.emplace_back(intern_key("T"), Value::int64(i), Value::string("n"),
                     PropertyStorage::from_map({{kName, Value::string("ann")}, {kAge, Value::int64(41)}}));
  return out;
}

std::vector<NodeData> compact_nodes(const StringInterner&) {
  SharedSlots slots(*PropertySlots::from_keys({kName, kAge, kGone}));
  std::vector<NodeData> out;
  for (int i = 0; i < 3; ++i)
    out.emplace_back(intern_key("T"), Value::int64(i), Value::string("n"),
                     PropertyStorage::compact_from_pairs(
                         {{kName, Value::string("ann")}, {kAge, Value::int64(41)}}, slots));
  return out;
}

std::vector<NodeData> columnar_nodes(const StringInterner& in) {
  SharedSlots slots(*PropertySlots::from_keys({kName, kAge, kGone}));
  ColumnStore store = ColumnStore::create(slots, {{"name", "string"}, {"age", "int64"}}, in);
  auto cell = SharedStoreCell::make();
  std::vector<NodeData> out;
  for (int i = 0; i < 3; ++i) {
    store.push_id(Value::int64(i));
    store.push_title(Value::string("n"));
    uint32_t row = store.push_row({{kName, Value::string("ann")}, {kAge, Value::int64(41)}});
    out.emplace_back(intern_key("T"), Value(), Value(), PropertyStorage::columnar(cell, row));
  }
  cell->store = Cow<ColumnStore>(std::move(store));
  return out;
}

class LayoutTest : public ::testing::TestWithParam<Fixture> {};

TEST_P(LayoutTest, ReadsWritesAndRemovals) {
  StringInterner in = make_interner();
  std::vector<NodeData> nodes = GetParam().make(in);
  NodeData& n = nodes[0];

  ASSERT_TRUE(n.properties.get(kName));
  EXPECT_EQ(n.properties.get(kName)->get(), Value::string("ann"));
  EXPECT_EQ(*n.properties.get_owned(kAge), Value::int64(41));
  EXPECT_FALSE(n.properties.get(kGone));
  EXPECT_EQ(n.properties.len(), 2u);
  EXPECT_EQ(n.properties.str_prop_eq(kName, "ann"), 1);
  EXPECT_EQ(n.properties.str_prop_eq(kName, "an"), 0);
  EXPECT_EQ(n.properties.str_prop_eq(kAge, "41"), 0);
  EXPECT_EQ(n.properties.str_prop_eq(kGone, "x"), 2);
  EXPECT_TRUE(n.has_property("name"));
  EXPECT_FALSE(n.has_property("id"));  // no property named "id"
  EXPECT_EQ(n.get_field("id")->get(), Value::int64(0));
  EXPECT_EQ(n.get_field("title")->get(), Value::string("n"));

  // A write to one node of the type is seen by that node only.
  ASSERT_TRUE(n.properties.insert(kGone, Value::boolean(true)));
  ASSERT_TRUE(n.properties.insert(intern_key("extra"), Value::float64(2.5)));
  EXPECT_EQ(n.properties.get(kGone)->get(), Value::boolean(true));
  EXPECT_EQ(n.properties.len(), 4u);
  EXPECT_FALSE(nodes[1].properties.get(kGone));
  EXPECT_FALSE(nodes[1].properties.get(intern_key("extra")));
  EXPECT_EQ(nodes[1].properties.len(), 2u);

  auto removed = n.properties.remove(kAge);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed.value(), Value::int64(41));
  EXPECT_FALSE(n.properties.get(kAge));
  EXPECT_FALSE(n.properties.remove(kAge).value());
  EXPECT_EQ(nodes[1].properties.get(kAge)->get(), Value::int64(41));

  auto names = n.properties.names(in);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"extra", "gone", "name"}));
  auto props = n.properties_map(in);
  EXPECT_EQ(props.size(), 3u);
  EXPECT_EQ(props.at("name"), Value::string("ann"));

  NodeSnapshot snap = n.to_node_info(in);
  EXPECT_EQ(snap.id, Value::int64(0));
  EXPECT_EQ(snap.title, Value::string("n"));
  EXPECT_EQ(snap.properties.size(), 3u);
}

TEST_P(LayoutTest, StoredNull) {
  StringInterner in = make_interner();
  std::vector<NodeData> nodes = GetParam().make(in);
  PropertyStorage& p = nodes[0].properties;
  ASSERT_TRUE(p.insert(kNull, Value()));
  ASSERT_TRUE(p.insert(kName, Value()));
  if (p.is_map()) {
    // A map keeps a stored Null as a value.
    EXPECT_EQ(p.get(kNull)->get(), Value());
    EXPECT_TRUE(nodes[0].has_property("nothing"));
    EXPECT_EQ(p.len(), 3u);
    EXPECT_EQ(p.str_prop_eq(kNull, ""), 0);
  } else {
    // Compact and columnar layouts: Null means absent, and an overwritten
    // value does not come back.
    EXPECT_FALSE(p.get(kNull));
    EXPECT_FALSE(p.get(kName));
    EXPECT_FALSE(nodes[0].has_property("nothing"));
    EXPECT_EQ(p.len(), 1u);
    EXPECT_EQ(p.str_prop_eq(kNull, ""), 2);
    EXPECT_EQ(p.str_prop_eq(kName, "ann"), 2);
  }
  EXPECT_EQ(nodes[1].properties.str_prop_eq(kName, "ann"), 1);
}

// A record's own id and title live in the same heap body as its values (or
// nowhere, for a columnar record without them): every change of layout,
// growth of a compact record and copy must carry them along untouched.
TEST_P(LayoutTest, OwnIdAndTitleFollowTheRecord) {
  StringInterner in = make_interner();
  std::vector<NodeData> nodes = GetParam().make(in);
  const bool columnar = nodes[0].properties.is_columnar();
  NodeData& n = nodes[1];
  n.set_id(Value::string("own-id"));
  n.set_title(Value::string("own-title"));
  const PropertyStorage::ColumnarLayout* before = n.properties.as_columnar();
  ASSERT_EQ(before != nullptr, columnar);
  if (columnar) EXPECT_EQ(before->row, 1u);  // the row survives the move into a body

  // A key beyond the record's current room, then a removal.
  const InternedKey extra = intern_key("extra");
  ASSERT_TRUE(n.properties.insert(extra, Value::int64(7)));
  ASSERT_TRUE(n.properties.remove(kAge));
  EXPECT_EQ(n.own_id(), Value::string("own-id"));
  EXPECT_EQ(n.title_view().get(), Value::string("own-title"));
  EXPECT_EQ(n.properties.get(extra)->get(), Value::int64(7));
  EXPECT_EQ(n.properties.get(kName)->get(), Value::string("ann"));

  // A copy is independent of its original.
  NodeData copy = n;
  copy.set_title(Value::string("changed"));
  ASSERT_TRUE(copy.properties.insert(kName, Value::string("bo")));
  EXPECT_EQ(n.own_title(), Value::string("own-title"));
  if (!columnar) EXPECT_EQ(n.properties.get(kName)->get(), Value::string("ann"));

  // Replacing the layout keeps the keys and drops those of the new layout's
  // record; an empty map layout holds the keys alone.
  PropertyStorage other = nodes[2].properties;
  n.properties.replace_layout(std::move(other));
  EXPECT_EQ(n.own_id(), Value::string("own-id"));
  EXPECT_EQ(n.own_title(), Value::string("own-title"));
  EXPECT_EQ(n.properties.get(kName)->get(), Value::string("ann"));
  n.properties.replace_layout(PropertyStorage());
  EXPECT_TRUE(n.properties.is_map());
  EXPECT_EQ(n.properties.len(), 0u);
  EXPECT_EQ(n.id_view().get(), Value::string("own-id"));

  // Clearing both keys of a record gives it back its plain layout, which
  // still reads its row or values.
  NodeData cleared = nodes[2];
  cleared.set_id(Value::string("x"));
  cleared.set_title(Value::string("y"));
  cleared.set_id(Value());
  cleared.set_title(Value());
  EXPECT_TRUE(cleared.own_id().is_null() && cleared.own_title().is_null());
  EXPECT_EQ(cleared.properties.is_columnar(), columnar);
  if (columnar) EXPECT_EQ(cleared.properties.as_columnar()->row, 2u);
  EXPECT_EQ(cleared.properties.get(kName)->get(), Value::string("ann"));

  // Assigning whole records moves the keys with them; an id set to Null
  // leaves the record without one.
  nodes[0] = std::move(n);
  EXPECT_EQ(nodes[0].own_title(), Value::string("own-title"));
  nodes[2].set_id(Value());
  EXPECT_TRUE(nodes[2].own_id().is_null());
}

INSTANTIATE_TEST_SUITE_P(
    AllLayouts, LayoutTest,
    ::testing::Values(Fixture{"map", map_nodes}, Fixture{"compact", compact_nodes},
                      Fixture{"columnar", columnar_nodes}),
    [](const auto& info) { return std::string(info.param.layout); });

TEST(CompactLayout, ShortValueListsAndLayoutSharing) {
  SharedSlots slots(*PropertySlots::from_keys({1, 2, 3, 4, 5, 6}));
  auto p = PropertyStorage::compact_from_pairs({{1, Value::int64(1)}, {1, Value::int64(2)}, {99, Value::int64(9)}}, slots);
  EXPECT_EQ(p.get(1)->get(), Value::int64(2));  // last pair wins
  EXPECT_FALSE(p.get(99));                      // no slot: dropped, layout not extended
  EXPECT_EQ(slots->len(), 6u);

  PropertyStorage q(PropertyStorage::compact_from_pairs({}, SharedSlots(*PropertySlots::from_keys({}))));
  ASSERT_TRUE(q.insert(7, Value::int64(7)));
  EXPECT_EQ(q.get(7)->get(), Value::int64(7));

  // Inserting a new key into one node copies the shared layout once.
  auto a = PropertyStorage::compact_from_pairs({{1, Value::int64(1)}}, slots);
  auto b = PropertyStorage::compact_from_pairs({{1, Value::int64(1)}}, slots);
  ASSERT_TRUE(a.insert(42, Value::int64(42)));
  EXPECT_EQ(a.as_compact()->layout->len(), 7u);
  EXPECT_EQ(b.as_compact()->layout->len(), 6u);
  EXPECT_FALSE(b.get(42));
  EXPECT_TRUE(b.as_compact()->layout.same_as(slots));

  auto pairs = a.into_map();
  EXPECT_EQ(pairs.size(), 2u);
  EXPECT_TRUE(a.is_map());
  EXPECT_EQ(a.len(), 0u);
}

TEST(ColumnarLayout, OneStoreCopyPerGraphCopyNotPerNode) {
  StringInterner in = make_interner();
  std::vector<NodeData> nodes = columnar_nodes(in);
  const auto* cell = nodes[0].properties.as_columnar()->cell.get();
  const ColumnStore* store = &cell->store.get();

  // Writes within one graph change the shared store in place.
  for (auto& n : nodes) ASSERT_TRUE(n.properties.insert(kAge, Value::int64(7)));
  EXPECT_EQ(&cell->store.get(), store);
  EXPECT_EQ(nodes[2].properties.get(kAge)->get(), Value::int64(7));

  // A copy of the records for another graph gets its own cells; its first
  // write copies the store once and leaves the original graph unchanged.
  std::vector<NodeData> copy = nodes;
  StoreCellRemap remap;
  for (auto& n : copy) n.properties.remap_cells(remap);
  ASSERT_TRUE(copy[0].properties.insert(kAge, Value::int64(8)));
  ASSERT_TRUE(copy[1].properties.insert(kAge, Value::int64(9)));
  const ColumnStore* copied = &copy[0].properties.as_columnar()->cell->store.get();
  EXPECT_NE(copied, store);
  EXPECT_EQ(&copy[1].properties.as_columnar()->cell->store.get(), copied);
  EXPECT_EQ(nodes[0].properties.get(kAge)->get(), Value::int64(7));
  EXPECT_EQ(copy[0].properties.get(kAge)->get(), Value::int64(8));

  // Removing an absent key changes nothing and copies nothing.
  std::vector<NodeData> third = nodes;
  StoreCellRemap remap3;
  for (auto& n : third) n.properties.remap_cells(remap3);
  EXPECT_FALSE(third[0].properties.remove(intern_key("extra")).value());
  EXPECT_EQ(&third[0].properties.as_columnar()->cell->store.get(), store);

  // Columnar entries yield nothing; names come from the store.
  int entries = 0;
  nodes[0].properties.for_each_entry(in, [&](const std::string&, const Value&) { ++entries; });
  EXPECT_EQ(entries, 0);
  EXPECT_FALSE(nodes[0].properties.names(in).empty());
  EXPECT_TRUE(nodes[0].properties.into_map().empty());
  EXPECT_TRUE(nodes[0].properties.is_map());
}

TEST(NodeData, IdAndTitleOfColumnarNodes) {
  StringInterner in = make_interner();
  SharedSlots slots(*PropertySlots::from_keys({kName}));
  auto cell = SharedStoreCell::make();
  ColumnStore store = ColumnStore::create(slots, {}, in);
  store.push_row({{kName, Value::string("x")}});
  cell->store = Cow<ColumnStore>(std::move(store));
  NodeData n(intern_key("T"), Value(), Value(), PropertyStorage::columnar(cell, 0));
  // No id in the store: the stored Null, never none.
  ASSERT_TRUE(n.get_field("id"));
  EXPECT_TRUE(n.get_field("id")->get().is_null());
  EXPECT_FALSE(n.has_property("id"));
  // The empty name is an ordinary property key (the FNV offset basis).
  NodeData m(intern_key("T"), Value::int64(1), Value(),
             PropertyStorage::from_map({{0xcbf29ce484222325ULL, Value::int64(5)}}));
  EXPECT_EQ(m.get_field("")->get(), Value::int64(5));
}

TEST(EdgeData, MakeInternsNames) {
  StringInterner in;
  EdgeData e = EdgeData::make("KNOWS", {}, in);
  EXPECT_TRUE(e.properties.empty());
  EXPECT_EQ(in.resolve(e.connection_type), "KNOWS");
  EdgeData f = EdgeData::make("KNOWS", {{"since", Value::int64(2001)}}, in);
  ASSERT_NE(f.get(intern_key("since")), nullptr);
  EXPECT_EQ(*f.get(intern_key("since")), Value::int64(2001));
  EXPECT_EQ(in.size(), 2u);
}

}  // namespace
}  // namespace ombrix
