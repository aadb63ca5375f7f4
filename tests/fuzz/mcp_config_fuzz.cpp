// libFuzzer target over the readers of the MCP server's configuration: the
// strict YAML reader and its JSON view, the manifest reader, the skill
// document reader (frontmatter and body) and the .env text reader.
// Invariants:
// - no crash, hang or sanitizer report; aliases never expand past the node
//   budget; every failure has a message;
// - a skill that reads has its required name and description, and its body
//   is a suffix of the document;
// - the .env reader never changes a variable that was already set.
//
// Input: a selector byte (0 YAML and manifest, 1 skill, 2 .env), then the
// text. -max_len=8192.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_files.h"
#include "mcp/server/env_file.h"
#include "mcp/server/manifest.h"
#include "mcp/server/skills.h"
#include "mcp/server/yaml_doc.h"

extern char** environ;

namespace {

using namespace ombrix;
using namespace ombrix::mcp;

size_t count_nodes(const YamlNode& n) {
  size_t c = 1;
  for (const auto& i : n.items) c += count_nodes(i);
  for (const auto& e : n.entries) c += count_nodes(e.key) + count_nodes(e.value);
  return c;
}

void yaml(std::string_view text) {
  auto doc = parse_yaml(text);
  if (!doc) {
    OMBRIX_FUZZ_CHECK(!doc.error().empty(), "an empty YAML message");
    return;
  }
  if (!*doc) return;
  OMBRIX_FUZZ_CHECK(count_nodes(**doc) <= 2 * kYamlNodeBudget + text.size() + 1, "%zu nodes from %zu bytes",
                    count_nodes(**doc), text.size());
  (void)yaml_node_to_json(**doc);
  auto manifest = Manifest::from_mapping(**doc, "manifest.yaml");
  if (!manifest) OMBRIX_FUZZ_CHECK(!manifest.error().message.empty(), "an empty manifest message");
}

void skill(std::string_view text) {
  auto s = parse_skill_file(text, "skills/x.md");
  if (!s) {
    OMBRIX_FUZZ_CHECK(!s.error().message.empty(), "an empty skill message");
    return;
  }
  OMBRIX_FUZZ_CHECK(!s->frontmatter.name.empty() && !s->frontmatter.description.empty(),
                    "a skill without its name or description");
  OMBRIX_FUZZ_CHECK(text.ends_with(s->body) || s->body.empty(), "a body that is not the end of the document");
}

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    const size_t eq = kv.find('=');
    out.emplace(std::string(kv.substr(0, eq)), eq == std::string_view::npos ? "" : std::string(kv.substr(eq + 1)));
  }
  return out;
}

void env(std::string_view text) {
  const auto before = environment();
  apply_env_text(text);
  const auto after = environment();
  for (const auto& [k, v] : before) {
    auto it = after.find(k);
    OMBRIX_FUZZ_CHECK(it != after.end() && it->second == v, "the .env text changed %s", k.c_str());
  }
  // Back to the starting environment for the next input.
  for (const auto& [k, _] : after)
    if (!before.contains(k)) ::unsetenv(k.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr fuzz::Reader kReaders[] = {yaml, skill, env};
  return fuzz::dispatch(data, size, kReaders);
}
