// Value: total order, equality, hash, copies and debug text; calendar dates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "datatypes/date.h"
#include "datatypes/values.h"

namespace ombrix {
namespace {

// These tests pin down how a value orders, compares, hashes, copies and prints, and how calendar
// dates convert between day numbers, year-month-day and text. Short builder functions make the
// values. A table of pairs with known answers and one strictly ascending chain are each tested
// alone, then pooled with generated values to check that the order is consistent across every
// pair. Later tests compare the exact bytes fed to the hasher, check that changing a copy leaves
// its source as it was, and compare debug text with exact strings. The date tests set the
// conversions against known day numbers, an independent day-by-day calendar and random days over
// the whole range. Random engines use fixed seeds, so a failing run can be repeated.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Value I(int64_t v) { return Value::int64(v); }
Value F(double v) { return Value::float64(v); }
// A plain literal passed here is cut at its first NUL, because it converts through the C-string
// constructor. Text with a NUL inside must be passed as std::string with an explicit length, as in
// std::string("a\0b", 3).
Value S(std::string v) { return Value::string(std::move(v)); }
Value B(bool v) { return Value::boolean(v); }
Value L(std::initializer_list<Value> v) { return Value::list(ValueList(v)); }
// Entries may come in any order and may repeat a key; the ValueMap constructor sorts them and
// keeps the later value of a repeated key.
ValueMap M(std::initializer_list<ValueMap::Entry> v) { return ValueMap(std::vector<ValueMap::Entry>(v)); }
Value Mv(std::initializer_list<ValueMap::Entry> v) { return Value::map(M(v)); }
// The optional is dereferenced without a check, so the arguments must form a real date within the
// supported years. Tests of invalid dates call Date::from_ymd directly instead.
Date D(int32_t y, uint32_t m, uint32_t d) { return *Date::from_ymd(y, m, d); }
Value Dv(int32_t y, uint32_t m, uint32_t d) { return Value::date(D(y, m, d)); }
NodeValue N(uint32_t id, std::vector<std::string> labels, ValueMap props = {}) {
  return NodeValue{id, std::move(labels), std::move(props)};
}
RelValue R(uint32_t id, uint32_t s, uint32_t e, std::string type, ValueMap props = {}) {
  return RelValue{id, s, e, std::move(type), std::move(props)};
}
Value Nv(uint32_t id, std::vector<std::string> labels, ValueMap props = {}) {
  return Value::node(N(id, std::move(labels), std::move(props)));
}
Value Rv(uint32_t id, uint32_t s, uint32_t e, std::string type, ValueMap props = {}) {
  return Value::relationship(R(id, s, e, std::move(type), std::move(props)));
}
Value Pv(std::vector<NodeValue> nodes, std::vector<RelValue> rels) {
  return Value::path(PathValue{std::move(nodes), std::move(rels)});
}

// Reduces a comparison result to -1, 0 or 1, so the tests rely on the sign of cmp and not on its
// size. For c = 5 this is 1 - 0 = 1, for c = -5 it is 0 - 1 = -1.
int sign(int c) { return (c > 0) - (c < 0); }
// absl::Hash promises no stable result between program runs, so these hashes may only be compared
// with each other inside one run, never with a written constant.
size_t hash_of(const Value& v) { return absl::Hash<Value>{}(v); }

// ---- order, equality, hash: pairs with a known answer ----------------------

struct PairCase {
  const char* what;
  Value a;
  Value b;
  int order;   // sign of cmp(a, b)
  // Held apart from order because the two can disagree: two NaNs have order 0 but are not equal.
  // The other way round is ruled out, so a row with equal set to true must have order 0.
  bool equal;  // eq(a, b)
};

// The table is built once on first use and handed out by reference. PairTable checks the expected
// answers, and TotalPreorderOverRandomValues reuses both sides of each row as pool members.
const std::vector<PairCase>& pair_cases() {
  static const std::vector<PairCase> cases = {
      // Variants never compare by payload across kinds.
      {"int64 below any float", I(5), F(0.5), -1, false},
      {"int64 max below float -inf", I(INT64_MAX), F(-kInf), -1, false},
      {"int 1 vs float 1.0", I(1), F(1.0), -1, false},
      {"unique id below int64", Value::unique_id(9), I(-100), -1, false},
      {"unique id 1 vs int 1", Value::unique_id(1), I(1), -1, false},
      {"unique id vs node ref", Value::unique_id(1), Value::node_ref(1), -1, false},
      {"null below false", Value::null(), B(false), -1, false},
      {"bool above null", B(true), Value::null(), 1, false},
      // Scalars within a kind.
      {"null equals null", Value::null(), Value::null(), 0, true},
      {"false below true", B(false), B(true), -1, false},
      {"unique id unsigned", Value::unique_id(0xFFFFFFFFu), Value::unique_id(0), 1, false},
      {"node ref unsigned", Value::node_ref(0x80000000u), Value::node_ref(1), 1, false},
      {"int64 signed", I(INT64_MIN), I(INT64_MAX), -1, false},
      {"int64 equal", I(-7), I(-7), 0, true},
      {"float ordinary", F(-1.5), F(2.5), -1, false},
      {"nan above +inf", F(kNaN), F(kInf), 1, false},
      {"nan above -inf", F(kNaN), F(-kInf), 1, false},
      {"two nans: order-equal, never equal", F(kNaN), F(-kNaN), 0, false},
      {"nan vs itself", F(kNaN), F(kNaN), 0, false},
      {"-0.0 equals 0.0", F(-0.0), F(0.0), 0, true},
      {"denormal above zero", F(std::numeric_limits<double>::denorm_min()), F(-0.0), 1, false},
      // Strings by bytes.
      {"prefix is less", S("ab"), S("abc"), -1, false},
      {"empty string least", S(""), S("a"), -1, false},
      {"upper B before lower a", S("B"), S("a"), -1, false},
      {"e-acute after z", S("\xC3\xA9"), S("z"), 1, false},
      {"embedded NUL counts", S(std::string("a\0b", 3)), S("a"), 1, false},
      {"string equal", S("x y"), S("x y"), 0, true},
      // Dates, durations.
      {"date chronological across year 0", Dv(-1, 12, 31), Dv(0, 1, 1), -1, false},
      {"date month before day", Dv(2024, 2, 29), Dv(2024, 3, 1), -1, false},
      {"date equal", Dv(2024, 2, 29), Dv(2024, 2, 29), 0, true},
      {"duration months first", Value::duration(1, 100, 100), Value::duration(2, -5, -5), -1, false},
      {"duration days second", Value::duration(1, -1, 100), Value::duration(1, 0, 0), -1, false},
      {"duration seconds last", Value::duration(1, 1, INT64_MIN), Value::duration(1, 1, 0), -1, false},
      {"duration equal", Value::duration(-3, 4, 5), Value::duration(-3, 4, 5), 0, true},
      // Points: coordinates order like Float64, NaN included.
      {"point lat first", Value::point(1.0, 9.0), Value::point(2.0, 0.0), -1, false},
      {"point lon second", Value::point(1.0, 1.0), Value::point(1.0, 2.0), -1, false},
      {"point nan lat above number", Value::point(kNaN, 1.0), Value::point(5.0, 2.0), 1, false},
      {"point nan lats tie, lon decides", Value::point(kNaN, 3.0), Value::point(kNaN, 2.0), 1, false},
      {"point nan lon above inf", Value::point(0.0, kNaN), Value::point(0.0, kInf), 1, false},
      {"point with nan: order-equal, not equal", Value::point(kNaN, 1.0), Value::point(kNaN, 1.0), 0, false},
      {"point -0.0 equals 0.0", Value::point(-0.0, 0.0), Value::point(0.0, -0.0), 0, true},
      // Lists.
      {"list prefix less", L({I(1), I(2)}), L({I(1), I(2), I(0)}), -1, false},
      {"list first difference", L({I(1), I(2)}), L({I(1), I(1), I(9)}), 1, false},
      {"empty list least", L({}), L({Value::null()}), -1, false},
      {"list elements by value order", L({I(1)}), L({F(0.0)}), -1, false},
      {"list with -0.0 equal", L({F(-0.0), S("a")}), L({F(0.0), S("a")}), 0, true},
      {"list with nan order-equal only", L({F(kNaN)}), L({F(kNaN)}), 0, false},
      // Maps.
      {"map shorter less", Mv({{"a", I(1)}}), Mv({{"a", I(1)}, {"b", I(0)}}), -1, false},
      {"map value decides", Mv({{"a", I(1)}}), Mv({{"a", I(0)}, {"z", I(9)}}), 1, false},
      {"map key before value", Mv({{"a", I(9)}}), Mv({{"b", I(0)}}), -1, false},
      {"map keys by bytes", Mv({{"B", I(9)}}), Mv({{"a", I(0)}}), -1, false},
      {"empty map least", Mv({}), Mv({{"", Value::null()}}), -1, false},
      {"map equal regardless of build order", Mv({{"b", I(2)}, {"a", I(1)}}), Mv({{"a", I(1)}, {"b", I(2)}}), 0,
       true},
      {"map same size different key", Mv({{"a", I(1)}}), Mv({{"c", I(1)}}), -1, false},
      // Nodes, relationships, paths.
      {"node id first", Nv(1, {"B"}), Nv(2, {"A"}), -1, false},
      {"node labels decide on same id", Nv(1, {"A"}), Nv(1, {"B"}), -1, false},
      {"node label list prefix", Nv(1, {"A"}), Nv(1, {"A", "B"}), -1, false},
      {"node labels byte order", Nv(1, {"a"}), Nv(1, {"B"}), 1, false},
      {"node properties last", Nv(1, {"A"}, M({{"k", I(2)}})), Nv(1, {"A"}, M({{"k", I(1)}})), 1, false},
      {"node equal", Nv(3, {"A", "B"}, M({{"k", I(1)}})), Nv(3, {"A", "B"}, M({{"k", I(1)}})), 0, true},
      {"rel id first", Rv(1, 9, 9, "Z"), Rv(2, 0, 0, "A"), -1, false},
      {"rel start then end", Rv(1, 1, 9, "Z"), Rv(1, 2, 0, "A"), -1, false},
      {"rel end before type", Rv(1, 1, 1, "Z"), Rv(1, 1, 2, "A"), -1, false},
      {"rel type before properties", Rv(1, 1, 1, "A", M({{"z", I(9)}})), Rv(1, 1, 1, "B"), -1, false},
      {"rel properties", Rv(1, 1, 1, "T", M({})), Rv(1, 1, 1, "T", M({{"a", I(0)}})), -1, false},
      {"rel equal", Rv(0, 1, 2, "T", M({{"w", F(-0.0)}})), Rv(0, 1, 2, "T", M({{"w", F(0.0)}})), 0, true},
      {"path nodes prefix", Pv({N(1, {})}, {R(5, 1, 2, "T")}), Pv({N(1, {}), N(2, {})}, {}), -1, false},
      {"path rels after nodes", Pv({N(1, {})}, {R(5, 1, 2, "T")}), Pv({N(1, {})}, {R(6, 1, 2, "A")}), -1, false},
      {"path equal", Pv({N(1, {"A"}), N(2, {})}, {R(0, 1, 2, "T")}), Pv({N(1, {"A"}), N(2, {})}, {R(0, 1, 2, "T")}), 0,
       true},
      {"path node labels differ", Pv({N(1, {"A"})}, {}), Pv({N(1, {"B"})}, {}), -1, false},
  };
  return cases;
}

TEST(ValueOrder, PairTable) {
  for (const auto& c : pair_cases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sign(Value::cmp(c.a, c.b)), c.order);
    // Swapping the arguments must flip the sign, so each row also tests the reverse direction and
    // needs no mirrored twin. A row with order 0 must stay 0.
    EXPECT_EQ(sign(Value::cmp(c.b, c.a)), -c.order);
    EXPECT_EQ(Value::eq(c.a, c.b), c.equal);
    EXPECT_EQ(Value::eq(c.b, c.a), c.equal);
    EXPECT_EQ(c.a == c.b, c.equal);
    // This only tells "less" from "not less": rows with order 0 and rows with order 1 both expect
    // false here.
    EXPECT_EQ((c.a <=> c.b) < 0, c.order < 0);
    // Hashes are compared only for equal values. Unequal values are allowed to collide, so nothing
    // can be demanded of them.
    if (c.equal) {
      EXPECT_EQ(hash_of(c.a), hash_of(c.b));
    }
  }
}

// One strictly ascending chain through every variant and through the rules
// within each; sorting shuffled copies must give it back.
std::vector<Value> ascending_chain() {
  // A new entry must go exactly where the order puts it and must not tie with another entry. That
  // is why -0.0 and a second plain NaN are absent: std::sort does not keep the order of ties, and
  // the sort test compares the result position by position.
  std::vector<Value> v;
  v.push_back(Value::null());
  v.push_back(B(false));
  v.push_back(B(true));
  v.push_back(Value::unique_id(0));
  v.push_back(Value::unique_id(0xFFFFFFFFu));
  v.push_back(I(INT64_MIN));
  v.push_back(I(-1));
  v.push_back(I(5));
  v.push_back(I(INT64_MAX));
  // Kind is compared before payload, so even negative infinity as a float comes after the largest
  // int64.
  v.push_back(F(-kInf));
  v.push_back(F(-1e300));
  v.push_back(F(0.0));
  v.push_back(F(0.5));
  v.push_back(F(kInf));
  v.push_back(F(kNaN));
  v.push_back(S(""));
  v.push_back(S("B"));
  v.push_back(S("a"));
  v.push_back(S("ab"));
  v.push_back(S("abc"));
  v.push_back(S("z"));
  v.push_back(S("\xC3\xA9"));
  v.push_back(Dv(Date::kMinYear, 1, 1));
  v.push_back(Dv(-1, 12, 31));
  v.push_back(Dv(0, 1, 1));
  v.push_back(Dv(2024, 2, 29));
  v.push_back(Dv(Date::kMaxYear, 12, 31));
  v.push_back(Value::duration(-1, 50, 50));
  v.push_back(Value::duration(0, -1, 50));
  v.push_back(Value::duration(0, 0, -1));
  v.push_back(Value::duration(0, 0, 0));
  // The latitude -inf already decides against 5.0 in the next entry, so the NaN longitude does not
  // lift this point.
  v.push_back(Value::point(-kInf, kNaN));
  v.push_back(Value::point(5.0, 2.0));
  v.push_back(Value::point(kNaN, 0.0));
  v.push_back(Value::point(kNaN, kNaN));
  v.push_back(Value::node_ref(0));
  v.push_back(Value::node_ref(7));
  v.push_back(L({}));
  // Lists compare item by item and length matters only when one is a prefix of the other. The
  // second items, 1 and 2, place this three-item list below the two-item list that follows.
  v.push_back(L({I(1), I(1), I(9)}));
  v.push_back(L({I(1), I(2)}));
  v.push_back(L({I(1), I(2), I(0)}));
  v.push_back(L({F(0.0)}));
  v.push_back(Mv({}));
  // The first entries share the key "a" and their values 0 and 1 decide, so the larger map comes
  // first here. The next two maps show the prefix case, where the shorter one is less.
  v.push_back(Mv({{"a", I(0)}, {"z", I(9)}}));
  v.push_back(Mv({{"a", I(1)}}));
  v.push_back(Mv({{"a", I(1)}, {"b", I(0)}}));
  v.push_back(Mv({{"b", Value::null()}}));
  v.push_back(Nv(0, {}));
  v.push_back(Nv(1, {"A"}));
  // Properties break ties only after the id and the whole label list. So this node, labelled A
  // with a property, still comes before the one labelled A and B with none.
  v.push_back(Nv(1, {"A"}, M({{"k", I(1)}})));
  v.push_back(Nv(1, {"A", "B"}));
  v.push_back(Nv(1, {"B"}));
  v.push_back(Nv(2, {}));
  v.push_back(Rv(0, 5, 5, "Z"));
  v.push_back(Rv(1, 0, 0, "A"));
  v.push_back(Rv(1, 0, 1, "A"));
  v.push_back(Rv(1, 0, 1, "B"));
  v.push_back(Pv({}, {}));
  // The node lists are compared first. A path with no nodes and one relationship therefore comes
  // below a path with one node and no relationships.
  v.push_back(Pv({}, {R(0, 0, 0, "T")}));
  v.push_back(Pv({N(0, {})}, {}));
  v.push_back(Pv({N(0, {}), N(1, {})}, {}));
  return v;
}

TEST(ValueOrder, SortingShuffledChainRestoresIt) {
  const std::vector<Value> chain = ascending_chain();
  // Checks that the chain itself ascends strictly before it serves as the expected result. Writing
  // i + 1 < size() rather than i < size() - 1 avoids unsigned wrap-around on an empty chain.
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    ASSERT_LT(Value::cmp(chain[i], chain[i + 1]), 0) << chain[i].debug_text() << " vs " << chain[i + 1].debug_text();
  }
  std::mt19937_64 rng(11);
  for (int round = 0; round < 20; ++round) {
    std::vector<Value> v = chain;
    std::shuffle(v.begin(), v.end(), rng);
    std::sort(v.begin(), v.end(), ValueLess{});
    // Compares text and not equality, because the chain holds NaN values and those are unequal
    // even to themselves.
    for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i].debug_text(), chain[i].debug_text()) << "at " << i;
  }
}

TEST(ValueOrder, MixedScalarsSortByRank) {
  // The numbers run against the order of the kinds: 9, 5 and 0.5 must come out in that sequence as
  // unique id, int64 and float, which a comparison by magnitude would reverse.
  std::vector<Value> v = {F(0.5), I(5), Value::null(), B(false), S("s"), Value::unique_id(9)};
  std::sort(v.begin(), v.end(), ValueLess{});
  std::vector<std::string> got;
  for (const auto& x : v) got.push_back(x.debug_text());
  EXPECT_EQ(got, (std::vector<std::string>{"Null", "Boolean(false)", "UniqueId(9)", "Int64(5)", "Float64(0.5)",
                                           "String(\"s\")"}));
}

// ---- order, equality, hash: consistency over many random values ------------

class RandomValues {
 public:
  // The seed fixes the sequence of draws. Some calls below draw several arguments at once, and C++
  // leaves their evaluation order open, so another compiler may build different values from the
  // same seed.
  explicit RandomValues(uint64_t seed) : rng_(seed) {}

  // The depth bounds the nesting. At 0 only kinds 0 to 9 can be drawn, which hold no other values;
  // above 0 the containers join in and build their contents with a smaller depth. So any(2) can
  // give a list of maps of scalars, but nothing deeper.
  Value any(int depth) {
    int kind = pick(depth > 0 ? 15 : 10);
    switch (kind) {
      case 0: return Value::null();
      case 1: return B(pick(2) == 1);
      // 0xFFFFFFFF would sort below 0 if ids were compared as signed numbers, so the set includes
      // it beside 0 and 1.
      case 2: return Value::unique_id(from<uint32_t>({0, 1, 0xFFFFFFFFu}));
      case 3: return I(from<int64_t>({INT64_MIN, -2, -1, 0, 1, 2, INT64_MAX}));
      case 4: return F(real());
      case 5: return S(text());
      case 6: return Value::date(from<Date>({D(Date::kMinYear, 1, 1), D(-1, 12, 31), D(0, 1, 1), D(2024, 2, 29),
                                             D(2024, 3, 1), D(Date::kMaxYear, 12, 31)}));
      case 7: return Value::duration(int32_t(pick(3)) - 1, int32_t(pick(3)) - 1, int64_t(pick(3)) - 1);
      // Each field is pick(3) - 1, so one of -1, 0 and 1. With 27 combinations in all, durations
      // that share leading fields turn up often.
      case 8: return Value::point(real(), real());
      case 9: return Value::node_ref(from<uint32_t>({0, 1, 0x80000000u}));
      case 10: {
        ValueList l;
        // Builds zero to three items. The count is drawn once in the loop's initialiser; drawing
        // it in the condition would give a new limit on each pass.
        for (int i = 0, n = pick(4); i < n; ++i) l.push_back(any(depth - 1));
        return Value::list(std::move(l));
      }
      case 11: return Value::map(map(depth - 1));
      case 12: return Value::node(node(depth - 1));
      case 13: return Value::relationship(rel(depth - 1));
      // Takes the one remaining kind, 14. The relationships need not refer to the nodes beside
      // them, since only order, equality, hash and text are tested.
      default: {
        PathValue p;
        for (int i = 0, n = pick(3); i < n; ++i) p.nodes.push_back(node(0));
        for (int i = 0, n = pick(2); i < n; ++i) p.rels.push_back(rel(0));
        return Value::path(std::move(p));
      }
    }
  }

 private:
  // Returns a number from 0 to n - 1, so n must be positive; zero would divide by zero. The slight
  // bias of the modulo does not matter for test data.
  int pick(int n) { return int(rng_() % uint64_t(n)); }
  template <class T>
  T from(std::initializer_list<T> xs) {
    // The list must not be empty, because its size becomes the divisor in pick. The chosen element
    // is returned by copy, so it does not depend on the initializer list living on.
    return xs.begin()[pick(int(xs.size()))];
  }
  // Few distinct values so that ties and shared prefixes are common.
  double real() { return from<double>({kNaN, -kNaN, -kInf, -1.5, -0.0, 0.0, 1e-300, 2.5, kInf}); }
  std::string text() { return from<std::string>({"", "a", "ab", "abc", "B", "z", "\xC3\xA9", std::string("a\0b", 3)}); }
  ValueMap map(int depth) {
    ValueMap m;
    // A key drawn twice overwrites its earlier value, so two rounds may leave a map with a single
    // entry.
    for (int i = 0, n = pick(3); i < n; ++i) m.insert(from<std::string>({"", "a", "b", "\xC3\xA9"}), any(depth));
    return m;
  }
  NodeValue node(int depth) {
    NodeValue n;
    n.id = uint32_t(pick(3));
    // Labels are kept as drawn, so a node may carry the same label twice or have its labels out of
    // byte order, and comparison has to cope with both.
    for (int i = 0, k = pick(3); i < k; ++i) n.labels.push_back(from<std::string>({"A", "B", "a"}));
    // The calls in this class pass 0 or more, so the minimum is 0 and node properties hold scalars
    // only. Relationships limit their properties in the same way.
    n.properties = map(std::min(depth, 0));
    return n;
  }
  RelValue rel(int depth) {
    return RelValue{uint32_t(pick(2)), uint32_t(pick(2)), uint32_t(pick(2)), from<std::string>({"T", "U"}),
                    map(std::min(depth, 0))};
  }

  std::mt19937_64 rng_;
};

TEST(ValueOrder, TotalPreorderOverRandomValues) {
  RandomValues gen(2024);
  std::vector<Value> pool;
  // Mixes hand-picked edge cases with generated values. The pool reaches about 700 values, so the
  // double loop below checks close to half a million ordered pairs; enlarging the pool raises the
  // running time by the square.
  for (const auto& c : pair_cases()) {
    pool.push_back(c.a);
    pool.push_back(c.b);
  }
  for (const auto& v : ascending_chain()) pool.push_back(v);
  for (int i = 0; i < 500; ++i) pool.push_back(gen.any(2));

  // Antisymmetry, and equality implies order-equality and equal hashes.
  for (size_t i = 0; i < pool.size(); ++i) {
    // Order must be reflexive even for NaN, or sorting would have no consistent answer. Equality
    // with itself is not demanded, since NaN values fail it by design.
    ASSERT_EQ(Value::cmp(pool[i], pool[i]), 0) << pool[i].debug_text();
    for (size_t j = 0; j < pool.size(); ++j) {
      const Value& a = pool[i];
      const Value& b = pool[j];
      int ab = sign(Value::cmp(a, b));
      ASSERT_EQ(ab, -sign(Value::cmp(b, a))) << a.debug_text() << " vs " << b.debug_text();
      bool e = Value::eq(a, b);
      ASSERT_EQ(e, Value::eq(b, a));
      // The implication is tested in one direction only. Order 0 without equality is legal, as
      // with two NaNs.
      if (e) {
        ASSERT_EQ(ab, 0) << a.debug_text() << " vs " << b.debug_text();
        ASSERT_EQ(hash_of(a), hash_of(b)) << a.debug_text() << " vs " << b.debug_text();
      }
    }
  }

  // Transitivity: after sorting, neighbours never descend, and every pair
  // relates exactly as their runs of order-equal neighbours say.
  std::mt19937_64 rng(5);
  // Shuffling breaks up the runs in which the chain and the table rows were added, so the sort
  // starts from a mixed order.
  std::shuffle(pool.begin(), pool.end(), rng);
  std::stable_sort(pool.begin(), pool.end(), ValueLess{});
  // Numbers the groups of order-equal neighbours. For the sorted values null, null, false the
  // neighbour results are 0 and -1, which gives runs 0, 0, 1.
  std::vector<int> run(pool.size(), 0);
  for (size_t i = 1; i < pool.size(); ++i) {
    int c = Value::cmp(pool[i - 1], pool[i]);
    ASSERT_LE(c, 0);
    run[i] = run[i - 1] + (c < 0 ? 1 : 0);
  }
  for (size_t i = 0; i < pool.size(); ++i) {
    for (size_t j = i + 1; j < pool.size(); ++j) {
      // Since i is before j in sorted order, the answer can only be 0 within a run or -1 across
      // runs. A cycle such as a < b, b < c, c < a would pass the neighbour check in places but
      // fail here.
      int expected = run[i] == run[j] ? 0 : -1;
      ASSERT_EQ(sign(Value::cmp(pool[i], pool[j])), expected)
          << pool[i].debug_text() << " vs " << pool[j].debug_text();
    }
  }
}

TEST(ValueHash, HashSetFollowsEquality) {
  // (No NaN keys here: a key unequal to itself breaks the container's own
  // lookup invariant, which debug builds of the container assert.)
  absl::flat_hash_set<Value> set;
  EXPECT_TRUE(set.insert(F(0.0)).second);
  EXPECT_FALSE(set.insert(F(-0.0)).second);  // -0.0 == 0.0
  EXPECT_TRUE(set.insert(Value::point(-0.0, 0.0)).second);  // another variant
  EXPECT_FALSE(set.insert(Value::point(0.0, -0.0)).second);
  EXPECT_TRUE(set.insert(I(0)).second);  // never equal to Float64 0.0
  EXPECT_TRUE(set.insert(Value::unique_id(0)).second);
  // The two maps differ in build order and in the sign of a nested zero, and still must count as
  // one key. This needs the hash to treat both in a uniform way all the way down.
  EXPECT_TRUE(set.insert(Mv({{"b", I(2)}, {"a", L({F(-0.0)})}})).second);
  EXPECT_FALSE(set.insert(Mv({{"a", L({F(0.0)})}, {"b", I(2)}})).second);
  EXPECT_TRUE(set.contains(Value::point(0.0, 0.0)));
  // Five inserts succeeded: float zero, the zero point, int64 zero, unique id zero and the map.
  // The other three found an equal key.
  EXPECT_EQ(set.size(), 5u);
  // All NaNs hash alike even though they are never equal.
  EXPECT_EQ(hash_of(F(kNaN)), hash_of(F(-kNaN)));
  EXPECT_EQ(hash_of(Value::point(kNaN, 1.0)), hash_of(Value::point(-kNaN, 1.0)));
}

// The exact bytes a value feeds to the hasher.
struct FeedCase {
  const char* what;
  Value v;
  // Expected bytes in the order they are fed, as lowercase hex. The literals are split for reading
  // only; the compiler joins them into one string.
  const char* hex;
};

std::string to_hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a byte such as 0xff held in a signed char would be negative and
  // index before the digit table. For 0xC3 the high half gives 12, "c", and the low half gives 3,
  // "3".
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(ValueHash, FedBytes) {
  double odd_nan;
  // A NaN with the sign bit set and a different payload from kNaN: all exponent bits are one and
  // the fraction is not zero. Copying the bits with memcpy builds it without arithmetic that might
  // alter the payload.
  uint64_t odd_nan_bits = 0xfff0000000000001ULL;
  std::memcpy(&odd_nan, &odd_nan_bits, 8);
  // The odd NaN must come out as the one common NaN pattern and -0.0 as eight zero bytes, or
  // values that compare equal could hash apart. The date row shows the byte order: 0x01020304 is
  // fed as 04030201, low byte first. Changing how a value is fed means changing these strings too.
  const std::vector<FeedCase> cases = {
      {"null", Value::null(), "0700000000000000" "00000000"},
      {"negative zero", F(-0.0), "0200000000000000" "0000000000000000"},
      {"any nan", F(odd_nan), "0200000000000000" "000000000000f87f"},
      {"string", S("a"), "0300000000000000" "61" "ff"},
      {"point canonical", Value::point(-0.0, odd_nan), "0600000000000000" "0000000000000000" "000000000000f87f"},
      {"date repr", Value::date(Date::from_repr(0x01020304)), "0500000000000000" "04030201"},
      {"list", L({B(true)}), "0d00000000000000" "0100000000000000" "0400000000000000" "01"},
      {"duration", Value::duration(1, -1, 2),
       "0900000000000000" "01000000" "ffffffff" "0200000000000000"},
      {"node", Nv(7, {"A"}, M({{"k", Value::null()}})),
       "0a00000000000000" "07000000" "0100000000000000" "41ff" "0100000000000000" "6bff" "0700000000000000"
       "00000000"},
      {"relationship", Rv(1, 2, 3, "T"),
       "0b00000000000000" "01000000" "02000000" "03000000" "54ff" "0000000000000000"},
      {"path", Pv({N(1, {})}, {}),
       "0c00000000000000" "0100000000000000" "01000000" "0000000000000000" "0000000000000000"
       "0000000000000000"},
  };
  // Stands in for a real hasher: feed_hash hands it each chunk through bytes(), and it records the
  // chunk. The explicit length keeps zero bytes, which a C-string append would stop at.
  struct Sink {
    std::string* out;
    void bytes(const void* p, size_t n) { out->append(static_cast<const char*>(p), n); }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got;
    Sink sink{&got};
    c.v.feed_hash(sink);
    EXPECT_EQ(to_hex(got), c.hex);
  }
}

// ---- copies and the sorted map ---------------------------------------------

TEST(ValueCopy, CopiesAreIndependent) {
  Value src = L({Mv({{"n", Nv(1, {"A"}, M({{"k", S("v")}}))}}), Pv({N(2, {"B"})}, {R(3, 2, 2, "T")})});
  // A snapshot as text, taken before any copy exists. It reveals a change at any depth of the
  // source.
  const std::string before = src.debug_text();

  Value copy = src.clone();
  // The edits reach into each layer of the copy: a node inside a map inside a list, that node's
  // properties, a relationship inside a path, and the outer list itself. A layer still shared with
  // the source would show up in its text.
  copy.as_list()[0].as_map().find("n")->as_node().labels.push_back("X");
  copy.as_list()[0].as_map().find("n")->as_node().properties.insert("k", I(0));
  copy.as_list()[1].as_path().rels[0].rel_type = "U";
  copy.as_list().push_back(Value::null());
  EXPECT_EQ(src.debug_text(), before);
  EXPECT_FALSE(Value::eq(src, copy));

  Value assigned;
  // Covers copy assignment onto an existing value, which can go wrong separately from clone() and
  // from the copy constructor used for boxed_copy below.
  assigned = src;
  assigned.as_list()[1].as_path().nodes[0].id = 99;
  EXPECT_EQ(src.debug_text(), before);

  Value boxed = Nv(5, {"A"});
  Value boxed_copy = boxed;
  boxed_copy.as_node().id = 6;
  EXPECT_EQ(boxed.as_node().id, 5u);
  EXPECT_TRUE(Value::eq(src, src.clone()));
}

// Rows that repeat a long list hold one list between them: a copy shares
// the items, and a change through one copy leaves the others as they were
// (a nested list as well).
TEST(ValueCopy, ListCopiesShareItemsUntilOneChanges) {
  const Value written = L({I(1), L({I(2), I(3)})});
  Value copy = written;
  // Equal addresses show that both values use one list object. as_const selects the read-only
  // as_list(); the non-const one is how a copy comes by its own items, so calling it here would
  // disturb what is being measured.
  EXPECT_EQ(&written.as_list(), &std::as_const(copy).as_list());
  EXPECT_EQ(std::get<SharedList>(written.storage()).holders(), 2);

  // Both levels have to separate. Splitting only the outer list would leave the inner one shared,
  // and the 4 would then appear in the original as well.
  copy.as_list()[1].as_list().push_back(I(4));
  EXPECT_NE(&written.as_list(), &std::as_const(copy).as_list());
  EXPECT_TRUE(Value::eq(written, L({I(1), L({I(2), I(3)})})));
  EXPECT_TRUE(Value::eq(copy, L({I(1), L({I(2), I(3), I(4)})})));
  // Once the copy has its own block it must let go of the old one, leaving the original as sole
  // holder.
  EXPECT_EQ(std::get<SharedList>(written.storage()).holders(), 1);

  // The last holder changes its items in place.
  const ValueList* own = &std::as_const(copy).as_list();
  // The address compared is that of the list object, not of its items, and it must stay the same
  // because no other value holds it now. A needless copy would show as a new address.
  copy.as_list().push_back(I(5));
  EXPECT_EQ(own, &std::as_const(copy).as_list());

  // An empty list holds no block; growing it makes one of its own.
  const Value empty = L({});
  EXPECT_EQ(std::get<SharedList>(empty.storage()).holders(), 0);
  Value empty_copy = empty;
  empty_copy.as_list().push_back(I(1));
  EXPECT_TRUE(empty.as_list().empty());
  EXPECT_EQ(Value::cmp(empty, L({})), 0);
  EXPECT_EQ(std::as_const(empty_copy).as_list().size(), 1u);
}

TEST(ValueMapTest, KeepsKeysSortedByBytesAndOneValuePerKey) {
  // Deliberately out of order and with "a" and "z" given twice, so the constructor has to sort and
  // drop repeats in one go.
  ValueMap m(std::vector<ValueMap::Entry>{
      {"z", I(1)}, {"\xC3\xA9", I(2)}, {"a", I(3)}, {"B", I(4)}, {"a", I(5)}, {"", I(6)}, {"z", I(7)}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  // Bytes compare as unsigned: "B" is 0x42, "a" is 0x61, "z" is 0x7A, and the accented letter
  // starts with 0xC3. With signed bytes that last key would move ahead of "B".
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "z", "\xC3\xA9"}));
  EXPECT_EQ(m.find("a")->as_int64(), 5);  // the later of a repeated key wins
  EXPECT_EQ(m.find("z")->as_int64(), 7);

  // The result tells whether the key is new, not whether the value was stored: false here still
  // replaces 4 with 40.
  EXPECT_FALSE(m.insert("B", I(40)));
  EXPECT_EQ(m.find("B")->as_int64(), 40);
  EXPECT_TRUE(m.insert("b", I(8)));
  EXPECT_TRUE(m.insert("\xFF", I(9)));
  keys.clear();
  for (const auto& [k, v] : m) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "b", "z", "\xC3\xA9", "\xFF"}));

  EXPECT_EQ(m.find("missing"), nullptr);
  EXPECT_TRUE(m.erase("a"));
  EXPECT_FALSE(m.erase("a"));
  EXPECT_EQ(m.find("a"), nullptr);
  // Five keys at first, plus "b" and "\xFF", less "a". Replacing the value of "B" added nothing.
  EXPECT_EQ(m.size(), 6u);
}

// ---- debug text ------------------------------------------------------------

struct DebugCase {
  Value v;
  const char* text;
};

TEST(ValueDebugText, Table) {
  // The float rows sit on both sides of the switch to exponent form: 1e16 uses it, while
  // 9999999999999998.0, the next double below, does not; 0.0001 is still plain and 1.5e-5 is not.
  // Map entries print in key order, whatever order they were given in. Quotes and control
  // characters are escaped, but UTF-8 bytes pass through unchanged.
  const std::vector<DebugCase> cases = {
      {I(-3), "Int64(-3)"},
      {I(INT64_MIN), "Int64(-9223372036854775808)"},
      {Value::unique_id(4294967295u), "UniqueId(4294967295)"},
      {Value::node_ref(42), "NodeRef(42)"},
      {F(1.0), "Float64(1.0)"},
      {F(0.25), "Float64(0.25)"},
      {F(-0.0), "Float64(-0.0)"},
      {F(1e16), "Float64(1e16)"},
      {F(9999999999999998.0), "Float64(9999999999999998.0)"},
      {F(1.5e-5), "Float64(1.5e-5)"},
      {F(0.0001), "Float64(0.0001)"},
      {F(kNaN), "Float64(NaN)"},
      {F(kInf), "Float64(inf)"},
      {F(-kInf), "Float64(-inf)"},
      {S("a\"b"), "String(\"a\\\"b\")"},
      {S(std::string("\t\r\n\\\0", 5)), "String(\"\\t\\r\\n\\\\\\0\")"},
      {S("\xC3\xA9"), "String(\"\xC3\xA9\")"},
      {B(true), "Boolean(true)"},
      {B(false), "Boolean(false)"},
      {Dv(2024, 3, 1), "DateTime(2024-03-01)"},
      {Dv(0, 1, 1), "DateTime(0000-01-01)"},
      {Dv(10000, 1, 1), "DateTime(+10000-01-01)"},
      {Dv(-1, 12, 31), "DateTime(-00001-12-31)"},
      {Dv(Date::kMinYear, 1, 1), "DateTime(-262143-01-01)"},
      {Value::point(59.9, 10.7), "Point { lat: 59.9, lon: 10.7 }"},
      {Value::point(kNaN, -0.0), "Point { lat: NaN, lon: -0.0 }"},
      {Value::null(), "Null"},
      {Value::duration(1, 2, 3), "Duration { months: 1, days: 2, seconds: 3 }"},
      {Value::duration(-1, 0, INT64_MIN), "Duration { months: -1, days: 0, seconds: -9223372036854775808 }"},
      {Nv(1, {"A"}, M({{"k", I(1)}})), "Node(NodeValue { id: 1, labels: [\"A\"], properties: {\"k\": Int64(1)} })"},
      {Nv(0, {"A", "B"}), "Node(NodeValue { id: 0, labels: [\"A\", \"B\"], properties: {} })"},
      {Rv(0, 1, 2, "T"), "Relationship(RelValue { id: 0, start_id: 1, end_id: 2, rel_type: \"T\", properties: {} })"},
      {Rv(4, 5, 6, "a\"b", M({{"w", F(0.5)}, {"v", Value::null()}})),
       "Relationship(RelValue { id: 4, start_id: 5, end_id: 6, rel_type: \"a\\\"b\", properties: {\"v\": Null, "
       "\"w\": Float64(0.5)} })"},
      {Pv({N(1, {"A"}), N(2, {})}, {R(0, 1, 2, "T")}),
       "Path(PathValue { nodes: [NodeValue { id: 1, labels: [\"A\"], properties: {} }, NodeValue { id: 2, labels: "
       "[], properties: {} }], rels: [RelValue { id: 0, start_id: 1, end_id: 2, rel_type: \"T\", properties: {} }] "
       "})"},
      {Pv({}, {}), "Path(PathValue { nodes: [], rels: [] })"},
      {L({I(1), Value::null()}), "List([Int64(1), Null])"},
      {L({}), "List([])"},
      {L({L({}), Mv({})}), "List([List([]), Map({})])"},
      {Mv({{"k", I(1)}}), "Map({\"k\": Int64(1)})"},
      {Mv({}), "Map({})"},
      {Mv({{"a", B(true)}, {"B", L({S("x")})}}), "Map({\"B\": List([String(\"x\")]), \"a\": Boolean(true)})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.debug_text(), c.text);
    std::string appended = "prefix:";
    // Appending must leave what the string already holds, so it starts with a prefix that has to
    // survive.
    c.v.append_debug_text(appended);
    EXPECT_EQ(appended, std::string("prefix:") + c.text);
  }
}

// Significant digits of the shortest decimal that reads back as x.
int shortest_significant_digits(double x) {
  // The longest output here is 24 characters plus the NUL: sign, 17 digits, point and a
  // four-character exponent with its "e" included.
  char buf[40];
  for (int p = 1; p <= 17; ++p) {
    // The format prints one digit before the point and p - 1 after it, so p counts all significant
    // digits. For 0.25, p = 1 gives a one-digit number that reads back differently, and p = 2
    // gives 2.5e-01, so the answer is 2.
    std::snprintf(buf, sizeof buf, "%.*e", p - 1, x);
    // Seventeen digits are enough to identify any finite double, so the loop finds an answer for
    // each of them. NaN never equals itself and would fall through, which is why the caller
    // filters it out first.
    if (std::strtod(buf, nullptr) == x) return p;
  }
  return 17;
}

int significant_digits(const std::string& number) {
  // Without an "e", find returns npos and substr keeps the whole text, so plain and exponent forms
  // share the rest of the function.
  std::string mantissa = number.substr(0, number.find('e'));
  std::string digits;
  for (char c : mantissa)
    if (c >= '0' && c <= '9') digits += c;
  size_t first = digits.find_first_not_of('0');
  // Zero has only zero digits. Counting it as one digit matches shortest_significant_digits, which
  // accepts zero at p = 1.
  if (first == std::string::npos) return 1;
  size_t last = digits.find_last_not_of('0');
  // Leading and trailing zeros only place the decimal point, so they do not count. "1200.0" gives
  // the digits 12000, with first = 0 and last = 1, so 2; "0.0001" gives 1.
  return int(last - first + 1);
}

TEST(ValueDebugText, RandomDoublesReadBackShortest) {
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  // The range goes past both ends on purpose: near -325 the product can be subnormal or zero, and
  // at 308 a mantissa above about 1.8 overflows to infinity.
  std::uniform_int_distribution<int> exponent(-325, 308);
  for (int i = 0; i < 10000; ++i) {
    double x;
    if (i % 2 == 0) {
      // Raw bits spread evenly over the exponents and also produce NaN now and then. The other
      // half of the rounds draws values by decimal scale instead.
      uint64_t bits = rng();
      std::memcpy(&x, &bits, 8);
    } else {
      x = mantissa(rng) * std::pow(10.0, exponent(rng));
      if (rng() & 1) x = -x;
    }
    const std::string text = F(x).debug_text();
    ASSERT_EQ(text.rfind("Float64(", 0), 0u) << text;
    ASSERT_EQ(text.back(), ')') << text;
    // Drops the eight characters of "Float64(" and the closing bracket, nine in total, leaving
    // just the number.
    const std::string number = text.substr(8, text.size() - 9);
    if (std::isnan(x)) {
      ASSERT_EQ(number, "NaN");
      // NaN must stop here: its payload is not in the text, so the bit comparison below could not
      // hold.
      continue;
    }
    if (std::isinf(x)) {
      ASSERT_EQ(number, x > 0 ? "inf" : "-inf");
      continue;
    }
    char* end = nullptr;
    double back = std::strtod(number.c_str(), &end);
    ASSERT_EQ(*end, '\0') << number;
    // Compares bits, not values, because == would accept 0.0 for -0.0 and miss a lost sign.
    ASSERT_EQ(std::memcmp(&back, &x, 8), 0) << number << " read back differs";
    const double a = std::fabs(x);
    // Zero is below 1e-4 but is excluded, since it prints in plain form. The upper limit is
    // inclusive and the lower one is not: 1e16 takes an exponent, 1e-4 does not.
    const bool want_exponent = a >= 1e16 || (a != 0.0 && a < 1e-4);
    ASSERT_EQ(number.find('e') != std::string::npos, want_exponent) << number;
    if (!want_exponent) {
      // Plain numbers must carry a point even when whole, so 1 prints as 1.0 and stays
      // recognisable as a float.
      ASSERT_NE(number.find('.'), std::string::npos) << number;
    }
    ASSERT_EQ(significant_digits(number), shortest_significant_digits(x)) << number;
  }
}

// ---- dates -----------------------------------------------------------------

TEST(DateTest, KnownDayNumbers) {
  struct Case {
    int32_t y;
    uint32_t m, d;
    int64_t days;
  };
  // Day 0 is 1970-01-01 and earlier days are negative. Year 0 exists and is a leap year: -719528
  // to -719162 spans its 366 days, and the day before it belongs to year -1.
  const std::vector<Case> cases = {
      {1970, 1, 1, 0},         {1969, 12, 31, -1},      {2000, 3, 1, 11017},   {2024, 2, 29, 19782},
      {1, 1, 1, -719162},      {0, 1, 1, -719528},      {-1, 12, 31, -719529}, {9999, 12, 31, 2932896},
      {1900, 3, 1, -25508},    {1600, 2, 29, -135081},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.y << "-" << c.m << "-" << c.d);
    EXPECT_EQ(days_from_civil(c.y, c.m, c.d), c.days);
    YearMonthDay ymd = civil_from_days(c.days);
    EXPECT_EQ(ymd.year, c.y);
    EXPECT_EQ(ymd.month, c.m);
    EXPECT_EQ(ymd.day, c.d);
    std::optional<Date> date = Date::from_ymd(c.y, c.m, c.d);
    ASSERT_TRUE(date);
    EXPECT_EQ(date->days_since_epoch(), c.days);
  }
  EXPECT_EQ(Date().days_since_epoch(), 0);
}

TEST(DateTest, DayByDayWalkMatchesCalendar) {
  // Walks a few years around century and era boundaries one day at a time.
  for (int32_t start : {-402, -2, 1598, 1898, 1998, 2098}) {
    // y, m and d are advanced by simple carry rules, independent of the code under test, while
    // days grows by one. A slip in either conversion shows up on the first day where they part.
    int32_t y = start;
    uint32_t m = 1, d = 1;
    int64_t days = days_from_civil(y, m, d);
    // 1830 days is slightly over five years, so each start carries the walk past the year of
    // interest, such as 1900, which has no leap day, or 2000, which does.
    for (int i = 0; i < 5 * 366; ++i) {
      std::optional<Date> date = Date::from_days(days);
      ASSERT_TRUE(date);
      YearMonthDay ymd = date->ymd();
      ASSERT_EQ(ymd.year, y) << days;
      ASSERT_EQ(ymd.month, m) << days;
      ASSERT_EQ(ymd.day, d) << days;
      ASSERT_EQ(date->days_since_epoch(), days);
      // Works for negative years too, because only a zero remainder is tested: -400 % 400 is 0
      // whatever sign C++ gives other remainders.
      bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
      // Entry 0 is filler so that month numbers 1 to 12 index directly.
      static constexpr uint32_t kLen[] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      uint32_t len = (m == 2 && leap) ? 29 : kLen[m];
      ASSERT_EQ(days_in_month(y, m), len);
      // The day carries into the month and the month into the year. After 2000-02-29, d becomes
      // 30, which exceeds 29, so the next date is 2000-03-01.
      if (++d > len) {
        d = 1;
        if (++m > 12) {
          m = 1;
          ++y;
        }
      }
      ++days;
    }
  }
}

TEST(DateTest, RandomRoundTripsOverTheWholeRange) {
  const int64_t min_days = Date::from_ymd(Date::kMinYear, 1, 1)->days_since_epoch();
  const int64_t max_days = Date::from_ymd(Date::kMaxYear, 12, 31)->days_since_epoch();
  // One day past either end must be refused, and so must the int64 extremes, where unguarded
  // arithmetic or narrowing could wrap into a date that looks valid.
  EXPECT_FALSE(Date::from_days(min_days - 1));
  EXPECT_FALSE(Date::from_days(max_days + 1));
  EXPECT_FALSE(Date::from_days(INT64_MIN));
  EXPECT_FALSE(Date::from_days(INT64_MAX));

  std::mt19937_64 rng(9);
  std::uniform_int_distribution<int64_t> dist(min_days, max_days);
  for (int i = 0; i < 20000; ++i) {
    // The first two rounds use the exact ends of the range, which random draws would almost surely
    // miss.
    int64_t days = i == 0 ? min_days : i == 1 ? max_days : dist(rng);
    YearMonthDay ymd = civil_from_days(days);
    ASSERT_EQ(days_from_civil(ymd.year, ymd.month, ymd.day), days);
    // The calendar repeats every 400 years (146097 days).
    if (ymd.year - 400 >= Date::kMinYear) {
      ASSERT_EQ(days_from_civil(ymd.year - 400, ymd.month, ymd.day), days - 146097);
    }
    std::optional<Date> date = Date::from_days(days);
    ASSERT_TRUE(date) << days;
    ASSERT_EQ(date->days_since_epoch(), days);
    YearMonthDay back = date->ymd();
    ASSERT_EQ(back.year, ymd.year);
    ASSERT_EQ(back.month, ymd.month);
    ASSERT_EQ(back.day, ymd.day);
    ASSERT_EQ(date->year(), ymd.year);
    // Both sides are optionals, so this also fails if from_ymd refuses a date that from_days
    // accepted.
    ASSERT_EQ(Date::from_ymd(ymd.year, ymd.month, ymd.day), date);

    // The stored and the debug text both read back.
    ASSERT_EQ(parse_date(format_date(*date)), date) << format_date(*date);
    ASSERT_EQ(parse_date(format_date_debug(*date)), date) << format_date_debug(*date);

    // The representation orders chronologically.
    int64_t other = dist(rng);
    Date later = *Date::from_days(other);
    // Code may sort or compare dates by repr() alone only while this holds, so any change to the
    // packing must keep both the order and the uniqueness.
    ASSERT_EQ(days < other, date->repr() < later.repr());
    ASSERT_EQ(days == other, date->repr() == later.repr());
  }
}

// The two texts differ only in how they pad negative years: the stored form uses at least four
// digits and the debug form at least five, so year -1 is -0001 in one and -00001 in the other.
// From year -10000 down they agree.
struct DateTextCase {
  int32_t y;
  uint32_t m, d;
  const char* stored;
  const char* debug;
};

TEST(DateTest, FormatTable) {
  // Years 0 to 9999 carry no sign, while later ones get a plus. The rows stand on both sides of
  // that limit and at the first and last supported years.
  const std::vector<DateTextCase> cases = {
      {2024, 3, 5, "2024-03-05", "2024-03-05"},
      {0, 1, 1, "0000-01-01", "0000-01-01"},
      {9999, 12, 31, "9999-12-31", "9999-12-31"},
      {10000, 1, 1, "+10000-01-01", "+10000-01-01"},
      {-1, 12, 31, "-0001-12-31", "-00001-12-31"},
      {-9999, 1, 1, "-9999-01-01", "-09999-01-01"},
      {-10000, 6, 15, "-10000-06-15", "-10000-06-15"},
      {Date::kMinYear, 1, 1, "-262143-01-01", "-262143-01-01"},
      {Date::kMaxYear, 12, 31, "+262142-12-31", "+262142-12-31"},
  };
  for (const auto& c : cases) {
    Date date = D(c.y, c.m, c.d);
    EXPECT_EQ(format_date(date), c.stored);
    EXPECT_EQ(format_date_debug(date), c.debug);
    EXPECT_EQ(parse_date(c.stored), date) << c.stored;
  }
}

TEST(DateTest, ParseAcceptsSignedYears) {
  struct Case {
    const char* text;
    int32_t y;
    uint32_t m, d;
  };
  // With a sign, the year may have extra leading zeros: +000262142 still reads as 262142. The two
  // 29 February rows also need years 0 and -4 to count as leap years.
  const std::vector<Case> cases = {
      {"+2024-03-05", 2024, 3, 5},
      {"-00001-12-31", -1, 12, 31},
      {"+0000-02-29", 0, 2, 29},
      {"-0004-02-29", -4, 2, 29},
      {"+000262142-01-01", 262142, 1, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_date(c.text), D(c.y, c.m, c.d)) << c.text;
}

TEST(DateTest, InvalidDates) {
  // Out-of-range fields must yield an empty optional and not roll over into a neighbouring date.
  // INT32_MIN is there because year arithmetic done before the range check could overflow.
  struct Ymd {
    int32_t y;
    uint32_t m, d;
  };
  for (const Ymd& c : std::vector<Ymd>{{2023, 2, 29},
                                       {2100, 2, 29},
                                       {1900, 2, 29},
                                       {2024, 2, 30},
                                       {2024, 4, 31},
                                       {2024, 13, 1},
                                       {2024, 0, 1},
                                       {2024, 1, 0},
                                       {2024, 1, 32},
                                       {-1, 2, 29},
                                       {Date::kMaxYear + 1, 1, 1},
                                       {Date::kMinYear - 1, 12, 31},
                                       {INT32_MIN, 1, 1}}) {
    EXPECT_FALSE(Date::from_ymd(c.y, c.m, c.d)) << c.y << "-" << c.m << "-" << c.d;
  }
  // The counterpart to the refusals above: 2000 and -400 divide by 400, so they keep the leap day
  // that 1900 and 2100 lack.
  for (const Ymd& c : std::vector<Ymd>{{2000, 2, 29}, {2024, 2, 29}, {-4, 2, 29}, {0, 2, 29}, {-400, 2, 29}}) {
    EXPECT_TRUE(Date::from_ymd(c.y, c.m, c.d)) << c.y << "-" << c.m << "-" << c.d;
  }

  // Most rows break a single rule, so a failure points at it. Holding std::string and not char
  // pointers lets the last row keep its trailing NUL, which must be rejected like any other extra
  // character.
  const std::vector<std::string> bad_texts = {
      "",
      "2024-02-30",
      "2023-02-29",
      "2024-13-01",
      "2024-00-10",
      "2024-01-00",
      "2024-2-3",
      "2024-03-5",
      "2024-003-05",
      "24-03-05",
      "20240-01-01",     // five digits need a sign
      "+100-01-01",      // a signed year still has four digits at least
      "2024-03-05x",
      "2024-03-05 ",
      " 2024-03-05",
      "2024/03/05",
      "2024-03",
      "2024",
      "++2024-01-01",
      "+-2024-01-01",
      "+262143-01-01",   // beyond the last year
      "-262144-12-31",   // before the first year
      "+9999999999-01-01",
      "2024-0a-01",
      std::string("2024-03-05\0", 11),
  };
  for (const auto& t : bad_texts) EXPECT_FALSE(parse_date(t)) << '"' << t << '"';
}

}  // namespace
}  // namespace ombrix
