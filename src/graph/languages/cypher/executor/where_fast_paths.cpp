/*
 * Recognises a few shapes of folded WHERE condition and answers them row by row without the
 * general evaluator. Detection tries each shape on the whole condition and then on the two sides
 * of a top-level And, whose other side becomes the residual. The result is a FastPath, and
 * fast_path_verdict hands each row to the test for the filter it holds. A verdict covers that
 * filter alone: callers must still test the residual on kept rows and put undecided rows through
 * the whole condition. Vector scores can also be tested for a batch of nodes, with the same
 * threshold comparison as for single rows.
 */
#include "graph/languages/cypher/executor/where_fast_paths.h"

#include <algorithm>
#include <cmath>

#include "graph/core/geometry/measures.h"
#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/properties.h"
#include "graph/languages/cypher/executor/spatial_args.h"
#include "graph/languages/cypher/executor/vector_scoring.h"

namespace ombrix::cypher {

namespace {

// Gives none for anything but a literal that spatial_number accepts, and the calling shape is then
// not matched.
std::optional<double> literal_number(const Expression& e) {
  const auto* lit = e.as<expr::Literal>();
  return lit ? spatial_number(lit->value) : std::nullopt;
}

// The returned pointer looks into e and is valid only as long as e is.
const expr::FunctionCall* call_named(const Expression& e, std::string_view name, size_t arity) {
  const auto* call = e.as<expr::FunctionCall>();
  if (!call || call->name != name || call->args.size() != arity) return nullptr;
  return call;
}

// A Point literal, or point() of two literal numbers (latitude, longitude).
std::optional<geo::LatLon> literal_point(const Expression& e) {
  if (const auto* lit = e.as<expr::Literal>(); lit && lit->value.is(ValueTag::Point))
    return geo::LatLon{lit->value.as_point().lat, lit->value.as_point().lon};
  // Folding turns a constant point() call into a literal when it evaluates, so this form is met
  // when the call was left as written.
  if (const auto* call = call_named(e, "point", 2)) {
    auto lat = literal_number(call->args[0]);
    auto lon = literal_number(call->args[1]);
    if (lat && lon) return geo::LatLon{*lat, *lon};
  }
  return std::nullopt;
}

// Matches contains(c, x) <> false, with the literal on the right. Each surrounding Not flips the
// flag, so NOT (contains(c, x) <> false) gives negated = true and a second Not undoes it.
std::optional<ContainsFilter> contains_shape(const Predicate& p) {
  if (const auto* n = p.as<pred::Not>()) {
    auto inner = contains_shape(*n->operand);
    if (inner) inner->negated = !inner->negated;
    return inner;
  }
  const auto* c = p.as<pred::Comparison>();
  if (!c || c->op != ComparisonOp::NotEquals) return std::nullopt;
  const auto* rhs = c->right->as<expr::Literal>();
  // Only the literal false qualifies; a comparison with true is left to the general evaluator.
  if (!rhs || !rhs->value.is(ValueTag::Boolean) || rhs->value.as_boolean()) return std::nullopt;
  const auto* call = call_named(*c->left, "contains", 2);
  if (!call) return std::nullopt;
  const auto* container = call->args[0].as<expr::Variable>();
  if (!container) return std::nullopt;
  ContainsFilter f;
  f.container = container->name;
  // A variable is looked up again for each row, while a literal point is fixed here. An empty
  // item_variable is what later marks the fixed case.
  if (const auto* item = call->args[1].as<expr::Variable>()) {
    f.item_variable = item->name;
  } else if (auto pt = literal_point(call->args[1])) {
    f.item_point = *pt;
  } else {
    return std::nullopt;
  }
  return f;
}

// Two property accesses on one variable.
bool same_variable_pair(const Expression& a, const Expression& b, DistanceFilter& f) {
  const auto* pa = a.as<expr::PropertyAccess>();
  const auto* pb = b.as<expr::PropertyAccess>();
  // Both coordinates are read from one node, so the variables must agree. The filter is written
  // only after this check.
  if (!pa || !pb || pa->variable != pb->variable) return false;
  f.variable = pa->variable;
  f.lat_property = pa->property;
  f.lon_property = pb->property;
  return true;
}

// Accepts distance(n.lat, n.lon, 48.0, 2.0) and distance(point(n.lat, n.lon), p) with p a literal
// point. The properties must come first; the reverse order is not matched.
std::optional<DistanceFilter> distance_call(const Expression& e) {
  const auto* call = e.as<expr::FunctionCall>();
  if (!call || call->name != "distance") return std::nullopt;
  DistanceFilter f;
  if (call->args.size() == 4) {
    auto lat = literal_number(call->args[2]);
    auto lon = literal_number(call->args[3]);
    if (!lat || !lon || !same_variable_pair(call->args[0], call->args[1], f)) return std::nullopt;
    f.point = {*lat, *lon};
    return f;
  }
  if (call->args.size() == 2) {
    const auto* from = call_named(call->args[0], "point", 2);
    auto to = literal_point(call->args[1]);
    if (!from || !to || !same_variable_pair(from->args[0], from->args[1], f)) return std::nullopt;
    f.point = *to;
    return f;
  }
  return std::nullopt;
}

// Brings both spellings to an upper bound: 500 > distance(...) is stored like distance(...) < 500,
// with threshold 500 and inclusive false. A lower bound such as distance(...) > 500 finds no
// number on its left and is not matched.
std::optional<DistanceFilter> distance_shape(const Predicate& p) {
  const auto* c = p.as<pred::Comparison>();
  if (!c) return std::nullopt;
  std::optional<double> bound;
  std::optional<DistanceFilter> f;
  if (c->op == ComparisonOp::LessThan || c->op == ComparisonOp::LessThanEq) {
    bound = literal_number(*c->right);
    f = distance_call(*c->left);
  } else if (c->op == ComparisonOp::GreaterThan || c->op == ComparisonOp::GreaterThanEq) {
    bound = literal_number(*c->left);
    f = distance_call(*c->right);
  }
  if (!bound || !f) return std::nullopt;
  f->threshold = *bound;
  f->inclusive = c->op == ComparisonOp::LessThanEq || c->op == ComparisonOp::GreaterThanEq;
  return f;
}

bool is_literal_number(const Expression& e) {
  const auto* lit = e.as<expr::Literal>();
  return lit && (lit->value.is(ValueTag::UniqueId) || lit->value.is(ValueTag::Int64) || lit->value.is(ValueTag::Float64));
}

std::optional<VectorScoreFilter> vector_score_shape(const Predicate& p) {
  const auto* c = p.as<pred::Comparison>();
  if (!c || c->op == ComparisonOp::Equals || c->op == ComparisonOp::NotEquals) return std::nullopt;
  // With numbers on both sides this is true, and the call lookup below then rejects the condition.
  const bool on_left = is_literal_number(*c->right);
  if (!on_left && !is_literal_number(*c->left)) return std::nullopt;
  auto call = vector_score_call(on_left ? *c->left : *c->right);
  if (!call) return std::nullopt;
  VectorScoreFilter f;
  f.call = std::move(*call);
  f.op = c->op;
  // Kept as a Value rather than a double, so a large integer bound loses no digits before the
  // comparison.
  f.threshold = (on_left ? *c->right : *c->left).as<expr::Literal>()->value;
  f.score_on_left = on_left;
  return f;
}

// Looks only one And deep: in (A AND B) AND C, the sides tried are A AND B as a unit, then C. When
// both sides fit the shape, the left one becomes the filter and the right one the residual.
template <class Shape>
std::optional<FastPath> accept(const Predicate& p, Shape shape) {
  if (auto f = shape(p)) return FastPath{std::move(*f), std::nullopt};
  if (const auto* a = p.as<pred::And>()) {
    if (auto f = shape(*a->left)) return FastPath{std::move(*f), *a->right};
    if (auto f = shape(*a->right)) return FastPath{std::move(*f), *a->left};
  }
  return std::nullopt;
}

// An empty result has two meanings. With undecided set, the variable is not bound to a node;
// without it, the node has no usable point and the containment test is simply false.
std::optional<geo::LatLon> item_point(const CypherExecutor& ex, const ContainsFilter& f, const BindingRow& row,
                                      bool& undecided) {
  if (!f.item_variable) return f.item_point;
  const uint32_t* n = row.nodes.get(*f.item_variable);
  if (!n) {
    undecided = true;
    return std::nullopt;
  }
  SharedSpatialData d = node_spatial_data(ex, *n);
  if (!d->has_data) return std::nullopt;
  return node_probe_point(*d, false);
}

RowVerdict contains_verdict(const CypherExecutor& ex, const ContainsFilter& f, const BindingRow& row) {
  const uint32_t* c = row.nodes.get(f.container);
  if (!c) return RowVerdict::Undecided;
  SharedSpatialData container = node_spatial_data(ex, *c);
  // Stays false when the container has no spatial data or the item has no point, so a negated
  // filter keeps such a row.
  bool result = false;
  if (container->has_data && container->geometry) {
    bool undecided = false;
    auto p = item_point(ex, f, row, undecided);
    if (undecided) return RowVerdict::Undecided;
    if (p) {
      const geo::ParsedGeometry& g = *container->geometry;
      // The bounding box rejects far points before the costlier geometry test; without a box the
      // geometry decides alone. Both take longitude first, the reverse of LatLon's order.
      result = (!g.bbox || g.bbox->contains(p->lon, p->lat)) && geo::geometry_contains_point(g.geometry, p->lon, p->lat);
    }
  } else if (container->has_data && container->location) {
    // A container that is only a point is an error of contains().
    return RowVerdict::Undecided;
  }
  // Keeps the row when exactly one of result and negated is true.
  return result != f.negated ? RowVerdict::Keep : RowVerdict::Drop;
}

// The geodesic on WGS84 is between these multiples of the central angle of
// the sphere through the same latitudes and longitudes: the ellipsoid's
// radii of curvature run from the meridian's at the equator, a(1 - e^2), to
// the prime vertical's at the poles, a / sqrt(1 - e^2). A bound settles
// most rows without solving the geodesic.
constexpr double kMinRadius = 6335439.327 * (1 - 1e-6);
// The margin widens the range by about 6.4 m at this end and 6.3 m at the other, so rounding in
// the angle does not settle a row wrongly.
constexpr double kMaxRadius = 6399593.626 * (1 + 1e-6);

double central_angle(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kRad = 0.017453292519943295;
  const double s1 = std::sin((lat2 - lat1) * kRad / 2), s2 = std::sin((lon2 - lon1) * kRad / 2);
  const double h = s1 * s1 + std::cos(lat1 * kRad) * std::cos(lat2 * kRad) * s2 * s2;
  // The haversine formula, in radians. For nearly opposite points rounding can lift h just above
  // 1, where asin would give NaN, hence the cap.
  return 2 * std::asin(std::sqrt(std::min(1.0, h)));
}

// A missing node or a coordinate that is no number gives Undecided, so the general evaluator
// applies its own rules for null and errors.
RowVerdict distance_verdict(const CypherExecutor& ex, const DistanceFilter& f, const BindingRow& row) {
  const uint32_t* n = row.nodes.get(f.variable);
  if (!n) return RowVerdict::Undecided;
  const NodeData* node = ex.graph().node_weight(*n);
  if (!node) return RowVerdict::Undecided;
  // Read as the general evaluator reads n.prop (aliases and virtual names
  // included), so the two never disagree.
  auto lat = spatial_number(resolve_node_property(ex.graph(), *n, *node, f.lat_property));
  if (!lat) return RowVerdict::Undecided;
  auto lon = spatial_number(resolve_node_property(ex.graph(), *n, *node, f.lon_property));
  if (!lon) return RowVerdict::Undecided;
  // The bound holds only for real latitudes (beyond the poles the geodesic
  // is not defined and the exact path decides).
  if (std::fabs(*lat) <= 90 && std::fabs(f.point.lat) <= 90 && std::isfinite(*lon) && std::isfinite(f.point.lon)) {
    const double sigma = central_angle(*lat, *lon, f.point.lat, f.point.lon);
    // For an angle of 0.0001 the distance lies between about 633.5 m and 640.0 m. A threshold of
    // 500 drops the row, 1000 keeps it, and 636 needs the geodesic.
    const double low = sigma * kMinRadius, high = sigma * kMaxRadius;
    // With an inclusive bound, a distance equal to the threshold still counts, so low must be
    // strictly above it to drop. A NaN threshold fails both tests and falls through to the check
    // below.
    if (f.inclusive ? low > f.threshold : low >= f.threshold) return RowVerdict::Drop;
    if (f.inclusive ? high <= f.threshold : high < f.threshold) return RowVerdict::Keep;
  }
  const double d = geo::geodesic_distance_m(*lat, *lon, f.point.lat, f.point.lon);
  if (std::isnan(d) || std::isnan(f.threshold)) return RowVerdict::Undecided;
  return (f.inclusive ? d <= f.threshold : d < f.threshold) ? RowVerdict::Keep : RowVerdict::Drop;
}

// A score compared with the filter's bound as written. A Float64 bound, or
// an Int64 one that converts exactly, compares as doubles; anything else
// (and NaN) by the general comparison.
RowVerdict score_verdict(const CypherExecutor& ex, const VectorScoreFilter& f, float score) {
  // The score is widened, never the bound narrowed. A stored 0.1f becomes about 0.1000000015, so
  // score > 0.1 holds for it.
  const double s = static_cast<double>(score);
  const Value& t = f.threshold;
  std::optional<double> bound;
  if (t.is(ValueTag::Float64)) bound = t.as_float64();
  else if (t.is(ValueTag::Int64) && std::abs(t.as_int64()) <= (int64_t{1} << 53)) bound = static_cast<double>(t.as_int64());
  if (bound && !std::isnan(s) && !std::isnan(*bound)) {
    // Puts the operands back in written order: for 0.8 <= score, l is 0.8 and r the score, so the
    // operator applies unchanged.
    const double l = f.score_on_left ? s : *bound, r = f.score_on_left ? *bound : s;
    bool kept = false;
    switch (f.op) {
      case ComparisonOp::LessThan: kept = l < r; break;
      case ComparisonOp::LessThanEq: kept = l <= r; break;
      case ComparisonOp::GreaterThan: kept = l > r; break;
      case ComparisonOp::GreaterThanEq: kept = l >= r; break;
      default: return RowVerdict::Undecided;
    }
    return kept ? RowVerdict::Keep : RowVerdict::Drop;
  }
  const Value v = Value::float64(s);
  auto kept = f.score_on_left ? evaluate_comparison(v, f.op, t, &ex) : evaluate_comparison(t, f.op, v, &ex);
  if (!kept) return RowVerdict::Undecided;
  return *kept ? RowVerdict::Keep : RowVerdict::Drop;
}

// The node's score by the kernel of the metric vector_score resolves for
// it, compared as written. A row the function would fail on (no store, an
// unknown recorded metric, a query of another dimension) is left to the
// general evaluator, which reports the error; a node without a vector
// scores Null, which no comparison keeps.
RowVerdict vector_score_verdict(const CypherExecutor& ex, const VectorScoreFilter& f, const BindingRow& row) {
  // Made anew for each row, so row tests running in parallel share no cache.
  ScoreStoreCache cache;
  const RowScore s = score_row(ex, f.call, row, cache);
  if (s.kind == RowScore::Unsettled) return RowVerdict::Undecided;
  if (s.kind == RowScore::Null) return RowVerdict::Drop;
  return score_verdict(ex, f, s.score);
}

}  // namespace

// Each shape is tried on both sides of an And before the next shape. A contains test on the right
// therefore wins over a distance bound on the left, which becomes the residual.
std::optional<FastPath> detect_fast_path(const Predicate& folded) {
  if (auto fp = accept(folded, contains_shape)) return fp;
  if (auto fp = accept(folded, distance_shape)) return fp;
  if (auto fp = accept(folded, vector_score_shape)) return fp;
  return accept(folded, text_case_shape);
}

RowVerdict fast_path_verdict(const CypherExecutor& ex, const FastPath& fp, const BindingRow& row) {
  if (const auto* c = std::get_if<ContainsFilter>(&fp.filter)) return contains_verdict(ex, *c, row);
  if (const auto* v = std::get_if<VectorScoreFilter>(&fp.filter)) return vector_score_verdict(ex, *v, row);
  if (const auto* t = std::get_if<TextCaseFilter>(&fp.filter)) return text_case_verdict(ex, *t, row);
  // std::get throws for any other alternative, so a new filter type needs its own branch above.
  return distance_verdict(ex, std::get<DistanceFilter>(fp.filter), row);
}

std::optional<std::vector<RowVerdict>> vector_filter_verdicts(const CypherExecutor& ex, const FastPath& fp,
                                                              std::string_view variable, std::string_view type,
                                                              std::span<const uint32_t> nodes) {
  const auto* f = std::get_if<VectorScoreFilter>(&fp.filter);
  if (!f || f->call.variable != variable) return std::nullopt;
  const EmbeddingStore* store = vector_score_store(ex.graph(), type, f->call.store_key, f->call.property);
  // Runs before the null check on store, so vector_score_metric must accept a null store.
  auto metric = vector_metric_from_name(vector_score_metric(f->call.metric ? &*f->call.metric : nullptr, store));
  if (!store || !metric || store->dimension() != f->call.query.size()) return std::nullopt;
  const std::vector<RowScore> scores = score_nodes(*store, *metric, f->call.query, nodes);
  // Entry i belongs to nodes[i]. Nodes that get no score keep Drop, matching the row test, where a
  // Null score drops the row.
  std::vector<RowVerdict> out(nodes.size(), RowVerdict::Drop);
  for (size_t i = 0; i < nodes.size(); ++i)
    if (scores[i].kind == RowScore::Scored) out[i] = score_verdict(ex, *f, scores[i].score);
  return out;
}

// Drop becomes False even where the general evaluator would give an unknown truth, as for a node
// without a vector. That is fine for keeping or dropping rows, but the result must not be negated.
ExecResult<Truth> FastCondition::evaluate(const CypherExecutor& ex, const BindingRow& row) const {
  if (!fast) return ex.evaluate_predicate(folded, row);
  switch (fast_path_verdict(ex, *fast, row)) {
    case RowVerdict::Drop: return Truth::False;
    case RowVerdict::Keep: return fast->residual ? ex.evaluate_predicate(*fast->residual, row) : Truth::True;
    case RowVerdict::Undecided: break;
  }
  return ex.evaluate_predicate(folded, row);
}

}  // namespace ombrix::cypher
