/*
 * Turns graph metadata and values into the short strings that make up the describe text.
 * Capability flags take a path of their own: type_capabilities collects what each type has itself,
 * propagate_capabilities then merges child flags into parents in place, and type_inventory_entry
 * renders the result as codes. Propagation has to run before rendering if a parent is to show what
 * its supporting types carry. The functions keep no state between calls; they read the DirGraph
 * and return a value or append to the caller's string.
 */
#include "graph/introspection/describe_text.h"

#include <algorithm>
#include <cmath>

#include "common/text.h"
#include "datatypes/date.h"
#include "datatypes/value_format.h"
#include "graph/dir_graph.h"

namespace ombrix::describe {

// One pass over the input, so the `&` of an inserted entity is not escaped again: `<&` becomes
// `&lt;&amp;`. Calling it twice on the same text would double the escapes. Multi-byte UTF-8 passes
// through untouched, since its bytes never equal an ASCII character.
std::string xml_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Takes raw names, because escaping happens once, after joining. Twelve names give the first ten
// followed by `,... (12 total)`.
std::string endpoint_text(const std::vector<std::string>& names) {
  std::string joined;
  const size_t shown = std::min<size_t>(names.size(), 10);
  for (size_t i = 0; i < shown; ++i) joined += (i ? "," : "") + names[i];
  if (names.size() > 10) joined += ",... (" + std::to_string(names.size()) + " total)";
  return xml_escape(joined);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (low(a[i]) != low(b[i])) return false;
  return true;
}

bool is_supporting(const DirGraph& g, std::string_view type) {
  return !g.parent_types.empty() && g.parent_types.contains(map_key(type));
}

std::vector<std::string> core_type_names(const DirGraph& g) {
  std::vector<std::string> names = g.type_indices.type_names();
  if (!g.parent_types.empty())
    std::erase_if(names, [&](const std::string& n) { return g.parent_types.contains(n); });
  return names;
}

// Supporting types don't count towards the tier: 20 types of which 6 are supporting leave 14,
// which is tier 0.
int describe_size_tier(const DirGraph& g) {
  const size_t n = core_type_names(g).size();
  if (n < 16) return 0;
  if (n < 201) return 1;
  if (n < 5001) return 2;
  return 3;
}

TypeCapabilities capabilities_of(const DirGraph& g, std::string_view name) {
  TypeCapabilities c;
  c.timeseries = g.timeseries_configs.contains(map_key(name));
  if (const SpatialConfig* s = g.get_spatial_config(name)) {
    c.location = s->location.has_value() || !s->points.empty();
    c.geometry = s->geometry.has_value() || !s->shapes.empty();
  }
  // Fallback for types whose spatial configuration yields no location: a declared property of type
  // `point`, in any letter case, is enough.
  if (!c.location) {
    if (const TypeNameMap* props = g.get_node_type_metadata(name))
      for (const auto& [p, t] : *props)
        if (ascii_iequals(t, "point")) c.location = true;
  }
  for (const auto& [key, store] : g.embeddings)
    if (key.node_type == name) c.embeddings = true;
  return c;
}

CapabilityMap type_capabilities(const DirGraph& g) {
  CapabilityMap out;
  for (const std::string& name : g.type_indices.type_names()) out.insert_or_assign(name, capabilities_of(g, name));
  return out;
}

void propagate_capabilities(CapabilityMap& caps, const StringMap& parent_types) {
  // Flags are copied out before any are merged, which keeps the lift to one level whatever the
  // map's iteration order. With A under B and B under C, C receives B's own flags but not those B
  // gains from A.
  std::vector<std::pair<std::string, TypeCapabilities>> lifted;
  for (const auto& [child, parent] : parent_types)
    if (auto it = caps.find(child); it != caps.end()) lifted.emplace_back(parent, it->second);
  for (const auto& [parent, c] : lifted) {
    auto it = caps.find(parent);
    // A parent without an entry is skipped rather than created, so the set of types in the map
    // doesn't change.
    if (it == caps.end()) continue;
    it->second.timeseries |= c.timeseries;
    it->second.location |= c.location;
    it->second.geometry |= c.geometry;
    it->second.embeddings |= c.embeddings;
  }
}

// A type `Road` with 120 nodes, 5 properties and both spatial flags gives `Road[m,l,geo]`. The two
// scales share letters, so position matters: size comes first, then property count.
std::string type_inventory_entry(std::string_view name, uint64_t node_count, uint64_t property_count,
                                 const TypeCapabilities& caps) {
  const char* size = node_count < 10      ? "vs"
                     : node_count < 100   ? "s"
                     : node_count < 1000  ? "m"
                     : node_count < 10000 ? "l"
                                          : "vl";
  const char* props = property_count < 4    ? "vl"
                      : property_count < 9  ? "l"
                      : property_count < 16 ? "m"
                      : property_count < 31 ? "h"
                                            : "vh";
  std::string codes;
  auto add = [&](const char* c) {
    if (!codes.empty()) codes += ',';
    codes += c;
  };
  if (caps.timeseries) add("ts");
  // Geometry takes precedence, so `loc` appears only for types with a location and no geometry.
  if (caps.geometry) add("geo");
  else if (caps.location) add("loc");
  if (caps.embeddings) add("vec");
  std::string out = xml_escape(name);
  out += '[';
  out += size;
  out += ',';
  out += props;
  if (!codes.empty()) out += "," + codes;
  out += ']';
  return out;
}

uint64_t declared_property_count(const DirGraph& g, std::string_view type) {
  const TypeNameMap* m = g.get_node_type_metadata(type);
  return m ? m->size() : 0;
}

namespace {

std::string float_text(double x) { return format_float_plain(x); }

// Byte length of the first `chars` Unicode scalar values of valid UTF-8.
size_t utf8_prefix_bytes(std::string_view s, uint64_t chars) {
  size_t i = 0;
  for (uint64_t n = 0; n < chars && i < s.size(); ++n) {
    // Steps over the lead byte, then its continuation bytes (10xxxxxx), so a cut never splits a
    // character.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

uint64_t utf8_length(std::string_view s) {
  uint64_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

// The result isn't XML-escaped.
std::string sample_value_text(const Value& v, std::optional<uint64_t> truncate) {
  switch (v.tag()) {
    case ValueTag::UniqueId: return std::to_string(v.as_unique_id());
    case ValueTag::Int64: return std::to_string(v.as_int64());
    case ValueTag::Float64: return float_text(v.as_float64());
    case ValueTag::String: {
      const std::string& s = v.as_string();
      // Length is measured in characters, not bytes. With a limit of 10, a 12-character string
      // keeps 7 characters plus the dots, 10 in all. Limits of 3 or less leave the string whole,
      // which also keeps the unsigned subtraction from wrapping.
      if (truncate && *truncate > 3 && utf8_length(s) > *truncate)
        return s.substr(0, utf8_prefix_bytes(s, *truncate - 3)) + "...";
      return s;
    }
    case ValueTag::Boolean: return v.as_boolean() ? "true" : "false";
    case ValueTag::DateTime: return format_date(v.as_date());
    case ValueTag::Point:
      return "(" + float_text(v.as_point().lat) + "," + float_text(v.as_point().lon) + ")";
    case ValueTag::Null: return "";
    case ValueTag::NodeRef: return "node#" + std::to_string(v.as_node_ref());
    case ValueTag::Duration: {
      const Duration& d = v.as_duration();
      return "dur(M=" + std::to_string(d.months) + ",D=" + std::to_string(d.days) + ",S=" + std::to_string(d.seconds) +
             ")";
    }
    default: return format_value(v);
  }
}

bool is_null_or_nan(const Value& v) {
  // The tag is tested first so that as_float64 is only called on a Float64.
  return v.is_null() || (v.tag() == ValueTag::Float64 && std::isnan(v.as_float64()));
}

void header_flag_lines(std::string& out, const DirGraph& g) {
  if (g.read_only) out += "  <read-only>Cypher mutations disabled: CREATE, SET, DELETE, REMOVE, MERGE</read-only>\n";
  if (g.schema_locked)
    out += "  <schema-locked>Mutations validated against schema \xE2\x80\x94 unknown types/properties "
           "rejected</schema-locked>\n";
}

}  // namespace ombrix::describe
