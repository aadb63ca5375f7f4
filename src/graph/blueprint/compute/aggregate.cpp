// The aggregate operation: one node per group of a source type's rows.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "common/text.h"
#include "graph/blueprint/compute/common.h"
#include "graph/blueprint/compute/operations.h"
#include "graph/blueprint/compute_support.h"

namespace ombrix::blueprint::compute {

namespace {

enum class AggregateKind { CountAll, CountDistinct, Sum, Avg, Min, Max, First, Last, RowLevel };

struct CompiledAggregate {
  std::string column;
  AggregateKind kind = AggregateKind::RowLevel;
  // The value expression: the whole expression for RowLevel, an argument of
  // the call otherwise; absent for CountAll.
  const Expr* value = nullptr;
  const Expr* key = nullptr;  // `by` of first and last
  std::unique_ptr<Expr> tree;  // owns `value` and `key`
};

struct AggregateAccumulator {
  uint64_t rows = 0;
  absl::flat_hash_set<std::string> distinct;
  double sum = 0;
  uint64_t numbers = 0;
  std::optional<ExprValue> held;  // min, max, first, last or row value
  std::optional<ExprValue> held_key;
};

struct AggregateGroup {
  std::string key;  // the group_by texts joined by U+001F
  std::vector<std::string> texts;
  std::vector<AggregateAccumulator> acc;
};

using Message = Expected<void, std::string>;

Message classify(CompiledAggregate& c) {
  const auto* call = std::get_if<Expr::Call>(&c.tree->node);
  if (!call) {
    c.value = c.tree.get();
    return {};
  }
  const std::string& name = call->name;
  const auto& args = call->args;
  auto one_arg = [&](AggregateKind kind) -> Message {
    if (args.size() != 1) return unexpected(name + ": expected 1 argument");
    c.kind = kind;
    c.value = args[0].value.get();
    return {};
  };
  if (name == "count") {
    const auto* star = args.size() == 1 ? std::get_if<Expr::Ident>(&args[0].value->node) : nullptr;
    if (!star || star->name != "*")
      return unexpected(std::string("count: only count(*) supported here (use count_distinct for column counts)"));
    c.kind = AggregateKind::CountAll;
    return {};
  }
  if (name == "count_distinct") return one_arg(AggregateKind::CountDistinct);
  if (name == "sum") return one_arg(AggregateKind::Sum);
  if (name == "avg") return one_arg(AggregateKind::Avg);
  if ((name == "min" || name == "max") && args.size() == 1 && !args[0].name) {
    c.kind = name == "min" ? AggregateKind::Min : AggregateKind::Max;
    c.value = args[0].value.get();
    return {};
  }
  if (name == "first" || name == "last") {
    if (args.empty()) return unexpected(name + ": expected at least 1 argument");
    for (const CallArg& a : args) {
      if (!a.name) {
        if (c.value) return unexpected(name + ": too many positional args");
        c.value = a.value.get();
      } else if (*a.name == "by") {
        c.key = a.value.get();
      } else {
        return unexpected(name + ": unknown named arg '" + *a.name + "'");
      }
    }
    if (!c.value) return unexpected(name + ": missing value argument");
    c.kind = name == "first" ? AggregateKind::First : AggregateKind::Last;
    return {};
  }
  c.value = c.tree.get();
  return {};
}

// -1, 0 or 1 by the value order of min, max, first and last: null first,
// numbers among numbers, texts among texts, every other pair (and NaN) equal.
int compare_expr_values(const ExprValue& a, const ExprValue& b) {
  using K = ExprValue::Kind;
  if (a.is_null() || b.is_null()) return a.is_null() == b.is_null() ? 0 : a.is_null() ? -1 : 1;
  auto order = [](auto x, auto y) { return x < y ? -1 : y < x ? 1 : 0; };
  if (a.kind() == K::Bool && b.kind() == K::Bool) return order(a.as_bool(), b.as_bool());
  if (a.kind() == K::Int && b.kind() == K::Int) return order(a.as_int(), b.as_int());
  const bool an = a.kind() == K::Int || a.kind() == K::Float, bn = b.kind() == K::Int || b.kind() == K::Float;
  if (an && bn) {
    const double x = a.kind() == K::Int ? static_cast<double>(a.as_int()) : a.as_float();
    const double y = b.kind() == K::Int ? static_cast<double>(b.as_int()) : b.as_float();
    return order(x, y);  // NaN: neither less nor greater
  }
  if (a.kind() == K::String && b.kind() == K::String) return order(a.as_string(), b.as_string());
  return 0;
}

ExprValue finalize_aggregate(const AggregateAccumulator& acc, AggregateKind kind) {
  switch (kind) {
    case AggregateKind::CountAll: return ExprValue::integer(static_cast<int64_t>(acc.rows));
    case AggregateKind::CountDistinct: return ExprValue::integer(static_cast<int64_t>(acc.distinct.size()));
    case AggregateKind::Sum:
      if (acc.numbers == 0) return ExprValue::null();
      if (acc.sum == std::trunc(acc.sum) && acc.sum >= -9223372036854775808.0 && acc.sum < 9223372036854775808.0)
        return ExprValue::integer(static_cast<int64_t>(acc.sum));
      return ExprValue::floating(acc.sum);
    case AggregateKind::Avg:
      if (acc.numbers == 0) return ExprValue::null();
      return ExprValue::floating(acc.sum / static_cast<double>(acc.numbers));
    default: return acc.held ? *acc.held : ExprValue::null();
  }
}

std::string eval_message(AggregateKind kind, bool key) {
  switch (kind) {
    case AggregateKind::CountDistinct: return "count_distinct: ";
    case AggregateKind::Sum:
    case AggregateKind::Avg: return "sum/avg: ";
    case AggregateKind::Min: return "min: ";
    case AggregateKind::Max: return "max: ";
    case AggregateKind::First: return key ? "first: by: " : "first: value: ";
    case AggregateKind::Last: return key ? "last: by: " : "last: value: ";
    default: return "row-level agg: ";
  }
}

using Fetched = Expected<ExprValue, std::string>;

// The value (or, with `key`, the by-key) of `c` on one row, with the
// operation's message on failure.
Fetched evaluate(const CompiledAggregate& c, bool key, const RowContext& row) {
  auto v = (key ? c.key : c.value)->eval(row);
  if (!v) return unexpected("aggregate: " + eval_message(c.kind, key) + v.error().display());
  return std::move(*v);
}

// Aggregates that evaluate on every row; the others (count(*), row-level
// entries and first without by) evaluate at most on a group's first row.
bool evaluates_every_row(const CompiledAggregate& c) {
  return c.kind != AggregateKind::CountAll && c.kind != AggregateKind::RowLevel &&
         !(c.kind == AggregateKind::First && !c.key);
}

// Folds one row into `acc`; `fetch(key)` gives the row's value or by-key.
template <class Fetch>
Message update(const CompiledAggregate& c, AggregateAccumulator& acc, Fetch&& fetch) {
  auto eval = [&](const Expr*, bool key) -> Fetched { return fetch(key); };
  switch (c.kind) {
    case AggregateKind::CountAll: ++acc.rows; return {};
    case AggregateKind::CountDistinct: {
      OB_ASSIGN_OR_RETURN(ExprValue v, eval(c.value, false));
      if (!v.is_null()) acc.distinct.insert(v.text());
      return {};
    }
    case AggregateKind::Sum:
    case AggregateKind::Avg: {
      OB_ASSIGN_OR_RETURN(ExprValue v, eval(c.value, false));
      double x;
      switch (v.kind()) {
        case ExprValue::Kind::Bool: x = v.as_bool() ? 1 : 0; break;
        case ExprValue::Kind::Int: x = static_cast<double>(v.as_int()); break;
        case ExprValue::Kind::Float:
          if (!std::isfinite(v.as_float())) return {};
          x = v.as_float();
          break;
        default: return {};
      }
      acc.sum += x;
      ++acc.numbers;
      return {};
    }
    case AggregateKind::Min:
    case AggregateKind::Max: {
      OB_ASSIGN_OR_RETURN(ExprValue v, eval(c.value, false));
      if (v.is_null()) return {};
      const int want = c.kind == AggregateKind::Min ? -1 : 1;
      if (!acc.held || compare_expr_values(v, *acc.held) == want) acc.held = std::move(v);
      return {};
    }
    case AggregateKind::First:
    case AggregateKind::Last: {
      if (!c.key) {
        // Without `by`: first keeps the group's first value, last takes
        // every record's, so the final one wins.
        if (c.kind == AggregateKind::First && acc.held) return {};
        OB_ASSIGN_OR_RETURN(ExprValue v, eval(c.value, false));
        acc.held = std::move(v);
        return {};
      }
      OB_ASSIGN_OR_RETURN(ExprValue v, eval(c.value, false));
      OB_ASSIGN_OR_RETURN(ExprValue k, eval(c.key, true));
      const int want = c.kind == AggregateKind::First ? -1 : 1;
      if (!acc.held_key || compare_expr_values(k, *acc.held_key) == want) {
        acc.held = std::move(v);
        acc.held_key = std::move(k);
      }
      return {};
    }
    case AggregateKind::RowLevel: {
      if (acc.held) return {};
      OB_ASSIGN_OR_RETURN(ExprValue v, eval(c.value, false));
      acc.held = std::move(v);
      return {};
    }
  }
  return {};
}

std::string lower_ascii(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(names[i]);
  }
  return out + "]";
}

}  // namespace

Expected<void, std::string> run_aggregate(const ComputeOp::Aggregate& op, Blueprint& blueprint,
                                          const fs::Path& root) {
  OB_ASSIGN_OR_RETURN(std::optional<Source> source, resolve_source(blueprint, op.from, root, SourceOp::Aggregate));
  if (!source) return {};
  std::vector<CompiledAggregate> aggs;
  aggs.reserve(op.agg.size());
  for (const auto& e : op.agg) {
    auto expr = Expr::parse(e.value);
    if (!expr) return unexpected("aggregate '" + e.key + "': expression parse: " + expr.error().display());
    aggs.push_back(CompiledAggregate{e.key, AggregateKind::RowLevel, nullptr, nullptr,
                                     std::make_unique<Expr>(std::move(*expr))});
    if (auto m = classify(aggs.back()); !m) return unexpected("aggregate '" + e.key + "': " + m.error());
  }
  OB_ASSIGN_OR_RETURN(SourceReader reader, SourceReader::open(source->path, "aggregate", "header", "row"));
  const std::vector<std::string> headers = reader.headers();
  RowContext row(headers, type_hints(*source->spec));
  OB_ASSIGN_OR_RETURN(std::vector<size_t> group_cols,
                      resolve_group_by_columns(op.group_by, headers, GroupByCaller::Aggregate));

  // Per chunk, blocks of rows are keyed and the aggregates that evaluate on
  // every row are evaluated on the worker pool; the blocks' keys then become
  // groups in file order and the rows are folded into their groups in file
  // order, so results and the first error are those of one pass.
  const TypeHints hints = type_hints(*source->spec);
  std::vector<size_t> eager;
  for (size_t i = 0; i < aggs.size(); ++i)
    if (evaluates_every_row(aggs[i])) eager.push_back(i);
  struct Slot {
    std::optional<Fetched> value, key;
  };
  // The distinct keys of one block in the order first met, and the row
  // that first met each.
  struct BlockKeys {
    std::vector<std::string> keys;
    std::vector<uint32_t> first_row;
    std::vector<uint32_t> group;  // the group of each key
  };
  constexpr size_t kBlock = 2048;
  std::vector<Slot> slots;          // row-major: eager.size() per row
  std::vector<uint32_t> local_key;  // per row: its key's position in its block
  std::vector<BlockKeys> blocks;

  std::vector<AggregateGroup> groups;
  absl::flat_hash_map<std::string, uint32_t> group_of;
  for (;;) {
    OB_ASSIGN_OR_RETURN(std::optional<CsvTable> chunk, reader.next());
    if (!chunk) break;
    const size_t n = chunk->row_count();
    slots.clear();
    slots.resize(n * eager.size());
    local_key.assign(n, 0);
    blocks.assign((n + kBlock - 1) / kBlock, BlockKeys{});
    tbb::parallel_for(size_t{0}, blocks.size(), [&](size_t b) {
      RowContext local(headers, hints);
      absl::flat_hash_map<std::string, uint32_t> seen;
      std::string key;
      BlockKeys& bk = blocks[b];
      for (size_t r = b * kBlock; r < std::min(n, (b + 1) * kBlock); ++r) {
        key.clear();
        for (size_t i = 0; i < group_cols.size(); ++i) {
          if (i > 0) key += '\x1F';
          key += chunk->text(r, group_cols[i]);
        }
        auto [it, fresh] = seen.try_emplace(key, static_cast<uint32_t>(bk.keys.size()));
        if (fresh) {
          bk.keys.push_back(key);
          bk.first_row.push_back(static_cast<uint32_t>(r));
        }
        local_key[r] = it->second;
        local.set_row(*chunk, r);
        for (size_t j = 0; j < eager.size(); ++j) {
          const CompiledAggregate& c = aggs[eager[j]];
          Slot& slot = slots[r * eager.size() + j];
          slot.value = evaluate(c, false, local);
          if (c.key && *slot.value) slot.key = evaluate(c, true, local);
        }
      }
    });
    for (BlockKeys& bk : blocks) {
      bk.group.reserve(bk.keys.size());
      for (size_t k = 0; k < bk.keys.size(); ++k) {
        auto [it, fresh] = group_of.try_emplace(bk.keys[k], static_cast<uint32_t>(groups.size()));
        if (fresh) {
          AggregateGroup g;
          g.key = std::move(bk.keys[k]);
          for (size_t col : group_cols) g.texts.emplace_back(chunk->text(bk.first_row[k], col));
          g.acc.resize(aggs.size());
          groups.push_back(std::move(g));
        }
        bk.group.push_back(it->second);
      }
    }
    for (size_t r = 0; r < n; ++r) {
      AggregateGroup& g = groups[blocks[r / kBlock].group[local_key[r]]];
      bool row_set = false;
      for (size_t i = 0, j = 0; i < aggs.size(); ++i) {
        const CompiledAggregate& c = aggs[i];
        if (j < eager.size() && eager[j] == i) {
          Slot& slot = slots[r * eager.size() + j++];
          OB_TRY(update(c, g.acc[i], [&](bool k) { return std::move(k ? *slot.key : *slot.value); }));
        } else {
          OB_TRY(update(c, g.acc[i], [&](bool k) {
            if (!row_set) row.set_row(*chunk, r);
            row_set = true;
            return evaluate(c, k, row);
          }));
        }
      }
    }
  }

  const std::string stem = sanitize_file_stem(op.into);
  const std::string file = "aggregate_" + stem + ".csv";
  const std::string id_column = lower_ascii(stem) + "_id";
  // Edges are accepted before anything is written.
  for (const AggregateEdge& e : op.edges)
    if (std::find(op.group_by.begin(), op.group_by.end(), e.fk) == op.group_by.end())
      return unexpected("aggregate edge '" + e.edge + "': fk '" + e.fk + "' must be one of group_by " +
                        quoted_list(op.group_by));

  std::vector<const AggregateGroup*> ordered;
  ordered.reserve(groups.size());
  for (const AggregateGroup& g : groups) ordered.push_back(&g);
  std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->key < b->key; });

  OB_ASSIGN_OR_RETURN(CsvOutput out, CsvOutput::create(output_path(root, file), "aggregate"));
  out.field(id_column);
  for (const std::string& g : op.group_by) out.field(g);
  for (const CompiledAggregate& c : aggs) out.field(c.column);
  if (auto w = out.end_record(); !w) return unexpected("aggregate: write header: " + w.error());
  // The group texts joined by "_" name the group; a text taken by an
  // earlier group (in key order) gets the first free "~2", "~3", ...
  absl::flat_hash_set<std::string> ids;
  std::vector<ColumnKind> kinds(aggs.size());
  std::string text;
  for (const auto* entry : ordered) {
    std::string id = entry->key;
    std::replace(id.begin(), id.end(), '\x1F', '_');
    if (!ids.insert(id).second) {
      for (size_t n = 2;; ++n) {
        std::string candidate = id + "~" + std::to_string(n);
        if (ids.insert(candidate).second) {
          id = std::move(candidate);
          break;
        }
      }
    }
    out.field(id);
    for (const std::string& t : entry->texts) out.field(t);
    for (size_t i = 0; i < aggs.size(); ++i) {
      ExprValue v = finalize_aggregate(entry->acc[i], aggs[i].kind);
      kinds[i].add(v);
      text.clear();
      append_csv_text(text, v);
      out.field(text);
    }
    if (auto w = out.end_record(); !w) return unexpected("aggregate: write row: " + w.error());
  }
  if (auto f = out.commit(); !f) return unexpected("aggregate: flush: " + f.error());

  NodeSpec spec;
  spec.csv = output_csv_text(file);
  spec.pk = id_column;
  spec.title = id_column;
  for (const std::string& g : op.group_by) {
    const std::string* declared = source->spec->properties.find(g);
    spec.properties.insert_or_assign(g, declared ? *declared : "string");
  }
  for (size_t i = 0; i < aggs.size(); ++i) spec.properties.insert_or_assign(aggs[i].column, kinds[i].type_name());
  for (const AggregateEdge& e : op.edges) {
    JunctionEdge edge;
    edge.csv = *spec.csv;
    edge.source_fk = id_column;
    edge.target = e.to;
    edge.target_fk = e.fk;
    spec.connections.junction_edges.insert_or_assign(e.edge, std::move(edge));
  }
  blueprint.nodes.insert_or_assign(op.into, std::move(spec));
  return {};
}

}  // namespace ombrix::blueprint::compute
