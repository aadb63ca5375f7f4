// The date and duration functions, the validity-interval tests and the ts_*
// functions over the timeseries channels of nodes.
//
// Dates carry no time of day: datetime() keeps only the calendar date of
// whatever it reads. A timeseries is a sorted run of date keys (each the
// first day of its period) with one float per key and channel, NaN marking a
// missing value; every ts_* aggregate skips values that are not finite.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "datatypes/date.h"
#include "date/tz.h"
#include "graph/dates.h"
#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/elements.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/properties.h"
#include "graph/languages/cypher/executor/scalar_functions.h"

namespace ombrix::cypher {

namespace {

using Args = std::vector<Expression>;

// Each enumerator ties a query name in temporal_table() to a case in TemporalCall::run(). A new
// function needs both, since an enumerator without a case would fall out of the switch and yield
// Null. Two names may share one enumerator, as date_diff and datediff do.
enum class Tf : uint8_t {
  Date, DateTime, DateDiff, Duration, DurationBetween, ValidAt, ValidDuring,
  TsAt, TsSum, TsAvg, TsMin, TsMax, TsCount, TsFirst, TsLast, TsDelta, TsSeries,
};

// The map is built on the first call and deliberately not freed, so it stays usable while other
// statics are destroyed at exit. Its string_view keys point at literals, which live as long as the
// program. Lookup is an exact match, so a name has to arrive in lower case to be found.
const absl::flat_hash_map<std::string_view, Tf>& temporal_table() {
  static const auto* table = new absl::flat_hash_map<std::string_view, Tf>{
      {"date", Tf::Date},         {"datetime", Tf::DateTime},
      {"date_diff", Tf::DateDiff}, {"datediff", Tf::DateDiff},
      {"duration", Tf::Duration}, {"duration.between", Tf::DurationBetween},
      {"valid_at", Tf::ValidAt},  {"valid_during", Tf::ValidDuring},
      {"ts_at", Tf::TsAt},        {"ts_sum", Tf::TsSum},
      {"ts_avg", Tf::TsAvg},      {"ts_min", Tf::TsMin},
      {"ts_max", Tf::TsMax},      {"ts_count", Tf::TsCount},
      {"ts_first", Tf::TsFirst},  {"ts_last", Tf::TsLast},
      {"ts_delta", Tf::TsDelta},  {"ts_series", Tf::TsSeries},
  };
  return *table;
}

Unexpected<std::string> fail(std::string message) { return unexpected(std::move(message)); }

// ---- duration arithmetic: 64-bit sums that wrap round ----

int64_t wrap_add(int64_t a, int64_t b) {
  // Signed overflow is undefined in C++, so the sum is taken on unsigned values, which wrap modulo
  // 2^64, and then cast back.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrap_mul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
// Keeps the low 32 bits and drops the rest: 2^32 + 5 becomes 5.
int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// ---- timeseries ----

struct DateBound {
  // The first day of the period the bound names; precision tells how far the period reaches. The
  // integer 2020 becomes 1 January 2020 with Year.
  Date date;
  DatePrecision precision;
};

// Borrowed views into the graph's timeseries store, so a Channel is good only while that store is
// unchanged. resolve_channel() gives both spans the same length, which lets one position index
// either of them.
struct Channel {
  std::span<const Date> keys;
  std::span<const double> values;
};

// Positions [begin, end) of the selected keys.
struct KeyRange {
  // The defaults describe an empty selection, which key_range() returns when nothing matches.
  size_t begin = 0;
  size_t end = 0;
};

// The number of keys before `d`.
size_t keys_before(std::span<const Date> keys, Date d) {
  // The binary search relies on the keys being sorted in ascending order, as does keys_through().
  return static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), d) - keys.begin());
}
// The number of keys on or before `d`.
size_t keys_through(std::span<const Date> keys, Date d) {
  return static_cast<size_t>(std::upper_bound(keys.begin(), keys.end(), d) - keys.begin());
}

// Turns zero, one or two bounds into positions. No bounds select the whole channel, and one bound
// selects the period it names. With keys 2020-01-01, 2020-02-01 and 2021-01-01, the single bound
// 2020 gives lo = 0 and hi = 2, so the two keys of 2020 are taken.
KeyRange key_range(std::span<const Date> keys, const std::vector<std::optional<DateBound>>& bounds) {
  size_t lo = 0, hi = keys.size();
  if (bounds.size() == 1) {
    if (const auto& b = bounds[0]) {
      lo = keys_before(keys, b->date);
      hi = keys_through(keys, date_period_end(b->date, b->precision));
    }
  } else if (bounds.size() == 2) {
    // With two bounds, the range runs from the start of the first period to the end of the second,
    // so 2019 and 2020 cover both years in full. A null bound leaves its side open.
    if (const auto& s = bounds[0]) lo = keys_before(keys, s->date);
    if (const auto& e = bounds[1]) hi = keys_through(keys, date_period_end(e->date, e->precision));
  }
  // Bounds in reverse order can put lo beyond hi. Returning the empty range here keeps end - begin
  // from wrapping round where ts_aggregate() reserves space.
  if (lo >= hi) return KeyRange{};
  return KeyRange{lo, hi};
}

// Lists the channel names for an error message, in the form ["a", "b"], in whatever order the
// container yields them.
std::string quoted_names(const NodeTimeseries& ts) {
  std::string out = "[";
  bool first = true;
  for (const auto& [name, values] : ts.channels) {
    (void)values;
    if (!first) out += ", ";
    first = false;
    out += '"';
    out += name;
    out += '"';
  }
  out += ']';
  return out;
}

// The context of one function call. It holds references and a view to the caller's arguments, row
// and name, so it must not outlive them; call_temporal_function() makes one as a temporary and
// runs it at once. Arguments are evaluated by the individual methods, after they have checked how
// many there are.
class TemporalCall {
 public:
  TemporalCall(const CypherExecutor& ex, std::string_view name, const Args& args, const BindingRow& row)
      : ex_(ex), name_(name), args_(args), row_(row) {}

  ExecResult<Value> run(Tf fn) const;

 private:
  // The index is not checked here: callers must have tested args_.size() first.
  ExecResult<Value> arg(size_t i) const { return ex_.evaluate_expression(args_[i], row_); }

  ExecResult<Value> date_fn() const;
  ExecResult<Value> datetime_fn() const;
  ExecResult<Value> date_diff() const;
  ExecResult<Value> duration() const;
  ExecResult<Value> duration_between() const;
  ExecResult<Value> valid_interval(bool during) const;

  ExecResult<Channel> resolve_channel() const;
  ExecResult<std::optional<DateBound>> date_bound(size_t i) const;
  ExecResult<Value> ts_at() const;
  ExecResult<Value> ts_aggregate(Tf fn) const;
  ExecResult<Value> ts_end(bool last) const;
  ExecResult<Value> ts_delta() const;

  const CypherExecutor& ex_;
  // The name as the query looked it up, used by ts_aggregate() so that its error names the
  // function that was called.
  std::string_view name_;
  const Args& args_;
  const BindingRow& row_;
};

// A text read as by date(): the first day of the period it names, or Null.
Value date_from_text(std::string_view text) {
  // Text that cannot be read gives Null, not an error, unlike a ts_* bound, where date_bound()
  // reports it.
  auto q = parse_date_query(text);
  if (!q) return Value();
  return Value::date(q->start);
}

ExecResult<Value> TemporalCall::date_fn() const {
  if (args_.size() != 1) return fail("date() requires 1 argument: date('2020-01-15')");
  OB_ASSIGN_OR_RETURN(Value v, arg(0));
  switch (v.tag()) {
    case ValueTag::String: return date_from_text(v.as_string());
    case ValueTag::DateTime:
    case ValueTag::Null: return v;
    default: return fail("date() argument must be a string, got " + v.debug_text());
  }
}

ExecResult<Value> TemporalCall::datetime_fn() const {
  if (args_.size() > 1)
    return fail("datetime() requires 0 or 1 argument: datetime() or datetime('2024-03-15T10:30:00')");
  // Without an argument the result is today's date in the local time zone, not a moment in time.
  if (args_.empty()) return Value::date(today_local_date());
  OB_ASSIGN_OR_RETURN(Value v, arg(0));
  switch (v.tag()) {
    case ValueTag::String: {
      std::string_view text = v.as_string();
      // Cuts the text at the first 'T', so '2024-03-15T10:30:00' is read as '2024-03-15'. Without
      // a 'T', find() returns npos and substr() keeps the whole text.
      return date_from_text(text.substr(0, text.find('T')));
    }
    case ValueTag::DateTime:
    case ValueTag::Null: return v;
    default: return fail("datetime() argument must be a string, got " + v.debug_text());
  }
}

// Counts days as first minus second: 2020-01-15 against 2020-01-10 gives 5. duration_between()
// subtracts the other way round, so the same arguments give -5 days there.
ExecResult<Value> TemporalCall::date_diff() const {
  if (args_.size() != 2) return fail("date_diff() requires 2 date arguments");
  OB_ASSIGN_OR_RETURN(Value a, arg(0));
  OB_ASSIGN_OR_RETURN(Value b, arg(1));
  if (a.is(ValueTag::DateTime) && b.is(ValueTag::DateTime))
    return Value::int64(static_cast<int64_t>(a.as_date().days_since_epoch()) - b.as_date().days_since_epoch());
  // Tested before the type error, so one Null argument makes the result Null even when the other
  // is not a date.
  if (a.is_null() || b.is_null()) return Value();
  return fail("date_diff() arguments must be dates");
}

ExecResult<Value> TemporalCall::duration() const {
  if (args_.size() != 1) return fail("duration() requires 1 map argument: duration({days: N})");
  // The expression itself is inspected, not its value, so a variable that holds a map is refused.
  const auto* map = args_[0].as<expr::MapLiteral>();
  if (!map) return fail("duration() requires a map literal: duration({days: N})");
  int64_t months = 0, days = 0, seconds = 0;
  // Entries add up into three separate totals that are not carried into one another. {years: 1,
  // months: 2, weeks: 1, days: 3, hours: 1, minutes: 30} gives 14 months, 10 days and 5400
  // seconds.
  for (const auto& [key, value_expr] : map->entries) {
    OB_ASSIGN_OR_RETURN(Value v, ex_.evaluate_expression(value_expr, row_));
    // A Null value leaves n at 0, so the entry adds nothing, though its key must still be a known
    // one.
    int64_t n = 0;
    switch (v.tag()) {
      case ValueTag::Int64: n = v.as_int64(); break;
      // The fraction is dropped, not passed to a smaller unit: 1.5 days counts as 1 day, without
      // 12 hours.
      case ValueTag::Float64: n = truncate_to_int64(v.as_float64()); break;
      case ValueTag::Null: break;
      default: return fail("duration({" + key + ": ...}) expects a number");
    }
    if (key == "years") months = wrap_add(months, wrap_mul(n, 12));
    else if (key == "months") months = wrap_add(months, n);
    else if (key == "weeks") days = wrap_add(days, wrap_mul(n, 7));
    else if (key == "days") days = wrap_add(days, n);
    else if (key == "hours") seconds = wrap_add(seconds, wrap_mul(n, 3600));
    else if (key == "minutes") seconds = wrap_add(seconds, wrap_mul(n, 60));
    else if (key == "seconds") seconds = wrap_add(seconds, n);
    else
      return fail("duration(): unknown key '" + key +
                  "' (expected years/months/weeks/days/hours/minutes/seconds)");
  }
  // Months and days are cut to 32 bits only after all entries are summed; seconds keep their 64
  // bits.
  return Value::duration(low32(months), low32(days), seconds);
}

ExecResult<Value> TemporalCall::duration_between() const {
  if (args_.size() != 2) return fail("duration.between() requires 2 datetime arguments");
  OB_ASSIGN_OR_RETURN(Value a, arg(0));
  OB_ASSIGN_OR_RETURN(Value b, arg(1));
  if (a.is(ValueTag::DateTime) && b.is(ValueTag::DateTime)) {
    // Both day numbers lie within about ±96 million, so the difference fits.
    int64_t d = static_cast<int64_t>(b.as_date().days_since_epoch()) - a.as_date().days_since_epoch();
    // The whole distance goes into the days part, with months and seconds left at 0, so a year
    // apart shows as 365 or 366 days and not as 12 months.
    return Value::duration(0, static_cast<int32_t>(d), 0);
  }
  if (a.is_null() || b.is_null()) return Value();
  return fail("duration.between() arguments must be datetime values");
}

// valid_at(entity, date, from, to) and valid_during(entity, start, end, from, to).
ExecResult<Value> TemporalCall::valid_interval(bool during) const {
  // Both functions test whether two closed intervals overlap: from <= end and to >= start. An
  // entity valid from 2019-01-01 to 2021-01-01 overlaps 2020-06-01 to 2022-01-01, and touching at
  // a single day is enough.
  const char* fname = during ? "valid_during" : "valid_at";
  const size_t want = during ? 5 : 4;
  if (args_.size() != want)
    return fail(during ? "valid_during() requires 5 arguments: (entity, start, end, from_field, to_field)"
                       : "valid_at() requires 4 arguments: (entity, date, from_field, to_field)");
  // The properties are looked up by variable name in the row, so the first argument has to be a
  // plain variable and is not evaluated.
  const auto* var = args_[0].as<expr::Variable>();
  if (!var) return fail(std::string(fname) + "(): first argument must be a node or relationship variable");
  OB_ASSIGN_OR_RETURN(Value start, arg(1));
  // For valid_at the interval is the single date, so start and end are the same value.
  Value end = start;
  if (during) {
    OB_ASSIGN_OR_RETURN(end, arg(2));
  }
  // The field names are the last two arguments: positions 2 and 3 for valid_at, 3 and 4 for
  // valid_during.
  const size_t from_at = want - 2, to_at = want - 1;
  OB_ASSIGN_OR_RETURN(Value from_field, arg(from_at));
  if (!from_field.is(ValueTag::String))
    return fail(std::string(fname) + "(): from_field (" + (during ? "4th" : "3rd") + " arg) must be a string");
  OB_ASSIGN_OR_RETURN(Value to_field, arg(to_at));
  if (!to_field.is(ValueTag::String))
    return fail(std::string(fname) + "(): to_field (" + (during ? "5th" : "4th") + " arg) must be a string");
  Value from = ex_.eval_property_access(var->name, from_field.as_string(), row_);
  Value to = ex_.eval_property_access(var->name, to_field.as_string(), row_);
  // A Null from property means the interval has no lower limit, so that side holds without a
  // comparison. The to property is treated likewise.
  bool lower = from.is_null();
  if (!lower) {
    OB_ASSIGN_OR_RETURN(lower, evaluate_comparison(from, ComparisonOp::LessThanEq, end, &ex_));
  }
  // The upper side is worked out even when the lower one has failed, so an error in its comparison
  // is still reported.
  bool upper = to.is_null();
  if (!upper) {
    OB_ASSIGN_OR_RETURN(upper, evaluate_comparison(to, ComparisonOp::GreaterThanEq, start, &ex_));
  }
  return Value::boolean(lower && upper);
}

// Finds the channel named by the first argument, which is taken apart and not evaluated, because
// the property names an entry in the timeseries store. Callers must have made sure that at least
// one argument exists. Each failed step has its own error, so a node without timeseries is an
// error and not Null.
ExecResult<Channel> TemporalCall::resolve_channel() const {
  const auto* access = args_[0].as<expr::PropertyAccess>();
  if (!access) return fail("ts_*() first argument must be a property access (e.g. n.channel)");
  std::optional<uint32_t> node = element_node(row_, access->variable);
  if (!node) return fail("ts_*(): variable '" + access->variable + "' is not bound to a node");
  const DirGraph& g = ex_.graph();
  auto ts = g.timeseries_store.find(*node);
  if (ts == g.timeseries_store.end())
    return fail("ts_*(): node '" + access->variable + "' has no timeseries data");
  auto channel = ts->second.channels.find(access->property);
  if (channel == ts->second.channels.end())
    return fail("ts_*(): channel '" + access->property + "' not found on node '" + access->variable +
                "'. Available: " + quoted_names(ts->second));
  const NodeData* data = g.node_weight(*node);
  if (!data) return fail("ts_*(): node not found in graph");
  const std::string& type = type_name_of(g, data->node_type);
  // The node type must have a timeseries config, but nothing is read from it here.
  if (!g.timeseries_configs.contains(type))
    return fail("ts_*(): no timeseries config for node type '" + type + "'");
  // Keys and values pair up one to one; should a channel ever be shorter,
  // the keys without a value are left out rather than read past the end.
  const std::vector<Date>& keys = ts->second.keys;
  const std::vector<double>& values = channel->second;
  const size_t n = std::min(keys.size(), values.size());
  return Channel{std::span<const Date>(keys.data(), n), std::span<const double>(values.data(), n)};
}

// Has three outcomes: an error, a bound, or a successful empty optional for Null. Callers decide
// what the empty one means: key_range() treats it as an open side, while ts_at() and ts_delta()
// return Null.
ExecResult<std::optional<DateBound>> TemporalCall::date_bound(size_t i) const {
  OB_ASSIGN_OR_RETURN(Value v, arg(i));
  switch (v.tag()) {
    case ValueTag::Int64: {
      // The whole integer must be a year of the date range: a number beyond
      // 32 bits is refused rather than read as some other year.
      const int64_t year = v.as_int64();
      // The check also guards the line below, which narrows the year to 32 bits and dereferences
      // the result of from_ymd() without testing it.
      if (year < Date::kMinYear || year > Date::kMaxYear)
        return fail("ts_*() invalid year: " + std::to_string(year));
      return std::optional<DateBound>(
          DateBound{*Date::from_ymd(static_cast<int32_t>(year), 1, 1), DatePrecision::Year});
    }
    case ValueTag::String: {
      auto q = parse_date_query(v.as_string());
      if (!q) return fail(std::move(q.error()));
      return std::optional<DateBound>(DateBound{q->start, q->precision});
    }
    // A date value stands for that single day, so as the sole bound it selects just a key equal to
    // it.
    case ValueTag::DateTime: return std::optional<DateBound>(DateBound{v.as_date(), DatePrecision::Day});
    case ValueTag::Null: return std::optional<DateBound>();
    default:
      return fail("ts_*() date argument must be a string, integer, date, or null, got " + v.debug_text());
  }
}

// Maps NaN and the infinities to Null, so a missing value does not reach the query as a number.
Value finite_or_null(double x) { return std::isfinite(x) ? Value::float64(x) : Value(); }

ExecResult<Value> TemporalCall::ts_at() const {
  if (args_.size() != 2) return fail("ts_at() requires 2 arguments: (n.channel, '2020-2')");
  OB_ASSIGN_OR_RETURN(Channel ch, resolve_channel());
  OB_ASSIGN_OR_RETURN(std::optional<DateBound> at, date_bound(1));
  if (!at) return Value();
  // Looks for a key equal to the first day of the bound and ignores its precision. '2020-2' finds
  // the key 2020-02-01, whereas '2020-02-15' finds nothing in a channel keyed by month.
  DateKeySearch hit = binary_search_date_keys(ch.keys, at->date);
  if (!hit.found) return Value();
  return finite_or_null(ch.values[hit.position]);
}

ExecResult<Value> TemporalCall::ts_aggregate(Tf fn) const {
  if (args_.empty() || args_.size() > 3)
    return fail(std::string(name_) + "() requires 1-3 arguments: (n.channel [, 'start'] [, 'end'])");
  OB_ASSIGN_OR_RETURN(Channel ch, resolve_channel());
  std::vector<std::optional<DateBound>> bounds;
  for (size_t i = 1; i < args_.size(); ++i) {
    OB_ASSIGN_OR_RETURN(std::optional<DateBound> b, date_bound(i));
    bounds.push_back(b);
  }
  const KeyRange r = key_range(ch.keys, bounds);
  // The series keeps one entry per selected key, with a Null value where the channel has none, so
  // gaps remain visible. The aggregates below skip those positions.
  if (fn == Tf::TsSeries) {
    ValueList out;
    out.reserve(r.end - r.begin);
    for (size_t i = r.begin; i < r.end; ++i) {
      ValueMap m;
      m.insert("time", Value::string(format_date(ch.keys[i])));
      m.insert("value", finite_or_null(ch.values[i]));
      out.push_back(Value::map(std::move(m)));
    }
    return Value::list(std::move(out));
  }
  // Negative zero is the neutral start of a float sum: -0.0 + x is x even when x is -0.0, where a
  // start of 0.0 would turn it into 0.0. A range without finite values therefore sums to -0.0, not
  // Null.
  double sum = -0.0;
  int64_t count = 0;
  std::optional<double> least, greatest;
  for (size_t i = r.begin; i < r.end; ++i) {
    const double x = ch.values[i];
    if (!std::isfinite(x)) continue;
    sum += x;
    ++count;
    // The empty optional marks that no finite value has been seen, so no sentinel number is needed
    // and an empty range ends as Null.
    if (!least || x < *least) least = x;
    if (!greatest || x > *greatest) greatest = x;
  }
  switch (fn) {
    case Tf::TsSum: return Value::float64(sum);
    // The count covers finite values only: 1, NaN, 3 gives the sum 4, the count 2 and the average
    // 2. A zero count yields Null instead of dividing by zero.
    case Tf::TsAvg: return count ? Value::float64(sum / static_cast<double>(count)) : Value();
    case Tf::TsMin: return least ? Value::float64(*least) : Value();
    case Tf::TsMax: return greatest ? Value::float64(*greatest) : Value();
    // Only TsCount gets here, since run() sends no other enumerator to this method and TsSeries
    // has already returned.
    default: return Value::int64(count);
  }
}

ExecResult<Value> TemporalCall::ts_end(bool last) const {
  if (args_.size() != 1)
    return fail(last ? "ts_last() requires 1 argument: (n.channel)" : "ts_first() requires 1 argument: (n.channel)");
  OB_ASSIGN_OR_RETURN(Channel ch, resolve_channel());
  const size_t n = ch.values.size();
  for (size_t k = 0; k < n; ++k) {
    // Walks inwards from the chosen end until a finite value turns up. With three values, last
    // visits positions 2, 1, 0 and first visits 0, 1, 2.
    const double x = ch.values[last ? n - 1 - k : k];
    if (std::isfinite(x)) return Value::float64(x);
  }
  return Value();
}

ExecResult<Value> TemporalCall::ts_delta() const {
  if (args_.size() != 3) return fail("ts_delta() requires 3 arguments: (n.channel, '2019-12', '2021-1')");
  OB_ASSIGN_OR_RETURN(Channel ch, resolve_channel());
  OB_ASSIGN_OR_RETURN(std::optional<DateBound> from, date_bound(1));
  OB_ASSIGN_OR_RETURN(std::optional<DateBound> to, date_bound(2));
  if (!from || !to) return Value();
  // Only the first key of the bound's period counts.
  auto value_in_period = [&](const DateBound& b) -> std::optional<double> {
    // Finds the first key at or after the start of the period, which may lie beyond its end or not
    // exist. The size test must come first in the next condition, as it protects the read of
    // keys[i].
    const size_t i = keys_before(ch.keys, b.date);
    if (i >= ch.keys.size() || ch.keys[i] > date_period_end(b.date, b.precision)) return std::nullopt;
    // A missing value at that first key ends the search, even if a later key of the same period
    // has one.
    if (!std::isfinite(ch.values[i])) return std::nullopt;
    return ch.values[i];
  };
  const auto a = value_in_period(*from);
  const auto b = value_in_period(*to);
  if (!a || !b) return Value();
  // Second period minus first: a value of 10 in the from period and 14 in the to period gives 4.
  return Value::float64(*b - *a);
}

ExecResult<Value> TemporalCall::run(Tf fn) const {
  switch (fn) {
    case Tf::Date: return date_fn();
    case Tf::DateTime: return datetime_fn();
    case Tf::DateDiff: return date_diff();
    case Tf::Duration: return duration();
    case Tf::DurationBetween: return duration_between();
    case Tf::ValidAt: return valid_interval(false);
    case Tf::ValidDuring: return valid_interval(true);
    case Tf::TsAt: return ts_at();
    case Tf::TsFirst: return ts_end(false);
    case Tf::TsLast: return ts_end(true);
    case Tf::TsDelta: return ts_delta();
    case Tf::TsSum:
    case Tf::TsAvg:
    case Tf::TsMin:
    case Tf::TsMax:
    case Tf::TsCount:
    case Tf::TsSeries: return ts_aggregate(fn);
  }
  // Every enumerator returns from the switch, so this is reached only by a value outside the enum.
  return Value();
}

}  // namespace

// Reads the same table as call_temporal_function(), so a name accepted here is one that the call
// can dispatch.
bool is_temporal_function(std::string_view name) { return temporal_table().contains(name); }

// Evaluates one call for one row. The arguments are passed on unevaluated, because several
// functions need the expression itself, such as the map literal of duration() or the property
// access of ts_*.
ExecResult<Value> call_temporal_function(const CypherExecutor& ex, std::string_view name, const Args& args,
                                         const BindingRow& row) {
  const auto& table = temporal_table();
  auto it = table.find(name);
  if (it == table.end()) return unexpected("Unknown function: " + std::string(name));
  return TemporalCall(ex, name, args, row).run(it->second);
}

}  // namespace ombrix::cypher
