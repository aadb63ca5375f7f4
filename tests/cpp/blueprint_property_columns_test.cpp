// Which CSV header columns of a node type become properties: the id and
// title columns survive `skipped`, "_geometry" and a non-property
// `parent_fk` never do, and a repeated header name is kept once.
#include "graph/blueprint/property_columns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/blueprint/document.h"

namespace ombrix::blueprint {
namespace {

using Names = std::vector<std::string>;

NodeSpec spec_of(std::string_view json_text) {
  const std::string doc = std::string(R"({"nodes": {"T": )") + std::string(json_text) + "}}";
  json::ReadResult<Blueprint> bp = read_blueprint(doc);
  EXPECT_TRUE(bp.has_value()) << (bp ? "" : bp.error());
  return bp ? *bp->nodes.find("T") : NodeSpec{};
}

struct Case {
  const char* spec;
  Names header;
  Names kept;
};

class PropertyColumns : public ::testing::TestWithParam<Case> {};

TEST_P(PropertyColumns, KeepsTheRightColumns) {
  const Case& c = GetParam();
  const NodeSpec spec = spec_of(c.spec);
  EXPECT_EQ(PropertyColumnRule(spec, "T").property_columns(c.header), c.kept) << c.spec;
}

INSTANTIATE_TEST_SUITE_P(
    Rule, PropertyColumns,
    ::testing::Values(
        Case{R"({"skipped": ["name"]})", {"id", "name", "id", "_geometry", "x"}, {"id", "x"}},
        // id and title are kept even when skipped.
        Case{R"({"pk": "code", "title": "label", "skipped": ["code", "label", "y"]})",
             {"code", "label", "y", "z"},
             {"code", "label", "z"}},
        // "auto" names the id column after the type.
        Case{R"({"pk": "auto", "skipped": ["_T_id"]})", {"_T_id", "a"}, {"_T_id", "a"}},
        // A parent_fk column is dropped unless it is a declared property.
        Case{R"({"parent_fk": "owner"})", {"id", "owner", "v"}, {"id", "v"}},
        Case{R"({"parent_fk": "owner", "properties": {"owner": "int"}})", {"id", "owner"}, {"id", "owner"}}));

TEST(PropertyColumnRuleTest, PerHeaderTestIgnoresRepeats) {
  const NodeSpec spec = spec_of(R"({"skipped": ["name"]})");
  const PropertyColumnRule rule(spec, "T");
  EXPECT_TRUE(rule.keeps("id"));
  EXPECT_FALSE(rule.keeps("name"));
  EXPECT_FALSE(rule.keeps("_geometry"));
  EXPECT_TRUE(rule.keeps("x"));
}

TEST(PropertyColumnRuleTest, IdAndTitleColumns) {
  EXPECT_EQ(id_column(spec_of("{}"), "T"), "id");
  EXPECT_EQ(title_column(spec_of("{}"), "T"), "id");
  EXPECT_EQ(id_column(spec_of(R"({"pk": "auto"})"), "Person"), "_Person_id");
  EXPECT_EQ(title_column(spec_of(R"({"pk": "k", "title": "n"})"), "T"), "n");
}

}  // namespace
}  // namespace ombrix::blueprint
