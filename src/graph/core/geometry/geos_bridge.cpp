/*
 * Converts between Geometry values and GEOS geometries, and keeps the GEOS state that each thread
 * needs. Outward, to_geos calls build, which picks a builder by kind and recurses through
 * collections; inward, from_geos reads coordinates back and recurses the same way. Both run on the
 * handle from thread_context, where the error handler also leaves its message. A caller that sees
 * a null result picks that message up with take_geos_error before making another GEOS call that
 * could replace it.
 */
#include "graph/core/geometry/geos_bridge.h"

#include <cstdarg>
#include <cstdio>

namespace ombrix::geo::detail {

namespace {

// The handlers are registered with this object's address, so it has to stay in one place for as
// long as the handle is in use. The thread_local in thread_context gives it that fixed place.
struct ThreadContext {
  GEOSContextHandle_t handle = nullptr;
  std::string last_error;
  GEOSWKTReader* reader = nullptr;
  GEOSWKTWriter* writer = nullptr;

  ThreadContext() {
    handle = GEOS_init_r();
    GEOSContext_setErrorMessageHandler_r(handle, &ThreadContext::on_message, this);
    GEOSContext_setNoticeMessageHandler_r(handle, &ThreadContext::on_notice, this);
  }
  // The reader and writer are destroyed through the handle, so they have to go before
  // GEOS_finish_r releases it. Either is null if the thread never asked for it.
  ~ThreadContext() {
    if (reader) GEOSWKTReader_destroy_r(handle, reader);
    if (writer) GEOSWKTWriter_destroy_r(handle, writer);
    GEOS_finish_r(handle);
  }

  static void on_message(const char* message, void* self) {
    static_cast<ThreadContext*>(self)->last_error = message ? message : "";
  }
  // Notices (such as "Self-intersection at ...") are not failures; they are
  // dropped.
  static void on_notice(const char*, void*) {}
};

ThreadContext& thread_context() {
  thread_local ThreadContext ctx;
  return ctx;
}

// GEOS copies the doubles, so the vector may die after the call. The buffer is read as interleaved
// x, y without Z or M: {(1,2),(3,4)} is seen as 1, 2, 3, 4. The static_assert guards this, because
// adding a field to Coord would shift each pair after the first.
GEOSCoordSequence* make_seq(GEOSContextHandle_t h, const std::vector<Coord>& coords) {
  static_assert(sizeof(Coord) == 2 * sizeof(double));
  return GEOSCoordSeq_copyFromBuffer_r(h, reinterpret_cast<const double*>(coords.data()),
                                       static_cast<unsigned>(coords.size()), 0, 0);
}

// Creating the ring hands the sequence over to GEOS, so it is not destroyed here. The ring must
// already be closed; GEOS answers null otherwise.
GEOSGeometry* make_ring(GEOSContextHandle_t h, const Ring& ring) {
  GEOSCoordSequence* seq = make_seq(h, ring);
  return seq ? GEOSGeom_createLinearRing_r(h, seq) : nullptr;
}

GEOSGeometry* make_polygon(GEOSContextHandle_t h, const PolygonData& p) {
  if (p.exterior.empty()) return GEOSGeom_createEmptyPolygon_r(h);
  GEOSGeometry* shell = make_ring(h, p.exterior);
  if (!shell) return nullptr;
  std::vector<GEOSGeometry*> holes;
  for (const Ring& r : p.holes) {
    GEOSGeometry* hole = make_ring(h, r);
    // Until the polygon is created nothing else owns the shell and the earlier holes, so a refused
    // hole has to release them by hand.
    if (!hole) {
      GEOSGeom_destroy_r(h, shell);
      for (GEOSGeometry* x : holes) GEOSGeom_destroy_r(h, x);
      return nullptr;
    }
    holes.push_back(hole);
  }
  // GEOS takes over the shell and the holes here; the holes array itself is only read during the
  // call.
  return GEOSGeom_createPolygon_r(h, shell, holes.data(), static_cast<unsigned>(holes.size()));
}

// Takes ownership of the parts. The builders push a null for a part that GEOS refused, and one
// null rejects the whole collection: the other parts are freed and null is returned, so no member
// is silently dropped.
GEOSGeometry* make_collection(GEOSContextHandle_t h, int type, std::vector<GEOSGeometry*> parts) {
  for (GEOSGeometry* p : parts) {
    if (!p) {
      for (GEOSGeometry* x : parts) if (x) GEOSGeom_destroy_r(h, x);
      return nullptr;
    }
  }
  return GEOSGeom_createCollection_r(h, type, parts.data(), static_cast<unsigned>(parts.size()));
}

GEOSGeometry* build(GEOSContextHandle_t h, const Geometry& g) {
  switch (g.kind) {
    case GeometryKind::Point:
      if (g.coords.empty()) return GEOSGeom_createEmptyPoint_r(h);
      return GEOSGeom_createPointFromXY_r(h, g.coords[0].x, g.coords[0].y);
    case GeometryKind::Line:
    case GeometryKind::LineString: {
      GEOSCoordSequence* seq = make_seq(h, g.coords);
      return seq ? GEOSGeom_createLineString_r(h, seq) : nullptr;
    }
    case GeometryKind::Triangle: {
      PolygonData p;
      p.exterior = g.coords;
      // A Triangle stores its corners without the closing one, so a, b, c becomes the ring a, b,
      // c, a that GEOS requires.
      if (!p.exterior.empty()) p.exterior.push_back(p.exterior.front());
      return make_polygon(h, p);
    }
    case GeometryKind::Rect: return make_polygon(h, PolygonData{rect_ring(g), {}});
    case GeometryKind::Polygon:
      if (g.polygons.empty()) return GEOSGeom_createEmptyPolygon_r(h);
      return make_polygon(h, g.polygons[0]);
    case GeometryKind::MultiPoint: {
      std::vector<GEOSGeometry*> parts;
      for (const Coord& c : g.coords) parts.push_back(GEOSGeom_createPointFromXY_r(h, c.x, c.y));
      return make_collection(h, GEOS_MULTIPOINT, std::move(parts));
    }
    case GeometryKind::MultiLineString: {
      std::vector<GEOSGeometry*> parts;
      for (const auto& line : g.lines) {
        GEOSCoordSequence* seq = make_seq(h, line);
        parts.push_back(seq ? GEOSGeom_createLineString_r(h, seq) : nullptr);
      }
      return make_collection(h, GEOS_MULTILINESTRING, std::move(parts));
    }
    case GeometryKind::MultiPolygon: {
      std::vector<GEOSGeometry*> parts;
      for (const PolygonData& p : g.polygons) parts.push_back(make_polygon(h, p));
      return make_collection(h, GEOS_MULTIPOLYGON, std::move(parts));
    }
    case GeometryKind::GeometryCollection: {
      std::vector<GEOSGeometry*> parts;
      for (const Geometry& m : g.members) parts.push_back(build(h, m));
      return make_collection(h, GEOS_GEOMETRYCOLLECTION, std::move(parts));
    }
  }
  return nullptr;
}

// The sequence belongs to the geometry and is only borrowed, so it must not be destroyed here. The
// coordinates are copied out, which lets the result outlive g.
GeoResult<std::vector<Coord>> read_seq(GEOSContextHandle_t h, const GEOSGeometry* g) {
  const GEOSCoordSequence* seq = GEOSGeom_getCoordSeq_r(h, g);
  if (!seq) return unexpected(take_geos_error());
  unsigned n = 0;
  GEOSCoordSeq_getSize_r(h, seq, &n);
  std::vector<Coord> out(n);
  for (unsigned i = 0; i < n; ++i) GEOSCoordSeq_getXY_r(h, seq, i, &out[i].x, &out[i].y);
  return out;
}

GeoResult<PolygonData> read_polygon(GEOSContextHandle_t h, const GEOSGeometry* g) {
  PolygonData p;
  // An empty polygon yields a PolygonData with no exterior rather than a failure. from_geos
  // therefore stores exactly one entry for a polygon, even an empty one.
  if (GEOSisEmpty_r(h, g) == 1) return p;
  OB_ASSIGN_OR_RETURN(p.exterior, read_seq(h, GEOSGetExteriorRing_r(h, g)));
  int holes = GEOSGetNumInteriorRings_r(h, g);
  for (int i = 0; i < holes; ++i) {
    OB_ASSIGN_OR_RETURN(Ring r, read_seq(h, GEOSGetInteriorRingN_r(h, g, i)));
    p.holes.push_back(std::move(r));
  }
  return p;
}

}  // namespace

GEOSContextHandle_t geos_ctx() { return thread_context().handle; }

GEOSWKTReader* wkt_reader() {
  ThreadContext& c = thread_context();
  if (!c.reader) c.reader = GEOSWKTReader_create_r(c.handle);
  return c.reader;
}

// The settings are applied once, when the writer is made, and hold for each later use on this
// thread. The context keeps ownership of the returned pointer.
GEOSWKTWriter* wkt_writer() {
  ThreadContext& c = thread_context();
  if (!c.writer) {
    c.writer = GEOSWKTWriter_create_r(c.handle);
    GEOSWKTWriter_setTrim_r(c.handle, c.writer, 1);
    GEOSWKTWriter_setOutputDimension_r(c.handle, c.writer, 2);
  }
  return c.writer;
}

// Only the error handler writes the message and a successful call does not reset it, so this
// belongs directly after the failing call. The explicit clear is needed because a moved-from
// string has no guaranteed content.
std::string take_geos_error() {
  std::string out = std::move(thread_context().last_error);
  thread_context().last_error.clear();
  return out;
}

void GeosDeleter::operator()(GEOSGeometry* g) const {
  // Uses the context of the thread that runs the deletion, which need not be the one that built
  // the geometry.
  if (g) GEOSGeom_destroy_r(geos_ctx(), g);
}

// The first corner is repeated at the end to close the ring: corners (0,0) and (2,1) give (2,0),
// (2,1), (0,1), (0,0), (2,0). With one corner missing the ring collapses onto the other, and with
// none it collapses onto the origin.
Ring rect_ring(const Geometry& rect) {
  const Coord lo = rect.coords.size() > 0 ? rect.coords[0] : Coord{};
  const Coord hi = rect.coords.size() > 1 ? rect.coords[1] : lo;
  return {{hi.x, lo.y}, {hi.x, hi.y}, {lo.x, hi.y}, {lo.x, lo.y}, {hi.x, lo.y}};
}

GeosPtr to_geos(const Geometry& g) { return GeosPtr(build(geos_ctx(), g)); }

GeoResult<Geometry> from_geos(const GEOSGeometry* g) {
  GEOSContextHandle_t h = geos_ctx();
  Geometry out;
  const bool empty = GEOSisEmpty_r(h, g) == 1;
  switch (GEOSGeomTypeId_r(h, g)) {
    case GEOS_POINT:
      out.kind = GeometryKind::Point;
      if (!empty) {
        Coord c;
        GEOSGeomGetX_r(h, g, &c.x);
        GEOSGeomGetY_r(h, g, &c.y);
        out.coords.push_back(c);
      }
      return out;
    case GEOS_LINESTRING:
    // A bare ring comes back as a LineString, since Geometry has no ring kind; it keeps its
    // closing coordinate.
    case GEOS_LINEARRING:
      out.kind = GeometryKind::LineString;
      if (!empty) { OB_ASSIGN_OR_RETURN(out.coords, read_seq(h, g)); }
      return out;
    case GEOS_POLYGON: {
      out.kind = GeometryKind::Polygon;
      OB_ASSIGN_OR_RETURN(PolygonData p, read_polygon(h, g));
      out.polygons.push_back(std::move(p));
      return out;
    }
    case GEOS_MULTIPOINT:
    case GEOS_MULTILINESTRING:
    case GEOS_MULTIPOLYGON:
    case GEOS_GEOMETRYCOLLECTION: {
      const int type = GEOSGeomTypeId_r(h, g);
      out.kind = type == GEOS_MULTIPOINT        ? GeometryKind::MultiPoint
                 : type == GEOS_MULTILINESTRING ? GeometryKind::MultiLineString
                 : type == GEOS_MULTIPOLYGON    ? GeometryKind::MultiPolygon
                                                : GeometryKind::GeometryCollection;
      int n = GEOSGetNumGeometries_r(h, g);
      for (int i = 0; i < n; ++i) {
        // The member is borrowed from g, and the recursive call copies it into a Geometry. A
        // member that fails to convert fails the whole collection.
        OB_ASSIGN_OR_RETURN(Geometry m, from_geos(GEOSGetGeometryN_r(h, g, i)));
        switch (out.kind) {
          // An empty member point has no coordinate to keep.
          case GeometryKind::MultiPoint: if (!m.coords.empty()) out.coords.push_back(m.coords[0]); break;
          case GeometryKind::MultiLineString: out.lines.push_back(std::move(m.coords)); break;
          // Indexing is valid because the polygon case pushes one entry even for an empty polygon.
          case GeometryKind::MultiPolygon: out.polygons.push_back(std::move(m.polygons[0])); break;
          default: out.members.push_back(std::move(m)); break;
        }
      }
      return out;
    }
    default: break;
  }
  return unexpected(std::string("unsupported geometry type"));
}

}  // namespace ombrix::geo::detail
