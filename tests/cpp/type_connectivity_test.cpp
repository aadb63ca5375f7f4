/*
 * Checks how connections are counted per type and per triple of source type, connection type and
 * target type, and how a DirGraph caches both answers. A Python script, run once for the suite,
 * writes the build steps of random graphs with the counts pandas finds; load_case replays them on
 * each storage form for comparison. Smaller tests use the hand-built Staff graph to follow the two
 * cache cells. The member functions fill them, the free compute_type_connectivity leaves them
 * alone, and invalidate_edge_type_counts empties both, which the tests call after changing the
 * graph directly.
 */
#include "graph/type_connectivity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/fs.h"
#include "graph/dir_graph.h"

namespace ombrix {
namespace {

using Rows = std::vector<ConnectivityTriple>;

// Sorted by names, for comparisons that ignore the order of records.
Rows by_names(Rows rows) {
  // The count is left out of the key because a triple of names is expected once per result, so the
  // names alone settle the order.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return std::tie(a.src, a.conn, a.tgt) < std::tie(b.src, b.conn, b.tgt);
  });
  return rows;
}

bool counts_descending(const Rows& rows) {
  // Rows with equal counts pass in either order; only a larger count after a smaller one fails.
  return std::is_sorted(rows.begin(), rows.end(),
                        [](const auto& a, const auto& b) { return a.count > b.count; });
}

// ---- against pandas ---------------------------------------------------------------
//
// The script draws random graphs (node types, connections, removals and
// connections added afterwards into reused slots) and writes, for each, the
// build steps and the counts pandas computes over the connections that stay.
// Lines are tab-separated:
//   N type | E src tgt conn | RE edge# | RN node# | F src tgt conn   (build, in order)
//   C conn count | T src conn tgt count | A conn sources targets    (expected)
// Node and edge numbers count N and E/F lines; the sets in A are joined by \x1f.
constexpr const char* kOracleScript = R"PY(
import random, sys
import pandas as pd

NODE_TYPES = ["Person", "Company", "City", "Straße 7", "LINK", "x"]
CONN_TYPES = ["KNOWS", "WORKS_AT", "LIVES_IN", "LINK", "Ω"]

def make(path, seed, n_nodes, n_edges, n_ntypes, n_ctypes, rm_edges, rm_nodes, n_after):
    rnd = random.Random(seed)
    ntypes, ctypes = NODE_TYPES[:n_ntypes], CONN_TYPES[:n_ctypes]
    nodes = [rnd.choice(ntypes) for _ in range(n_nodes)]
    edges = []  # [src, tgt, conn, alive]
    lines = ["N\t" + t for t in nodes]
    for _ in range(n_edges if n_nodes else 0):
        e = [rnd.randrange(n_nodes), rnd.randrange(n_nodes), rnd.choice(ctypes), True]
        edges.append(e)
        lines.append("E\t%d\t%d\t%s" % tuple(e[:3]))
    for i in rnd.sample(range(len(edges)), int(len(edges) * rm_edges)):
        edges[i][3] = False
        lines.append("RE\t%d" % i)
    alive = [True] * n_nodes
    for n in rnd.sample(range(n_nodes), int(n_nodes * rm_nodes)):
        alive[n] = False
        lines.append("RN\t%d" % n)
    for e in edges:
        if not (alive[e[0]] and alive[e[1]]):
            e[3] = False
    live = [n for n in range(n_nodes) if alive[n]]
    for _ in range(n_after if live else 0):
        e = [rnd.choice(live), rnd.choice(live), rnd.choice(ctypes), True]
        edges.append(e)
        lines.append("F\t%d\t%d\t%s" % tuple(e[:3]))
    df = pd.DataFrame([(nodes[s], c, nodes[t]) for s, t, c, ok in edges if ok],
                      columns=["src", "conn", "tgt"])
    for conn, n in df.groupby("conn").size().items():
        lines.append("C\t%s\t%d" % (conn, n))
    for (s, c, t), n in df.groupby(["src", "conn", "tgt"]).size().items():
        lines.append("T\t%s\t%s\t%s\t%d" % (s, c, t, n))
    for conn, g in df.groupby("conn"):
        lines.append("A\t%s\t%s\t%s" % (conn, "\x1f".join(sorted(g["src"].unique())),
                                        "\x1f".join(sorted(g["tgt"].unique()))))
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")

out = sys.argv[1]
for arg in sys.argv[2:]:
    name, *nums = arg.split(":")
    make(out + "/" + name + ".tsv", int(nums[0]), *map(int, nums[1:5]),
         float(nums[5]), float(nums[6]), int(nums[7]))
)PY";

// The fields go to the script in this order. The removed amounts are fractions: 0.4 of 2,000 edges
// removes 800. The type numbers say how many names are taken from the start of the script's lists.
struct OracleCase {
  const char* name;
  int seed, nodes, edges, node_types, conn_types;
  double removed_edges, removed_nodes;
  int added_after;
};

// With all six node types and five connection types the names include a space, non-ASCII letters
// and LINK, which is both a node type and a connection type. The first two cases have no edges, so
// they expect empty results.
const std::vector<OracleCase> kOracleCases = {
    {"empty", 1, 0, 0, 1, 1, 0, 0, 0},
    {"nodes_only", 2, 20, 0, 3, 2, 0, 0, 0},
    {"one_type_each", 3, 30, 200, 1, 1, 0, 0, 0},
    {"mixed", 4, 300, 3000, 6, 5, 0, 0, 0},
    {"edges_removed", 5, 200, 2000, 4, 3, 0.4, 0, 0},
    {"nodes_removed", 6, 200, 2000, 4, 3, 0, 0.3, 0},
    {"all_nodes_removed", 7, 40, 300, 3, 3, 0, 1.0, 0},
    {"slots_reused", 8, 500, 5000, 6, 5, 0.3, 0.2, 1500},
    {"large", 9, 5000, 40000, 6, 5, 0.1, 0.05, 2000},
};

// The values index the name table in oracle_case_name, so both must keep the same order.
enum class Form { Memory, Mapped, Recording };

GraphBackend backend_of(Form f) {
  switch (f) {
    case Form::Memory: return GraphBackend::memory();
    case Form::Mapped: return GraphBackend::mapped();
    case Form::Recording: return GraphBackend::recording(GraphBackend::memory());
  }
  return GraphBackend::memory();
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  // getline yields no empty field after a final separator, so it is added here: "a" followed by a
  // tab gives "a" and an empty string. An empty input gives no fields.
  if (!s.empty() && s.back() == sep) out.emplace_back();
  return out;
}

// Expected values as read from the C, T and A lines of one case.
struct Oracle {
  EdgeTypeCounts counts;
  Rows rows;
  absl::flat_hash_map<std::string, ConnectionEndpointTypes> endpoints;
};

// Builds the graph along the file's steps and reads the expected values.
testing::AssertionResult load_case(const fs::Path& file, Form form, DirGraph& g, Oracle& want) {
  std::ifstream in(file);
  if (!in) return testing::AssertionFailure() << "cannot open " << file;
  g = DirGraph::from_graph(backend_of(form));
  // The script numbers nodes and edges by the order they were added, which differs from graph
  // indices once slots are reused. These two lists translate one into the other.
  std::vector<NodeIndex> nodes;
  std::vector<EdgeIndex> edges;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f = split(line, '\t');
    const std::string& tag = f[0];
    if (tag == "N") {
      // The running number serves as the node's id, so nodes of the same type stay distinct.
      auto n = g.graph.add_node(NodeData(g.interner.get_or_intern(f[1]), Value::int64(int64_t(nodes.size())),
                                         Value(), PropertyStorage()));
      if (!n) return testing::AssertionFailure() << "add_node: " << n.error().message();
      nodes.push_back(*n);
    } else if (tag == "E" || tag == "F") {
      auto e = g.graph.add_edge(nodes.at(std::stoul(f[1])), nodes.at(std::stoul(f[2])),
                                EdgeData::make(f[3], {}, g.interner));
      if (!e) return testing::AssertionFailure() << "add_edge: " << e.error().message();
      edges.push_back(*e);
    } else if (tag == "RE") {
      // The script writes edge removals before node removals, so the edge must still exist here.
      // In the opposite order its node might already have taken it along, and the step would count
      // as a failure.
      if (!g.graph.remove_edge(edges.at(std::stoul(f[1])))) return testing::AssertionFailure() << line;
    } else if (tag == "RN") {
      if (!g.graph.remove_node(nodes.at(std::stoul(f[1])))) return testing::AssertionFailure() << line;
    } else if (tag == "C") {
      want.counts[f[1]] = std::stoull(f[2]);
    } else if (tag == "T") {
      want.rows.push_back({f[1], f[2], f[3], std::stoull(f[4])});
    } else if (tag == "A") {
      // The types on each side arrive joined by \x1f and go into sets, so their order in the file
      // does not matter.
      auto& ends = want.endpoints[f[1]];
      for (auto& s : split(f[2], '\x1f')) ends.sources.insert(s);
      for (auto& t : split(f[3], '\x1f')) ends.targets.insert(t);
    } else {
      return testing::AssertionFailure() << "unknown line: " << line;
    }
  }
  // Sorts with the same comparison the results get later, so nothing depends on the order in which
  // pandas lists its groups.
  want.rows = by_names(std::move(want.rows));
  return testing::AssertionSuccess();
}

class TypeConnectivityOracle : public testing::TestWithParam<std::tuple<OracleCase, Form>> {
 protected:
  static void SetUpTestSuite() {
    // When pandas cannot be imported, dir_ stays null and SetUp skips each test instead of failing
    // it.
    if (std::system("python3 -c 'import pandas' >/dev/null 2>&1") != 0) return;
    auto dir = fs::ScratchDir::create(fs::Path(testing::TempDir()), "ombrix_connectivity_");
    if (!dir) return;
    dir_ = std::make_unique<fs::ScratchDir>(std::move(*dir));
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before python3 reads it.
    std::ofstream(dir_->path() / "oracle.py", std::ios::binary) << kOracleScript;
    std::string cmd = "python3 '" + (dir_->path() / "oracle.py").string() + "' '" + dir_->path().string() + "'";
    for (const OracleCase& c : kOracleCases) {
      std::ostringstream arg;
      // Builds one argument per case, such as edges_removed:5:200:2000:4:3:0.4:0:0, which the
      // script splits at the colons.
      arg << c.name << ':' << c.seed << ':' << c.nodes << ':' << c.edges << ':' << c.node_types << ':'
           << c.conn_types << ':' << c.removed_edges << ':' << c.removed_nodes << ':' << c.added_after;
      cmd += " '" + arg.str() + "'";
    }
    // One run writes the files of all cases, because starting Python and importing pandas for
    // every test would be slow.
    ready_ = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() { dir_.reset(); }
  // A fatal failure or a skip in SetUp keeps the test body from running, so the body can rely on
  // dir_ and on the case files.
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "python3 with pandas not available";
    ASSERT_TRUE(ready_) << "oracle script failed";
  }

  // Static because GoogleTest makes a new fixture object for every test, while the directory and
  // the outcome of the script are shared by the whole suite.
  static inline std::unique_ptr<fs::ScratchDir> dir_;
  static inline bool ready_ = false;
};

TEST_P(TypeConnectivityOracle, CountsAndTriplesMatchGroupBy) {
  const auto& [c, form] = GetParam();
  DirGraph g;
  Oracle want;
  ASSERT_TRUE(load_case(dir_->path() / (std::string(c.name) + ".tsv"), form, g, want));

  // The sorted form first: it must leave the cache alone.
  Rows sorted = compute_type_connectivity(g);
  EXPECT_FALSE(g.has_type_connectivity());
  EXPECT_TRUE(counts_descending(sorted));
  // Triples with equal counts have no fixed order among themselves, so the rows are compared by
  // name after the check that counts descend.
  EXPECT_EQ(by_names(sorted), want.rows);

  // Folding the triples must give the same totals per connection type as pandas' separate
  // grouping, which ties the two results together.
  TypeConnectivityAggregate agg = aggregate_type_connectivity(sorted);
  EXPECT_EQ(agg.totals, want.counts);
  EXPECT_EQ(agg.endpoint_types, want.endpoints);

  // Counting triples and folding them must not have filled the other cell; only the call below
  // does.
  EXPECT_FALSE(g.has_edge_type_counts());
  EXPECT_EQ(g.get_edge_type_counts(), want.counts);
  EXPECT_TRUE(g.has_edge_type_counts());
  EXPECT_EQ(g.edge_type_counts.get(), want.counts);

  Rows cached = g.compute_type_connectivity();
  EXPECT_EQ(by_names(cached), want.rows);
  EXPECT_TRUE(g.has_type_connectivity());
  // The cell has to hold exactly the rows that were returned, order included, so no sorting by
  // name here.
  EXPECT_EQ(g.get_type_connectivity(), cached);
}

// Gives names such as mixed_mapped. GoogleTest accepts only letters, digits and underscores, and
// the names must be unique.
std::string oracle_case_name(const testing::TestParamInfo<std::tuple<OracleCase, Form>>& info) {
  static const char* const kForms[] = {"memory", "mapped", "recording"};
  return std::string(std::get<0>(info.param).name) + "_" + kForms[int(std::get<1>(info.param))];
}

// Nine cases on three storage forms make 27 tests.
INSTANTIATE_TEST_SUITE_P(
    Cases, TypeConnectivityOracle,
    testing::Combine(testing::ValuesIn(kOracleCases),
                     testing::Values(Form::Memory, Form::Mapped, Form::Recording)),
    oracle_case_name);

// ---- small graphs by hand ------------------------------------------------------------

// Persons p0..p2 and Company c: KNOWS p0->p1, p1->p2, p2->p0; WORKS_AT p0->c.
struct Staff {
  DirGraph g;
  NodeIndex p[3] = {};
  NodeIndex c = 0;
  EdgeIndex works_at = 0;

  Staff() {
    InternedKey person = g.interner.get_or_intern("Person");
    InternedKey company = g.interner.get_or_intern("Company");
    for (int i = 0; i < 3; ++i) p[i] = *g.graph.add_node(NodeData(person, Value::int64(i), Value(), {}));
    c = *g.graph.add_node(NodeData(company, Value::int64(9), Value(), {}));
    // Closes a ring, as (i + 1) % 3 leads from the last person back to the first, so each person
    // has one KNOWS edge out and one in.
    for (int i = 0; i < 3; ++i) edge(p[i], p[(i + 1) % 3], "KNOWS");
    works_at = edge(p[0], c, "WORKS_AT");
  }
  // Interns the type name in the same graph, so a type not seen before, like OWNS below, can be
  // resolved when counted.
  EdgeIndex edge(NodeIndex s, NodeIndex t, const std::string& type) {
    return *g.graph.add_edge(s, t, EdgeData::make(type, {}, g.interner));
  }
};

// Stands in descending count order, as the sorted form returns it; comparisons with the cached
// form go through by_names.
const Rows kStaffRows = {{"Person", "KNOWS", "Person", 3}, {"Person", "WORKS_AT", "Company", 1}};

TEST(TypeConnectivity, StaffGraphInCountOrder) {
  Staff s;
  EXPECT_EQ(compute_type_connectivity(s.g), kStaffRows);  // exact order: by count
  EXPECT_EQ(s.g.get_edge_type_counts(), (EdgeTypeCounts{{"KNOWS", 3}, {"WORKS_AT", 1}}));
  EXPECT_EQ(by_names(s.g.compute_type_connectivity()), by_names(kStaffRows));
}

TEST(TypeConnectivity, EmptyGraphFillsCellsWithEmptyValues) {
  DirGraph g;
  EXPECT_TRUE(g.get_edge_type_counts().empty());
  EXPECT_TRUE(g.compute_type_connectivity().empty());
  EXPECT_TRUE(compute_type_connectivity(g).empty());
  // An empty result still counts as an answer: the cells are filled, which has to be told apart
  // from a cell that was never computed.
  EXPECT_TRUE(g.has_edge_type_counts());
  ASSERT_TRUE(g.has_type_connectivity());
  EXPECT_EQ(g.get_type_connectivity(), Rows{});
}

TEST(TypeConnectivity, UnknownKeysStandAsUnknown) {
  DirGraph g;
  InternedKey known = g.interner.get_or_intern("Person");
  NodeIndex a = *g.graph.add_node(NodeData(known, Value::int64(1), Value(), {}));
  // intern_key makes a key without entering the name in the graph's interner, so this type and the
  // HAUNTS connection cannot be turned back into text.
  NodeIndex b = *g.graph.add_node(NodeData(intern_key("Ghost"), Value::int64(2), Value(), {}));
  ASSERT_TRUE(g.graph.add_edge(a, b, EdgeData(intern_key("HAUNTS"), {})));

  testing::internal::CaptureStderr();
  EdgeTypeCounts counts = g.get_edge_type_counts();
  Rows rows = g.compute_type_connectivity();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(counts, (EdgeTypeCounts{{"<unknown>", 1}}));
  EXPECT_EQ(rows, (Rows{{"Person", "<unknown>", "<unknown>", 1}}));
  // The complaint must carry the number of the missing key, as the row itself shows only the
  // placeholder name.
  EXPECT_NE(err.find("BUG: InternedKey " + std::to_string(intern_key("HAUNTS")) + " not found"),
            std::string::npos)
      << err;
  EXPECT_EQ(g.interner.size(), 1u);  // resolving adds nothing
}

// Each change of the connections, followed by the invalidation every
// connection-changing operation runs, is seen by the next computation.
TEST(TypeConnectivityCache, InvalidationAfterConnectionChanges) {
  struct Case {
    const char* name;
    std::function<void(Staff&)> change;
    EdgeTypeCounts counts;
    Rows rows;
  };
  // The expected rows are listed by name because they are compared after by_names. Removing p1
  // takes two of the three KNOWS edges with it and leaves the one from p2 to p0.
  const std::vector<Case> cases = {
      {"edge added",
       [](Staff& s) { s.edge(s.c, s.p[1], "KNOWS"); },
       {{"KNOWS", 4}, {"WORKS_AT", 1}},
       {{"Company", "KNOWS", "Person", 1}, {"Person", "KNOWS", "Person", 3}, {"Person", "WORKS_AT", "Company", 1}}},
      {"new type added",
       [](Staff& s) { s.edge(s.p[2], s.c, "OWNS"); },
       {{"KNOWS", 3}, {"WORKS_AT", 1}, {"OWNS", 1}},
       {{"Person", "KNOWS", "Person", 3}, {"Person", "OWNS", "Company", 1}, {"Person", "WORKS_AT", "Company", 1}}},
      {"edge removed",
       [](Staff& s) { ASSERT_TRUE(s.g.graph.remove_edge(s.works_at)); },
       {{"KNOWS", 3}},
       {{"Person", "KNOWS", "Person", 3}}},
      {"node removed with its edges",
       [](Staff& s) { ASSERT_TRUE(s.g.graph.remove_node(s.p[1])); },
       {{"KNOWS", 1}, {"WORKS_AT", 1}},
       {{"Person", "KNOWS", "Person", 1}, {"Person", "WORKS_AT", "Company", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Staff s;
    // Both cells are filled before the change, so an answer kept by mistake would show up as the
    // old counts.
    s.g.get_edge_type_counts();
    s.g.compute_type_connectivity();
    ASSERT_TRUE(s.g.has_edge_type_counts() && s.g.has_type_connectivity());
    c.change(s);
    // One call has to empty both cells, since each of them depends on the connections.
    s.g.invalidate_edge_type_counts();
    EXPECT_FALSE(s.g.has_edge_type_counts());
    EXPECT_FALSE(s.g.has_type_connectivity());
    EXPECT_EQ(s.g.get_type_connectivity(), std::nullopt);
    EXPECT_EQ(s.g.get_edge_type_counts(), c.counts);
    EXPECT_EQ(by_names(s.g.compute_type_connectivity()), c.rows);
    EXPECT_EQ(by_names(compute_type_connectivity(s.g)), c.rows);
  }
}

TEST(TypeConnectivityCache, CopiesKeepTheirOwnAnswers) {
  Staff s;
  DirGraph copy = s.g.clone();  // both start with empty cells
  EXPECT_EQ(by_names(copy.compute_type_connectivity()), by_names(kStaffRows));
  EXPECT_FALSE(s.g.has_type_connectivity());

  // Only the original gains an edge. It must then count 4 KNOWS while the copy, whose cell stays
  // filled, still answers 3.
  s.edge(s.c, s.p[0], "KNOWS");
  s.g.invalidate_edge_type_counts();
  EXPECT_TRUE(copy.has_type_connectivity());
  EXPECT_EQ(s.g.get_edge_type_counts(), (EdgeTypeCounts{{"KNOWS", 4}, {"WORKS_AT", 1}}));
  EXPECT_EQ(by_names(s.g.compute_type_connectivity()),
            (Rows{{"Company", "KNOWS", "Person", 1}, {"Person", "KNOWS", "Person", 3},
                  {"Person", "WORKS_AT", "Company", 1}}));
  EXPECT_EQ(by_names(copy.compute_type_connectivity()), by_names(kStaffRows));
  EXPECT_EQ(copy.get_edge_type_counts(), (EdgeTypeCounts{{"KNOWS", 3}, {"WORKS_AT", 1}}));

  // A copy made from filled cells starts with their content, then goes its own way.
  DirGraph second = s.g.clone();
  ASSERT_TRUE(second.has_edge_type_counts() && second.has_type_connectivity());
  // This time the copy is emptied, and the cells of the original must stay filled.
  second.invalidate_edge_type_counts();
  EXPECT_TRUE(s.g.has_edge_type_counts() && s.g.has_type_connectivity());
}

TEST(TypeConnectivityCache, StoredTableIsServedUntilReplacedOrEmptied) {
  Staff s;
  // The row matches nothing in the Staff graph, so wherever it is returned the answer came from
  // the cell and not from counting.
  const Rows stored = {{"A", "R", "B", 42}};
  s.g.set_type_connectivity(stored);
  EXPECT_TRUE(s.g.has_type_connectivity());
  EXPECT_EQ(s.g.get_type_connectivity(), stored);
  EXPECT_EQ(s.g.compute_type_connectivity(), stored);     // served from the cell
  EXPECT_EQ(compute_type_connectivity(s.g), kStaffRows);  // the sorted form always counts
  EXPECT_EQ(s.g.get_type_connectivity(), stored);
  EXPECT_FALSE(s.g.has_edge_type_counts());  // the two cells are separate

  // Setting no value empties the cell, and the next call counts the graph again.
  s.g.set_type_connectivity(std::nullopt);
  EXPECT_FALSE(s.g.has_type_connectivity());
  EXPECT_EQ(by_names(s.g.compute_type_connectivity()), by_names(kStaffRows));

  s.g.set_type_connectivity(stored);
  // Invalidation drops a table that was stored by hand just as it drops a computed one.
  s.g.invalidate_edge_type_counts();
  EXPECT_EQ(by_names(s.g.compute_type_connectivity()), by_names(kStaffRows));
}

TEST(TypeConnectivity, AggregateFoldsPerConnectionType) {
  TypeConnectivityAggregate agg =
      aggregate_type_connectivity({{"A", "R", "B", 2}, {"C", "R", "B", 5}, {"B", "S", "B", 1}});
  // R appears in two rows, 2 + 5 = 7. Its sources are A and C, while its target B, present in both
  // rows, is kept once.
  EXPECT_EQ(agg.totals, (absl::flat_hash_map<std::string, uint64_t>{{"R", 7}, {"S", 1}}));
  ASSERT_EQ(agg.endpoint_types.size(), 2u);
  EXPECT_EQ(agg.endpoint_types.at("R"), (ConnectionEndpointTypes{{"A", "C"}, {"B"}}));
  EXPECT_EQ(agg.endpoint_types.at("S"), (ConnectionEndpointTypes{{"B"}, {"B"}}));
  TypeConnectivityAggregate none = aggregate_type_connectivity({});
  EXPECT_TRUE(none.totals.empty() && none.endpoint_types.empty());
}

}  // namespace
}  // namespace ombrix
