// The built-in skill layer: a built-in document that does not parse, or whose
// name differs from its key, fails the whole registry build with
// BundledMalformed; the layer is read only when the manifest asks for it.
#include "mcp/server/skills.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "common/fs.h"

namespace ombrix::mcp {
namespace {

constexpr std::string_view kGood = "---\nname: good\ndescription: fine\n---\nBody\n";

class BundledLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::ScratchDir::create_in_temp("skills_test");
    ASSERT_TRUE(d) << d.error().message();
    dir_.emplace(std::move(*d));
  }
  std::string manifest(const std::string& text) {
    const fs::Path p = dir_->path() / "w_mcp.yaml";
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::optional<fs::ScratchDir> dir_;
};

TEST_F(BundledLayer, MalformedDocumentsFailTheWholeBuild) {
  struct Case {
    std::string_view key, text;
    std::string message;
  };
  const Case cases[] = {
      {"bad", "no frontmatter at all",
       "bundled skill `bad` is malformed: skill at <bundled:bad> is missing the `---` YAML frontmatter "
       "delimiter at the start of the file"},
      {"bad", "---\nname: bad\n---\n",
       "bundled skill `bad` is malformed: skill at <bundled:bad> is missing required frontmatter field "
       "`description`"},
      {"grep", "---\nname: grepp\ndescription: d\n---\n",
       "bundled skill `grep` is malformed: frontmatter name grepp does not match the bundled key grep"},
  };
  const std::string path = manifest("skills: [true]\n");
  for (const Case& c : cases) {
    // A sound document ahead of the bad one changes nothing: no partial layer.
    const BundledSkills list = {{"good", kGood}, {std::string(c.key), c.text}};
    auto r = skill_registry_from_manifest(path, list);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, SkillError::Kind::BundledMalformed) << c.text;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST_F(BundledLayer, ReadOnlyWhenTheManifestAsksForIt) {
  const BundledSkills list = {{"bad", "not a skill"}};
  for (const char* text : {"", "skills: false\n", "skills: null\n", "name: x\n"}) {
    auto r = skill_registry_from_manifest(manifest(text), list);
    ASSERT_TRUE(r) << text << ": " << r.error().message;
    EXPECT_TRUE(r->empty());
  }
}

TEST_F(BundledLayer, TheCompiledDocumentsParseUnderTheirKeys) {
  auto r = skill_registry_from_manifest(manifest("skills: [true]\n"), bundled_skills());
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), bundled_skills().size());
  for (const auto& [key, text] : bundled_skills()) {
    const Skill& s = r->at(key);
    EXPECT_EQ(s.frontmatter.name, key);
    EXPECT_EQ(s.provenance.kind, SkillLayerKind::Bundled);
  }
}

}  // namespace
}  // namespace ombrix::mcp
