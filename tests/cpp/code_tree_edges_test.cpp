// The code-tree edge builders on small record lists: type resolution and
// owners, call matching independent of the thread count, and the name
// automaton against RE2's leftmost-longest search over the alternation.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <tbb/global_control.h>

#include <random>
#include <string>
#include <vector>

#include "code_tree/builder/call_edges.h"
#include "code_tree/builder/name_automaton.h"
#include "code_tree/builder/type_edges.h"
#include "code_tree/builder/type_usage.h"

namespace ombrix::code_tree {
namespace {

// The simple name is whatever follows the last '.', so "app.views.V" is named "V" and an undotted
// name stays whole. "::" is not a separator here, unlike in function() below.
template <class Record>
Record named(std::string qn, const char* kind, std::string file) {
  Record t;
  // Must run before the next statement, which moves qn away.
  t.name = qn.substr(qn.rfind('.') == std::string::npos ? 0 : qn.rfind('.') + 1);
  t.qualified_name = std::move(qn);
  t.kind = kind;
  t.file_path = std::move(file);
  return t;
}

// The file matters only where a test gives a FileInfo with the same path: that is how a type gets
// its imports.
TypeInfo type(std::string qn, std::string file = "a.py") { return named<TypeInfo>(std::move(qn), "class", file); }
TraitInfo trait(std::string qn, std::string file = "a.py") {
  return named<TraitInfo>(std::move(qn), "interface", file);
}

// type_name and target are stored exactly as a source file would write them, unresolved. The
// methods carry nothing but a qualified name.
ImplInfo relation(std::string type_name, std::string kind, std::optional<std::string> target,
                  std::vector<std::string> methods = {}) {
  ImplInfo i;
  i.type_name = std::move(type_name);
  i.kind = std::move(kind);
  i.target = std::move(target);
  for (std::string& m : methods) {
    FunctionInfo f;
    f.qualified_name = std::move(m);
    i.methods.push_back(std::move(f));
  }
  return i;
}

// Keeps the row order, so comparisons with this result check the order of the edges as well as
// their content.
std::vector<std::pair<std::string, std::string>> pairs(const std::vector<PairRow>& rows) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const PairRow& r : rows) out.emplace_back(r.first, r.second);
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Two blocks implement the same interface for Foo: the pair must appear once, while each block
// still contributes its own method. No trait is passed in, so the target becomes a stub named by
// its full text, not by "Display".
TEST(TypeEdges, RepeatedImplementationGivesOnePairButAllMethods) {
  std::vector<TypeInfo> types{type("m.Foo")};
  QualifiedNameByName names{{"Foo", "m.Foo"}};
  TypeEdges e = build_type_edges({relation("Foo", "implements", "fmt::Display", {"m.Foo.fmt"}),
                                  relation("Foo", "implements", "fmt::Display", {"m.Foo.other"})},
                                 {}, types, {}, {}, names);
  EXPECT_EQ(pairs(e.implements_pairs), (Pairs{{"m.Foo", "fmt::Display"}}));
  EXPECT_EQ(pairs(e.has_method_pairs), (Pairs{{"m.Foo", "m.Foo.fmt"}, {"m.Foo", "m.Foo.other"}}));
  ASSERT_EQ(e.interface_stubs.size(), 1u);
  EXPECT_EQ(e.interface_stubs[0].qualified_name, "fmt::Display");
  EXPECT_EQ(e.interface_stubs[0].name, "fmt::Display");
  // The names map is also an output: the interface stub has been entered under its own name.
  EXPECT_EQ(names.at("fmt::Display"), "fmt::Display");
}

TEST(TypeEdges, KindDecidesBetweenClassAndInterfaceOfOneName) {
  std::vector<TypeInfo> types{type("a.Base"), type("m.C")};
  std::vector<TraitInfo> traits{trait("b.Base"), trait("c.Base")};
  // Left empty on purpose: with no entry for "C", the source side of the pairs stays "C" although
  // m.C is in the type list. In the test above, the entry for "Foo" is what gives "m.Foo".
  QualifiedNameByName names;
  TypeEdges e = build_type_edges({relation("C", "implements", "Base"), relation("C", "extends", "Base")}, {}, types,
                                 traits, {}, names);
  // Two interfaces of equal score: the later wins; "extends" picks the class.
  EXPECT_EQ(pairs(e.implements_pairs), (Pairs{{"C", "c.Base"}}));
  EXPECT_EQ(pairs(e.extends_pairs), (Pairs{{"C", "a.Base"}}));
  EXPECT_TRUE(e.interface_stubs.empty());
}

// Both app.models.Base and lib.Base answer to "Base". The path "v.py" links app.views.V to the
// FileInfo whose imports name app.models, and that lifts the first candidate above the later one.
TEST(TypeEdges, ImportedPackageBeatsAnother) {
  std::vector<TypeInfo> types{type("app.models.Base"), type("lib.Base"), type("app.views.V", "v.py")};
  std::vector<FileInfo> files(1);
  files[0].path = "v.py";
  files[0].imports = {"app.models"};
  // A named vector, because a temporary passed to the index would be destroyed at the end of the
  // statement and leave its views dangling.
  const std::vector<TraitInfo> traits;
  TypeIndex index(files, types, traits);  // holds views of the lists
  EXPECT_EQ(resolve_type_reference(index, "Base", "app.views.V", TypeRefKind::Class).name, "app.models.Base");
  // The source is looked up as written: a simple name finds no prefixes and
  // the last candidate wins.
  EXPECT_EQ(resolve_type_reference(index, "Base", "V", TypeRefKind::Class).name, "lib.Base");
  // A full name that matches exactly wins over the requested kind: an Interface was asked for, and
  // the result still says Class.
  EXPECT_EQ(resolve_type_reference(index, "app.models.Base", "V", TypeRefKind::Interface).kind, TypeRefKind::Class);
  // A dotted name without an exact match is Unknown; it does not fall back to the types whose last
  // part is "Base".
  EXPECT_EQ(resolve_type_reference(index, "x.Base", "V", TypeRefKind::Class).kind, TypeRefKind::Unknown);
}

// Neither the sources nor the target are known, so two relations yield three class stubs, with the
// shared Root made once. Zed comes first in the input, which shows that the stubs are sorted.
TEST(TypeEdges, ExtendsOfUnknownTypesGivesStubsInByteOrder) {
  QualifiedNameByName names;
  TypeEdges e = build_type_edges({relation("Zed", "extends", "Root"), relation("Alpha", "extends", "Root")}, {}, {},
                                 {}, {}, names);
  ASSERT_EQ(e.class_stubs.size(), 3u);
  EXPECT_EQ(e.class_stubs[0].qualified_name, "Alpha");
  EXPECT_EQ(e.class_stubs[1].qualified_name, "Root");
  EXPECT_EQ(e.class_stubs[2].qualified_name, "Zed");
  // Class stubs, unlike the interface stub in the first test, are not entered in the names map.
  EXPECT_TRUE(names.empty());
}

// The owner is the method's name without its last part. If that is a parsed type it is used as it
// stands, so other.User beats the mapped pkg.models.User. Otherwise its simple name is looked up:
// x.User is not parsed, "User" maps to pkg.models.User. If that fails too, the stripped prefix is
// returned, and a name without a separator returns itself.
TEST(TypeEdges, MethodOwner) {
  QualifiedNameByName names{{"User", "pkg.models.User"}, {"Pool", "app::db::Pool"}};
  absl::flat_hash_set<std::string_view> parsed{"other.User", "pkg.models.User", "app::db::Pool"};
  EXPECT_EQ(method_owner("other.User.save", names, parsed), "other.User");
  EXPECT_EQ(method_owner("x.User.save", names, parsed), "pkg.models.User");
  EXPECT_EQ(method_owner("web::Pool::get", names, parsed), "app::db::Pool");
  EXPECT_EQ(method_owner("a\\b\\c", names, parsed), "a\\b");
  EXPECT_EQ(method_owner("free", names, parsed), "free");
  EXPECT_EQ(module_of_qualified_name("a.b.C"), "a.b");
  EXPECT_EQ(module_of_qualified_name("a::b::C"), "a::b");
  EXPECT_EQ(module_of_qualified_name("C"), "");
}

FunctionInfo function(std::string qn, std::string file, std::vector<NameLine> calls) {
  FunctionInfo f;
  f.qualified_name = qn;
  size_t at = qn.rfind("::");
  // Without a '.', rfind gives npos and npos + 1 wraps to 0, so the whole name is kept.
  f.name = at != std::string::npos ? qn.substr(at + 2) : qn.substr(qn.rfind('.') + 1);
  f.file_path = std::move(file);
  f.calls = std::move(calls);
  return f;
}

// The 3000 functions share 40 simple names, 75 functions to each, so a call has many candidates to
// choose from. The fixed seed makes the input the same on each run.
TEST(CallEdges, OutputDoesNotDependOnThreads) {
  std::vector<FunctionInfo> functions;
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::vector<NameLine> calls;
    for (int c = 0; c < 6; ++c) calls.emplace_back("m" + std::to_string(rng() % 40), rng() % 300 + 1);
    functions.push_back(function("p" + std::to_string(i % 13) + ".K" + std::to_string(i % 7) + ".m" +
                                     std::to_string(i % 40) + "_" + std::to_string(i),
                                 "f" + std::to_string(i % 50), calls));
    // function() would derive "m5_45" from the qualified name, which no call mentions. The simple
    // name is reset to "m5" so that calls can match, while the suffix keeps qualified names
    // unique.
    functions.back().name = "m" + std::to_string(i % 40);
  }
  BuiltinNames builtins{"m3"};
  auto run = [&](int threads) {
    // The limit holds until the lambda returns. Overlapping limits would combine to the smallest
    // one, so each run needs its own scope.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    std::vector<std::tuple<std::string, std::string, std::string, uint64_t>> out;
    for (CallRow& r : build_call_edges(functions, {}, builtins)) out.emplace_back(r.caller, r.callee, r.call_lines, r.call_count);
    return out;
  };
  auto one = run(1);
  // Two empty results would compare equal and prove nothing.
  EXPECT_FALSE(one.empty());
  EXPECT_EQ(one, run(8));
  for (const auto& [caller, callee, lines, count] : one) EXPECT_NE(callee.substr(callee.rfind('.') + 1), "m3");
}

// RE2's leftmost-longest matches over the escaped alternation, scanned
// without overlap.
std::vector<std::pair<size_t, size_t>> re2_matches(const std::vector<std::string>& patterns, std::string_view text) {
  std::string alternation;
  // QuoteMeta makes each name match literally.
  for (const std::string& p : patterns) alternation += (alternation.empty() ? "" : "|") + RE2::QuoteMeta(p);
  RE2::Options o;
  // By default RE2 prefers the earlier alternative: "a|ab" on "ab" would match "a" instead of
  // "ab".
  o.set_longest_match(true);
  RE2 re("(" + alternation + ")", o);
  std::vector<std::pair<size_t, size_t>> out;
  re2::StringPiece input(text.data(), text.size()), match;
  size_t at = 0;
  while (at < text.size() && re.Match(input, at, text.size(), RE2::UNANCHORED, &match, 1)) {
    // The match points into the buffer of text, so the subtraction gives an offset from its start
    // even when the search began at a later position.
    size_t start = static_cast<size_t>(match.data() - text.data());
    out.emplace_back(start, start + match.size());
    // Continues after the match; the minimum step of 1 keeps an empty match from looping forever.
    at = start + std::max<size_t>(match.size(), 1);
  }
  return out;
}

TEST(NameAutomaton, AgreesWithRe2LongestMatch) {
  std::mt19937 rng(11);
  // Few letters and short words make shared prefixes, nested names and duplicates frequent.
  const std::string alphabet = "abcAB_";
  auto word = [&](size_t max) {
    std::string s;
    size_t n = 1 + rng() % max;
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> patterns;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 12); i < n; ++i) patterns.push_back(word(5));
    // Taken only after the last push_back, since a growing vector may move its strings and
    // invalidate the views.
    std::vector<std::string_view> views(patterns.begin(), patterns.end());
    NameAutomaton automaton(views);
    std::string text = word(60);
    std::vector<std::pair<size_t, size_t>> mine;
    for (const NameAutomaton::Match& m : automaton.find_all(text)) {
      mine.emplace_back(m.start, m.end);
      // Compares the text rather than the index, because a repeated pattern has several valid
      // indices.
      EXPECT_EQ(text.substr(m.start, m.end - m.start), patterns[m.pattern]);
    }
    EXPECT_EQ(mine, re2_matches(patterns, text)) << text;
  }
}

// UserProfile counts for index 1 and hides the User inside it. MyUser fails on the left and
// User_id on the right, as '_' is a word character; only the final User counts for index 0.
TEST(TypeUsage, HiddenShorterNameAndWordTest) {
  std::vector<std::string_view> names{"User", "UserProfile"};
  NameAutomaton automaton(names);
  absl::flat_hash_map<uint32_t, uint8_t> bits;
  scan_type_names(automaton, "Dict[UserProfile, MyUser] | User_id | User", kUsedInParameter, bits);
  EXPECT_EQ(bits, (absl::flat_hash_map<uint32_t, uint8_t>{{0, 1}, {1, 1}}));
  // The scan adds to the map it is given, so earlier entries would otherwise remain.
  bits.clear();
  scan_type_names(automaton, "UserProfilex", kUsedInParameter, bits);
  EXPECT_TRUE(bits.empty());
  EXPECT_STREQ(usage_position(kUsedInReceiver | kUsedInReturn), "both");
  EXPECT_STREQ(usage_position(kUsedInReturn | kUsedInSignature), "return");
  EXPECT_STREQ(usage_position(kUsedInSignature), "signature");
  EXPECT_STREQ(usage_position(kUsedInReceiver), "receiver");
}

}  // namespace
}  // namespace ombrix::code_tree
