/*
 * Turns a Value into text through one recursive appender and a thin layer over it. The appender
 * dispatches on the tag, writes into a single growing string and descends into lists and maps,
 * while nodes, relationships and paths are only summarised, without their properties. The bare
 * form spells simple values itself and hands composites to the appender, so a text inside a list
 * is quoted although the same text alone is not. No state is kept between calls.
 */
#include "datatypes/value_format.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "common/text.h"
#include "datatypes/date.h"

namespace ombrix {
namespace {

// Two digits after the point, positional even for huge magnitudes.
void append_float_2dp(std::string& out, double x) {
  // Spelled out by hand because the C standard lets printf write an infinity as either "inf" or
  // "infinity".
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  // snprintf returns the length the full text needs, without the terminator, so n below 64 means
  // that nothing was cut off. 1e300 needs 301 digits plus ".00", 304 characters, and takes the
  // heap path below.
  char small[64];
  int n = std::snprintf(small, sizeof small, "%.2f", x);
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  // The extra byte holds the terminator that snprintf writes; the resize afterwards drops it
  // again.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.2f", x);
  big.resize(static_cast<size_t>(n));
  out += big;
}

void append_point(std::string& out, const Point& p) {
  out += "point(";
  out += format_float_plain(p.lat);
  out += ", ";
  out += format_float_plain(p.lon);
  out += ')';
}

// Labels A and B with id 7 give (:A:B {id: 7}); a node without labels gives (: {id: 7}).
void append_node(std::string& out, const NodeValue& n) {
  out += "(:";
  for (size_t i = 0; i < n.labels.size(); ++i) {
    if (i) out += ':';
    out += n.labels[i];
  }
  out += " {id: ";
  out += std::to_string(n.id);
  out += "})";
}

void append_rel(std::string& out, const RelValue& r) {
  out += "[:";
  out += r.rel_type;
  out += " {id: ";
  out += std::to_string(r.id);
  out += ", start: ";
  out += std::to_string(r.start_id);
  out += ", end: ";
  out += std::to_string(r.end_id);
  out += "}]";
}

void append_display(std::string& out, const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: out += std::to_string(v.as_unique_id()); return;
    case ValueTag::Int64: out += std::to_string(v.as_int64()); return;
    case ValueTag::Float64:
      // NaN must be caught here, since append_float_2dp singles out only the infinities.
      if (std::isnan(v.as_float64())) {
        out += "NULL";
      } else {
        append_float_2dp(out, v.as_float64());
      }
      return;
    case ValueTag::String:
      // Inner quotes stay as they are: the display form is for reading, not
      // for parsing back.
      out += '"';
      out += v.as_string();
      out += '"';
      return;
    case ValueTag::Boolean: out += v.as_boolean() ? "true" : "false"; return;
    case ValueTag::DateTime:
      out += '"';
      out += format_date(v.as_date());
      out += '"';
      return;
    case ValueTag::Point: append_point(out, v.as_point()); return;
    case ValueTag::Null: out += "NULL"; return;
    case ValueTag::NodeRef:
      out += "node#";
      out += std::to_string(v.as_node_ref());
      return;
    case ValueTag::Duration: {
      const Duration& d = v.as_duration();
      out += "duration(months=" + std::to_string(d.months) + ", days=" + std::to_string(d.days) +
             ", seconds=" + std::to_string(d.seconds) + ")";
      return;
    }
    case ValueTag::Node: append_node(out, v.as_node()); return;
    case ValueTag::Relationship: append_rel(out, v.as_relationship()); return;
    case ValueTag::Path:
      out += "path(nodes=" + std::to_string(v.as_path().nodes.size()) +
             ", rels=" + std::to_string(v.as_path().rels.size()) + ")";
      return;
    case ValueTag::List: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        append_display(out, e);
      }
      out += ']';
      return;
    }
    case ValueTag::Map: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        // Keys are written without quotes, in the ascending order in which ValueMap keeps its
        // entries.
        out += key;
        out += ": ";
        append_display(out, value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string format_value(const Value& v) {
  std::string out;
  append_display(out, v);
  return out;
}

std::string value_to_plain_string(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: return std::to_string(v.as_unique_id());
    case ValueTag::Int64: return std::to_string(v.as_int64());
    case ValueTag::Float64: return format_float_plain(v.as_float64());
    case ValueTag::String: return v.as_string();
    case ValueTag::Boolean: return v.as_boolean() ? "true" : "false";
    case ValueTag::DateTime: return format_date(v.as_date());
    case ValueTag::Point: {
      std::string out;
      append_point(out, v.as_point());
      return out;
    }
    // A null and an empty string both come out as empty text, so the caller has to tell them apart
    // by the tag.
    case ValueTag::Null: return std::string();
    case ValueTag::NodeRef: return "node#" + std::to_string(v.as_node_ref());
    case ValueTag::Duration: {
      const Duration& d = v.as_duration();
      return "duration(M=" + std::to_string(d.months) + ", D=" + std::to_string(d.days) +
             ", S=" + std::to_string(d.seconds) + ")";
    }
    // Composites take the display form whole, including its two-decimal floats and NULL for nested
    // nulls.
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path:
    case ValueTag::List:
    case ValueTag::Map: return format_value(v);
  }
  return std::string();
}

}  // namespace ombrix
