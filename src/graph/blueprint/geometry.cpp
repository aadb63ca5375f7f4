/*
 * Fills a node type's declared spatial columns from the GeoJSON in the table's "_geometry" column.
 * Property types are first searched for the columns to fill; each cell is then reduced to a bare
 * geometry, parsed by GEOS and turned into WKT, a centroid or both. Parsing runs in parallel into
 * one result slot per row, and the table itself is changed only afterwards, on the calling thread.
 * A cell that cannot be used gives empty results, not an error.
 */
#include "graph/blueprint/geometry.h"

#include <geos_c.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace ombrix::blueprint {

namespace {

// One GEOS context per thread, with its GeoJSON reader and WKT writer.
class GeosThread {
 public:
  GeosThread() {
    ctx_ = GEOS_init_r();
    reader_ = GEOSGeoJSONReader_create_r(ctx_);
    writer_ = GEOSWKTWriter_create_r(ctx_);
    // Trimming drops trailing zeros, precision -1 leaves coordinates unrounded, and dimension 3
    // keeps a Z value where the geometry has one.
    GEOSWKTWriter_setTrim_r(ctx_, writer_, 1);
    GEOSWKTWriter_setRoundingPrecision_r(ctx_, writer_, -1);
    GEOSWKTWriter_setOutputDimension_r(ctx_, writer_, 3);
  }
  // The context goes last, because destroying the reader and the writer still needs it.
  ~GeosThread() {
    GEOSWKTWriter_destroy_r(ctx_, writer_);
    GEOSGeoJSONReader_destroy_r(ctx_, reader_);
    GEOS_finish_r(ctx_);
  }
  // A copy would destroy the same GEOS handles twice.
  GeosThread(const GeosThread&) = delete;
  GeosThread& operator=(const GeosThread&) = delete;

  static GeosThread& get() {
    // Created on a thread's first use and destroyed when that thread ends. A GEOS context must not
    // be used by two threads at once, so the reference should stay on its thread.
    thread_local GeosThread t;
    return t;
  }

  GEOSContextHandle_t ctx() const { return ctx_; }
  GEOSGeoJSONReader* reader() const { return reader_; }
  GEOSWKTWriter* writer() const { return writer_; }

 private:
  GEOSContextHandle_t ctx_;
  GEOSGeoJSONReader* reader_;
  GEOSWKTWriter* writer_;
};

// FeatureCollection is absent, so such a cell yields no geometry.
const char* const kGeometryTypes[] = {"Point", "MultiPoint", "LineString", "MultiLineString",
                                      "Polygon", "MultiPolygon", "GeometryCollection"};

// The GeoJSON text of the geometry a cell stands for: a geometry object
// whole, a Feature's geometry; none for anything else.
std::optional<std::string> geometry_text(std::string_view cell) {
  // The last argument turns exceptions off; bad JSON comes back as a discarded value, so one
  // broken cell cannot stop the parallel loop.
  nlohmann::json doc = nlohmann::json::parse(cell.begin(), cell.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto type = doc.find("type");
  if (type == doc.end() || !type->is_string()) return std::nullopt;
  const std::string& name = type->get_ref<const std::string&>();
  if (name == "Feature") {
    auto g = doc.find("geometry");
    // A Feature may carry a null geometry, which is not an object and ends here.
    if (g == doc.end() || !g->is_object()) return std::nullopt;
    auto gt = g->find("type");
    if (gt == g->end() || !gt->is_string()) return std::nullopt;
    return g->dump();
  }
  // A bare geometry is passed on as its original text, with no second serialization.
  for (const char* t : kGeometryTypes)
    if (name == t) return std::string(cell);
  return std::nullopt;
}

}  // namespace

SpatialDeclarations spatial_declarations(const OrderedMap<std::string>& properties) {
  SpatialDeclarations d;
  for (const auto& e : properties) {
    if (e.value == "location.lat") d.latitude = e.key;
    else if (e.value == "location.lon") d.longitude = e.key;
    else if (e.value == "geometry") d.geometry = e.key;
  }
  return d;
}

SpatialConfig spatial_config(const SpatialDeclarations& d) {
  SpatialConfig c;
  if (d.latitude && d.longitude) c.location = std::make_pair(*d.latitude, *d.longitude);
  c.geometry = d.geometry;
  return c;
}

bool has_geometry_source(const CsvTable& table) { return table.find("_geometry").has_value(); }

DerivedGeometry derive_geometry(std::string_view geojson, bool want_wkt, bool want_centroid) {
  DerivedGeometry out;
  std::optional<std::string> text = geometry_text(geojson);
  if (!text) return out;
  GeosThread& g = GeosThread::get();
  // The geometry belongs to this function and is destroyed at the end. Null means GEOS could not
  // read the text, for example a Point without coordinates.
  GEOSGeometry* geom = GEOSGeoJSONReader_readGeometry_r(g.ctx(), g.reader(), text->c_str());
  if (!geom) return out;
  if (want_wkt) {
    if (char* wkt = GEOSWKTWriter_write_r(g.ctx(), g.writer(), geom)) {
      out.wkt = wkt;
      // GEOS allocated the string, so it is freed through GEOS once `out.wkt` holds its copy.
      GEOSFree_r(g.ctx(), wkt);
    }
  }
  // GEOSisEmpty_r returns 1 for empty and 2 for an error, so only 0 goes on. An empty geometry can
  // thus have WKT but no centroid.
  if (want_centroid && GEOSisEmpty_r(g.ctx(), geom) == 0) {
    if (GEOSGeometry* c = GEOSGetCentroid_r(g.ctx(), geom)) {
      double x = 0, y = 0;
      // Both coordinates must be read before either is stored, so latitude and longitude are set
      // together or not at all. A rectangle from (0, 0) to (4, 2) gives longitude 2 and latitude
      // 1.
      if (GEOSisEmpty_r(g.ctx(), c) == 0 && GEOSGeomGetX_r(g.ctx(), c, &x) == 1 &&
          GEOSGeomGetY_r(g.ctx(), c, &y) == 1) {
        out.lon = x;
        out.lat = y;
      }
      GEOSGeom_destroy_r(g.ctx(), c);
    }
  }
  GEOSGeom_destroy_r(g.ctx(), geom);
  return out;
}

void derive_spatial_columns(const SpatialDeclarations& d, CsvTable& table) {
  std::optional<size_t> src = table.find("_geometry");
  if (!src || !d.any()) return;
  const size_t rows = table.row_count();
  // Sized before the loop, so each worker writes only its own rows' slots and no lock is needed.
  std::vector<DerivedGeometry> derived(rows);
  const bool want_centroid = d.latitude || d.longitude;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, rows, 256), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i)
      if (!table.is_null(i, *src)) derived[i] = derive_geometry(table.text(i, *src), d.geometry.has_value(), want_centroid);
  });
  // Runs after all rows are derived, so a declared column that is itself named "_geometry" can be
  // overwritten without spoiling the other columns. An existing column is replaced whole: rows
  // without a result lose their old value.
  auto fill = [&](const std::string& name, auto&& text_of) {
    std::optional<size_t> col = table.find(name);
    if (!col) col = table.append_column(name);
    std::vector<std::optional<std::string>> cells(rows);
    for (size_t i = 0; i < rows; ++i) cells[i] = text_of(derived[i]);
    table.set_column(*col, cells);
  };
  auto number = [](std::optional<double> v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    return format_float_plain(*v);
  };
  if (d.geometry) fill(*d.geometry, [](const DerivedGeometry& g) { return g.wkt; });
  if (d.latitude) fill(*d.latitude, [&](const DerivedGeometry& g) { return number(g.lat); });
  if (d.longitude) fill(*d.longitude, [&](const DerivedGeometry& g) { return number(g.lon); });
}

}  // namespace ombrix::blueprint
