// The JSON objects of NodeValue, RelValue and PathValue, read back by an
// independent JSON parser (Python's) that also checks the key order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "datatypes/values.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;

// Parses both files keeping every object as its ordered list of pairs, so the
// comparison covers key order; non-standard constants (NaN, Infinity) are
// refused. Exit 0 when the parsed texts match.
constexpr const char* kCheckScript = R"PY(
import json, sys

def pairs(items):
    return ["<object>", [[k, v] for k, v in items]]

def refuse(name):
    raise ValueError("not JSON: " + name)

def load(path):
    with open(path, encoding="utf-8") as f:
        return json.loads(f.read(), object_pairs_hook=pairs, parse_constant=refuse)

got = load(sys.argv[1])
want = load(sys.argv[2])
if got != want:
    print("got:  ", got)
    print("want: ", want)
    sys.exit(1)
)PY";

// The command succeeds only if the shell finds python3 and it exits with 0, so a broken
// interpreter counts as absent too.
bool python_available() { return std::system("python3 -c pass >/dev/null 2>&1") == 0; }

// Whitespace outside string literals (the form must be compact).
bool has_whitespace_outside_strings(const std::string& s) {
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      // The character after a backslash is skipped unread, so an escaped quote does not end the
      // string. In "Q\"uote\\d" the scan stays inside until the last quote.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      return true;
    }
  }
  return false;
}

// Entries may be listed in any order here. The node sample passes name, age, B and expects them
// written as B, age, name, in byte order with capitals first.
ValueMap M(std::initializer_list<ValueMap::Entry> v) { return ValueMap(std::vector<ValueMap::Entry>(v)); }

struct JsonCase {
  const char* what;
  std::string json;  // what the writer produced
  const char* want;  // equivalent JSON, whitespace and escapes free to differ
};

class PayloadJson : public testing::Test {
 protected:
  // A skip here also skips the test body, but TearDown still runs, which is why it checks for an
  // empty dir_.
  void SetUp() override {
    if (!python_available()) GTEST_SKIP() << "python3 not found";
    dir_ = fs::path(testing::TempDir()) / ("ombrix_value_json_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    write(dir_ / "check.py", kCheckScript);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  // Binary mode keeps newlines as given on every platform, and the stream closes on return, so the
  // text is complete before Python opens it.
  static void write(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
  }
  // True when Python parses both texts to the same ordered structure.
  bool same_json(const std::string& got, const std::string& want) {
    // Both files are overwritten on each call, so one test can compare many texts in turn.
    write(dir_ / "got.json", got);
    write(dir_ / "want.json", want);
    std::string cmd = "python3 '" + (dir_ / "check.py").string() + "' '" + (dir_ / "got.json").string() + "' '" +
                      (dir_ / "want.json").string() + "'";
    // The script exits nonzero on a mismatch and also when either text fails to parse, so
    // malformed output counts as different.
    return std::system(cmd.c_str()) == 0;
  }

  // Stays empty until SetUp has found Python, and TearDown removes only a path that was set.
  fs::path dir_;
};

// The values are picked by what they demand of the writer: a quote and a backslash in a label, a
// newline and a two-byte UTF-8 character in a text, a negative number, and a Null nested in a
// list.
NodeValue sample_node() {
  return NodeValue{7,
                   {"Person", "Q\"uote\\d"},
                   M({{"name", Value::string("Ann\n\xC3\xA9")},
                      {"age", Value::int64(-3)},
                      {"B", Value::list({Value::boolean(true), Value::null()})}})};
}

// The endpoints 7 and 8 are the ids of the two nodes in the path case, so the same relationship
// fits there.
RelValue sample_rel() {
  return RelValue{3, 7, 8, "KNOWS", M({{"since", Value::unique_id(2020)}})};
}

TEST_F(PayloadJson, ParsesWithKeysInOrder) {
  std::vector<JsonCase> cases;
  {
    std::string out;
    sample_node().write_json(out);
    cases.push_back({"node", out,
                     R"({ "id": 7, "labels": ["Person", "Q\"uote\\d"],
                          "properties": { "B": {"List": [{"Boolean": true}, "Null"]},
                                          "age": {"Int64": -3},
                                          "name": {"String": "Ann\n\u00e9"} } })"});
  }
  {
    std::string out;
    NodeValue{0, {}, {}}.write_json(out);
    // Empty labels and properties must still be written, as [] and {}; leaving a key out would
    // change the list of pairs.
    cases.push_back({"empty node", out, R"({"id": 0, "labels": [], "properties": {}})"});
  }
  {
    std::string out;
    sample_rel().write_json(out);
    cases.push_back({"relationship", out,
                     R"({"id": 3, "start_id": 7, "end_id": 8, "rel_type": "KNOWS",
                         "properties": {"since": {"UniqueId": 2020}}})"});
  }
  {
    std::string out;
    // The id is the largest 32-bit unsigned value, which a signed conversion would print as -1.
    // The tab has to be escaped, because Python's parser refuses raw control characters inside
    // strings.
    RelValue{4294967295u, 0, 1, "t\ty", {}}.write_json(out);
    cases.push_back({"relationship with escapes", out,
                     R"({"id": 4294967295, "start_id": 0, "end_id": 1, "rel_type": "t\u0009y", "properties": {}})"});
  }
  {
    std::string out;
    // Nodes come before relationships, and each element takes the same form as when it is written
    // alone.
    PathValue{{sample_node(), NodeValue{8, {"Person"}, {}}}, {sample_rel()}}.write_json(out);
    cases.push_back({"path", out,
                     R"({"nodes": [
                           {"id": 7, "labels": ["Person", "Q\"uote\\d"],
                            "properties": {"B": {"List": [{"Boolean": true}, "Null"]},
                                           "age": {"Int64": -3},
                                           "name": {"String": "Ann\n\u00e9"}}},
                           {"id": 8, "labels": ["Person"], "properties": {}}],
                         "rels": [{"id": 3, "start_id": 7, "end_id": 8, "rel_type": "KNOWS",
                                   "properties": {"since": {"UniqueId": 2020}}}]})"});
  }
  {
    std::string out;
    PathValue{}.write_json(out);
    cases.push_back({"empty path", out, R"({"nodes": [], "rels": []})"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Checked apart from the comparison, because a parser drops whitespace between tokens and
    // would not notice it.
    EXPECT_FALSE(has_whitespace_outside_strings(c.json)) << c.json;
    EXPECT_TRUE(same_json(c.json, c.want)) << c.json;
  }
}

TEST_F(PayloadJson, WriterAppends) {
  // The text already in the buffer must survive each call. A writer that assigned instead of
  // appending would lose the opening bracket and the parse would fail.
  std::string out = "[";
  NodeValue{1, {}, {}}.write_json(out);
  out += ",";
  RelValue{2, 3, 4, "T", {}}.write_json(out);
  out += "]";
  EXPECT_TRUE(same_json(out, R"([{"id":1,"labels":[],"properties":{}},
                                  {"id":2,"start_id":3,"end_id":4,"rel_type":"T","properties":{}}])"));
}

}  // namespace
}  // namespace ombrix
