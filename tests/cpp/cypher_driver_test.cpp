// The read driver and clause dispatch: clause order, seeding and skipping,
// the deadline, PROFILE records, the finishing step, UNWIND (with its reader
// of list text), SKIP, the set operations and the refused clause kinds.
// Queries are parsed but not optimised, so the plain clauses run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/unwind_text.h"
#include "graph/storage/recording.h"

namespace ombrix::cypher {
namespace {

using Clock = std::chrono::steady_clock;

// Person 1 (Oslo), Person 2 (Rome), City 3; node 1 knows node 2.
DirGraph make_graph(bool recording = false) {
  DirGraph g;
  if (recording) g.graph = GraphBackend::recording(GraphBackend::memory());
  InternedKey city = g.interner.get_or_intern("city");
  auto add = [&](const std::string& type, int64_t id, std::optional<std::string> home) {
    InternedKey t = g.interner.get_or_intern(type);
    PropertyMap props;
    if (home) props[city] = Value::string(*home);
    uint32_t n = *g.graph.add_node(NodeData(t, Value::int64(id), Value::null(), PropertyStorage::from_map(props)));
    g.type_indices.get_mut_or_insert(type).push_back(n);
    return n;
  };
  add("Person", 1, "Oslo");
  add("Person", 2, "Rome");
  add("City", 3, std::nullopt);
  return g;
}

struct QueryRunner {
  const DirGraph& graph;
  PatternParams params;
  Deadline deadline;
  bool streaming = true;

  ExecResult<CypherResult> operator()(const std::string& text) const {
    auto q = parse_cypher(text);
    if (!q) return unexpected("parse: " + q.error().message());
    CypherExecutor ex(graph, params, deadline);
    ex.streaming = streaming;
    return ex.execute(*q);
  }
};

// Values compared by the total order, so that NaN meets NaN.
::testing::AssertionResult same_values(const std::vector<Value>& got, const std::vector<Value>& want) {
  auto text = [](const std::vector<Value>& vs) {
    std::string s;
    for (const Value& v : vs) s += v.debug_text() + " ";
    return s;
  };
  bool same = got.size() == want.size();
  for (size_t i = 0; same && i < got.size(); ++i) same = Value::cmp(got[i], want[i]) == 0 && got[i].tag() == want[i].tag();
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << text(got) << "want " << text(want);
}

// The single column of a result, row by row.
std::vector<Value> column(const CypherResult& r, size_t c = 0) {
  std::vector<Value> out;
  for (const auto& row : r.rows) out.push_back(c < row.size() ? row[c] : Value::string("<missing>"));
  return out;
}

Value i64(int64_t v) { return Value::int64(v); }
Value str(const char* s) { return Value::string(s); }

// ---- UNWIND's list text reader ----------------------------------------------

struct TextCase {
  const char* text;
  std::vector<Value> items;
};

TEST(CypherUnwindText, ReadsPieces) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<TextCase> cases = {
      // Quoted commas and nested brackets do not split; nested lists stay text.
      {"[1, 'a,b', [2,3], x]", {i64(1), str("a,b"), str("[2,3]"), str("x")}},
      {"[{a: 1, b: 2}, 3]", {str("{a: 1, b: 2}"), i64(3)}},
      // Inner empty pieces stay, a trailing empty one is dropped.
      {"[1,,2]", {i64(1), str(""), i64(2)}},
      {"[1, 2, ]", {i64(1), i64(2)}},
      {"[,]", {str("")}},
      {"[ ]", {}},
      {"[]", {}},
      {"[1e3, NaN, -0]", {Value::float64(1000.0), Value::float64(nan), i64(0)}},
      {"[+5, -7, 9223372036854775807]", {i64(5), i64(-7), i64(std::numeric_limits<int64_t>::max())}},
      // Beyond 64 bits an integer reads as a float.
      {"[9223372036854775808]", {Value::float64(9223372036854775808.0)}},
      {"[.5, 5., inf, -Infinity, 1e400, 1e-400]",
       {Value::float64(0.5), Value::float64(5.0), Value::float64(inf), Value::float64(-inf), Value::float64(inf),
        Value::float64(0.0)}},
      // Keywords are case-sensitive.
      {"[true, false, null, True, NULL]",
       {Value::boolean(true), Value::boolean(false), Value::null(), str("True"), str("NULL")}},
      // Quotes and escape backslashes are removed; a lone quote is plain text.
      {R"(["a\"b", 'c', '', "'"])", {str(R"(a"b)"), str("c"), str(""), str("'")}},
      // Only the quote that opened an item closes it.
      {R"(["it's", 'say "hi"', x])", {str("it's"), str(R"(say "hi")"), str("x")}},
      {R"(["a\\b", 'it\'s'])", {str(R"(a\b)"), str("it's")}},
      {"[']", {str("'")}},
      {"[e5, 1e, -, +]", {str("e5"), str("1e"), str("-"), str("+")}},
  };
  for (const auto& c : cases) EXPECT_TRUE(same_values(unwind_text_list(c.text), c.items)) << c.text;
}

// ---- clauses through the driver ---------------------------------------------------

struct QueryCase {
  const char* text;
  std::vector<std::string> columns;
  std::vector<Value> first_column;
};

TEST(CypherDriver, QueriesWithoutMatch) {
  const DirGraph g = make_graph();
  QueryRunner run{g, {{"n", i64(2)}, {"xs", Value::list({i64(4), i64(5)})}}, std::nullopt};
  const std::vector<QueryCase> cases = {
      {"RETURN 1 AS x", {"x"}, {i64(1)}},
      {"UNWIND [1, 2, 3] AS x RETURN x", {"x"}, {i64(1), i64(2), i64(3)}},
      {"UNWIND [] AS x RETURN x", {"x"}, {}},
      {"UNWIND null AS x RETURN x", {"x"}, {}},
      {"UNWIND 5 AS x RETURN x", {"x"}, {i64(5)}},
      {"UNWIND 'abc' AS x RETURN x", {"x"}, {str("abc")}},
      {"UNWIND '[1, 2]' AS x RETURN x", {"x"}, {i64(1), i64(2)}},
      // Not a bracket first: the whole text is one value.
      {"UNWIND ' [1]' AS x RETURN x", {"x"}, {str(" [1]")}},
      {"UNWIND $xs AS x RETURN x", {"x"}, {i64(4), i64(5)}},
      // Each element gets its own copy of the row.
      {"UNWIND [1, 2] AS x UNWIND [10, 20] AS y RETURN y", {"y"}, {i64(10), i64(20), i64(10), i64(20)}},
      // SKIP keeps order; beyond the table it leaves nothing.
      {"UNWIND [1, 2, 3] AS x RETURN x SKIP 0", {"x"}, {i64(1), i64(2), i64(3)}},
      {"UNWIND [1, 2, 3] AS x RETURN x SKIP 2", {"x"}, {i64(3)}},
      {"UNWIND [1, 2, 3] AS x RETURN x SKIP 5", {"x"}, {}},
      {"UNWIND [1, 2, 3] AS x RETURN x SKIP $n", {"x"}, {i64(3)}},
      // A query without RETURN lists its value variables.
      {"UNWIND [7, 8] AS x", {"x"}, {i64(7), i64(8)}},
      // A WITH filters after projecting.
      {"UNWIND [1, 2, 3] AS x WITH x WHERE x > 1 RETURN x", {"x"}, {i64(2), i64(3)}},
  };
  for (const auto& c : cases) {
    auto r = run(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(r->columns, c.columns) << c.text;
    EXPECT_TRUE(same_values(column(*r), c.first_column)) << c.text;
    EXPECT_FALSE(r->profile.has_value()) << c.text;
  }
}

struct FailCase {
  const char* text;
  std::string message;
};

TEST(CypherDriver, FailingClauses) {
  const DirGraph g = make_graph();
  QueryRunner run{g, {{"bad", Value::float64(1.5)}}, std::nullopt};
  const std::vector<FailCase> cases = {
      {"UNWIND [1, 2] AS x RETURN x SKIP -1", "SKIP requires a non-negative integer"},
      {"UNWIND [1, 2] AS x RETURN x SKIP 1.5", "SKIP requires a non-negative integer"},
      {"UNWIND [1, 2] AS x RETURN x SKIP 'a'", "SKIP requires a non-negative integer"},
      {"UNWIND [1, 2] AS x RETURN x SKIP $bad", "SKIP requires a non-negative integer"},
      {"CREATE (n:Person {name: 'x'})", "Mutation clauses cannot be executed in read-only mode"},
      {"UNWIND [1] AS x MERGE (n:Person {id: x})", "Mutation clauses cannot be executed in read-only mode"},
      {"CALL no_such_proc() YIELD node RETURN node",
       "Unknown procedure 'no_such_proc'. Available: pagerank, betweenness, degree, closeness, louvain, "
       "label_propagation, connected_components, cluster, list_procedures, orphan_node, self_loop, cycle_2step, "
       "missing_required_edge, missing_inbound_edge, duplicate_title, null_property, inverse_violation, "
       "transitivity_violation, cardinality_violation, type_domain_violation, type_range_violation, "
       "parallel_edges, db.labels, db.relationshipTypes, db.indexes"},
  };
  for (const auto& c : cases) {
    auto r = run(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

TEST(CypherDriver, FusedCountAnswersFromTheGraph) {
  const DirGraph g = make_graph();
  const PatternParams params;
  CypherExecutor ex(g, params, std::nullopt);
  // A fused operator answers from the graph's own count.
  Query count;
  count.clauses.push_back(Clause(clause::FusedCountAll{"c"}));
  auto c = ex.execute(count);
  ASSERT_TRUE(c.has_value()) << c.error();
  ASSERT_EQ(c->columns, std::vector<std::string>{"c"});
  ASSERT_EQ(c->rows.size(), 1u);
  EXPECT_EQ(c->rows[0][0], Value::int64(static_cast<int64_t>(g.graph.node_count())));
}

// ---- deadline ----------------------------------------------------------------------

TEST(CypherDriver, Deadline) {
  const DirGraph g = make_graph();
  const PatternParams params;
  const Deadline past = Clock::now() - std::chrono::seconds(1);

  // No clause, no check.
  CypherExecutor empty(g, params, past);
  auto none = empty.execute(Query{});
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->columns.empty());
  EXPECT_TRUE(none->rows.empty());

  for (const char* text : {"RETURN 1 AS x", "UNWIND [1] AS x RETURN x", "MATCH (n) RETURN n"}) {
    auto r = QueryRunner{g, {}, past}(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), kQueryTimedOut) << text;
  }
  // The direct check agrees; without a deadline it never fires.
  EXPECT_EQ(CypherExecutor(g, params, past).check_deadline(), std::string(kQueryTimedOut));
  EXPECT_EQ(CypherExecutor(g, params, std::nullopt).check_deadline(), std::nullopt);
  EXPECT_EQ(CypherExecutor(g, params, Clock::now() + std::chrono::hours(1)).check_deadline(), std::nullopt);
}

// ---- skipping and PROFILE ----------------------------------------------------------

TEST(CypherDriver, MatchOnEmptyTableDoesNotReadTheGraph) {
  const DirGraph g = make_graph(/*recording=*/true);
  const RecordingGraph* log = g.graph.as_recording();
  ASSERT_NE(log, nullptr);
  const size_t before = log->log_size();
  auto r = QueryRunner{g, {}, std::nullopt}("UNWIND [] AS x MATCH (n:Person) RETURN n");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->columns, (std::vector<std::string>{"n"}));
  EXPECT_TRUE(r->rows.empty());
  // Only the arena reset reaches the backend.
  std::vector<std::string_view> entries = log->log();
  EXPECT_EQ(std::vector<std::string_view>(entries.begin() + static_cast<long>(before), entries.end()),
            (std::vector<std::string_view>{"reset_arenas"}));
}

struct ProfileRecord {
  std::string clause;
  uint64_t rows_in;
  uint64_t rows_out;
};

struct ProfileCase {
  const char* text;
  std::vector<ProfileRecord> records;
};

TEST(CypherDriver, ProfileRecords) {
  const DirGraph g = make_graph();
  const std::vector<ProfileCase> cases = {
      {"PROFILE RETURN 1 AS x", {{"Return", 1, 1}}},
      {"PROFILE UNWIND [1, 2, 3] AS x RETURN x", {{"Unwind", 1, 3}, {"Return", 3, 3}}},
      // A skipped MATCH still gets a record, with zero rows.
      {"PROFILE UNWIND [] AS x MATCH (n:Person) RETURN n", {{"Unwind", 1, 0}, {"Match :Person", 0, 0}, {"Return", 0, 0}}},
      // The leading MATCH absorbs its WHERE, which gets no record.
      {"PROFILE MATCH (n:Person) WHERE n.city = 'Oslo' RETURN n",
       {{"Match :Person + Where (fused)", 0, 1}, {"Return", 1, 1}}},
  };
  for (const auto& c : cases) {
    auto r = QueryRunner{g, {}, std::nullopt}(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    ASSERT_TRUE(r->profile.has_value()) << c.text;
    ASSERT_EQ(r->profile->size(), c.records.size()) << c.text;
    for (size_t i = 0; i < c.records.size(); ++i) {
      const ClauseProfile& got = (*r->profile)[i];
      EXPECT_EQ(got.clause, c.records[i].clause) << c.text << " #" << i;
      EXPECT_EQ(got.rows_in, c.records[i].rows_in) << c.text << " #" << i;
      EXPECT_EQ(got.rows_out, c.records[i].rows_out) << c.text << " #" << i;
    }
  }
}

// ---- fused counts on the worker pool and in the ordered pass -------------------------

// Persons 1..6 with ages (5 has none), FOLLOWS with a self-loop and both
// directions between 1 and 2, LIKES parallel to some of them.
DirGraph make_follow_graph(bool recording) {
  DirGraph g;
  if (recording) g.graph = GraphBackend::recording(GraphBackend::memory());
  const InternedKey person = g.interner.get_or_intern("Person");
  const InternedKey age = g.interner.get_or_intern("age");
  std::vector<uint32_t> n;
  for (int64_t id = 1; id <= 6; ++id) {
    PropertyMap props;
    if (id != 5) props[age] = Value::int64(10 * id);
    n.push_back(*g.graph.add_node(NodeData(person, Value::int64(id), Value::null(), PropertyStorage::from_map(props))));
    g.type_indices.get_mut_or_insert("Person").push_back(n.back());
  }
  const InternedKey follows = g.interner.get_or_intern("FOLLOWS");
  const InternedKey likes = g.interner.get_or_intern("LIKES");
  const std::vector<std::pair<int, int>> f = {{0, 1}, {1, 0}, {1, 2}, {2, 2}, {2, 3}, {3, 4}, {4, 5}, {0, 3}, {5, 1}};
  for (const auto& e : f) (void)g.graph.add_edge(n[e.first], n[e.second], EdgeData(follows, {}));
  for (const auto& e : std::vector<std::pair<int, int>>{{0, 1}, {2, 3}, {2, 2}, {4, 0}})
    (void)g.graph.add_edge(n[e.first], n[e.second], EdgeData(likes, {}));
  return g;
}

TEST(CypherFusedCount, RecordingGraphAnswersAsThePool) {
  // The recording form keeps its reads on one thread (flags over the
  // connection table); the memory form walks per-type lists on the pool.
  const DirGraph pooled = make_follow_graph(false);
  const DirGraph recorded = make_follow_graph(true);
  const char* queries[] = {
      "MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person) RETURN count(*) AS n",
      "MATCH (a)-[:FOLLOWS]-(b)-[:LIKES]-(c) WHERE b.age < 40 RETURN c.id AS k, count(*) AS n",
      "MATCH (a)-[:FOLLOWS|LIKES]->(b)<-[:FOLLOWS]-(c) RETURN b.id AS k, count(*) AS n, avg(a.age) AS m",
      "MATCH (p)-[:FOLLOWS]->(b)-[:LIKES]->(k) RETURN k.id AS k, sum(p.age) AS s, count(p.age) AS c, count(*) AS n",
      "UNWIND [1, 3, 3, 7] AS t MATCH (c {id: t})<-[:FOLLOWS]-(b)<-[:FOLLOWS]-(a) RETURN c.id AS k, count(*) AS n",
  };
  for (const char* q : queries) {
    auto a = QueryRunner{pooled, {}, std::nullopt}(q);
    auto b = QueryRunner{recorded, {}, std::nullopt}(q);
    auto rows = QueryRunner{pooled, {}, std::nullopt, /*streaming=*/false}(q);
    ASSERT_TRUE(a.has_value() && b.has_value() && rows.has_value()) << q;
    ASSERT_FALSE(a->rows.empty()) << q;
    ASSERT_EQ(a->rows.size(), b->rows.size()) << q;
    ASSERT_EQ(a->rows.size(), rows->rows.size()) << q;
    // The clause-by-clause path may order its groups otherwise.
    auto sorted = [](std::vector<std::vector<Value>> rs) {
      auto text = [](const std::vector<Value>& r) {
        std::string t;
        for (const Value& v : r) t += v.debug_text() + "|";
        return t;
      };
      std::sort(rs.begin(), rs.end(), [&](const auto& x, const auto& y) { return text(x) < text(y); });
      return rs;
    };
    const auto fused = sorted(a->rows);
    const auto plain = sorted(rows->rows);
    for (size_t i = 0; i < a->rows.size(); ++i) {
      EXPECT_TRUE(same_values(a->rows[i], b->rows[i])) << q << " row " << i;
      EXPECT_TRUE(same_values(fused[i], plain[i])) << q << " row " << i;
    }
  }
}

// ---- set operations ----------------------------------------------------------------

struct SetCase {
  const char* text;
  std::vector<std::string> columns;
  std::vector<Value> rows;  // the first column
};

TEST(CypherDriver, SetOperations) {
  const DirGraph g = make_graph();
  const Value null = Value::null();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  QueryRunner run{g, {{"nan", Value::float64(nan)}}, std::nullopt};
  const std::vector<SetCase> cases = {
      {"RETURN 1 AS x UNION RETURN 1 AS x", {"x"}, {i64(1)}},
      {"RETURN 1 AS x UNION ALL RETURN 1 AS x", {"x"}, {i64(1), i64(1)}},
      // Columns are matched by name: a missing one reads as Null.
      {"RETURN 1 AS x UNION RETURN 2 AS y", {"x"}, {i64(1), null}},
      {"RETURN 1 AS x UNION RETURN 1 AS y", {"x"}, {i64(1), null}},
      // Duplicates among the left rows go as well; first occurrences stay.
      {"UNWIND [3, 1, 3, 2, 1] AS x RETURN x UNION RETURN 2 AS x", {"x"}, {i64(3), i64(1), i64(2)}},
      // 1 and 1.0 are different values.
      {"RETURN 1 AS x UNION RETURN 1.0 AS x", {"x"}, {i64(1), Value::float64(1.0)}},
      // NaN keys meet, as their hashes do.
      {"RETURN $nan AS x UNION RETURN $nan AS x", {"x"}, {Value::float64(nan)}},
      // INTERSECT and EXCEPT give distinct left rows, with or without ALL.
      {"UNWIND [1, 2, 2, 3] AS x RETURN x INTERSECT UNWIND [2, 3, 4] AS x RETURN x", {"x"}, {i64(2), i64(3)}},
      {"UNWIND [1, 1, 2, 3] AS x RETURN x EXCEPT UNWIND [2] AS x RETURN x", {"x"}, {i64(1), i64(3)}},
      // No matching name on the right: the value at the same position counts.
      {"RETURN 1 AS x INTERSECT RETURN 1 AS y", {"x"}, {i64(1)}},
      {"RETURN 1 AS x EXCEPT RETURN 1 AS y", {"x"}, {}},
  };
  for (const auto& c : cases) {
    auto r = run(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(r->columns, c.columns) << c.text;
    EXPECT_TRUE(same_values(column(*r), c.rows)) << c.text;
  }
}

TEST(CypherDriver, UnionReadsADeferredLeftSide) {
  const DirGraph g = make_graph();
  auto q = parse_cypher("UNWIND [1, 2] AS x RETURN x UNION RETURN 3 AS x");
  ASSERT_TRUE(q.has_value());
  // Mark the left RETURN as if the entry point had chosen to defer it.
  for (Clause& c : q->clauses) {
    if (auto* ret = c.as<clause::Return>()) ret->body.lazy_eligible = true;
  }
  const PatternParams params;
  CypherExecutor ex(g, params, std::nullopt);
  auto r = ex.execute(*q);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->lazy.has_value());
  EXPECT_TRUE(same_values(column(*r), {i64(1), i64(2), i64(3)}));
}

// ---- the finishing step --------------------------------------------------------------

TEST(CypherFinish, ProjectedColumnsKeepRowOrder) {
  const DirGraph g = make_graph();
  const PatternParams params;
  const CypherExecutor ex(g, params, std::nullopt);
  // Sequential below the threshold, parallel from it: same order either way.
  for (size_t n : {size_t{0}, size_t{1}, kParallelRowThreshold - 1, kParallelRowThreshold, size_t{5000}}) {
    ResultSet rs;
    rs.columns = {"a", "b"};
    for (size_t i = 0; i < n; ++i) {
      BindingRow row;
      row.values.insert("b", i64(static_cast<int64_t>(i) * 2));
      row.values.insert("a", i64(static_cast<int64_t>(i)));
      row.values.insert("unlisted", i64(-1));
      rs.rows.push_back(std::move(row));
    }
    auto r = ex.finish_result(std::move(rs));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->rows.size(), n);
    EXPECT_EQ(r->columns, (std::vector<std::string>{"a", "b"}));
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(r->rows[i], (std::vector<Value>{i64(static_cast<int64_t>(i)), i64(static_cast<int64_t>(i) * 2)}))
          << "n=" << n << " row " << i;
    }
  }
}

TEST(CypherFinish, ColumnCases) {
  const DirGraph g = make_graph();
  const PatternParams params;
  const CypherExecutor ex(g, params, std::nullopt);

  // A name listed twice reads the same value twice; a missing one is Null.
  ResultSet twice;
  twice.columns = {"a", "a", "gone"};
  BindingRow row;
  row.values.insert("a", str("text"));
  twice.rows.push_back(row);
  auto r = ex.finish_result(std::move(twice));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rows, (std::vector<std::vector<Value>>{{str("text"), str("text"), Value::null()}}));

  // A deferred projection hands over the rows untouched.
  ResultSet lazy;
  lazy.columns = {"x"};
  lazy.rows.push_back(row);
  lazy.lazy = std::vector<ReturnItem>{ReturnItem{Expression::variable("a"), std::string("x")}};
  auto l = ex.finish_result(std::move(lazy));
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(l->rows.empty());
  ASSERT_TRUE(l->lazy.has_value());
  EXPECT_EQ(l->lazy->rows.size(), 1u);
  EXPECT_EQ(l->lazy->items.size(), 1u);
  EXPECT_EQ(l->columns, (std::vector<std::string>{"x"}));

  // No columns, no rows: nothing at all.
  auto e = ex.finish_result(ResultSet{});
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->columns.empty());
  EXPECT_TRUE(e->rows.empty());
}

TEST(CypherFinish, UnprojectedRows) {
  const DirGraph g = make_graph();
  const PatternParams params;
  const CypherExecutor ex(g, params, std::nullopt);
  ResultSet rs;
  // Names of the first row, sorted: nodes give their id, a value binding
  // wins over a node binding, relationships read as Null, paths are unlisted.
  BindingRow first;
  first.nodes.insert("b", 0);
  first.nodes.insert("a", 1);
  first.nodes.insert("v", 2);
  first.values.insert("v", str("value"));
  first.edges.insert("r", EdgeBinding{0, 1, 0});
  first.paths.insert("p", PathBinding{});
  rs.rows.push_back(first);
  // A node that does not exist reads as Null.
  BindingRow second;
  second.nodes.insert("a", 999);
  rs.rows.push_back(second);
  auto r = ex.finish_result(std::move(rs));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->columns, (std::vector<std::string>{"a", "b", "r", "v"}));
  ASSERT_EQ(r->rows.size(), 2u);
  EXPECT_EQ(r->rows[0], (std::vector<Value>{i64(2), i64(1), Value::null(), str("value")}));
  EXPECT_EQ(r->rows[1], (std::vector<Value>(4, Value::null())));
}

TEST(CypherDriver, MatchWithoutReturnGivesNodeIds) {
  const DirGraph g = make_graph();
  auto r = QueryRunner{g, {}, std::nullopt}("MATCH (n:Person)");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->columns, (std::vector<std::string>{"n"}));
  EXPECT_TRUE(same_values(column(*r), {i64(1), i64(2)}));
  auto two = QueryRunner{g, {}, std::nullopt}("MATCH (b:City), (a:Person)");
  ASSERT_TRUE(two.has_value()) << two.error();
  EXPECT_EQ(two->columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(two->rows.size(), 2u);
}

}  // namespace
}  // namespace ombrix::cypher
