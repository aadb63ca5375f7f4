// KnowledgeGraph: the per-type spatial declarations (set_spatial, spatial),
// the five spatial filters of the fluent selection and the measures bounds,
// centroid and wkt_centroid. The geometry is that of the Cypher spatial
// functions, so both give the same answers on the same data.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/core/geometry/measures.h"
#include "graph/core/node_location.h"
#include "graph/dir_graph.h"
#include "graph/pyapi/knowledge_graph.h"
#include "py/args.h"
#include "py/dict_build.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

// ---- argument conversion ----

bool arg_str_pair(PyObject* o, const char* arg, std::pair<std::string, std::string>& out) {
  // Only a tuple will do: a list of two names is refused, as is any other sequence.
  if (!PyTuple_Check(o)) {
    raise_arg_type_error(arg, not_instance_reason(o, "tuple"));
    return false;
  }
  // The size is settled before the items are fetched, so indexes 0 and 1 below exist. ("lat",) is
  // refused with "got 1 items".
  if (PyTuple_Size(o) != 2) {
    raise_arg_type_error(arg, "expected a tuple of 2 str, got " + std::to_string(PyTuple_Size(o)) + " items");
    return false;
  }
  // Both items are reported under the name of the whole argument, and the first bad one ends the
  // check. On failure out may already hold the first name, so callers must not use it then.
  return arg_str(PyTuple_GetItem(o, 0), arg, out.first) && arg_str(PyTuple_GetItem(o, 1), arg, out.second);
}

bool check_dict(PyObject* o, const char* arg) {
  if (PyDict_Check(o)) return true;
  raise_arg_type_error(arg, not_instance_reason(o, "dict"));
  return false;
}

// Anything the float protocol converts (float, int, bool, __float__, __index__).
bool arg_real(PyObject* o, const char* arg, double& out) {
  out = PyFloat_AsDouble(o);
  // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a valid coordinate. Only a pending
  // exception tells them apart, so a latitude of -1.0 passes.
  if (out == -1.0 && PyErr_Occurred()) {
    // Only a TypeError is reworded to name the argument. Others, such as the OverflowError for an
    // int too large for a double or an exception raised in __float__, reach the caller unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    raise_arg_type_error(arg, not_instance_reason(o, "float"));
    return false;
  }
  return true;
}

bool arg_opt_bool_default(PyObject* o, const char* arg, bool& out) {
  std::optional<bool> v;
  if (!arg_opt_bool(o, arg, v)) return false;
  out = v.value_or(false);
  return true;
}

// A str, else the object's "wkt" attribute when it is a str.
bool wkt_argument(PyObject* o, std::string& out) {
  if (PyUnicode_Check(o)) return arg_str(o, "wkt", out);
  // Reading the attribute can run Python code, for example a property. That is why callers finish
  // this conversion before they use the graph.
  Ref attr = Ref::steal(PyObject_GetAttrString(o, "wkt"));
  if (!attr) {
    // Only a missing attribute becomes the TypeError about WKT. An exception of another kind
    // raised inside the property is passed on as it is.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError,
                      "Expected a WKT string or a geometry object with a .wkt property (e.g. shapely geometry)");
    }
    return false;
  }
  if (!PyUnicode_Check(attr.get())) {
    PyErr_SetString(PyExc_TypeError, "Object has a .wkt attribute but it did not return a string");
    return false;
  }
  return arg_str(attr.get(), "wkt", out);
}

// ---- field resolution ----

struct Fields {
  // The names of the properties that one call reads from each node. The initial values are used
  // when neither the arguments nor the type's declaration name a field.
  std::string lat = "latitude";
  std::string lon = "longitude";
  // Handed to the location lookup along with the two coordinate names. It is filled from the
  // declaration only; a geometry_field argument changes geometry below and not this.
  std::optional<std::string> geometry_fallback;
  std::string geometry = "geometry";
};

std::vector<uint32_t> candidates(const KgState& s) {
  const SelectionLevel* level = s.selection->current();
  // Without a current level the result is an empty vector. The filters then keep nothing, and the
  // measures return None.
  return level ? level->flat_nodes() : std::vector<uint32_t>{};
}

// The declaration of the type of the current level's first node applies to
// every node of the selection.
const SpatialConfig* configuration_of(const KgState& s, const std::vector<uint32_t>& nodes) {
  // Has to come first, as front() needs a node. Null stands for no declaration and makes
  // resolve_fields use its defaults, so an empty selection is not an error.
  if (nodes.empty()) return nullptr;
  const DirGraph& g = *s.inner;
  const NodeData* first = g.node_weight(nodes.front());
  if (!first) return nullptr;
  // The pointer leads into the graph, so it is used while the claim is held. resolve_fields copies
  // the names out of it.
  return g.get_spatial_config(g.interner.resolve(first->node_type));
}

Fields resolve_fields(const SpatialConfig* config, const std::optional<std::string>& lat_field,
                      const std::optional<std::string>& lon_field, const std::optional<std::string>& geometry_field) {
  Fields f;
  // One given name is enough to set the declared location aside for both coordinates. With a
  // declaration of ("lat", "lon") and lat_field="y", the fields read are "y" and "longitude", not
  // "y" and "lon".
  if (lat_field || lon_field) {
    f.lat = lat_field.value_or("latitude");
    f.lon = lon_field.value_or("longitude");
  } else if (config && config->location) {
    f.lat = config->location->first;
    f.lon = config->location->second;
  }
  // Set even when the coordinate names were given as arguments, so the declared geometry stays
  // available to the location lookup.
  if (config && config->geometry) f.geometry_fallback = *config->geometry;
  // The argument comes first, then the declaration, and failing both the initial "geometry" stays.
  if (geometry_field) f.geometry = *geometry_field;
  else if (config && config->geometry) f.geometry = *config->geometry;
  return f;
}

std::optional<geo::LatLon> location_of(const NodeData& n, const Fields& f) {
  std::optional<std::string_view> fallback;
  if (f.geometry_fallback) fallback = *f.geometry_fallback;
  return resolve_node_location(n.properties, f.lat, f.lon, fallback);
}

std::optional<geo::Geometry> geometry_of(const NodeData& n, const Fields& f) {
  auto v = n.properties.get(intern_key(f.geometry));
  // A missing property and a value that is not a str both mean that the node has no geometry. Text
  // that does not parse as WKT is treated the same way below: the node is left out and no
  // exception is raised.
  if (!v || !v->get().is(ValueTag::String)) return std::nullopt;
  auto g = geo::parse_wkt(v->get().as_string());
  if (!g) return std::nullopt;
  return std::move(*g);
}

// ---- the filter frame ----

// Keeps the candidates that `pass` accepts, in candidate order, as the one
// level of a fresh selection of a new object.
template <class Pass>
PyObject* spatial_filter(PyObject* self, const char* text, const char* operation,
                         const std::optional<std::string>& lat_field, const std::optional<std::string>& lon_field,
                         const std::optional<std::string>& geometry_field, Pass&& pass) {
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    // Taken before the copy's selection is cleared, because these are the nodes to be tested. The
    // field names are then resolved once for the whole call, not per node.
    const std::vector<uint32_t> nodes = candidates(s);
    const Fields fields = resolve_fields(configuration_of(s, nodes), lat_field, lon_field, geometry_field);
    std::vector<uint32_t> kept;
    for (uint32_t n : nodes) {
      const NodeData* node = s.inner->node_weight(n);
      // An id that no longer yields a node is skipped. Since pass sees only nodes that exist, it
      // can take a reference.
      if (node && pass(*node, fields)) kept.push_back(n);
    }
    // The result is written through this copy, and the copy becomes the returned object. Filters
    // can be chained because the next one takes the level set here as its candidates.
    KgState copy = s;
    Selection& sel = copy.selection_mut();
    sel.clear();
    // Dereferenced without a test, so clear() must leave a selection that has a current level.
    SelectionLevel& level = *sel.current_mut();
    level.set_result(std::move(kept));
    level.operations.push_back(SelectionOperation::custom(text));
    PlanStep step;
    step.operation = operation;
    // The size is read after set_result, so both figures are the number of nodes kept: if 3 of 10
    // candidates pass, the step records 3 and 3. The step is added after clear(), which would
    // otherwise come too late to spare it.
    step.estimated_rows = level.size();
    step.actual_rows = level.size();
    sel.plan_mut().push_back(std::move(step));
    return new_knowledge_graph(std::move(copy));
  });
}

// The three numbers are stored in the order of the names given to parse_location_args. For kg_near
// they are the centre's latitude, its longitude and the distance limit.
struct LocationArgs {
  double a = 0, b = 0, c = 0;
  std::optional<std::string> lat_field, lon_field;
};

bool parse_location_args(const char* fname, const char* const names[3], PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, LocationArgs& out) {
  // Not static, unlike the other parameter tables: the names differ between callers, and a static
  // table would keep those of the first call.
  const Param params[] = {{names[0], ParamKind::Positional, true}, {names[1], ParamKind::Positional, true},
                          {names[2], ParamKind::Positional, true}, {"lat_field"}, {"lon_field"}};
  PyObject* a[5];
  if (!parse_args(fname, params, args, nargs, kwnames, a)) return false;
  return arg_real(a[0], names[0], out.a) && arg_real(a[1], names[1], out.b) && arg_real(a[2], names[2], out.c) &&
         arg_opt_str(a[3], "lat_field", out.lat_field) && arg_opt_str(a[4], "lon_field", out.lon_field);
}

// ---- set_spatial, spatial ----

PyObject* kg_set_spatial(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"node_type", ParamKind::Positional, true},
                                 {"location", ParamKind::KeywordOnly},
                                 {"geometry", ParamKind::KeywordOnly},
                                 {"points", ParamKind::KeywordOnly},
                                 {"shapes", ParamKind::KeywordOnly}};
  PyObject* a[5];
  if (!parse_args("set_spatial", params, args, nargs, kwnames, a)) return nullptr;
  std::string node_type;
  // Starts empty, and None counts as not given for the parts below. A call with only node_type
  // therefore stores an empty declaration, after which spatial(node_type) gives {} and not None.
  SpatialConfig config;
  if (!arg_str(a[0], "node_type", node_type)) return nullptr;
  if (a[1] && a[1] != Py_None) {
    std::pair<std::string, std::string> loc;
    if (!arg_str_pair(a[1], "location", loc)) return nullptr;
    config.location = std::move(loc);
  }
  if (!arg_opt_str(a[2], "geometry", config.geometry)) return nullptr;
  if (a[3] && a[3] != Py_None) {
    if (!check_dict(a[3], "points")) return nullptr;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(a[3], &pos, &key, &value)) {
      std::string name;
      std::pair<std::string, std::string> fields;
      // Key and value are borrowed from the dict, so they are copied into strings here. A bad key
      // and a bad value are both reported under "points".
      if (!arg_str(key, "points", name) || !arg_str_pair(value, "points", fields)) return nullptr;
      config.points.insert_or_assign(std::move(name), std::move(fields));
    }
  }
  if (a[4] && a[4] != Py_None) {
    if (!check_dict(a[4], "shapes")) return nullptr;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(a[4], &pos, &key, &value)) {
      // A shape needs one property, which holds its WKT, so the value is a plain str where a point
      // takes a pair of names.
      std::string name, field;
      if (!arg_str(key, "shapes", name) || !arg_str(value, "shapes", field)) return nullptr;
      config.shapes.insert_or_assign(std::move(name), std::move(field));
    }
  }
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    // The entry is replaced and not merged. Declaring location=('lat', 'lon') for 'City' and then
    // geometry='wkt' in a second call leaves only the geometry. All arguments were converted
    // before the claim, so a bad one leaves the earlier declaration as it was.
    s.graph_for_write().spatial_configs.insert_or_assign(node_type, std::move(config));
    Py_RETURN_NONE;
  });
}

PyObject* pair_tuple(const std::pair<std::string, std::string>& p) {
  // The code N gives both new references to the tuple. If one str could not be made, Py_BuildValue
  // fails and returns null, which put then reports.
  return Py_BuildValue("(NN)", str_obj(p.first), str_obj(p.second));
}

// Only the parts that were declared appear, so a key that is absent means not declared. Points
// come back as name -> (lat_field, lon_field) and shapes as name -> field, the same forms that
// set_spatial takes.
PyObject* config_dict(const SpatialConfig& c) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  if (c.location && !put(d.get(), "location", pair_tuple(*c.location))) return nullptr;
  if (c.geometry && !put(d.get(), "geometry", str_obj(*c.geometry))) return nullptr;
  if (!c.points.empty()) {
    Ref points = Ref::steal(PyDict_New());
    if (!points) return nullptr;
    for (const auto& [name, fields] : c.points)
      if (!put(points.get(), name.c_str(), pair_tuple(fields))) return nullptr;
    // points still owns its reference, so the plain dict call, which adds one of its own, fits
    // here; put would take over a reference.
    if (PyDict_SetItemString(d.get(), "points", points.get()) != 0) return nullptr;
  }
  if (!c.shapes.empty()) {
    Ref shapes = Ref::steal(PyDict_New());
    if (!shapes) return nullptr;
    for (const auto& [name, field] : c.shapes)
      if (!put(shapes.get(), name.c_str(), str_obj(field))) return nullptr;
    if (PyDict_SetItemString(d.get(), "shapes", shapes.get()) != 0) return nullptr;
  }
  return d.release();
}

PyObject* kg_spatial(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"node_type"}};
  PyObject* a[1];
  if (!parse_args("spatial", params, args, nargs, kwnames, a)) return nullptr;
  std::optional<std::string> node_type;
  if (!arg_opt_str(a[0], "node_type", node_type)) return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    const DirGraph& g = *s.inner;
    // With a type the result is that type's declaration itself. Without one it is a dict from type
    // name to declaration, so the two forms differ by one level.
    if (node_type) {
      const SpatialConfig* c = g.get_spatial_config(*node_type);
      if (!c) Py_RETURN_NONE;
      return config_dict(*c);
    }
    if (g.spatial_configs.empty()) Py_RETURN_NONE;
    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    for (const auto& [type, c] : g.spatial_configs)
      if (!put(d.get(), type.c_str(), config_dict(c))) return nullptr;
    return d.release();
  });
}

// ---- the five filters ----

PyObject* kg_within_bounds(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"min_lat", ParamKind::Positional, true}, {"max_lat", ParamKind::Positional, true},
                                 {"min_lon", ParamKind::Positional, true}, {"max_lon", ParamKind::Positional, true},
                                 {"lat_field"}, {"lon_field"}};
  PyObject* a[6];
  if (!parse_args("within_bounds", params, args, nargs, kwnames, a)) return nullptr;
  // The order is min_lat, max_lat, min_lon, max_lon; the comparison below relies on these
  // positions.
  double b[4];
  std::optional<std::string> lat_field, lon_field;
  if (!arg_real(a[0], "min_lat", b[0]) || !arg_real(a[1], "max_lat", b[1]) || !arg_real(a[2], "min_lon", b[2]) ||
      !arg_real(a[3], "max_lon", b[3]) || !arg_opt_str(a[4], "lat_field", lat_field) ||
      !arg_opt_str(a[5], "lon_field", lon_field))
    return nullptr;
  return spatial_filter(self, "within_bounds", "WITHIN_BOUNDS", lat_field, lon_field, std::nullopt,
                        [&](const NodeData& n, const Fields& f) {
                          auto p = location_of(n, f);
                          // Each axis is tested on its own and a point on the border is kept. If a
                          // minimum exceeds its maximum, or a limit is NaN, no location can
                          // satisfy the test and the result is empty.
                          return p && b[0] <= p->lat && p->lat <= b[1] && b[2] <= p->lon && p->lon <= b[3];
                        });
}

// Both near_point methods come from this template. The flag selects the method name, the name of
// the limit, the recorded operation and the distance formula, while parsing and filtering are
// shared.
template <bool Metres>
PyObject* kg_near(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[3] = {"center_lat", "center_lon", Metres ? "max_distance_m" : "max_distance"};
  LocationArgs la;
  if (!parse_location_args(Metres ? "near_point_m" : "near_point", names, args, nargs, kwnames, la)) return nullptr;
  return spatial_filter(self, Metres ? "near_point_m" : "near_point", Metres ? "NEAR_POINT_M" : "NEAR_POINT",
                        la.lat_field, la.lon_field, std::nullopt, [&](const NodeData& n, const Fields& f) {
                          auto p = location_of(n, f);
                          if (!p) return false;
                          // The planar form takes plain differences in degrees: from centre (0, 0)
                          // to a node at (3, 4) it is sqrt(9 + 16) = 5, which a limit of 5 still
                          // keeps. It does not wrap around, so longitudes 179 and -179 are 358
                          // apart.
                          const double d = Metres ? geo::geodesic_distance_m(la.a, la.b, p->lat, p->lon)
                                                  : std::sqrt((p->lat - la.a) * (p->lat - la.a) +
                                                              (p->lon - la.b) * (p->lon - la.b));
                          return d <= la.c;
                        });
}

PyObject* kg_contains_point(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"lat", ParamKind::Positional, true}, {"lon", ParamKind::Positional, true},
                                 {"geometry_field"}};
  PyObject* a[3];
  if (!parse_args("contains_point", params, args, nargs, kwnames, a)) return nullptr;
  double lat = 0, lon = 0;
  std::optional<std::string> geometry_field;
  if (!arg_real(a[0], "lat", lat) || !arg_real(a[1], "lon", lon) ||
      !arg_opt_str(a[2], "geometry_field", geometry_field))
    return nullptr;
  return spatial_filter(self, "contains_point", "CONTAINS_POINT", std::nullopt, std::nullopt, geometry_field,
                        [&](const NodeData& n, const Fields& f) {
                          auto g = geometry_of(n, f);
                          // The geometry code takes x before y, so longitude comes first here
                          // although the method's own arguments start with latitude. Exchanging
                          // them would compile and test a different point.
                          return g && geo::geometry_contains_point(*g, lon, lat);
                        });
}

PyObject* kg_intersects_geometry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"query_wkt", ParamKind::Positional, true}, {"geometry_field"}};
  PyObject* a[2];
  if (!parse_args("intersects_geometry", params, args, nargs, kwnames, a)) return nullptr;
  std::optional<std::string> geometry_field;
  std::string text;
  if (!arg_opt_str(a[1], "geometry_field", geometry_field) || !wkt_argument(a[0], text)) return nullptr;
  // The query is parsed once and shared by all nodes. Bad text here is the caller's mistake and
  // raises ValueError, whereas bad text stored on a node only drops that node.
  auto query = geo::parse_wkt(text);
  if (!query) {
    PyErr_SetString(PyExc_ValueError, query.error().c_str());
    return nullptr;
  }
  return spatial_filter(self, "intersects_geometry", "INTERSECTS_GEOMETRY", std::nullopt, std::nullopt,
                        geometry_field, [&](const NodeData& n, const Fields& f) {
                          auto g = geometry_of(n, f);
                          return g && geo::geometries_intersect(*g, *query);
                        });
}

// ---- measures ----

PyObject* import_shapely(const char* module) {
  PyObject* m = PyImport_ImportModule(module);
  if (!m) {
    // Whatever made the import fail is replaced by one ImportError that names the option and the
    // remedy, so the first cause is not visible to the caller.
    PyErr_Clear();
    PyErr_SetString(PyExc_ImportError, "shapely is required for as_shapely=True. Install it with: pip install shapely");
  }
  return m;
}

PyObject* shapely_point(double lat, double lon) {
  Ref m = Ref::steal(import_shapely("shapely.geometry"));
  if (!m) return nullptr;
  // shapely's Point takes x and then y, hence longitude before latitude, the reverse of this
  // function's parameters.
  return PyObject_CallMethod(m.get(), "Point", "(dd)", lon, lat);
}

PyObject* latlon_dict(double lat, double lon) {
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put(d.get(), "latitude", PyFloat_FromDouble(lat)) || !put(d.get(), "longitude", PyFloat_FromDouble(lon)))
    return nullptr;
  return d.release();
}

// bounds and centroid share the parsing and the loop over the locations, which gathers extremes
// and sums together. The flag only chooses the name used for parsing and which of the two results
// is built.
template <bool Bounds>
PyObject* kg_measure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"lat_field"}, {"lon_field"}, {"as_shapely"}};
  PyObject* a[3];
  if (!parse_args(Bounds ? "bounds" : "centroid", params, args, nargs, kwnames, a)) return nullptr;
  std::optional<std::string> lat_field, lon_field;
  bool as_shapely = false;
  if (!arg_opt_str(a[0], "lat_field", lat_field) || !arg_opt_str(a[1], "lon_field", lon_field) ||
      !arg_opt_bool_default(a[2], "as_shapely", as_shapely))
    return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    const std::vector<uint32_t> nodes = candidates(s);
    const Fields f = resolve_fields(configuration_of(s, nodes), lat_field, lon_field, std::nullopt);
    constexpr double kMax = std::numeric_limits<double>::max();
    // The extremes start reversed, so the first location replaces them all: with latitude 52,
    // min_lat goes from the largest double to 52 and max_lat from its negative to 52.
    double min_lat = kMax, max_lat = -kMax, min_lon = kMax, max_lon = -kMax, sum_lat = 0, sum_lon = 0;
    size_t count = 0;
    for (uint32_t n : nodes) {
      const NodeData* node = s.inner->node_weight(n);
      if (!node) continue;
      auto p = location_of(*node, f);
      // A node without a location is not counted either, so the mean is taken over the located
      // nodes and not over the whole selection.
      if (!p) continue;
      // fmin / fmax pass over a NaN operand.
      min_lat = std::fmin(min_lat, p->lat);
      max_lat = std::fmax(max_lat, p->lat);
      min_lon = std::fmin(min_lon, p->lon);
      max_lon = std::fmax(max_lon, p->lon);
      sum_lat += p->lat;
      sum_lon += p->lon;
      ++count;
    }
    // Without this exit the centroid would divide by zero and the bounds would show their starting
    // values.
    if (count == 0) Py_RETURN_NONE;
    if constexpr (Bounds) {
      if (as_shapely) {
        Ref m = Ref::steal(import_shapely("shapely"));
        if (!m) return nullptr;
        // shapely's box expects min x, min y, max x, max y, so each longitude goes before its
        // latitude.
        return PyObject_CallMethod(m.get(), "box", "(dddd)", min_lon, min_lat, max_lon, max_lat);
      }
      Ref d = Ref::steal(PyDict_New());
      if (!d || !put(d.get(), "min_lat", PyFloat_FromDouble(min_lat)) ||
          !put(d.get(), "max_lat", PyFloat_FromDouble(max_lat)) ||
          !put(d.get(), "min_lon", PyFloat_FromDouble(min_lon)) ||
          !put(d.get(), "max_lon", PyFloat_FromDouble(max_lon)))
        return nullptr;
      return d.release();
    } else {
      // The plain average of the degrees, each location counting once: (10, 30) and (20, 50) give
      // latitude 15 and longitude 40.
      const double lat = sum_lat / static_cast<double>(count), lon = sum_lon / static_cast<double>(count);
      return as_shapely ? shapely_point(lat, lon) : latlon_dict(lat, lon);
    }
  });
}

PyObject* kg_wkt_centroid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"wkt_string", ParamKind::Positional, true}, {"as_shapely"}};
  PyObject* a[2];
  if (!parse_args("wkt_centroid", params, args, nargs, kwnames, a)) return nullptr;
  std::string text;
  bool as_shapely = false;
  if (!wkt_argument(a[0], text) || !arg_opt_bool_default(a[1], "as_shapely", as_shapely)) return nullptr;
  // Works on the text alone, so self is not used and no claim is taken. Failure comes back as a
  // value and is raised as ValueError with the reason appended.
  auto c = geo::centroid_of_wkt(text);
  if (!c) {
    PyErr_SetString(PyExc_ValueError, ("Failed to calculate centroid: " + c.error()).c_str());
    return nullptr;
  }
  return as_shapely ? shapely_point(c->lat, c->lon) : latlon_dict(c->lat, c->lon);
}

const PyMethodDef g_methods[] = {
    fast_method("set_spatial", kg_set_spatial,
                OB_DOC("set_spatial($self, node_type, *, location=None, geometry=None, points=None, shapes=None)",
                       "Declare which properties of a node type hold spatial data: location=(lat_field,\n"
                       "lon_field), geometry='wkt_field', points={name: (lat_field, lon_field)},\n"
                       "shapes={name: 'wkt_field'}. Replaces the type's earlier declaration.")),
    fast_method("spatial", kg_spatial,
                OB_DOC("spatial($self, node_type=None)",
                       "The spatial declaration of a node type (None when it has none), or of every\n"
                       "declared type as a dict (None when there is none).")),
    fast_method("within_bounds", kg_within_bounds,
                OB_DOC("within_bounds($self, min_lat, max_lat, min_lon, max_lon, lat_field=None, lon_field=None)",
                       "Keep the nodes whose location lies in the box (bounds inclusive).")),
    fast_method("near_point", kg_near<false>,
                OB_DOC("near_point($self, center_lat, center_lon, max_distance, lat_field=None, lon_field=None)",
                       "Keep the nodes within max_distance degrees (planar) of the centre.")),
    fast_method("near_point_m", kg_near<true>,
                OB_DOC("near_point_m($self, center_lat, center_lon, max_distance_m, lat_field=None, "
                       "lon_field=None)",
                       "Keep the nodes within max_distance_m metres (geodesic, WGS84) of the centre.")),
    fast_method("contains_point", kg_contains_point,
                OB_DOC("contains_point($self, lat, lon, geometry_field=None)",
                       "Keep the nodes whose polygon contains the point strictly (not on an edge).")),
    fast_method("intersects_geometry", kg_intersects_geometry,
                OB_DOC("intersects_geometry($self, query_wkt, geometry_field=None)",
                       "Keep the nodes whose geometry intersects the query (WKT text or an object\n"
                       "with a .wkt attribute, such as a shapely geometry).")),
    fast_method("bounds", kg_measure<true>,
                OB_DOC("bounds($self, lat_field=None, lon_field=None, as_shapely=False)",
                       "min_lat, max_lat, min_lon and max_lon of the selection's locations (None\n"
                       "without any); as_shapely gives a shapely box.")),
    fast_method("centroid", kg_measure<false>,
                OB_DOC("centroid($self, lat_field=None, lon_field=None, as_shapely=False)",
                       "The mean latitude and longitude of the selection's locations (None without\n"
                       "any); as_shapely gives a shapely Point.")),
    fast_method("wkt_centroid", kg_wkt_centroid,
                OB_DOC("wkt_centroid($self, wkt_string, as_shapely=False)",
                       "The centroid of one WKT geometry as latitude and longitude.")),
};

}  // namespace

// The only name this file offers outside its unnamed namespace; the methods are reached through
// the table it returns.
std::span<const PyMethodDef> kg_spatial_methods() { return g_methods; }

}  // namespace ombrix::py
