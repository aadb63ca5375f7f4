// The aggregate operation: one node per group of a source type's rows.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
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

// A value as min, max, first and last order it, held or just fetched: the
// kind with its number, boolean or text (lists carry nothing, as they order
// against nothing).
struct ValueRef {
  ExprValue::Kind kind = ExprValue::Kind::Null;
  bool b = false;
  int64_t i = 0;
  double d = 0;
  std::string_view s;
};

ValueRef ref_of(const ExprValue& v) {
  ValueRef r;
  r.kind = v.kind();
  switch (r.kind) {
    case ExprValue::Kind::Bool: r.b = v.as_bool(); break;
    case ExprValue::Kind::Int: r.i = v.as_int(); break;
    case ExprValue::Kind::Float: r.d = v.as_float(); break;
    case ExprValue::Kind::String: r.s = v.as_string(); break;
    default: break;
  }
  return r;
}

// -1, 0 or 1 by the value order of min, max, first and last: null first,
// numbers among numbers, texts among texts, every other pair (and NaN) equal.
int compare_values(const ValueRef& a, const ValueRef& b) {
  using K = ExprValue::Kind;
  const bool a_null = a.kind == K::Null, b_null = b.kind == K::Null;
  if (a_null || b_null) return a_null == b_null ? 0 : a_null ? -1 : 1;
  auto order = [](auto x, auto y) { return x < y ? -1 : y < x ? 1 : 0; };
  if (a.kind == K::Bool && b.kind == K::Bool) return order(a.b, b.b);
  if (a.kind == K::Int && b.kind == K::Int) return order(a.i, b.i);
  const bool an = a.kind == K::Int || a.kind == K::Float, bn = b.kind == K::Int || b.kind == K::Float;
  if (an && bn) {
    const double x = a.kind == K::Int ? static_cast<double>(a.i) : a.d;
    const double y = b.kind == K::Int ? static_cast<double>(b.i) : b.d;
    return order(x, y);  // NaN: neither less nor greater
  }
  if (a.kind == K::String && b.kind == K::String) return order(a.s, b.s);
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

// One row's value (or by-key) of an every-row aggregate, fetched on the
// worker pool: numbers and booleans inline, the text of a column named by
// a bare identifier as a view of its cell, so that most rows build no
// value; computed texts and lists, and failures, sit in the block's lists.
struct Fetch {
  enum class Tag : uint8_t { Null, Bool, Int, Float, Text, Boxed, Failed };
  Tag tag = Tag::Null;
  uint32_t size = 0;  // Text: its bytes; Boxed, Failed: the position in the block's list
  union {
    bool b;
    int64_t i;
    double d;
    const char* text;
  };
  Fetch() : i(0) {}
};

// The rows of one block of a chunk: their group keys in the order first
// met, and per partition the rows whose key it owns with what their
// every-row aggregates fetched.
struct Block {
  struct Bucket {
    std::vector<uint32_t> rows;
    std::vector<uint32_t> keys;  // each row's key, a position in `Block::keys`
    std::vector<Fetch> values;   // `width` per row
    std::vector<Fetch> by;       // `width` per row when an aggregate has a by-key
  };
  std::vector<std::string> keys;
  std::vector<uint32_t> first_row;  // the row that first met each key
  std::vector<uint32_t> part;       // the partition owning each key
  std::vector<ExprValue> boxed;     // fetched texts and lists of computed values
  std::vector<std::string> failures;
  std::vector<Bucket> buckets;  // per partition

  void clear(size_t partitions) {
    keys.clear();
    first_row.clear();
    part.clear();
    boxed.clear();
    failures.clear();
    buckets.resize(partitions);
    for (Bucket& b : buckets) {
      b.rows.clear();
      b.keys.clear();
      b.values.clear();
      b.by.clear();
    }
  }
};

// An operand of an every-row aggregate: a bare identifier naming a column
// reads the cell as the identifier's value would be, anything else is
// evaluated.
struct Operand {
  const Expr* expr = nullptr;
  std::optional<size_t> column;
  CellType type = CellType::Auto;
};

Operand operand_of(const Expr* expr, const RowContext& row) {
  Operand out;
  out.expr = expr;
  if (const auto* id = std::get_if<Expr::Ident>(&expr->node); id && id->name != "*")
    if ((out.column = row.column(id->name))) out.type = row.cell_type(*out.column);
  return out;
}

Fetch fetch_of_reading(const CellReading& r, std::string_view cell) {
  Fetch f;
  switch (r.kind) {
    case ExprValue::Kind::Null: break;
    case ExprValue::Kind::Bool: f.tag = Fetch::Tag::Bool; f.b = r.b; break;
    case ExprValue::Kind::Int: f.tag = Fetch::Tag::Int; f.i = r.i; break;
    case ExprValue::Kind::Float: f.tag = Fetch::Tag::Float; f.d = r.d; break;
    default:
      f.tag = Fetch::Tag::Text;
      f.text = cell.data();
      f.size = static_cast<uint32_t>(cell.size());
  }
  return f;
}

Fetch fetch(const CompiledAggregate& c, const Operand& op, bool key, const CsvTable& chunk, size_t r,
            const RowContext& row, Block& block) {
  if (op.column) {
    const std::string_view cell = chunk.text(r, *op.column);
    return fetch_of_reading(read_cell(cell, op.type), cell);
  }
  Fetch f;
  auto v = op.expr->eval(row);
  if (!v) {
    f.tag = Fetch::Tag::Failed;
    f.size = static_cast<uint32_t>(block.failures.size());
    block.failures.push_back("aggregate: " + eval_message(c.kind, key) + v.error().display());
    return f;
  }
  switch (v->kind()) {
    case ExprValue::Kind::Null: break;
    case ExprValue::Kind::Bool: f.tag = Fetch::Tag::Bool; f.b = v->as_bool(); break;
    case ExprValue::Kind::Int: f.tag = Fetch::Tag::Int; f.i = v->as_int(); break;
    case ExprValue::Kind::Float: f.tag = Fetch::Tag::Float; f.d = v->as_float(); break;
    default:
      f.tag = Fetch::Tag::Boxed;
      f.size = static_cast<uint32_t>(block.boxed.size());
      block.boxed.push_back(std::move(*v));
  }
  return f;
}

ValueRef ref_of(const Fetch& f, const Block& block) {
  ValueRef r;
  switch (f.tag) {
    case Fetch::Tag::Bool: r.kind = ExprValue::Kind::Bool; r.b = f.b; break;
    case Fetch::Tag::Int: r.kind = ExprValue::Kind::Int; r.i = f.i; break;
    case Fetch::Tag::Float: r.kind = ExprValue::Kind::Float; r.d = f.d; break;
    case Fetch::Tag::Text: r.kind = ExprValue::Kind::String; r.s = std::string_view(f.text, f.size); break;
    case Fetch::Tag::Boxed: return ref_of(block.boxed[f.size]);
    default: break;
  }
  return r;
}

// The fetched value itself; a boxed one is moved out, as every fetch is
// folded once.
ExprValue take(const Fetch& f, Block& block) {
  switch (f.tag) {
    case Fetch::Tag::Bool: return ExprValue::boolean(f.b);
    case Fetch::Tag::Int: return ExprValue::integer(f.i);
    case Fetch::Tag::Float: return ExprValue::floating(f.d);
    case Fetch::Tag::Text: return ExprValue::string(std::string(f.text, f.size));
    case Fetch::Tag::Boxed: return std::move(block.boxed[f.size]);
    default: return ExprValue::null();
  }
}

// Folds one row's fetched value (and by-key) of an every-row aggregate
// into `acc`.
Message fold(const CompiledAggregate& c, AggregateAccumulator& acc, const Fetch& v, const Fetch& k, Block& block) {
  if (v.tag == Fetch::Tag::Failed) return unexpected(block.failures[v.size]);
  switch (c.kind) {
    case AggregateKind::CountDistinct:
      if (v.tag == Fetch::Tag::Text) acc.distinct.emplace(v.text, v.size);
      else if (v.tag != Fetch::Tag::Null) acc.distinct.insert(take(v, block).text());
      return {};
    case AggregateKind::Sum:
    case AggregateKind::Avg: {
      double x;
      switch (v.tag) {
        case Fetch::Tag::Bool: x = v.b ? 1 : 0; break;
        case Fetch::Tag::Int: x = static_cast<double>(v.i); break;
        case Fetch::Tag::Float:
          if (!std::isfinite(v.d)) return {};
          x = v.d;
          break;
        default: return {};
      }
      acc.sum += x;
      ++acc.numbers;
      return {};
    }
    case AggregateKind::Min:
    case AggregateKind::Max: {
      if (v.tag == Fetch::Tag::Null) return {};
      const int want = c.kind == AggregateKind::Min ? -1 : 1;
      if (!acc.held || compare_values(ref_of(v, block), ref_of(*acc.held)) == want) acc.held = take(v, block);
      return {};
    }
    case AggregateKind::First:
    case AggregateKind::Last: {
      if (!c.key) {
        // Only last evaluates every row without `by`: the final value wins.
        acc.held = take(v, block);
        return {};
      }
      if (k.tag == Fetch::Tag::Failed) return unexpected(block.failures[k.size]);
      const int want = c.kind == AggregateKind::First ? -1 : 1;
      if (!acc.held_key || compare_values(ref_of(k, block), ref_of(*acc.held_key)) == want) {
        acc.held = take(v, block);
        acc.held_key = take(k, block);
      }
      return {};
    }
    default: return {};
  }
}

// Folds one row into an aggregate that evaluates at most on a group's first
// row (count(*), row-level entries, first without by); `row` is set on
// demand.
template <class SetRow>
Message fold_lazy(const CompiledAggregate& c, AggregateAccumulator& acc, const RowContext& row, SetRow&& set_row) {
  switch (c.kind) {
    case AggregateKind::CountAll: ++acc.rows; return {};
    case AggregateKind::First:
    case AggregateKind::RowLevel: {
      // first keeps the group's first value; a row-level entry the value
      // of the group's first row.
      if (acc.held) return {};
      set_row();
      OB_ASSIGN_OR_RETURN(ExprValue v, evaluate(c, false, row));
      acc.held = std::move(v);
      return {};
    }
    default: return {};
  }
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

  // Every group belongs to one partition, by the hash of its key. Per
  // chunk, blocks of rows are keyed and the aggregates that evaluate on
  // every row are fetched on the worker pool, each row filed under its
  // key's partition; then each partition folds its rows on the pool, block
  // by block in file order. So every group sees its rows in the order of one
  // pass, and of the failures the one of the earliest row (and in it, of the
  // first aggregate) is reported, as one pass would.
  const TypeHints hints = type_hints(*source->spec);
  std::vector<size_t> eager;
  std::vector<Operand> values, keys;  // per eager aggregate
  bool any_by = false;
  for (size_t i = 0; i < aggs.size(); ++i)
    if (evaluates_every_row(aggs[i])) {
      eager.push_back(i);
      values.push_back(operand_of(aggs[i].value, row));
      keys.push_back(aggs[i].key ? operand_of(aggs[i].key, row) : Operand{});
      any_by = any_by || aggs[i].key;
    }
  const size_t width = eager.size();
  // A column read by an earlier aggregate's value is read once per row.
  std::vector<size_t> reuse(width, SIZE_MAX);
  for (size_t j = 0; j < width; ++j)
    for (size_t e = 0; e < j && values[j].column; ++e)
      if (values[e].column == values[j].column) {
        reuse[j] = e;
        break;
      }
  constexpr size_t kBlock = 2048;
  struct Failure {
    size_t row = 0;
    std::string message;
  };
  struct Partition {
    Partition(const std::vector<std::string>& headers, const TypeHints& hints) : ctx(headers, hints) {}
    absl::flat_hash_map<std::string, uint32_t> group_of;
    std::vector<AggregateGroup> groups;
    std::vector<uint32_t> block_group;  // per key of the block at hand: its group, once looked up
    RowContext ctx;
    std::optional<Failure> failure;
  };
  const size_t partitions = static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  std::vector<std::unique_ptr<Partition>> parts;
  for (size_t p = 0; p < partitions; ++p) parts.push_back(std::make_unique<Partition>(headers, hints));
  std::vector<Block> blocks;
  const absl::Hash<absl::string_view> hash_key;

  for (;;) {
    OB_ASSIGN_OR_RETURN(std::optional<CsvTable> chunk, reader.next());
    if (!chunk) break;
    const size_t n = chunk->row_count();
    const size_t block_count = (n + kBlock - 1) / kBlock;
    if (blocks.size() < block_count) blocks.resize(block_count);
    tbb::parallel_for(size_t{0}, block_count, [&](size_t b) {
      RowContext ctx(headers, hints);
      absl::flat_hash_map<std::string, uint32_t> seen;
      std::string joined;
      Block& block = blocks[b];
      block.clear(partitions);
      for (size_t r = b * kBlock; r < std::min(n, (b + 1) * kBlock); ++r) {
        std::string_view key;
        if (group_cols.size() == 1) {
          key = chunk->text(r, group_cols[0]);
        } else {
          joined.clear();
          for (size_t i = 0; i < group_cols.size(); ++i) {
            if (i > 0) joined += '\x1F';
            joined += chunk->text(r, group_cols[i]);
          }
          key = joined;
        }
        const absl::string_view k(key.data(), key.size());
        auto it = seen.find(k);
        if (it == seen.end()) {
          it = seen.emplace(std::string(key), static_cast<uint32_t>(block.keys.size())).first;
          block.keys.emplace_back(key);
          block.first_row.push_back(static_cast<uint32_t>(r));
          block.part.push_back(static_cast<uint32_t>(hash_key(k) % partitions));
        }
        Block::Bucket& bucket = block.buckets[block.part[it->second]];
        bucket.rows.push_back(static_cast<uint32_t>(r));
        bucket.keys.push_back(it->second);
        if (width == 0) continue;
        ctx.set_row(*chunk, r);
        const size_t at = bucket.values.size();
        bucket.values.resize(at + width);
        if (any_by) bucket.by.resize(at + width);
        for (size_t j = 0; j < width; ++j) {
          const CompiledAggregate& c = aggs[eager[j]];
          Fetch& v = bucket.values[at + j];
          v = reuse[j] != SIZE_MAX ? bucket.values[at + reuse[j]] : fetch(c, values[j], false, *chunk, r, ctx, block);
          if (c.key && v.tag != Fetch::Tag::Failed) bucket.by[at + j] = fetch(c, keys[j], true, *chunk, r, ctx, block);
        }
      }
    });
    auto fold_part = [&](size_t p) {
      Partition& part = *parts[p];
      for (size_t b = 0; b < block_count; ++b) {
        Block& block = blocks[b];
        Block::Bucket& bucket = block.buckets[p];
        if (bucket.rows.empty()) continue;
        part.block_group.assign(block.keys.size(), UINT32_MAX);
        for (size_t e = 0; e < bucket.rows.size(); ++e) {
          const size_t r = bucket.rows[e];
          const uint32_t k = bucket.keys[e];
          uint32_t& gi = part.block_group[k];
          if (gi == UINT32_MAX) {
            auto [it, fresh] = part.group_of.try_emplace(block.keys[k], static_cast<uint32_t>(part.groups.size()));
            if (fresh) {
              AggregateGroup g;
              g.key = block.keys[k];
              for (size_t col : group_cols) g.texts.emplace_back(chunk->text(block.first_row[k], col));
              g.acc.resize(aggs.size());
              part.groups.push_back(std::move(g));
            }
            gi = it->second;
          }
          AggregateGroup& g = part.groups[gi];
          bool row_set = false;
          auto set_row = [&] {
            if (!row_set) part.ctx.set_row(*chunk, r);
            row_set = true;
          };
          const Fetch* vs = width ? &bucket.values[e * width] : nullptr;
          const Fetch* ks = any_by ? &bucket.by[e * width] : vs;
          for (size_t i = 0, j = 0; i < aggs.size(); ++i) {
            const CompiledAggregate& c = aggs[i];
            Message m;
            if (j < width && eager[j] == i) {
              m = fold(c, g.acc[i], vs[j], ks[j], block);
              ++j;
            } else {
              m = fold_lazy(c, g.acc[i], part.ctx, set_row);
            }
            if (!m) {
              part.failure = Failure{r, std::move(m).error()};
              return;
            }
          }
        }
      }
    };
    if (partitions == 1) {
      fold_part(0);
    } else {
      tbb::parallel_for(size_t{0}, partitions, fold_part);
    }
    const Failure* first = nullptr;
    for (const auto& part : parts)
      if (part->failure && (!first || part->failure->row < first->row)) first = &*part->failure;
    if (first) return unexpected(first->message);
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
  for (const auto& part : parts)
    for (const AggregateGroup& g : part->groups) ordered.push_back(&g);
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
