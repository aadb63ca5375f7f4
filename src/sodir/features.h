// GeoJSON features of a FactMaps layer turned into CSV rows: each feature's
// attributes become one row, its geometry a WKT text in "wkt_geometry",
// epoch-millisecond columns that look like dates become calendar dates, and
// every value has one fixed cell text. Nothing here fails: input of the wrong
// shape gives fewer rows, no WKT or no position.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "sodir/json_text.h"

namespace ombrix::sodir {

inline constexpr std::string_view kWktColumn = "wkt_geometry";

using FeatureRow = std::vector<std::pair<std::string, Json>>;
using RowMap = absl::flat_hash_map<std::string, Json>;

FeatureRow feature_properties_row(const Json& properties);
// Appends the rows of one GeoJSON page; returns how many features it held.
size_t append_page_rows(const Json& page, std::vector<FeatureRow>& rows);

std::optional<std::string> geometry_to_wkt(const Json& geometry);
std::vector<std::string> write_wkt_coords(const Json& positions);
std::string write_wkt_point(const std::vector<std::string>& parts);
std::string write_wkt_linestring(const std::vector<std::string>& parts);
std::string write_wkt_polygon(const std::vector<std::string>& parts);
std::string write_wkt_multipoint(const std::vector<std::string>& parts);
std::string write_wkt_multipolygon(const std::vector<std::string>& parts);

bool is_date_column(std::string_view name);
std::optional<std::string> normalize_date_field(int64_t millis);
void normalize_date_columns(const std::vector<std::string>& header, std::vector<RowMap>& rows);

// The sorted union of the column names with "wkt_geometry" last (when any
// row has it), and the rows as name->value maps (a later pair wins).
std::vector<std::string> rows_header(const std::vector<FeatureRow>& rows);
std::vector<RowMap> rows_to_maps(std::vector<FeatureRow>&& rows);

// The cell text of a value (null gives the empty text).
void append_cell_text(const Json& v, std::string& out);
std::string cell_text(const Json& v);
// Shortest round-trip decimal without exponent, no fraction when integral.
void append_coordinate(double v, std::string& out);

}  // namespace ombrix::sodir
