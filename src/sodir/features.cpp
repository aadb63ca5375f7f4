/*
 * Converts GeoJSON pages to table rows and JSON values to cell text. append_page_rows adds one row
 * per feature, attributes first and the geometry as WKT last; rows_header and rows_to_maps then
 * give the column list and the lookup form, and normalize_date_columns rewrites timestamps inside
 * those maps. rows_to_maps empties the list it is given, so rows_header has to run before it. WKT
 * positions and plain decimal cells share append_coordinate, which does not depend on the locale.
 */
#include "sodir/features.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>

#include <date/date.h>

namespace ombrix::sodir {
namespace {

// Numeric strings and booleans do not count as numbers, so position_text drops a position that
// holds one.
std::optional<double> number_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

// Takes the first two members as x and y and ignores further ones such as a height: [2.5, 60, 10]
// gives "2.5 60".
std::optional<std::string> position_text(const Json& p) {
  if (!p.is_array() || p.size() < 2) return std::nullopt;
  auto x = number_of(p[0]);
  auto y = number_of(p[1]);
  if (!x || !y) return std::nullopt;
  std::string out;
  append_coordinate(*x, out);
  out.push_back(' ');
  append_coordinate(*y, out);
  return out;
}

std::string joined(std::string_view head, const std::vector<std::string>& parts, std::string_view tail) {
  std::string out(head);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += parts[i];
  }
  out += tail;
  return out;
}

// "(x y, ...)" of a ring with at least 3 valid positions.
std::optional<std::string> ring_text(const Json& ring) {
  // Bad positions are already left out here, so a ring of four with two bad ones counts 2 and is
  // refused.
  std::vector<std::string> pos = write_wkt_coords(ring);
  if (pos.size() < 3) return std::nullopt;
  return joined("(", pos, ")");
}

std::vector<std::string> usable_rings(const Json& rings) {
  std::vector<std::string> out;
  if (!rings.is_array()) return out;
  for (const Json& r : rings) {
    if (auto t = ring_text(r)) out.push_back(std::move(*t));
  }
  return out;
}

// Writes the shortest digits in exponent form as "1.5e-6" / "1e+16".
void append_exponent_form(double v, std::string& out) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, size_t(res.ptr - buf));
  size_t e = s.find('e');
  out.append(s.substr(0, e));
  out.push_back('e');
  // to_chars writes at least two exponent digits: 1.5e-06 splits into "1.5", '-' and "06", and the
  // loop below cuts the last part to "6". It stops at one digit, so the exponent is never empty.
  std::string_view exp = s.substr(e + 1);
  char sign = '+';
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
    sign = exp[0];
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  out.push_back(sign);
  out.append(exp);
}

// Zero and magnitudes from 1e-5 up to, but not including, 1e16 print as plain decimals; the rest
// take the exponent form. So 0.00001 stays "0.00001", while 1e16 becomes "1e+16".
void append_double_cell(double v, std::string& out) {
  double mag = v < 0 ? -v : v;
  if (mag == 0.0 || (mag >= 1e-5 && mag < 1e16)) {
    size_t start = out.size();
    append_coordinate(v, out);
    // The search begins at this number's own text because out may already hold part of an array:
    // after "[1.5," the value 2.0 must still get its ".0".
    if (out.find('.', start) == std::string::npos) out += ".0";
    return;
  }
  append_exponent_form(v, out);
}

// Inside an array or object strings are quoted and null is spelled out, unlike in a top-level
// cell, where a string is raw and null is empty. Other scalars go through append_cell_text, which
// in turn sends containers here.
void append_compact_json(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& e : v) {
        if (!first) out.push_back(',');
        first = false;
        append_compact_json(e, out);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        out += json_quote(it.key());
        out.push_back(':');
        append_compact_json(it.value(), out);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::string: out += json_quote(v.get_ref<const std::string&>()); return;
    case Json::value_t::null: out += "null"; return;
    default: append_cell_text(v, out); return;
  }
}

}  // namespace

void append_coordinate(double v, std::string& out) {
  // The longest fixed form of a finite double stays below 330 characters, so to_chars cannot run
  // out of room and its error code is not looked at.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

FeatureRow feature_properties_row(const Json& properties) {
  FeatureRow row;
  if (!properties.is_object()) return row;
  // The extra slot is for the WKT pair that append_page_rows may add.
  row.reserve(properties.size() + 1);
  for (auto it = properties.begin(); it != properties.end(); ++it) row.emplace_back(it.key(), it.value());
  return row;
}

// Every element of the features array yields a row, an empty one if it is not an object, so the
// result equals the number of rows added and can be compared with the page size.
size_t append_page_rows(const Json& page, std::vector<FeatureRow>& rows) {
  if (!page.is_object()) return 0;
  auto f = page.find("features");
  if (f == page.end() || !f->is_array() || f->empty()) return 0;
  for (const Json& feature : *f) {
    FeatureRow row;
    if (feature.is_object()) {
      auto props = feature.find("properties");
      row = feature_properties_row(props == feature.end() ? Json() : *props);
      auto geom = feature.find("geometry");
      if (geom != feature.end() && !geom->is_null()) {
        // A geometry that cannot be written gives an empty text, so the column still exists; a
        // missing or null one adds no pair. Being last, the pair replaces a property of the same
        // name in rows_to_maps.
        row.emplace_back(std::string(kWktColumn), Json(geometry_to_wkt(*geom).value_or(std::string())));
      }
    }
    rows.push_back(std::move(row));
  }
  return f->size();
}

std::vector<std::string> write_wkt_coords(const Json& positions) {
  std::vector<std::string> out;
  if (!positions.is_array()) return out;
  for (const Json& p : positions) {
    if (auto t = position_text(p)) out.push_back(std::move(*t));
  }
  return out;
}

// The parts come ready written: "x y" positions for points, lines and multipoints, bracketed rings
// for a polygon, and bracketed lists of rings for a multipolygon.
std::string write_wkt_point(const std::vector<std::string>& parts) { return joined("POINT(", parts, ")"); }
std::string write_wkt_linestring(const std::vector<std::string>& parts) { return joined("LINESTRING(", parts, ")"); }
std::string write_wkt_polygon(const std::vector<std::string>& parts) { return joined("POLYGON(", parts, ")"); }
std::string write_wkt_multipoint(const std::vector<std::string>& parts) { return joined("MULTIPOINT(", parts, ")"); }
std::string write_wkt_multipolygon(const std::vector<std::string>& parts) {
  return joined("MULTIPOLYGON(", parts, ")");
}

// Unusable positions and rings are dropped first and the minimum is checked on what remains, so a
// LineString of [1,2], ["a",3], [4,5] gives "LINESTRING(1 2, 4 5)". Types other than the five
// below, such as MultiLineString, give nullopt.
std::optional<std::string> geometry_to_wkt(const Json& g) {
  if (!g.is_object()) return std::nullopt;
  auto type = g.find("type");
  auto coords = g.find("coordinates");
  if (type == g.end() || !type->is_string() || coords == g.end() || !coords->is_array() || coords->empty()) {
    return std::nullopt;
  }
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "Point") {
    auto p = position_text(*coords);
    if (!p) return std::nullopt;
    return write_wkt_point({*p});
  }
  if (t == "LineString") {
    auto pos = write_wkt_coords(*coords);
    if (pos.size() < 2) return std::nullopt;
    return write_wkt_linestring(pos);
  }
  if (t == "Polygon") {
    auto rings = usable_rings(*coords);
    if (rings.empty()) return std::nullopt;
    return write_wkt_polygon(rings);
  }
  if (t == "MultiPoint") {
    auto pos = write_wkt_coords(*coords);
    if (pos.empty()) return std::nullopt;
    return write_wkt_multipoint(pos);
  }
  if (t == "MultiPolygon") {
    std::vector<std::string> polys;
    for (const Json& poly : *coords) {
      auto rings = usable_rings(poly);
      // A polygon without a usable ring is left out, and the others are still written.
      if (!rings.empty()) polys.push_back(joined("(", rings, ")"));
    }
    if (polys.empty()) return std::nullopt;
    return write_wkt_multipolygon(polys);
  }
  return std::nullopt;
}

// Goes by the ending alone, ignoring ASCII case: "dateUpdated" matches, but so does "photo"
// through "to". normalize_date_columns therefore checks the values as well.
bool is_date_column(std::string_view name) {
  if (name.size() < 2) return false;
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  for (std::string_view end : {"date", "from", "to", "updated"}) {
    if (lower.ends_with(end)) return true;
  }
  return false;
}

std::optional<std::string> normalize_date_field(int64_t millis) {
  // Integer division rounds toward zero, so 1 is taken off when the remainder is negative. Here -1
  // ms gives second -1 and day -1, which is 1969-12-31 and not 1970-01-01.
  int64_t secs = millis / 1000 - ((millis % 1000) < 0 ? 1 : 0);
  int64_t days = secs / 86400 - ((secs % 86400) < 0 ? 1 : 0);
  // Years 0000 to 9999: the dates a four-digit year can write.
  constexpr int64_t kFirstDay = -719528;  // 0000-01-01
  constexpr int64_t kLastDay = 2932896;   // 9999-12-31
  // Checked before the cast to int, which a far-off day would overflow, and before the four-digit
  // year is printed.
  if (days < kFirstDay || days > kLastDay) return std::nullopt;
  date::year_month_day ymd{date::sys_days{date::days{int(days)}}};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
  return std::string(buf);
}

// The first non-null value decides for the whole column: unless it is an integer from the year
// 2000 on, the column stays as it is. Once accepted, each integer that fits int64_t is converted,
// even one before 2000, so 0 becomes 1970-01-01. Other values are left alone.
void normalize_date_columns(const std::vector<std::string>& header, std::vector<RowMap>& rows) {
  constexpr int64_t kYear2000Millis = 946684800000;
  for (const std::string& col : header) {
    if (!is_date_column(col)) continue;
    const Json* first = nullptr;
    for (const RowMap& r : rows) {
      auto it = r.find(col);
      if (it != r.end() && !it->second.is_null()) {
        first = &it->second;
        break;
      }
    }
    if (!first) continue;
    if (first->is_number_unsigned()) {
      // Values from 2^63 up do not fit int64_t and would come out negative from get<int64_t>()
      // below.
      if (first->get<uint64_t>() >= (uint64_t(1) << 63)) continue;
    } else if (!first->is_number_integer()) {
      continue;
    }
    if (first->get<int64_t>() < kYear2000Millis) continue;
    for (RowMap& r : rows) {
      auto it = r.find(col);
      if (it == r.end()) continue;
      Json& v = it->second;
      if (v.is_number_unsigned() && v.get<uint64_t>() >= (uint64_t(1) << 63)) continue;
      if (!v.is_number_integer()) continue;  // also true for unsigned below 2^63
      auto text = normalize_date_field(v.get<int64_t>());
      // A day outside the years 0000 to 9999 becomes null and so an empty cell.
      v = text ? Json(std::move(*text)) : Json();
    }
  }
}

std::vector<std::string> rows_header(const std::vector<FeatureRow>& rows) {
  // The views point into the strings of rows and are copied into header before returning. The
  // order is by bytes, so "B" comes before "a".
  std::set<std::string_view> names;
  bool wkt = false;
  for (const FeatureRow& r : rows) {
    for (const auto& [k, v] : r) {
      if (k == kWktColumn) wkt = true;
      else names.insert(k);
    }
  }
  std::vector<std::string> header(names.begin(), names.end());
  if (wkt) header.emplace_back(kWktColumn);
  return header;
}

std::vector<RowMap> rows_to_maps(std::vector<FeatureRow>&& rows) {
  std::vector<RowMap> out;
  out.reserve(rows.size());
  for (FeatureRow& r : rows) {
    RowMap m;
    m.reserve(r.size());
    for (auto& [k, v] : r) m.insert_or_assign(std::move(k), std::move(v));
    out.push_back(std::move(m));
  }
  // The names and values have been moved out, so the hollow rows are removed too.
  rows.clear();
  return out;
}

void append_cell_text(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::string: out += v.get_ref<const std::string&>(); return;
    // A JSON 3 is stored as an integer and prints "3"; 3.0 is stored as a float and prints "3.0".
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
    case Json::value_t::number_float: append_double_cell(v.get<double>(), out); return;
    case Json::value_t::array:
    case Json::value_t::object: append_compact_json(v, out); return;
    case Json::value_t::binary: return;
  }
}

std::string cell_text(const Json& v) {
  std::string out;
  append_cell_text(v, out);
  return out;
}

}  // namespace ombrix::sodir
