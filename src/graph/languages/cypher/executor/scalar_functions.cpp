// Scalar function dispatch and the numeric, list and graph-element
// functions. Each function evaluates its own arguments, lazily and left to
// right, as far as it needs them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "graph/core/value_operations.h"
#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/elements.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/properties.h"
#include "graph/languages/cypher/executor/scalar_functions.h"

namespace ombrix::cypher {

namespace {

using Args = std::vector<Expression>;

// One tag for each behaviour the dispatcher tells apart, so several spellings may share a tag, as
// log and ln do. The family tags (Text, Temporal, Spatial, Vector) say only which family function
// to call. That function gets the name again and has to pick the member itself.
enum class Fn : uint8_t {
  // numbers
  Pi, Abs, Ln, Log10, Exp, Pow, Sqrt, Sign, Ceil, Floor, Round, Rand, ToInteger, ToFloat,
  // lists and graph elements
  Size, Length, Head, Last, Range, Coalesce, Keys, Properties, Labels, Type, Id, Nodes, Relationships,
  StartNode, EndNode,
  // the text family (text_functions.cpp)
  Text,
  // dates, durations, validity tests and timeseries (temporal_functions.cpp)
  Temporal,
  // points, distances, predicates and geometry operations (spatial_functions.cpp)
  Spatial,
  // embedding scores (vector_functions.cpp)
  Vector,
  // families whose functions are not built yet
  Unavailable,
  // aggregates outside RETURN/WITH
  RefusedAggregate,
};

// Built on the first call and never freed, so no destructor runs at exit while another thread may
// still look a name up. The keys are views of string literals, which live as long as the program.
// They are all lower case and the lookup does not fold case, so a name has to arrive in lower
// case: toInteger would not be found, tointeger is.
const absl::flat_hash_map<std::string_view, Fn>& name_table() {
  static const auto* table = [] {
    auto* t = new absl::flat_hash_map<std::string_view, Fn>{
        {"pi", Fn::Pi}, {"abs", Fn::Abs}, {"ln", Fn::Ln}, {"log", Fn::Ln}, {"log10", Fn::Log10},
        {"exp", Fn::Exp}, {"pow", Fn::Pow}, {"power", Fn::Pow}, {"sqrt", Fn::Sqrt}, {"sign", Fn::Sign},
        {"ceil", Fn::Ceil}, {"ceiling", Fn::Ceil}, {"floor", Fn::Floor}, {"round", Fn::Round},
        {"rand", Fn::Rand}, {"random", Fn::Rand}, {"tointeger", Fn::ToInteger}, {"toint", Fn::ToInteger},
        {"tofloat", Fn::ToFloat},
        {"size", Fn::Size}, {"length", Fn::Length}, {"head", Fn::Head}, {"last", Fn::Last},
        {"range", Fn::Range}, {"coalesce", Fn::Coalesce}, {"keys", Fn::Keys}, {"properties", Fn::Properties},
        {"labels", Fn::Labels}, {"type", Fn::Type}, {"id", Fn::Id}, {"nodes", Fn::Nodes},
        {"relationships", Fn::Relationships}, {"rels", Fn::Relationships}, {"startnode", Fn::StartNode},
        {"start_node", Fn::StartNode}, {"endnode", Fn::EndNode}, {"end_node", Fn::EndNode},
    };
    // emplace leaves an existing entry alone, so a name that is already in the table keeps its
    // first tag. A new family name must not repeat an earlier one.
    for (std::string_view n :
         {"left", "right", "substring", "trim", "btrim", "ltrim", "rtrim", "replace", "split", "reverse",
          "toupper", "touppercase", "tolower", "tolowercase", "tostring", "text_normalize", "text_jaccard",
          "text_edit_distance", "text_ngrams", "text_contains_any", "text_starts_with_any"})
      t->emplace(n, Fn::Text);
    for (std::string_view n :
         {"date", "datetime", "date_diff", "datediff", "duration", "duration.between", "valid_at", "valid_during",
          "ts_at", "ts_sum", "ts_avg", "ts_min", "ts_max", "ts_count", "ts_first", "ts_last", "ts_delta",
          "ts_series"})
      t->emplace(n, Fn::Temporal);
    for (std::string_view n :
         {"point", "latitude", "longitude", "distance", "contains", "intersects", "centroid", "area", "perimeter",
          "geom_union", "geom_difference", "geom_intersection", "geom_buffer", "geom_length", "geom_is_valid",
          "geom_convex_hull"})
      t->emplace(n, Fn::Spatial);
    for (std::string_view n : {"vector_score", "text_score", "embedding_norm"}) t->emplace(n, Fn::Vector);
    // Aggregates are listed so that a misplaced one gets its own message from run() instead of
    // "Unknown function".
    for (std::string_view n : {"sum", "avg", "min", "max", "mean", "count", "stdev", "collect"})
      t->emplace(n, Fn::RefusedAggregate);
    return t;
  }();
  return *table;
}

// Halves away from zero.
double round_half_away(double x) { return std::round(x); }

constexpr uint64_t kRangeDeadlineInterval = 16384;

// ---- rand: one xorshift64 state per thread, seeded by splitmix64 ----

std::atomic<uint64_t> g_seed_counter{0};

// Returns a double in [0, 1). The state is thread local, so rows evaluated in parallel need no
// lock, and each thread seeds itself on its first call.
double next_random() {
  thread_local uint64_t state = 0;
  thread_local bool seeded = false;
  if (!seeded) {
    // The counter keeps the seeds of two threads apart even when both read the same clock value.
    uint64_t c = g_seed_counter.fetch_add(1);
    auto now = std::chrono::system_clock::now().time_since_epoch();
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    uint64_t t = ns < 0 ? 0 : static_cast<uint64_t>(ns);
    uint64_t z = c * 0x9E3779B97F4A7C15ull + t;
    z ^= z >> 30;
    z *= 0xBF58476D1CE4E5B9ull;
    z ^= z >> 27;
    z *= 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Xorshift never leaves a zero state, which would make every later number 0. Setting the
    // lowest bit rules that out.
    state = z | 1;
    seeded = true;
  }
  uint64_t x = state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  state = x;
  // Dropping 11 bits leaves 53, as many as a double holds exactly. The largest result is therefore
  // 1 - 2^-53 and never 1.0.
  return static_cast<double>(x >> 11) * 0x1.0p-53;
}

// The name of the first argument when it is a bare variable, else nullptr. The pointer goes into
// the argument expression and is valid only as long as that is.
const std::string* variable_arg(const Args& args) {
  if (args.empty()) return nullptr;
  if (const auto* v = args[0].as<expr::Variable>()) return &v->name;
  return nullptr;
}

// One function call over one row. It holds references and a view of the name, so it must not
// outlive the call that made it; call_scalar_function uses it as a temporary. Nothing is evaluated
// up front, and nothing is cached: a second arg(0) would evaluate the expression again, which
// matters for arguments such as rand().
class Call {
 public:
  Call(const CypherExecutor& ex, std::string_view name, const Args& args, const BindingRow& row)
      : ex_(ex), name_(name), args_(args), row_(row) {}

  // Evaluates argument i on demand. The bounds check here is the only count check for functions
  // that do not test args_.size() themselves.
  ExecResult<Value> arg(size_t i) const {
    if (i >= args_.size())
      return unexpected(std::string(name_) + "() requires an argument");
    return ex_.evaluate_expression(args_[i], row_);
  }

  ExecResult<Value> run(Fn fn) const;

 private:
  ExecResult<Value> numeric1(double (*f)(double), bool positive_domain, bool nonneg_domain) const;
  ExecResult<Value> round() const;
  ExecResult<Value> to_integer() const;
  ExecResult<Value> size_of(const Value& v) const;
  ExecResult<Value> range() const;
  ExecResult<Value> keys() const;
  Value properties() const;
  Value nodes() const;
  Value relationships() const;

  const DirGraph& graph() const { return ex_.graph(); }
  // The live element the variable argument stands for (a binding or an
  // element held as a value); none for any other argument or a gone element.
  std::optional<uint32_t> bound_node() const {
    const std::string* name = variable_arg(args_);
    if (!name) return std::nullopt;
    std::optional<uint32_t> n = element_node(row_, *name);
    // Callers dereference node_weight(*n) without a test of their own, so a node that is no longer
    // in the graph has to be dropped here.
    if (!n || !graph().node_weight(*n)) return std::nullopt;
    return n;
  }
  std::optional<EdgeBinding> bound_edge() const {
    const std::string* name = variable_arg(args_);
    if (!name) return std::nullopt;
    std::optional<EdgeBinding> e = element_edge(row_, *name);
    if (!e || !graph().graph.edge_weight(e->edge)) return std::nullopt;
    return e;
  }
  // The same for an argument written as an expression rather than a bare
  // variable (type(rs[0]), labels(head(ns))): the element its value holds.
  ExecResult<std::optional<uint32_t>> arg_node() const {
    // A bare variable is looked up in the row without being evaluated. An empty argument list
    // takes this way too, so labels() gives null and not the error of arg(0).
    if (args_.empty() || args_[0].as<expr::Variable>()) return bound_node();
    OB_ASSIGN_OR_RETURN(Value v, arg(0));
    std::optional<uint32_t> n = value_node(v);
    if (!n || !graph().node_weight(*n)) return std::optional<uint32_t>{};
    return n;
  }
  ExecResult<std::optional<EdgeBinding>> arg_edge() const {
    if (args_.empty() || args_[0].as<expr::Variable>()) return bound_edge();
    OB_ASSIGN_OR_RETURN(Value v, arg(0));
    std::optional<EdgeBinding> e = value_edge(v);
    // As with nodes, type() dereferences the edge weight unchecked and relies on this test.
    if (!e || !graph().graph.edge_weight(e->edge)) return std::optional<EdgeBinding>{};
    return e;
  }
  // The caller supplies storage because the path may have to be built there. It must stay alive as
  // long as the returned pointer is used.
  const PathBinding* bound_path(PathBinding& storage) const {
    const std::string* name = variable_arg(args_);
    return name ? element_path(row_, *name, storage) : nullptr;
  }

  const CypherExecutor& ex_;
  std::string_view name_;
  const Args& args_;
  const BindingRow& row_;
};

// Shared body of the one-argument float functions. A non-numeric argument, null included, gives
// null, and so does one outside the domain: ln(0) is null rather than minus infinity, while
// sqrt(0) is 0.0 and sqrt(-1) is null.
ExecResult<Value> Call::numeric1(double (*f)(double), bool positive_domain, bool nonneg_domain) const {
  OB_ASSIGN_OR_RETURN(Value v, arg(0));
  if (!is_numeric_value(v)) return Value();
  double x = numeric_as_double(v);
  // NaN would pass both comparisons below, since each is false for it. A function with a
  // restricted domain turns it into null; exp hands it on to f.
  if (std::isnan(x)) return (positive_domain || nonneg_domain) ? Value() : Value::float64(f(x));
  if (positive_domain && x <= 0) return Value();
  if (nonneg_domain && x < 0) return Value();
  return Value::float64(f(x));
}

// Scales by 10^p, rounds, and scales back. For round(2.345, 1) the factor is 10, so 23.45 becomes
// 23 and the result is 2.3. For round(1234, -2) the factor is 0.01, so 12.34 becomes 12 and the
// result is 1200.
ExecResult<Value> Call::round() const {
  OB_ASSIGN_OR_RETURN(Value x, arg(0));
  if (!is_numeric_value(x)) return Value();
  double d = numeric_as_double(x);
  if (args_.size() < 2) return Value::float64(round_half_away(d));
  OB_ASSIGN_OR_RETURN(Value pv, arg(1));
  int32_t p = 0;
  if (pv.is(ValueTag::Int64)) {
    p = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(pv.as_int64())));
  } else if (pv.is(ValueTag::Float64)) {
    // A fractional precision is cut toward zero, 2.9 to 2. The bounds are tested first because
    // casting a double outside the int32 range is undefined behaviour. A precision that is neither
    // an integer nor a float leaves p at 0.
    double t = std::trunc(pv.as_float64());
    if (std::isnan(t)) p = 0;
    else if (t >= 2147483647.0) p = std::numeric_limits<int32_t>::max();
    else if (t <= -2147483648.0) p = std::numeric_limits<int32_t>::min();
    else p = static_cast<int32_t>(t);
  }
  // Negated in 64 bits, since the magnitude of the smallest int32 does not fit in an int32.
  uint64_t e = p < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(p)) : static_cast<uint64_t>(p);
  double f = 1.0, base = 10.0;
  // Power by repeated squaring, at most 32 rounds however large p is. With e = 5, binary 101, f
  // takes 10, then base runs through 100 to 10000 and f ends at 100000. For a large e, f becomes
  // infinite, which the tests below expect.
  while (e) {
    if (e & 1) f *= base;
    base *= base;
    e >>= 1;
  }
  // Infinity and NaN have no decimals to round. Returning them here also means that an infinite d
  // * f below can only come from the scaling.
  if (!std::isfinite(d)) return Value::float64(d);
  if (p < 0) {
    // A power of ten beyond the double range lies far above any x.
    if (std::isinf(f)) return Value::float64(std::copysign(0.0, d));
    f = 1.0 / f;
  }
  // More decimals than the scaled value can hold leave x as it is.
  if (p > 0 && (std::isinf(f) || std::isinf(d * f))) return Value::float64(d);
  return Value::float64(round_half_away(d * f) / f);
}

// Booleans give 1 or 0 and floats are truncated. A string must be an optional sign followed by
// decimal digits only: "+5" gives 5, while "3.7", " 5" and "5a" give null rather than an error.
ExecResult<Value> Call::to_integer() const {
  OB_ASSIGN_OR_RETURN(Value v, arg(0));
  switch (v.tag()) {
    case ValueTag::UniqueId: return Value::int64(v.as_unique_id());
    case ValueTag::Int64: return v;
    case ValueTag::Boolean: return Value::int64(v.as_boolean() ? 1 : 0);
    case ValueTag::Float64: return Value::int64(truncate_to_int64(v.as_float64()));
    case ValueTag::String: {
      const std::string& s = v.as_string();
      size_t i = 0;
      bool neg = false;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
      // Catches the empty string and a lone sign, which would otherwise fall through the loop as
      // 0.
      if (i == s.size()) return Value();
      // Accumulate as a negative number so that the minimum fits.
      int64_t acc = 0;
      for (; i < s.size(); ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return Value();
        int d = c - '0';
        // Tests before multiplying, as signed overflow is undefined. With acc at
        // -922337203685477580, a digit 8 passes and reaches exactly the int64 minimum; for a 9 the
        // bound truncates to -922337203685477579, acc lies below it, and the result is null.
        if (acc < (std::numeric_limits<int64_t>::min() + d) / 10) return Value();
        acc = acc * 10 - d;
      }
      if (!neg) {
        // The minimum has no positive counterpart in int64, so "9223372036854775808" without a
        // minus sign is out of range.
        if (acc == std::numeric_limits<int64_t>::min()) return Value();
        acc = -acc;
      }
      return Value::int64(acc);
    }
    default: return Value();
  }
}

// Used by size() and, for anything that is not a path, by length(). Null and other kinds of value
// give null.
ExecResult<Value> Call::size_of(const Value& v) const {
  switch (v.tag()) {
    // A text counts its characters (code points), as the text functions
    // cut it; one that spells a list is still a text.
    case ValueTag::String: return Value::int64(static_cast<int64_t>(unicode_length(v.as_string())));
    case ValueTag::List: return Value::int64(static_cast<int64_t>(v.as_list().size()));
    case ValueTag::Map: return Value::int64(static_cast<int64_t>(v.as_map().size()));
    default: return Value();
  }
}

// Both ends are inclusive. range(1, 10, 3) has span 9 and count 9 / 3 + 1 = 4, giving 1, 4, 7, 10.
// range(5, 1, -2) gives 5, 3, 1. A step that points away from the end, as in range(5, 1), makes
// the span negative and the list empty.
ExecResult<Value> Call::range() const {
  if (args_.size() != 2 && args_.size() != 3)
    return unexpected(std::string("range() requires 2 or 3 arguments: range(start, end[, step])"));
  OB_ASSIGN_OR_RETURN(Value sv, arg(0));
  OB_ASSIGN_OR_RETURN(int64_t start, to_integer_value(sv));
  OB_ASSIGN_OR_RETURN(Value ev, arg(1));
  OB_ASSIGN_OR_RETURN(int64_t end, to_integer_value(ev));
  int64_t step = 1;
  if (args_.size() == 3) {
    OB_ASSIGN_OR_RETURN(Value stv, arg(2));
    OB_ASSIGN_OR_RETURN(step, to_integer_value(stv));
  }
  if (step == 0) return unexpected(std::string("range() step must not be zero"));
  // The exact count of the sequence, computed without overflow.
  __int128 span = step > 0 ? static_cast<__int128>(end) - start : static_cast<__int128>(start) - end;
  __int128 count = span < 0 ? 0 : span / (step > 0 ? static_cast<__int128>(step) : -static_cast<__int128>(step)) + 1;
  // Has to come before the reserve, so that an oversized request fails without allocating
  // anything.
  if (count > static_cast<__int128>(kMaxRangeValues))
    return unexpected("range() would produce " + std::to_string(static_cast<unsigned long long>(count)) +
                      " values, more than the limit of " + std::to_string(kMaxRangeValues));
  ValueList out;
  out.reserve(static_cast<size_t>(count));
  // Kept in 128 bits because the addition after the last value may step past the int64 range. Only
  // values between start and end are narrowed.
  __int128 cur = start;
  for (__int128 i = 0; i < count; ++i) {
    // The deadline is looked at once per interval, first at i = 16383, so shorter ranges never pay
    // for it.
    if ((i % kRangeDeadlineInterval) == kRangeDeadlineInterval - 1) {
      if (auto timeout = ex_.check_deadline()) return unexpected(std::move(*timeout));
    }
    out.push_back(Value::int64(static_cast<int64_t>(cur)));
    cur += step;
  }
  return Value::list(std::move(out));
}

// The names for a node or relationship come sorted. A variable that stands for neither falls
// through to evaluation, so keys(m) works for a variable that holds a map.
ExecResult<Value> Call::keys() const {
  ValueList out;
  if (std::optional<uint32_t> n = bound_node()) {
    const NodeData* node = graph().node_weight(*n);
    // These three are listed for every node, whether or not they hold a value. properties()
    // differs: it leaves out those that are null.
    std::vector<std::string> names{"id", "title", "type"};
    const std::string& type = type_name_of(graph(), node->node_type);
    if (auto it = graph().id_field_aliases.find(type); it != graph().id_field_aliases.end())
      names.push_back(it->second);
    if (auto it = graph().title_field_aliases.find(type); it != graph().title_field_aliases.end())
      names.push_back(it->second);
    node->properties.for_each_name(graph().interner, [&](const std::string& name) { names.push_back(name); });
    std::sort(names.begin(), names.end());
    // unique removes only neighbouring duplicates, so it depends on the sort. Duplicates arise
    // when an alias or a stored property repeats a name already listed.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (auto& s : names) out.push_back(Value::string(std::move(s)));
    return Value::list(std::move(out));
  }
  if (std::optional<EdgeBinding> e = bound_edge()) {
    std::vector<std::string> names{"type"};
    graph().graph.for_each_edge_property(
        e->edge, [&](InternedKey k, const Value&) { names.push_back(graph().interner.resolve(k)); });
    std::sort(names.begin(), names.end());
    for (auto& s : names) out.push_back(Value::string(std::move(s)));
    return Value::list(std::move(out));
  }
  if (args_.empty()) return Value();
  // Any other argument: the keys of the map it gives, in the map's order.
  OB_ASSIGN_OR_RETURN(Value v, arg(0));
  if (!v.is(ValueTag::Map)) return Value();
  for (const auto& entry : v.as_map()) out.push_back(Value::string(entry.first));
  return Value::list(std::move(out));
}

// Works on a bare variable that stands for a live node or relationship; any other argument gives
// null, a map included.
Value Call::properties() const {
  if (std::optional<uint32_t> n = bound_node()) {
    const NodeData* node = graph().node_weight(*n);
    ValueMap m;
    for (const char* name : {"id", "title", "type"}) {
      Value v = resolve_node_property(graph(), *n, *node, name);
      if (!v.is_null()) m.insert(name, std::move(v));
    }
    // The three built-in names were handled above and are skipped, so that a stored property of
    // the same name is not inserted again.
    node->properties.for_each_name(graph().interner, [&](const std::string& name) {
      if (name == "id" || name == "title" || name == "type") return;
      m.insert(name, resolve_node_property(graph(), *n, *node, name));
    });
    return Value::map(std::move(m));
  }
  if (std::optional<EdgeBinding> e = bound_edge()) {
    const EdgeRecord* edge = graph().graph.edge_weight(e->edge);
    if (!edge) return Value();  // a connection deleted earlier in the query
    ValueMap m;
    m.insert("type", Value::string(type_name_of(graph(), edge->connection_type)));
    graph().graph.for_each_edge_property(e->edge, [&](InternedKey k, const Value& v) {
      const std::string* name = graph().interner.try_resolve(k);
      // A key without a known name is left out of the map. The resolve call is made only for its
      // side effect.
      if (!name) {
        (void)graph().interner.resolve(k);  // the diagnostic line
        return;
      }
      m.insert(*name, v);
    });
    return Value::map(std::move(m));
  }
  return Value();
}

// The start node followed by the node each hop reached, so two hops give three nodes, and a node
// visited twice is listed twice. A node for which no value can be built is skipped, which makes
// the list shorter. The argument must be a bare variable that stands for a path, else the result
// is null.
Value Call::nodes() const {
  PathBinding storage;
  const PathBinding* p = bound_path(storage);
  if (!p) return Value();
  ValueList out;
  if (auto nv = build_node_value(graph(), p->start)) out.push_back(Value::node(std::move(*nv)));
  for (const PathHop& hop : p->hops)
    if (auto nv = build_node_value(graph(), hop.node)) out.push_back(Value::node(std::move(*nv)));
  return Value::list(std::move(out));
}

// Each hop's relationship is the connection that hop recorded, so hops taken
// against the stored direction and parallel connections come out right.
Value Call::relationships() const {
  PathBinding storage;
  const PathBinding* p = bound_path(storage);
  if (!p) return Value();
  PathValue path = build_path_value(*p, graph());
  ValueList out;
  out.reserve(path.rels.size());
  for (RelValue& r : path.rels) out.push_back(Value::relationship(std::move(r)));
  return Value::list(std::move(out));
}

// Runs the function behind a tag. Cases without a count check ignore surplus arguments and never
// evaluate them. A value of the wrong kind mostly gives null, while a wrong argument count, where
// it is checked, is an error.
ExecResult<Value> Call::run(Fn fn) const {
  switch (fn) {
    case Fn::Pi: return Value::float64(3.141592653589793);
    case Fn::Abs: {
      OB_ASSIGN_OR_RETURN(Value v, arg(0));
      return abs_value(v);
    }
    // The lambda selects the double overload of std::log and, having no captures, converts to the
    // plain function pointer that numeric1 takes.
    case Fn::Ln: return numeric1([](double x) { return std::log(x); }, true, false);
    case Fn::Log10: return numeric1([](double x) { return std::log10(x); }, true, false);
    case Fn::Exp: return numeric1([](double x) { return std::exp(x); }, false, false);
    case Fn::Sqrt: return numeric1([](double x) { return std::sqrt(x); }, false, true);
    case Fn::Pow: {
      if (args_.size() != 2) return unexpected(std::string("pow() requires 2 arguments: base, exponent"));
      OB_ASSIGN_OR_RETURN(Value b, arg(0));
      OB_ASSIGN_OR_RETURN(Value e, arg(1));
      if (!is_numeric_value(b) || !is_numeric_value(e)) return Value();
      // Always a float, so pow(2, 3) is 8.0. Unlike sqrt there is no domain test: a negative base
      // with a fractional exponent gives NaN, not null.
      return Value::float64(std::pow(numeric_as_double(b), numeric_as_double(e)));
    }
    case Fn::Sign: {
      OB_ASSIGN_OR_RETURN(Value v, arg(0));
      if (!is_numeric_value(v)) return Value();
      double x = numeric_as_double(v);
      // The result is an integer even for a float argument. NaN fails both comparisons and gives
      // 0.
      return Value::int64(x > 0 ? 1 : (x < 0 ? -1 : 0));
    }
    case Fn::Ceil:
    case Fn::Floor: {
      OB_ASSIGN_OR_RETURN(Value v, arg(0));
      if (v.is(ValueTag::Float64))
        return Value::float64(fn == Fn::Ceil ? std::ceil(v.as_float64()) : std::floor(v.as_float64()));
      // Integers come back as floats too, so ceil(3) is 3.0 and the result type does not depend on
      // the kind of number.
      if (v.is(ValueTag::Int64) || v.is(ValueTag::UniqueId)) return Value::float64(numeric_as_double(v));
      return Value();
    }
    case Fn::Round: return round();
    case Fn::Rand: return Value::float64(next_random());
    case Fn::ToInteger: return to_integer();
    case Fn::ToFloat: {
      OB_ASSIGN_OR_RETURN(Value v, arg(0));
      return to_float_value(v);
    }
    // The families receive the arguments unevaluated, together with the name, and evaluate what
    // they need themselves.
    case Fn::Text: return call_text_function(ex_, name_, args_, row_);
    case Fn::Temporal: return call_temporal_function(ex_, name_, args_, row_);
    case Fn::Spatial: return call_spatial_function(ex_, name_, args_, row_);
    case Fn::Vector: return call_vector_function(ex_, name_, args_, row_);
    case Fn::Size: {
      OB_ASSIGN_OR_RETURN(Value v, arg(0));
      return size_of(v);
    }
    case Fn::Length: {
      PathBinding storage;
      // A bound path is answered from its recorded length, without building a path value. Other
      // arguments are evaluated: a path value counts its relationships, and text, lists and maps
      // count as in size().
      if (const PathBinding* p = bound_path(storage)) return Value::int64(static_cast<int64_t>(p->length));
      OB_ASSIGN_OR_RETURN(Value v, arg(0));
      if (v.is(ValueTag::Path)) return Value::int64(static_cast<int64_t>(v.as_path().rels.size()));
      return size_of(v);
    }
    case Fn::Head:
    case Fn::Last: {
      if (args_.size() != 1)
        return unexpected(std::string(fn == Fn::Head ? "head() requires 1 argument" : "last() requires 1 argument"));
      OB_ASSIGN_OR_RETURN(Value v, arg(0));
      ValueList items = value_as_list(v);
      // Guards front() and back(), which are undefined on an empty list. The list is a local copy,
      // so its element can be moved out.
      if (items.empty()) return Value();
      return fn == Fn::Head ? std::move(items.front()) : std::move(items.back());
    }
    case Fn::Range: return range();
    case Fn::Coalesce:
      for (size_t i = 0; i < args_.size(); ++i) {
        OB_ASSIGN_OR_RETURN(Value v, arg(i));
        // Stops at the first non-null value, so later arguments are not evaluated and cannot fail
        // the call. An error in an earlier argument still ends it.
        if (!v.is_null()) return v;
      }
      return Value();
    case Fn::Keys: return keys();
    case Fn::Properties:
      if (args_.size() != 1)
        return unexpected(std::string("properties() requires 1 argument: a node or relationship"));
      return properties();
    case Fn::Labels: {
      OB_ASSIGN_OR_RETURN(std::optional<uint32_t> n, arg_node());
      if (!n) return Value();
      // A node has a single type here, so the list holds exactly one name.
      return Value::list({Value::string(type_name_of(graph(), graph().node_weight(*n)->node_type))});
    }
    case Fn::Type: {
      OB_ASSIGN_OR_RETURN(std::optional<EdgeBinding> e, arg_edge());
      if (!e) return Value();
      return Value::string(type_name_of(graph(), graph().graph.edge_weight(e->edge)->connection_type));
    }
    case Fn::Id: {
      OB_ASSIGN_OR_RETURN(std::optional<uint32_t> n, arg_node());
      if (!n) return Value();
      // The node's id property, not its index in the graph.
      return resolve_node_property(graph(), *n, *graph().node_weight(*n), "id");
    }
    case Fn::Nodes: return nodes();
    case Fn::Relationships: return relationships();
    case Fn::StartNode:
    case Fn::EndNode: {
      OB_ASSIGN_OR_RETURN(std::optional<EdgeBinding> e, arg_edge());
      if (!e) return Value();
      // The ends come from the binding and are returned as a reference to the node, not as a full
      // node value like those nodes() builds.
      return Value::node_ref(fn == Fn::StartNode ? e->source : e->target);
    }
    case Fn::Unavailable:
      return unexpected(std::string(name_) + "() is not available yet");
    case Fn::RefusedAggregate:
      return unexpected("Aggregate function '" + std::string(name_) + "' cannot be used outside of RETURN/WITH");
  }
  // Every tag returns in its own case. Without a default label, compilers can warn when a new tag
  // is not handled in the switch.
  return Value();
}

}  // namespace

// Entry point for a scalar call in an expression. The name is resolved before any argument is
// evaluated, so an unknown function fails with its own message whatever its arguments hold.
ExecResult<Value> CypherExecutor::call_scalar_function(std::string_view name, const std::vector<Expression>& args,
                                                       const BindingRow& row) const {
  const auto& table = name_table();
  auto it = table.find(name);
  if (it == table.end()) return unexpected("Unknown function: " + std::string(name));
  return Call(*this, name, args, row).run(it->second);
}

}  // namespace ombrix::cypher
