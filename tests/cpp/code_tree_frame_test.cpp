// Parts of the code-tree parser frame that Python cannot reach yet: merging
// parse results, the FunctionInfo copy and the comment-marker searcher.
#include "code_tree/builder/parse_result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "code_tree/parsers/comment_markers.h"

namespace ombrix::code_tree {
namespace {

// Puts one record in each list, with the tag in the field that tags() reads back: path for files,
// type_name for impls, name for the others.
ParseResult one_of_each(const std::string& tag) {
  ParseResult r;
  r.files.push_back({.path = tag});
  r.functions.push_back({.name = tag});
  r.types.push_back({.name = tag});
  r.enums.push_back({.name = tag});
  r.traits.push_back({.name = tag});
  r.impls.push_back({.type_name = tag});
  r.fields.push_back({.name = tag});
  r.constants.push_back({.name = tag});
  r.elements.push_back({.name = tag});
  r.selectors.push_back({.name = tag});
  return r;
}

// The tag of every record of every list, list by list.
std::vector<std::vector<std::string>> tags(const ParseResult& r) {
  // The ten slots follow the order used in one_of_each. A list added to ParseResult needs a line
  // in both helpers, or the merge tests will not notice when it is lost.
  std::vector<std::vector<std::string>> out(10);
  for (auto& x : r.files) out[0].push_back(x.path);
  for (auto& x : r.functions) out[1].push_back(x.name);
  for (auto& x : r.types) out[2].push_back(x.name);
  for (auto& x : r.enums) out[3].push_back(x.name);
  for (auto& x : r.traits) out[4].push_back(x.name);
  for (auto& x : r.impls) out[5].push_back(x.type_name);
  for (auto& x : r.fields) out[6].push_back(x.name);
  for (auto& x : r.constants) out[7].push_back(x.name);
  for (auto& x : r.elements) out[8].push_back(x.name);
  for (auto& x : r.selectors) out[9].push_back(x.name);
  return out;
}

// b already holds two records per list when a takes it, so the test covers appending several
// records at once, and the order must be a, b, c in each list.
TEST(ParseResultMerge, KeepsOrderListByListAndEmptiesTheSource) {
  ParseResult a = one_of_each("a");
  ParseResult b = one_of_each("b");
  b.merge(one_of_each("c"));
  a.merge(std::move(b));
  // Reading b after std::move is intended: the cast alone moves nothing, and merge has to leave
  // its source empty.
  EXPECT_TRUE(b.empty());
  for (const auto& list : tags(a)) EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ParseResultMerge, IntoEmptyEqualsTheSource) {
  ParseResult a;
  ParseResult b = one_of_each("x");
  a.merge(std::move(b));
  EXPECT_EQ(tags(a), tags(one_of_each("x")));
  EXPECT_TRUE(b.empty());
  // Merging an empty result must leave the target unchanged.
  ParseResult none;
  a.merge(std::move(none));
  EXPECT_EQ(tags(a), tags(one_of_each("x")));
}

// Changes the copy at each nested level, in the calls, in an optional inside a parameter and in
// the metadata, then checks that the original kept its values.
TEST(FunctionInfoClone, IsIndependent) {
  FunctionInfo f;
  f.name = "f";
  f.calls = {{"g", 3}};
  f.parameters = {{.name = "x", .default_value = "1", .kind = ParameterKind::KwVariadic}};
  f.metadata["is_static"] = true;
  f.docstring = "doc";
  FunctionInfo c = f.clone();
  c.calls[0].first = "h";
  c.parameters[0].default_value.reset();
  // Replaces the bool with a string, so both type and value differ from the original's entry.
  c.metadata["is_static"] = "true";
  EXPECT_EQ(f.calls[0].first, "g");
  EXPECT_EQ(f.parameters[0].default_value, "1");
  EXPECT_EQ(f.metadata["is_static"], true);
  EXPECT_EQ(c.docstring, "doc");
  EXPECT_EQ(c.parameters[0].kind, ParameterKind::KwVariadic);
}

struct MarkerCase {
  const char* text;
  bool found;
};

class CommentMarkers : public testing::TestWithParam<MarkerCase> {};

TEST_P(CommentMarkers, ContainsAny) {
  EXPECT_EQ(COMMENT_MARKER_SEARCHER().contains_any(GetParam().text), GetParam().found) << GetParam().text;
}

// Besides plain hits, the cases hold near misses. U+212A (Kelvin sign) and U+017F (long s) fold to
// "k" and "s" under Unicode case folding, so a case-insensitive search could wrongly find HACK and
// SAFETY. The last case puts bytes that are not valid UTF-8 before a marker: the search must get
// past them and still find NOTE.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommentMarkers,
    testing::Values(MarkerCase{"", false}, MarkerCase{"x = 1  # nothing to see", false},
                    MarkerCase{"// TODO: later", true}, MarkerCase{"a BUG", true}, MarkerCase{"WARNING:", true},
                    MarkerCase{"NOTES", true},  // a substring search: the word rule comes after it
                    // Markers count only in the case the list writes them: prose is no marker.
                    MarkerCase{"# todo later", false}, MarkerCase{"/* FixMe */", false}, MarkerCase{"hack", false},
                    MarkerCase{"Safety first", false}, MarkerCase{"xxx", false}, MarkerCase{"nOtE", false},
                    MarkerCase{"warning:", false}, MarkerCase{"debugging", false},
                    MarkerCase{"TOD O, FIX ME, HAK, SAFE, XX, BG, NOT, WARN", false},
                    MarkerCase{"HAC\u212A", false}, MarkerCase{"\u017FAFETY", false},
                    MarkerCase{"bytes \xff\xfe then NOTE", true}));

}  // namespace
}  // namespace ombrix::code_tree
