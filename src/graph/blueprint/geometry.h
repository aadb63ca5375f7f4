// Spatial columns of blueprint node types. A type marks its latitude, longitude and
// geometry columns by the type names "location.lat", "location.lon" and
// "geometry"; when the CSV has a "_geometry" column of GeoJSON, those
// columns are derived from it: the geometry's WKT and its planar centroid.
// Rows are derived in parallel, each worker with its own GEOS context.
#pragma once

#include <optional>
#include <string>

#include "graph/blueprint/csv_loader.h"
#include "graph/blueprint/ordered_map.h"
#include "graph/schema_records.h"

namespace ombrix::blueprint {

struct SpatialDeclarations {
  std::optional<std::string> latitude, longitude, geometry;
  bool any() const { return latitude || longitude || geometry; }
};

// The last entry of each spatial type name wins.
SpatialDeclarations spatial_declarations(const OrderedMap<std::string>& properties);

// `location` only when both coordinates are declared.
SpatialConfig spatial_config(const SpatialDeclarations& d);

// Whether the table has a "_geometry" column to derive from.
bool has_geometry_source(const CsvTable& table);

// Replaces (or appends) the declared columns with the values derived from
// "_geometry": WKT text, latitude and longitude as plain decimal text; null
// for an empty cell, a FeatureCollection, a Feature without geometry or
// text that is not GeoJSON.
void derive_spatial_columns(const SpatialDeclarations& d, CsvTable& table);

// One GeoJSON text's WKT and centroid (x = longitude, y = latitude).
struct DerivedGeometry {
  std::optional<std::string> wkt;
  std::optional<double> lat, lon;
};
DerivedGeometry derive_geometry(std::string_view geojson, bool want_wkt, bool want_centroid);

}  // namespace ombrix::blueprint
