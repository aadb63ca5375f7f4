// Spatial and temporal role words of column_types.
#include "graph/mutation/column_config.h"

#include <algorithm>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"

namespace ombrix {

namespace {

// Folds only A to Z and leaves other bytes as they are, so the result does not depend on the
// locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Up to `max` pieces split at '.', the last one holding the rest.
std::vector<std::string> split_dots(std::string_view s, size_t max) {
  std::vector<std::string> out;
  // Stops splitting one piece short of `max`, so the rest stays whole: with max 3, "point.a.b.lat"
  // gives "point", "a" and "b.lat". The caller then rejects that last piece, which keeps dots out
  // of point names.
  while (out.size() + 1 < max) {
    size_t dot = s.find('.');
    if (dot == std::string_view::npos) break;
    out.emplace_back(s.substr(0, dot));
    s.remove_prefix(dot + 1);
  }
  out.emplace_back(s);
  return out;
}

}  // namespace

// One pass rewrites the types and collects the role columns; pairing is checked only afterwards,
// because the two halves of a location or point may come in any order. When a role word is
// repeated, the later column takes the role, though both columns are still rewritten.
Expected<ColumnRoleResult<SpatialConfig>, std::string> parse_spatial_column_types(
    const ColumnTypePairs& types) {
  ColumnTypePairs out;
  out.reserve(types.size());
  std::optional<std::string> lat, lon, geometry;
  // Point names in first-seen order, so that a failure names a stable one.
  std::vector<std::string> point_names;
  absl::flat_hash_map<std::string, std::string> point_lat, point_lon;
  absl::flat_hash_map<std::string, std::string> shapes;
  bool seen = false;

  for (const auto& [column, type] : types) {
    // Names are cut from the lowered text, so "Point.Home.Lat" and "point.home.lon" meet under
    // "home".
    const std::string t = ascii_lower(type);
    if (t == "location.lat") {
      lat = column;
      out.emplace_back(column, "float");
    } else if (t == "location.lon") {
      lon = column;
      out.emplace_back(column, "float");
    } else if (t == "geometry") {
      geometry = column;
      out.emplace_back(column, "str");
    } else if (starts_with(t, "point.")) {
      auto pieces = split_dots(t, 3);
      if (pieces.size() != 3 || (pieces[2] != "lat" && pieces[2] != "lon"))
        return Unexpected<std::string>{"Invalid spatial type '" + type + "' for column '" + column +
                                       "'. Expected 'point.<name>.lat' or 'point.<name>.lon'."};
      const std::string& name = pieces[1];
      // Has to run before the insert below: once either map holds the name, it no longer counts as
      // new and would be missing from the pairing check.
      if (!point_lat.contains(name) && !point_lon.contains(name)) point_names.push_back(name);
      (pieces[2] == "lat" ? point_lat : point_lon).insert_or_assign(name, column);
      out.emplace_back(column, "float");
    } else if (starts_with(t, "shape.")) {
      // 6 is the length of "shape.". The remainder is not split, so a shape name may contain dots.
      shapes.insert_or_assign(t.substr(6), column);
      out.emplace_back(column, "str");
    } else {
      // Other types pass through in the caller's spelling, not the lowered one, and do not count
      // as a role word.
      out.emplace_back(column, type);
      continue;
    }
    seen = true;
  }

  if (!seen) return ColumnRoleResult<SpatialConfig>{std::nullopt, types};

  SpatialConfig config;
  // True when exactly one half was given; neither half is fine and leaves the location unset.
  if (lat.has_value() != lon.has_value())
    return Unexpected<std::string>{
        "Incomplete location: both 'location.lat' and 'location.lon' must be specified."};
  if (lat) config.location = std::make_pair(*lat, *lon);
  for (const std::string& name : point_names) {
    // A listed name is in at least one of the two maps, so a miss here means its other half was
    // never given.
    auto a = point_lat.find(name);
    auto b = point_lon.find(name);
    if (a == point_lat.end() || b == point_lon.end())
      return Unexpected<std::string>{"Incomplete point '" + name + "': both 'point." + name + ".lat' and 'point." +
                                     name + ".lon' must be specified."};
    config.points.insert_or_assign(name, std::make_pair(a->second, b->second));
  }
  config.geometry = std::move(geometry);
  config.shapes = std::move(shapes);
  return ColumnRoleResult<SpatialConfig>{std::move(config), std::move(out)};
}

Expected<ColumnRoleResult<TemporalConfig>, std::string> parse_temporal_column_types(
    const ColumnTypePairs& types) {
  ColumnTypePairs out;
  out.reserve(types.size());
  std::optional<std::string> from, to;
  for (const auto& [column, type] : types) {
    const std::string t = ascii_lower(type);
    if (t == "validfrom") {
      from = column;
      out.emplace_back(column, "datetime");
    } else if (t == "validto") {
      to = column;
      out.emplace_back(column, "datetime");
    } else {
      out.emplace_back(column, type);
    }
  }
  if (!from && !to) return ColumnRoleResult<TemporalConfig>{std::nullopt, types};
  // Reached only when at least one end was given, so this catches exactly one missing.
  if (!from || !to)
    return Unexpected<std::string>{
        "Incomplete temporal config: both 'validFrom' and 'validTo' column types must be specified."};
  return ColumnRoleResult<TemporalConfig>{TemporalConfig{*from, *to}, std::move(out)};
}

}  // namespace ombrix
