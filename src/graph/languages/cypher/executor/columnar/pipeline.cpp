#include "graph/languages/cypher/executor/columnar/pipeline.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "graph/languages/cypher/executor/aggregate_support.h"
#include "graph/languages/cypher/executor/columnar/columns.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/scalar_functions.h"
#include "graph/languages/cypher/executor/unwind_text.h"
#include "graph/languages/cypher/window/window_columns.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"

namespace ombrix::cypher {
namespace {

using columnar::Column;
using columnar::ColumnView;
using columnar::Compiler;
using columnar::Condition;
using columnar::kChunkRows;
using columnar::Kind;
using columnar::Layout;
using columnar::Program;

// ---- the plan ----------------------------------------------------------------------

// The rows UNWIND makes: start + k * step for k < count, or a list's numbers.
struct Source {
  bool range = true;
  int64_t start = 0;
  int64_t step = 1;
  size_t count = 0;
  Column list;
};

struct Item {
  int pass = -1;  // the input slot taken as it is, or -1 for `program`
  std::optional<Program> program;
};

struct WindowItem {
  size_t slot = 0;  // its column in the stage's output
  WindowNumbering fn = WindowNumbering::RowNumber;
  std::optional<Program> partition;
  std::optional<Program> order;
  bool ascending = true;
};

// One step of the chain. A projection makes a new set of slots from the old;
// a filter keeps the rows its condition holds for; a window stage numbers
// the rows of the whole table (the projection before it made its inputs)
// and appends its columns.
struct Stage {
  enum class Op : uint8_t { Project, Filter, Window } op = Op::Project;
  std::vector<Item> items;
  std::optional<Condition> condition;
  std::vector<WindowItem> windows;
  size_t width = 0;  // slots after the stage
  // The compacted columns of a filter, for one chunk.
  std::vector<Column> kept;
};

struct Aggregate {
  AggregateKind kind = AggregateKind::CountRows;
  std::optional<Program> argument;
  std::string name;
};

// The aggregating clause that closes the chain.
struct Closing {
  std::vector<Program> keys;
  std::vector<std::string> key_names;
  std::vector<Aggregate> aggregates;
  std::vector<std::string> columns;  // every item's name, in item order
};

struct Plan {
  Source source;
  std::vector<Stage> stages;
  Closing closing;
  const Predicate* tail_where = nullptr;  // the WHERE of an aggregating WITH
  size_t covered = 0;
  // Ending in binding rows instead of aggregates: the columns of the last
  // WITH in item order, and the names of the slots, the rows' bindings in
  // the order a projection binds them.
  bool rows = false;
  std::vector<std::string> columns;
  std::vector<std::string> slots;
};

bool has_repeated(const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i)
    for (size_t j = i + 1; j < names.size(); ++j)
      if (names[i] == names[j]) return true;
  return false;
}

// range(start, end[, step]) read as range() reads it; nothing where range()
// would fail (the general path then gives its error).
std::optional<Source> range_source(const CypherExecutor& ex, const expr::FunctionCall& call) {
  if (call.name != "range" || call.distinct || (call.args.size() != 2 && call.args.size() != 3)) return std::nullopt;
  int64_t bounds[3] = {0, 0, 1};
  for (size_t i = 0; i < call.args.size(); ++i) {
    ExecResult<Value> v = ex.evaluate_expression(call.args[i], BindingRow{});
    if (!v) return std::nullopt;
    ExecResult<int64_t> n = to_integer_value(*v);
    if (!n) return std::nullopt;
    bounds[i] = *n;
  }
  const int64_t start = bounds[0], end = bounds[1], step = bounds[2];
  if (step == 0) return std::nullopt;
  const __int128 span = step > 0 ? static_cast<__int128>(end) - start : static_cast<__int128>(start) - end;
  const __int128 count =
      span < 0 ? 0 : span / (step > 0 ? static_cast<__int128>(step) : -static_cast<__int128>(step)) + 1;
  if (count > static_cast<__int128>(kMaxRangeValues)) return std::nullopt;
  Source s;
  s.start = start;
  s.step = step;
  s.count = static_cast<size_t>(count);
  return s;
}

// A parameter or literal list (or list text) holding only Int64 or only
// Float64 numbers.
std::optional<Source> list_source(const CypherExecutor& ex, const Expression& e) {
  if (e.tag() != ExprTag::Parameter && e.tag() != ExprTag::ListLiteral && e.tag() != ExprTag::Literal)
    return std::nullopt;
  ExecResult<Value> v = ex.evaluate_expression(e, BindingRow{});
  if (!v) return std::nullopt;
  // A list parameter arrives as its text, which UNWIND reads item by item.
  ValueList parsed;
  const ValueList* list = nullptr;
  if (v->tag() == ValueTag::List) {
    list = &std::as_const(*v).as_list();
  } else if (v->tag() == ValueTag::String && v->as_string().size() >= 2 && v->as_string().front() == '[' &&
             v->as_string().back() == ']') {
    // A text whose first item cannot be a number is not read at all.
    const std::string& text = v->as_string();
    const size_t first = text.find_first_not_of(" \t\n\r\v\f", 1);
    const char c = first == std::string::npos ? ']' : text[first];
    if (!(c == ']' || c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9') || c == 'n' || c == 'N' ||
          c == 'i' || c == 'I'))
      return std::nullopt;
    parsed = unwind_text_list(text);
    list = &parsed;
  } else {
    return std::nullopt;
  }
  const ValueList& items = *list;
  Source s;
  s.range = false;
  s.count = items.size();
  if (!items.empty() && items[0].tag() == ValueTag::Float64) s.list.kind = Kind::Float;
  for (const Value& item : items) {
    if (s.list.kind == Kind::Int) {
      if (item.tag() != ValueTag::Int64) return std::nullopt;
      s.list.ints.push_back(item.as_int64());
    } else {
      if (item.tag() != ValueTag::Float64) return std::nullopt;
      s.list.floats.push_back(item.as_float64());
    }
  }
  return s;
}

// Items of one projection; false when one falls outside the subset.
bool plan_items(const Compiler& compiler, const std::vector<ReturnItem>& items, const std::vector<size_t>& which,
                Stage& stage, Layout& out) {
  for (size_t i : which) {
    const Expression& e = items[i].expression;
    if (e.tag() == ExprTag::Star || contains_aggregate(e)) return false;
    std::optional<Program> prog = compiler.expression(e);
    if (!prog) return false;
    Item item;
    item.pass = prog->bare_slot();
    out.kinds.push_back(prog->kind());
    if (item.pass < 0) item.program = std::move(prog);
    stage.items.push_back(std::move(item));
  }
  return true;
}

bool plan_filter(const CypherExecutor& ex, const Layout& layout, const Predicate& where, std::vector<Stage>& stages) {
  std::optional<Condition> cond = Compiler(ex, layout).condition(where);
  if (!cond) return false;
  Stage filter;
  filter.op = Stage::Op::Filter;
  filter.condition = std::move(cond);
  filter.width = layout.names.size();
  stages.push_back(std::move(filter));
  return true;
}

// A WITH without aggregates: its projection (the plain items, when it has
// window items), its window stage and its WHERE.
bool plan_with(const CypherExecutor& ex, const WithClause& w, Layout& layout, std::vector<Stage>& stages) {
  if (w.distinct || w.limit_hint) return false;
  std::vector<std::string> names;
  for (const ReturnItem& item : w.items) names.push_back(item_name(item));
  if (has_repeated(names)) return false;

  std::vector<size_t> plain, windowed;
  for (size_t i = 0; i < w.items.size(); ++i)
    (w.items[i].expression.tag() == ExprTag::WindowFunction ? windowed : plain).push_back(i);

  Stage project;
  Layout out;
  for (size_t i : plain) out.names.push_back(names[i]);
  if (!plan_items(Compiler(ex, layout), w.items, plain, project, out)) return false;
  project.width = out.names.size();
  stages.push_back(std::move(project));

  if (!windowed.empty()) {
    if (plain.empty()) return false;
    // The keys see the plain columns, as project_window_items reads them.
    const Layout keys = out;
    const Compiler compiler(ex, keys);
    Stage window;
    window.op = Stage::Op::Window;
    for (size_t i : windowed) {
      const auto& f = *w.items[i].expression.as<expr::WindowFunction>();
      WindowItem item;
      if (!window_numbering(f.name, item.fn)) return false;
      if (f.partition_by.size() > 1 || f.order_by.size() > 1) return false;
      if (!f.partition_by.empty()) {
        item.partition = compiler.expression(f.partition_by[0]);
        if (!item.partition || item.partition->kind() != Kind::Int) return false;
      }
      if (!f.order_by.empty()) {
        item.order = compiler.expression(f.order_by[0].expression);
        if (!item.order || item.order->kind() != Kind::Int) return false;
        item.ascending = f.order_by[0].ascending;
      }
      item.slot = out.names.size();
      out.names.push_back(names[i]);
      out.kinds.push_back(Kind::Int);
      window.windows.push_back(std::move(item));
    }
    window.width = out.names.size();
    stages.push_back(std::move(window));
  }
  layout = std::move(out);
  if (w.where_clause && !plan_filter(ex, layout, **w.where_clause, stages)) return false;
  return true;
}

// The closing clause: every aggregate item a count, sum, avg, min or max
// call of one argument without DISTINCT; every other item a grouping key,
// an Int64 expression (at most two of them).
bool plan_aggregates(const CypherExecutor& ex, const std::vector<ReturnItem>& items, const Layout& layout,
                     Closing& out) {
  std::vector<std::string> names;
  for (const ReturnItem& item : items) names.push_back(item_name(item));
  if (items.empty() || has_repeated(names)) return false;
  const Compiler compiler(ex, layout);
  for (size_t i = 0; i < items.size(); ++i) {
    const Expression& e = items[i].expression;
    if (!contains_aggregate(e)) {
      if (e.tag() == ExprTag::Star || e.tag() == ExprTag::WindowFunction) return false;
      std::optional<Program> key = compiler.expression(e);
      if (!key || key->kind() != Kind::Int || out.keys.size() == 2) return false;
      out.keys.push_back(std::move(*key));
      out.key_names.push_back(names[i]);
      continue;
    }
    const auto* call = e.as<expr::FunctionCall>();
    if (!call || call->distinct || call->args.size() != 1) return false;
    const bool star = is_star(call->args[0]);
    std::optional<AggregateKind> kind = simple_aggregate_kind(call->name, star);
    if (!kind) return false;
    Aggregate a;
    a.kind = *kind;
    a.name = names[i];
    if (!star) {
      if (contains_aggregate(call->args[0])) return false;
      a.argument = compiler.expression(call->args[0]);
      if (!a.argument) return false;
    }
    out.aggregates.push_back(std::move(a));
  }
  out.columns = std::move(names);
  return !out.aggregates.empty();
}

std::optional<Plan> plan_chain(const CypherExecutor& ex, const Query& query) {
  const std::vector<Clause>& clauses = query.clauses;
  const auto* unwind = clauses.empty() ? nullptr : clauses[0].as<clause::Unwind>();
  // Only a WITH or RETURN after the UNWIND can start a chain; anything else
  // (UNWIND $ids AS id MATCH ...) is left before its list is read twice.
  if (!unwind || clauses.size() < 2 || (!clauses[1].as<clause::With>() && !clauses[1].as<clause::Return>()))
    return std::nullopt;
  Plan plan;
  std::optional<Source> source;
  if (const auto* call = unwind->expression.as<expr::FunctionCall>()) source = range_source(ex, *call);
  else source = list_source(ex, unwind->expression);
  if (!source) return std::nullopt;
  plan.source = std::move(*source);
  Layout layout;
  layout.names.push_back(unwind->alias);
  layout.kinds.push_back(plan.source.range ? Kind::Int : plan.source.list.kind);

  // A clause outside the subset after at least one WITH: the table so far
  // becomes binding rows, and the clauses from `i` on run the general way.
  size_t withs = 0;
  std::vector<std::string> columns;
  auto rows_before = [&](size_t i) -> std::optional<Plan> {
    if (withs == 0) return std::nullopt;
    plan.rows = true;
    plan.covered = i;
    plan.columns = std::move(columns);
    plan.slots = std::move(layout.names);
    return std::move(plan);
  };
  for (size_t i = 1; i < clauses.size(); ++i) {
    const std::vector<ReturnItem>* closing = nullptr;
    const Predicate* tail_where = nullptr;
    bool limit_hint = false;
    if (const auto* where = clauses[i].as<clause::Where>()) {
      if (withs == 0 || !plan_filter(ex, layout, where->predicate, plan.stages)) return rows_before(i);
      continue;
    }
    if (const auto* w = clauses[i].as<clause::With>()) {
      bool aggregating = false;
      for (const ReturnItem& item : w->body.items) aggregating = aggregating || contains_aggregate(item.expression);
      if (!aggregating) {
        std::vector<Stage> staged;
        Layout next = layout;
        if (!plan_with(ex, w->body, next, staged)) return rows_before(i);
        for (Stage& st : staged) plan.stages.push_back(std::move(st));
        layout = std::move(next);
        columns.clear();
        for (const ReturnItem& item : w->body.items) columns.push_back(item_name(item));
        ++withs;
        continue;
      }
      if (w->body.distinct || w->body.limit_hint) return rows_before(i);
      closing = &w->body.items;
      if (w->body.where_clause) tail_where = &**w->body.where_clause;
    } else if (const auto* r = clauses[i].as<clause::Return>()) {
      if (r->body.having) return rows_before(i);
      closing = &r->body.items;
      limit_hint = r->body.limit_hint.has_value();
    } else {
      return rows_before(i);
    }
    Closing closed;
    if (!plan_aggregates(ex, *closing, layout, closed)) return rows_before(i);
    // A hinted LIMIT cuts the groups short in the general path.
    if (!closed.keys.empty() && limit_hint) return rows_before(i);
    plan.closing = std::move(closed);
    plan.tail_where = tail_where;
    plan.covered = i + 1;
    return plan;
  }
  return std::nullopt;
}

// ---- running -------------------------------------------------------------------------

// The fold of one aggregate over the rows that reach the end.
struct Fold {
  __int128 integers = 0;
  double floats = 0.0;
  uint64_t count = 0;
  bool has_best = false;
  int64_t best_int = 0;
  double best_float = 0.0;
};

template <class T>
void fold_best(const T* v, size_t n, bool max, bool& has, T& best) {
  // Ties and unordered values (NaN) keep the earlier value, as compare_values does.
  for (size_t j = 0; j < n; ++j) {
    if (!has || (max ? v[j] > best : v[j] < best)) {
      best = v[j];
      has = true;
    }
  }
}

// The value the row path's accumulator gives for the same numbers.
ExecResult<Value> fold_result(const Aggregate& a, const Fold& f) {
  Accumulator acc;
  const bool floats = a.argument && a.argument->kind() == Kind::Float;
  switch (a.kind) {
    case AggregateKind::CountRows:
    case AggregateKind::CountValues: acc.count = f.count; break;
    case AggregateKind::Sum:
    case AggregateKind::Average:
      acc.total.count = f.count;
      acc.total.integers = f.integers;
      acc.total.floats = f.floats;
      acc.total.any_float = floats && f.count > 0;
      acc.total.note_first(!floats);  // a column holds one kind of number
      break;
    case AggregateKind::Min:
    case AggregateKind::Max:
      if (f.has_best) acc.best = floats ? Value::float64(f.best_float) : Value::int64(f.best_int);
      break;
  }
  return acc.result(a.kind);
}

enum class Flow : uint8_t { Go, Bail, Late };

class Runner {
 public:
  Runner(const CypherExecutor& ex, Plan& plan) : ex_(ex), plan_(plan) {
    if (plan.closing.keys.empty()) folds_.resize(plan.closing.aggregates.size());
  }

  // The closing rows (or the binding rows the chain ends in), or nothing:
  // the general path answers instead.
  std::optional<ExecResult<ResultSet>> run() {
    size_t from = 0;
    std::vector<Column> table;  // the whole table before a window stage
    bool from_table = false;
    while (true) {
      size_t to = from;
      while (to < plan_.stages.size() && plan_.stages[to].op != Stage::Op::Window) ++to;
      const bool barrier = to < plan_.stages.size();
      std::vector<Column> gathered;
      std::vector<Column>* sink = barrier || plan_.rows ? &gathered : nullptr;
      Flow flow = from_table ? run_table(table, from, to, sink) : run_source(from, to, sink);
      if (flow == Flow::Bail) return std::nullopt;
      if (flow == Flow::Late) return ExecResult<ResultSet>(unexpected(std::string(kQueryTimedOut)));
      if (!barrier) {
        if (plan_.rows) return ExecResult<ResultSet>(binding_rows(gathered));
        break;
      }
      if (!number_windows(plan_.stages[to], gathered)) return std::nullopt;
      table = std::move(gathered);
      from_table = true;
      from = to + 1;
    }
    return closing_rows();
  }

 private:
  // The table as the rows the general clauses would have made.
  ResultSet binding_rows(const std::vector<Column>& table) const {
    ResultSet rs;
    rs.columns = plan_.columns;
    const size_t n = table.empty() ? 0 : table[0].size();
    rs.rows.resize(n);
    const std::vector<std::string>& names = plan_.slots;
    auto fill = [&](size_t begin, size_t end) {
      for (size_t r = begin; r < end; ++r) {
        VarMap<Value> values = VarMap<Value>::with_capacity(names.size());
        for (size_t c = 0; c < names.size(); ++c) {
          const Column& col = table[c];
          values.insert(names[c], col.kind == Kind::Int ? Value::int64(col.ints[r]) : Value::float64(col.floats[r]));
        }
        rs.rows[r].values = std::move(values);
      }
    };
    if (n < kParallelRowThreshold) {
      fill(0, n);
    } else {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, n),
                        [&](const tbb::blocked_range<size_t>& range) { fill(range.begin(), range.end()); });
    }
    return rs;
  }

  // One row per group in order of its first row (one row in all without
  // keys): the keys, then the aggregates, as the grouping binds them.
  ExecResult<ResultSet> closing_rows() const {
    const Closing& c = plan_.closing;
    const size_t width = c.aggregates.size();
    const size_t groups = c.keys.empty() ? 1 : group_keys_.size() / c.keys.size();
    ResultSet rs;
    rs.columns = c.columns;
    rs.rows.reserve(groups);
    for (size_t g = 0; g < groups; ++g) {
      BindingRow row;
      for (size_t k = 0; k < c.keys.size(); ++k)
        row.values.insert(c.key_names[k], Value::int64(group_keys_[g * c.keys.size() + k]));
      for (size_t a = 0; a < width; ++a) {
        ExecResult<Value> v = fold_result(c.aggregates[a], folds_[g * width + a]);
        if (!v) return unexpected(std::move(v).error());
        row.values.insert(c.aggregates[a].name, std::move(*v));
      }
      rs.rows.push_back(std::move(row));
    }
    return rs;
  }

  // Each row's group, new groups made in row order.
  bool group_rows(const ColumnView* env, size_t n) {
    Closing& c = plan_.closing;
    const int64_t* k[2] = {nullptr, nullptr};
    for (size_t i = 0; i < c.keys.size(); ++i) {
      std::optional<ColumnView> v = c.keys[i].run(env, n);
      if (!v) return false;
      k[i] = v->ints;
    }
    group_of_.resize(n);
    const size_t width = c.aggregates.size();
    for (size_t j = 0; j < n; ++j) {
      const std::pair<int64_t, int64_t> key{k[0][j], k[1] ? k[1][j] : 0};
      auto [it, fresh] = groups_.try_emplace(key, static_cast<uint32_t>(groups_.size()));
      if (fresh) {
        group_keys_.push_back(key.first);
        if (k[1]) group_keys_.push_back(key.second);
        folds_.resize(folds_.size() + width);
      }
      group_of_[j] = it->second;
    }
    return true;
  }

  // The rows of a chunk folded into their groups' accumulators, in row order.
  bool fold_grouped(const ColumnView* env, size_t n) {
    if (!group_rows(env, n)) return false;
    Closing& c = plan_.closing;
    const size_t width = c.aggregates.size();
    for (size_t a = 0; a < width; ++a) {
      Aggregate& agg = c.aggregates[a];
      if (agg.kind == AggregateKind::CountRows) {
        for (size_t j = 0; j < n; ++j) ++folds_[group_of_[j] * width + a].count;
        continue;
      }
      std::optional<ColumnView> v = agg.argument->run(env, n);
      if (!v) return false;
      for (size_t j = 0; j < n; ++j) {
        Fold& f = folds_[group_of_[j] * width + a];
        if (v->kind == Kind::Int) fold(agg.kind, f, v->ints + j, 1);
        else fold(agg.kind, f, v->floats + j, 1);
      }
    }
    return true;
  }

  bool late() {
    return ++chunks_ % 8 == 0 && ex_.check_deadline().has_value();
  }

  Flow run_source(size_t from, size_t to, std::vector<Column>* gather) {
    const Source& src = plan_.source;
    std::vector<int64_t> ints;
    for (size_t at = 0; at < src.count; at += kChunkRows) {
      if (late()) return Flow::Late;
      const size_t n = std::min(kChunkRows, src.count - at);
      ColumnView view;
      if (src.range) {
        ints.resize(n);
        // The k-th item in 128 bits, as range() steps: every item lies between the bounds.
        int64_t v = static_cast<int64_t>(static_cast<__int128>(src.start) + static_cast<__int128>(at) * src.step);
        for (size_t j = 0; j < n; ++j) {
          ints[j] = v;
          v = static_cast<int64_t>(static_cast<uint64_t>(v) + static_cast<uint64_t>(src.step));
        }
        view = ColumnView{Kind::Int, ints.data(), nullptr};
      } else {
        view = src.list.view().offset(at);
      }
      if (!chunk(&view, 1, n, from, to, gather)) return Flow::Bail;
    }
    return Flow::Go;
  }

  Flow run_table(const std::vector<Column>& table, size_t from, size_t to, std::vector<Column>* gather) {
    const size_t rows = table.empty() ? 0 : table[0].size();
    std::vector<ColumnView> env(table.size());
    for (size_t at = 0; at < rows; at += kChunkRows) {
      if (late()) return Flow::Late;
      const size_t n = std::min(kChunkRows, rows - at);
      for (size_t c = 0; c < table.size(); ++c) env[c] = table[c].view().offset(at);
      if (!chunk(env.data(), env.size(), n, from, to, gather)) return Flow::Bail;
    }
    return Flow::Go;
  }

  // Stages [from, to) over one chunk, then into `gather` (the table of a
  // window stage) or the folds. False: fall back.
  bool chunk(const ColumnView* input, size_t input_width, size_t n, size_t from, size_t to,
             std::vector<Column>* gather) {
    const ColumnView* env = input;
    std::vector<ColumnView>* next = &env_a_;
    for (size_t s = from; s < to && n > 0; ++s) {
      Stage& stage = plan_.stages[s];
      next->resize(stage.width);
      if (stage.op == Stage::Op::Project) {
        for (size_t i = 0; i < stage.items.size(); ++i) {
          Item& item = stage.items[i];
          if (item.pass >= 0) {
            (*next)[i] = env[item.pass];
            continue;
          }
          std::optional<ColumnView> v = item.program->run(env, n);
          if (!v) return false;
          (*next)[i] = *v;
        }
      } else {
        std::optional<const uint8_t*> mask = stage.condition->run(env, n);
        if (!mask) return false;
        size_t kept = 0;
        for (size_t j = 0; j < n; ++j) kept += (*mask)[j];
        if (kept == n) {
          std::copy(env, env + stage.width, next->begin());
        } else {
          stage.kept.resize(stage.width);
          for (size_t c = 0; c < stage.width; ++c) {
            Column& col = stage.kept[c];
            col.kind = env[c].kind;
            if (col.kind == Kind::Int) compact(env[c].ints, *mask, n, col.ints);
            else compact(env[c].floats, *mask, n, col.floats);
            (*next)[c] = col.view();
          }
        }
        n = kept;
      }
      env = next->data();
      next = next == &env_a_ ? &env_b_ : &env_a_;
    }
    if (n == 0) return true;
    if (gather) {
      const size_t width = to > from ? plan_.stages[to - 1].width : input_width;
      if (gather->empty()) {
        gather->resize(width);
        for (size_t c = 0; c < width; ++c) (*gather)[c].kind = env[c].kind;
      }
      for (size_t c = 0; c < width; ++c) (*gather)[c].append(env[c], n);
      return true;
    }
    Closing& c = plan_.closing;
    if (!c.keys.empty()) return fold_grouped(env, n);
    for (size_t a = 0; a < c.aggregates.size(); ++a) {
      Aggregate& agg = c.aggregates[a];
      if (agg.kind == AggregateKind::CountRows) {
        folds_[a].count += n;
        continue;
      }
      std::optional<ColumnView> v = agg.argument->run(env, n);
      if (!v) return false;
      if (v->kind == Kind::Int) fold(agg.kind, folds_[a], v->ints, n);
      else fold(agg.kind, folds_[a], v->floats, n);
    }
    return true;
  }

  template <class T>
  static void compact(const T* in, const uint8_t* mask, size_t n, std::vector<T>& out) {
    out.resize(n);
    size_t k = 0;
    for (size_t j = 0; j < n; ++j) {
      out[k] = in[j];
      k += mask[j];
    }
    out.resize(k);
  }

  // `n` values of an aggregate's argument folded in row order (a float
  // total depends on the order of its additions).
  template <class T>
  static void fold(AggregateKind kind, Fold& f, const T* v, size_t n) {
    switch (kind) {
      case AggregateKind::CountRows:
      case AggregateKind::CountValues: f.count += n; break;
      case AggregateKind::Sum:
      case AggregateKind::Average:
        if constexpr (std::is_same_v<T, int64_t>) {
          __int128 t = f.integers;
          for (size_t j = 0; j < n; ++j) t += v[j];
          f.integers = t;
        } else {
          double t = f.floats;
          for (size_t j = 0; j < n; ++j) t += v[j];
          f.floats = t;
        }
        f.count += n;
        break;
      case AggregateKind::Min:
      case AggregateKind::Max:
        if constexpr (std::is_same_v<T, int64_t>) fold_best(v, n, kind == AggregateKind::Max, f.has_best, f.best_int);
        else fold_best(v, n, kind == AggregateKind::Max, f.has_best, f.best_float);
        break;
    }
  }

  // The window columns over the whole table of the plain columns.
  bool number_windows(Stage& stage, std::vector<Column>& table) {
    const size_t plain = stage.width - stage.windows.size();
    if (table.size() != plain) {
      // No row reached the window: the columns stay empty.
      table.assign(stage.width, Column{});
      return true;
    }
    const size_t rows = table[0].size();
    std::vector<ColumnView> env(plain);
    for (size_t c = 0; c < plain; ++c) env[c] = table[c].view();
    table.resize(stage.width);
    for (WindowItem& w : stage.windows) {
      std::vector<int64_t> part, order;
      const int64_t* p = nullptr;
      const int64_t* o = nullptr;
      if (w.partition && !key_column(*w.partition, env, rows, part, p)) return false;
      if (w.order && !key_column(*w.order, env, rows, order, o)) return false;
      table[w.slot].kind = Kind::Int;
      table[w.slot].ints.resize(rows);
      number_window_rows(w.fn, p, o, w.ascending, rows, table[w.slot].ints.data());
    }
    return true;
  }

  // A key over the whole table: the column itself, or the program's values.
  bool key_column(Program& prog, const std::vector<ColumnView>& env, size_t rows, std::vector<int64_t>& storage,
                  const int64_t*& out) {
    if (int slot = prog.bare_slot(); slot >= 0) {
      out = env[static_cast<size_t>(slot)].ints;
      return true;
    }
    storage.resize(rows);
    std::vector<ColumnView> part(env.size());
    for (size_t at = 0; at < rows; at += kChunkRows) {
      const size_t n = std::min(kChunkRows, rows - at);
      for (size_t c = 0; c < env.size(); ++c) part[c] = env[c].offset(at);
      std::optional<ColumnView> v = prog.run(part.data(), n);
      if (!v) return false;
      std::copy(v->ints, v->ints + n, storage.begin() + static_cast<std::ptrdiff_t>(at));
    }
    out = storage.data();
    return true;
  }

  const CypherExecutor& ex_;
  Plan& plan_;
  std::vector<Fold> folds_;  // per group, one per aggregate
  absl::flat_hash_map<std::pair<int64_t, int64_t>, uint32_t> groups_;
  std::vector<int64_t> group_keys_;  // per group, one per key
  std::vector<uint32_t> group_of_;   // the group of each row of a chunk
  std::vector<ColumnView> env_a_, env_b_;
  uint64_t chunks_ = 0;
};

}  // namespace

std::optional<ExecResult<ColumnarStep>> run_columnar_chain(const CypherExecutor& ex, const Query& query) {
  std::optional<Plan> plan = plan_chain(ex, query);
  if (!plan) return std::nullopt;
  // Deciding only: the chain is planned, not run. (A run may still hand
  // the chain back to the general clauses when its data meets a case they
  // answer with Null.)
  if (ex.planning) {
    ColumnarStep step;
    step.clauses_covered = plan->covered;
    return ExecResult<ColumnarStep>(std::move(step));
  }
  std::optional<ExecResult<ResultSet>> rows = Runner(ex, *plan).run();
  if (!rows) return std::nullopt;
  if (!*rows) return ExecResult<ColumnarStep>(unexpected(std::move(*rows).error()));
  ColumnarStep step;
  step.clauses_covered = plan->covered;
  step.rows = std::move(**rows);
  if (plan->tail_where) {
    auto kept = ex.filter_rows(*plan->tail_where, std::move(step.rows));
    if (!kept) return ExecResult<ColumnarStep>(unexpected(std::move(kept).error()));
    step.rows = std::move(*kept);
  }
  return ExecResult<ColumnarStep>(std::move(step));
}

}  // namespace ombrix::cypher
