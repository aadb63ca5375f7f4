/*
 * Turns YAML text into a tree of YamlNode values, and such a tree into JSON. parse_yaml() runs
 * yaml-cpp's event parser over the text with a Builder as receiver; the Builder keeps the
 * collections still open on a stack and hangs each finished node on its parent. Plain scalars get
 * their type from the core schema rules here, quoted ones stay text. A node budget covers both
 * written nodes and copies made by aliases. Refusals inside the event callbacks are thrown and
 * become error results in parse_yaml(). The JSON conversion is a separate step that works on the
 * finished tree.
 */
#include "mcp/server/yaml_doc.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>

namespace ombrix::mcp {

// Matches text keys alone: an unquoted key 1 is an Int and is not found as "1". The pointer leads
// into this node's entries, so it is valid just while they are unchanged.
const YamlNode* YamlNode::find(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k.kind == Kind::Text && k.text == key) return &v;
  }
  return nullptr;
}

namespace {

bool all_of(std::string_view s, size_t from, bool (*pred)(char)) {
  // An empty rest is a mismatch, which keeps a lone "-" from being read as a number.
  if (from >= s.size()) return false;
  for (size_t i = from; i < s.size(); ++i) {
    if (!pred(s[i])) return false;
  }
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Accepts "1.", ".5" and "1.5e-3". In the last, one digit stands on each side of the point, and
// the exponent's digits start after its sign.
bool is_core_float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t digits = 0, frac = 0;
  while (i < s.size() && is_dec(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_dec(s[i])) ++i, ++frac;
  }
  // At least one digit is needed around the point, so "." and "+e5" stay text.
  if (digits == 0 && frac == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!all_of(s.substr(0, s.size()), i, is_dec)) return false;
    return true;
  }
  return i == s.size();
}

// A plain scalar by the core schema.
YamlNode resolve_plain(const std::string& v) {
  YamlNode n;
  // The untouched node is the null value.
  if (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL") return n;
  if (v == "true" || v == "True" || v == "TRUE" || v == "false" || v == "False" || v == "FALSE") {
    n.kind = YamlNode::Kind::Bool;
    n.b = v[0] == 't' || v[0] == 'T';
    return n;
  }
  std::string_view s = v;
  const bool neg = !s.empty() && s[0] == '-';
  const size_t sign = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
  int base = 0;
  size_t digits_at = 0;
  // A sign is allowed for decimals alone: "-0x1F" matches no branch and ends as text. "0o17" gives
  // 15 and "0x1F" gives 31, while "017" is decimal 17.
  if (all_of(s, sign, is_dec)) {
    base = 10;
    digits_at = sign;
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_of(s, 2, is_oct)) {
    base = 8;
    digits_at = 2;
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_of(s, 2, is_hex)) {
    base = 16;
    digits_at = 2;
  }
  if (base) {
    uint64_t mag = 0;
    const char* b = s.data() + digits_at;
    const char* e = s.data() + s.size();
    // Parsed without the sign as an unsigned 64-bit magnitude. When it doesn't fit, as with
    // 18446744073709551616, control falls through to the float below.
    if (std::from_chars(b, e, mag, base).ec == std::errc()) {
      if (!neg) {
        // Int is preferred wherever it fits: 9223372036854775807 is an Int, 9223372036854775808 a
        // UInt.
        if (mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          n.kind = YamlNode::Kind::Int;
          n.i = static_cast<int64_t>(mag);
        } else {
          n.kind = YamlNode::Kind::UInt;
          n.u = mag;
        }
        return n;
      }
      if (mag <= uint64_t{1} << 63) {
        n.kind = YamlNode::Kind::Int;
        // The magnitude 2^63 is valid only as the minimum itself; converting it to a signed value
        // and negating that would overflow.
        n.i = mag == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
        return n;
      }
    }
    // Beyond 64 bits: a float, as the core schema's number.
    n.kind = YamlNode::Kind::Float;
    n.f = std::strtod(v.c_str(), nullptr);
    return n;
  }
  if (is_core_float(s)) {
    n.kind = YamlNode::Kind::Float;
    n.f = std::strtod(v.c_str(), nullptr);
    return n;
  }
  std::string_view t = s.substr(sign);
  if (t == ".inf" || t == ".Inf" || t == ".INF") {
    n.kind = YamlNode::Kind::Float;
    n.f = neg ? -HUGE_VAL : HUGE_VAL;
    return n;
  }
  // Unlike infinity, not-a-number takes no sign, so "-.nan" is text.
  if (sign == 0 && (t == ".nan" || t == ".NaN" || t == ".NAN")) {
    n.kind = YamlNode::Kind::Float;
    n.f = std::nan("");
    return n;
  }
  n.kind = YamlNode::Kind::Text;
  n.text = v;
  return n;
}

bool same_key(const YamlNode& a, const YamlNode& b) {
  // Values of different kinds are different keys: 1, "1" and 1.0 may stand in one mapping.
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case YamlNode::Kind::Null: return true;
    case YamlNode::Kind::Bool: return a.b == b.b;
    case YamlNode::Kind::Int: return a.i == b.i;
    case YamlNode::Kind::UInt: return a.u == b.u;
    case YamlNode::Kind::Float: return a.f == b.f;
    case YamlNode::Kind::Text: return a.text == b.text;
    default: return false;  // collections as keys are never equal here
  }
}

// Thrown from the event callbacks, which return nothing and so have no other way to stop the
// parser. parse_yaml() catches it.
struct Failure {
  std::string message;
};

class Builder : public YAML::EventHandler {
 public:
  std::optional<YamlNode> root;
  size_t documents = 0;

  void OnDocumentStart(const YAML::Mark&) override { ++documents; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& m, YAML::anchor_t a) override { add(YamlNode{}, a, m); }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t a) override {
    auto it = anchors_.find(a);
    // An anchor is registered when its node is complete, so an alias inside the very collection it
    // names ends here too.
    if (it == anchors_.end()) throw Failure{"unknown alias" + where(m)};
    const size_t size = count(it->second);
    // The size is counted before anything is copied, because nested aliases multiply: ten
    // references to a list of ten such lists already mean over a hundred nodes. Testing size alone
    // first keeps the sum from overflowing.
    if (size > kYamlNodeBudget || spent_ + size > kYamlNodeBudget) {
      throw Failure{"aliases expand beyond " + std::to_string(kYamlNodeBudget) + " nodes" + where(m)};
    }
    spent_ += size;
    add(it->second, 0, m);
  }
  void OnScalar(const YAML::Mark& m, const std::string& tag, YAML::anchor_t a, const std::string& v) override {
    YamlNode n;
    // yaml-cpp reports "!" for a quoted scalar without a tag and "?" for a plain one. So "1" in
    // quotes stays text, while a bare 1 becomes an Int.
    if (tag == "!") {
      n.kind = YamlNode::Kind::Text;
      n.text = v;
    } else {
      n = resolve_plain(v);
      if (tag != "?") n.tag = tag;
    }
    add(std::move(n), a, m);
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t a,
                       YAML::EmitterStyle::value) override {
    open(YamlNode::Kind::Seq, tag, a, m);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t a, YAML::EmitterStyle::value) override {
    open(YamlNode::Kind::Map, tag, a, m);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Open {
    YamlNode node;
    YAML::anchor_t anchor;
    YAML::Mark mark;
    // Set while a mapping has received a key but not yet its value; unused for sequences.
    std::optional<YamlNode> pending_key;
  };

  static std::string where(const YAML::Mark& m) {
    // yaml-cpp counts lines and columns from zero, people from one.
    return " at line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
  }

  static size_t count(const YamlNode& n) {
    // Counts the node itself and keys as well as values: {a: 1} is 3.
    size_t c = 1;
    for (const auto& i : n.items) c += count(i);
    for (const auto& [k, v] : n.entries) c += count(k) + count(v);
    return c;
  }

  void open(YamlNode::Kind kind, const std::string& tag, YAML::anchor_t a, const YAML::Mark& m) {
    YamlNode n;
    n.kind = kind;
    if (tag != "?" && tag != "!") n.tag = tag;
    stack_.push_back(Open{std::move(n), a, m, std::nullopt});
  }

  void close() {
    // Taken off the stack before add() runs, since add() treats the top as the parent; the
    // finished collection would otherwise be added to itself.
    Open top = std::move(stack_.back());
    stack_.pop_back();
    add(std::move(top.node), top.anchor, top.mark);
  }

  void add(YamlNode n, YAML::anchor_t anchor, const YAML::Mark& m) {
    if (++spent_ > kYamlNodeBudget) throw Failure{"document exceeds " + std::to_string(kYamlNodeBudget) + " nodes"};
    // Copied before the node is moved into its parent, so later aliases have a value of their own
    // to copy.
    if (anchor) anchors_[anchor] = n;
    // With no collection open, this is the document's top node.
    if (stack_.empty()) {
      root = std::move(n);
      return;
    }
    Open& top = stack_.back();
    if (top.node.kind == YamlNode::Kind::Seq) {
      top.node.items.push_back(std::move(n));
      return;
    }
    // A mapping delivers keys and values in turn. Without a pending key this node is a key, and it
    // is checked at once, so {a: 1, a: 2} fails at the second "a".
    if (!top.pending_key) {
      for (const auto& [k, v] : top.node.entries) {
        if (same_key(k, n)) {
          throw Failure{(n.is_text() ? "duplicate field `" + n.text + "`" : std::string("duplicate key")) + where(m)};
        }
      }
      top.pending_key = std::move(n);
      return;
    }
    top.node.entries.push_back(YamlEntry{std::move(*top.pending_key), std::move(n)});
    // A moved-from optional still holds a value; without the reset the next key would be taken for
    // a value.
    top.pending_key.reset();
  }

  std::vector<Open> stack_;
  std::map<YAML::anchor_t, YamlNode> anchors_;
  size_t spent_ = 0;
};

}  // namespace

Expected<std::optional<YamlNode>, std::string> parse_yaml(std::string_view text) {
  std::istringstream in{std::string(text)};
  Builder b;
  try {
    YAML::Parser parser(in);
    // Text without a document is a success with an empty optional, which callers can tell from a
    // parse error.
    if (!parser.HandleNextDocument(b)) return std::optional<YamlNode>();
    // A builder of its own, so that looking for a second document can't overwrite the first one's
    // root.
    Builder second;
    if (parser.HandleNextDocument(second)) return unexpected(std::string("more than one document in the file"));
  } catch (const YAML::Exception& e) {
    return unexpected(std::string(e.what()));
  } catch (const Failure& f) {
    return unexpected(f.message);
  }
  return std::optional<YamlNode>(std::move(b.root));
}

// Recurses through the tree; the first failure anywhere ends the conversion and is passed up
// unchanged. Tags are not carried over.
Expected<nlohmann::json, std::string> yaml_node_to_json(const YamlNode& n) {
  switch (n.kind) {
    case YamlNode::Kind::Null: return nlohmann::json(nullptr);
    case YamlNode::Kind::Bool: return nlohmann::json(n.b);
    case YamlNode::Kind::Int: return nlohmann::json(n.i);
    case YamlNode::Kind::UInt: return nlohmann::json(n.u);
    case YamlNode::Kind::Float: return nlohmann::json(n.f);
    case YamlNode::Kind::Text: return nlohmann::json(n.text);
    case YamlNode::Kind::Seq: {
      nlohmann::json arr = nlohmann::json::array();
      for (const YamlNode& item : n.items) {
        auto v = yaml_node_to_json(item);
        if (!v) return v;
        arr.push_back(std::move(*v));
      }
      return arr;
    }
    case YamlNode::Kind::Map: {
      nlohmann::json obj = nlohmann::json::object();
      for (const auto& [k, v] : n.entries) {
        std::string key;
        // JSON keys are strings, so scalar keys are written out as text: 1.5 becomes "1.5" and
        // true becomes "true". The parser accepts a collection as a key; it is refused here.
        switch (k.kind) {
          case YamlNode::Kind::Text: key = k.text; break;
          case YamlNode::Kind::Null: key = "null"; break;
          case YamlNode::Kind::Bool: key = k.b ? "true" : "false"; break;
          case YamlNode::Kind::Int: key = std::to_string(k.i); break;
          case YamlNode::Kind::UInt: key = std::to_string(k.u); break;
          case YamlNode::Kind::Float: key = nlohmann::json(k.f).dump(); break;
          default: return unexpected(std::string("a mapping key must be a scalar, not a sequence or mapping"));
        }
        auto value = yaml_node_to_json(v);
        if (!value) return value;
        obj[key] = std::move(*value);
      }
      return obj;
    }
  }
  return nlohmann::json(nullptr);
}

}  // namespace ombrix::mcp
