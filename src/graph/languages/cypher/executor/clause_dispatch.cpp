// One clause over the current table: hands each kind to the step that owns
// it, and carries out the small clauses itself (UNWIND, the WHERE of WITH,
// and UNION / INTERSECT / EXCEPT).
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "graph/languages/cypher/executor/call_clause/registry.h"
#include "graph/languages/cypher/executor/fused_aggregates.h"
#include "graph/languages/cypher/executor/fused_counts.h"
#include "graph/languages/cypher/executor/fused_top_k.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/properties.h"
#include "graph/languages/cypher/executor/spatial_join.h"
#include "graph/languages/cypher/executor/unavailable.h"
#include "graph/languages/cypher/executor/unwind_text.h"
#include "graph/languages/cypher/parse_cache.h"

namespace ombrix::cypher {

// ---- the bracketed-text reader of UNWIND ----------------------------------------

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// An optional sign and nothing but decimal digits, within 64 bits.
std::optional<int64_t> read_integer(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  // from_chars takes a leading minus but no plus.
  std::string_view text = s.front() == '+' ? digits : s;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The power of ten of the leading digit of an unsigned decimal text, for
// telling an overflow (which reads as infinity) from an underflow (zero).
int64_t decimal_magnitude(std::string_view body) {
  size_t e = body.find_first_of("eE");
  std::string_view mantissa = body.substr(0, e);
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view exp_text = body.substr(e + 1);
    bool neg = !exp_text.empty() && exp_text.front() == '-';
    if (!exp_text.empty() && (exp_text.front() == '-' || exp_text.front() == '+')) exp_text.remove_prefix(1);
    for (char c : exp_text) {
      exponent = std::min<int64_t>(exponent * 10 + (c - '0'), int64_t{1} << 40);
    }
    if (neg) exponent = -exponent;
  }
  size_t point = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, point);
  std::string_view frac = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  size_t lead = 0;
  while (lead < whole.size() && whole[lead] == '0') ++lead;
  if (lead < whole.size()) return exponent + static_cast<int64_t>(whole.size() - lead) - 1;
  size_t zeros = 0;
  while (zeros < frac.size() && frac[zeros] == '0') ++zeros;
  return exponent - static_cast<int64_t>(zeros) - 1;
}

// Decimal or exponent notation with an optional sign (digits on at least
// one side of the point), or inf / infinity / nan in any letter case.
std::optional<double> read_float(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  size_t i = 0;
  size_t int_digits = 0;
  size_t frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) { ++i; ++int_digits; }
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) { ++i; ++frac_digits; }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) { ++i; ++exp_digits; }
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;

  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    v = decimal_magnitude(body) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

}  // namespace

Value unwind_text_item(std::string_view piece) {
  if (auto i = read_integer(piece)) return Value::int64(*i);
  if (piece == "false") return Value::boolean(false);
  if (piece == "true") return Value::boolean(true);
  if (piece == "null") return Value::null();
  if (auto f = read_float(piece)) return Value::float64(*f);
  if (piece.size() >= 2 && (piece.front() == '"' || piece.front() == '\'') && piece.back() == piece.front()) {
    return Value::string(unescape_quoted_text(piece.substr(1, piece.size() - 2)));
  }
  return Value::string(std::string(piece));
}

ValueList unwind_text_list(std::string_view text) {
  ValueList out;
  if (text.size() < 2) return out;
  std::string_view inner = trim(text.substr(1, text.size() - 2));
  if (inner.empty()) return out;

  std::vector<std::string_view> pieces;
  int depth = 0;
  // Only the quote character that opened a quoted part closes it, so an
  // apostrophe inside a double-quoted item (as split() writes them) is text.
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (quote) {
      if (c == '\\') {
        ++i;  // the escaped character is ordinary
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    switch (c) {
      case '\'':
      case '"': quote = c; break;
      case '[':
      case '{': ++depth; break;
      case ']':
      case '}': --depth; break;
      case ',':
        if (depth == 0) {
          pieces.push_back(trim(inner.substr(start, i - start)));
          start = i + 1;
        }
        break;
      default: break;
    }
  }
  std::string_view last = trim(inner.substr(std::min(start, inner.size())));
  if (!last.empty()) pieces.push_back(last);

  out.reserve(pieces.size());
  for (std::string_view piece : pieces) out.push_back(unwind_text_item(piece));
  return out;
}

// ---- set operations ----------------------------------------------------------------

namespace {

const Value& null_value() {
  static const Value kNull = Value::null();
  return kNull;
}

// A row's values for the result columns, by reference.
using RowKey = std::vector<const Value*>;

struct ByteSink {
  std::string* out;
  void bytes(const void* p, size_t n) { out->append(static_cast<const char*>(p), n); }
};

uint64_t hash_key(const RowKey& key, std::string& scratch) {
  scratch.clear();
  ByteSink sink{&scratch};
  for (const Value* v : key) v->feed_hash(sink);
  return siphash13(scratch, 0, 0);
}

// Confirms a hash match. The total order's equality is the relation the
// hash follows (NaN meets NaN, -0.0 meets 0.0), so only true collisions are
// told apart here.
bool same_key(const RowKey& a, const RowKey& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Value::cmp(*a[i], *b[i]) != 0) return false;
  }
  return true;
}

RowKey binding_key(const BindingRow& row, const std::vector<std::string>& columns) {
  RowKey key;
  key.reserve(columns.size());
  for (const std::string& c : columns) {
    const Value* v = row.values.get(c);
    key.push_back(v ? v : &null_value());
  }
  return key;
}

// A set of keys, each stored once with the key values it stands for.
class KeySet {
 public:
  // Whether an equal key is held.
  bool contains(uint64_t hash, const RowKey& key) const {
    auto it = buckets_.find(hash);
    if (it == buckets_.end()) return false;
    for (const RowKey& held : it->second) {
      if (same_key(held, key)) return true;
    }
    return false;
  }
  // False when an equal key was already held.
  bool insert(uint64_t hash, RowKey key) {
    std::vector<RowKey>& bucket = buckets_[hash];
    for (const RowKey& held : bucket) {
      if (same_key(held, key)) return false;
    }
    bucket.push_back(std::move(key));
    return true;
  }

 private:
  absl::flat_hash_map<uint64_t, std::vector<RowKey>> buckets_;
};

}  // namespace

// ---- dispatch -------------------------------------------------------------------------

namespace {

// A deferred projection carried out now, for a table that a set operation
// reads by value.
ExecResult<ResultSet> materialise(const CypherExecutor& ex, ResultSet rs) {
  if (!rs.lazy) return rs;
  ReturnClause projection;
  projection.items = std::move(*rs.lazy);
  rs.lazy.reset();
  rs.columns.clear();
  return ex.execute_projection(projection, std::move(rs));
}

ExecResult<ResultSet> execute_unwind(const CypherExecutor& ex, const clause::Unwind& u, ResultSet rs) {
  if (auto timed_out = ex.check_deadline()) return unexpected(std::move(*timed_out));
  ResultSet out;
  out.columns = std::move(rs.columns);
  out.rows.reserve(rs.rows.size());
  for (BindingRow& row : rs.rows) {
    auto value = ex.evaluate_expression(u.expression, row);
    if (!value) return unexpected(std::move(value.error()));
    Value v = std::move(*value);

    ValueList items;
    bool as_list = false;
    if (v.tag() == ValueTag::List) {
      items = std::move(v.as_list());
      as_list = true;
    } else if (v.is_null()) {
      continue;
    } else if (v.tag() == ValueTag::String && v.as_string().size() >= 2 && v.as_string().front() == '[' &&
               v.as_string().back() == ']') {
      items = unwind_text_list(v.as_string());
      as_list = true;
    }

    if (!as_list) {
      row.values.insert(u.alias, std::move(v));
      out.rows.push_back(std::move(row));
      continue;
    }
    // Room for the whole list at once (growing at least twofold): a long
    // list would otherwise move every row built so far at each growth.
    const size_t needed = out.rows.size() + items.size();
    if (needed > out.rows.capacity()) out.rows.reserve(std::max(needed, 2 * out.rows.capacity()));
    for (size_t k = 0; k < items.size(); ++k) {
      // Every element but the last gets a copy; the last takes the row.
      BindingRow next = k + 1 < items.size() ? row.clone() : std::move(row);
      next.values.insert(u.alias, std::move(items[k]));
      out.rows.push_back(std::move(next));
    }
  }
  return out;
}

ExecResult<ResultSet> execute_set_operation(const CypherExecutor& ex, const clause::Union& u, ResultSet rs) {
  auto right = ex.execute(*u.query);
  if (!right) return unexpected(std::move(right.error()));
  if (right->lazy) {
    // The right-hand query never defers its RETURN; should one arrive
    // deferred anyway, its rows are projected here rather than read as empty.
    ResultSet pending{std::move(right->lazy->rows), std::move(right->columns), std::move(right->lazy->items)};
    auto projected = materialise(ex, std::move(pending));
    if (!projected) return unexpected(std::move(projected.error()));
    auto finished = ex.finish_result(std::move(*projected));
    if (!finished) return unexpected(std::move(finished.error()));
    right = std::move(finished);
  }
  // A deferred left RETURN still holds unprojected bindings: project it so
  // its rows have the values the keys and the result are read from.
  auto left = materialise(ex, std::move(rs));
  if (!left) return unexpected(std::move(left.error()));

  const std::vector<std::string>& right_columns = right->columns;
  std::vector<std::vector<Value>>& right_rows = right->rows;

  ResultSet out;
  out.columns = !left->columns.empty() ? std::move(left->columns) : right_columns;
  const std::vector<std::string>& columns = out.columns;
  std::string scratch;

  if (u.operation == SetOperation::Union) {
    std::vector<BindingRow> rows = std::move(left->rows);
    rows.reserve(rows.size() + right_rows.size());
    for (std::vector<Value>& values : right_rows) {
      BindingRow row;
      const size_t n = std::min(values.size(), right_columns.size());
      for (size_t k = 0; k < n; ++k) row.values.insert(right_columns[k], std::move(values[k]));
      rows.push_back(std::move(row));
    }
    if (u.all) {
      out.rows = std::move(rows);
      return out;
    }
    // Rows stay in `rows` while `seen` points at their values; the first
    // row of each key is moved out afterwards.
    KeySet seen;
    std::vector<size_t> kept;
    for (size_t r = 0; r < rows.size(); ++r) {
      RowKey key = binding_key(rows[r], columns);
      // Hashed before the call: argument order is unspecified and the key moves.
      const uint64_t h = hash_key(key, scratch);
      if (seen.insert(h, std::move(key))) kept.push_back(r);
    }
    out.rows.reserve(kept.size());
    for (size_t r : kept) out.rows.push_back(std::move(rows[r]));
    return out;
  }

  // For each result column, where its value sits in a right-hand row: under
  // the right-hand column of the same name, else at the same position.
  std::vector<size_t> source(columns.size());
  for (size_t j = 0; j < columns.size(); ++j) {
    source[j] = j;
    for (size_t k = 0; k < right_columns.size(); ++k) {
      if (right_columns[k] == columns[j]) {
        source[j] = k;
        break;
      }
    }
  }
  KeySet right_keys;
  for (const std::vector<Value>& values : right_rows) {
    RowKey key;
    key.reserve(columns.size());
    for (size_t j = 0; j < columns.size(); ++j) key.push_back(source[j] < values.size() ? &values[source[j]] : &null_value());
    const uint64_t h = hash_key(key, scratch);
    right_keys.insert(h, std::move(key));
  }

  const bool keep_common = u.operation == SetOperation::Intersect;
  // Kept left rows stay in place in left->rows until the end, so the keys
  // of `seen` point at live values; the kept rows are moved out afterwards.
  KeySet seen;
  std::vector<size_t> kept;
  for (size_t r = 0; r < left->rows.size(); ++r) {
    RowKey key = binding_key(left->rows[r], columns);
    const uint64_t h = hash_key(key, scratch);
    if (right_keys.contains(h, key) != keep_common) continue;
    if (seen.insert(h, std::move(key))) kept.push_back(r);
  }
  out.rows.reserve(kept.size());
  for (size_t r : kept) out.rows.push_back(std::move(left->rows[r]));
  return out;
}

}  // namespace

ExecResult<ResultSet> CypherExecutor::execute_clause(const Clause& clause, ResultSet rs) const {
  switch (clause.tag()) {
    case ClauseTag::Match: {
      const MatchClause& m = clause.as<clause::Match>()->body;
      return execute_match(m, std::move(rs), nullptr);
    }
    case ClauseTag::OptionalMatch: {
      const MatchClause& m = clause.as<clause::OptionalMatch>()->body;
      return execute_optional_match(m, std::move(rs));
    }
    case ClauseTag::Where: return filter_rows(clause.as<clause::Where>()->predicate, std::move(rs));
    case ClauseTag::Return: return execute_projection(clause.as<clause::Return>()->body, std::move(rs));
    case ClauseTag::With: {
      const WithClause& w = clause.as<clause::With>()->body;
      // A WITH projects like a RETURN that is never deferred.
      ReturnClause projection;
      projection.limit_hint = w.limit_hint;
      projection.items = w.items;
      projection.distinct = w.distinct;
      projection.lazy_eligible = false;
      auto projected = execute_projection(projection, std::move(rs));
      if (!projected || !w.where_clause) return projected;
      // The WHERE of a WITH sees what an ORDER BY after it sees: the
      // bindings before the projection beside its columns (a column shadows
      // a binding of its name). Their scope ends at the next clause.
      return filter_rows(**w.where_clause, std::move(*projected));
    }
    case ClauseTag::OrderBy: return execute_order_by(clause.as<clause::OrderBy>()->items, std::move(rs));
    case ClauseTag::Skip: return execute_skip(clause.as<clause::Skip>()->count, std::move(rs));
    case ClauseTag::Limit: return eval_limit(clause.as<clause::Limit>()->count, std::move(rs));
    case ClauseTag::Unwind: return execute_unwind(*this, *clause.as<clause::Unwind>(), std::move(rs));
    case ClauseTag::Union: return execute_set_operation(*this, *clause.as<clause::Union>(), std::move(rs));
    case ClauseTag::Create:
    case ClauseTag::Set:
    case ClauseTag::Delete:
    case ClauseTag::Remove:
    case ClauseTag::Merge: return unexpected(std::string("Mutation clauses cannot be executed in read-only mode"));
    case ClauseTag::Call: return call_procedure(*this, *clause.as<clause::Call>(), std::move(rs));
    case ClauseTag::FusedCountAll: return fused_count_all(*this, *clause.as<clause::FusedCountAll>());
    case ClauseTag::FusedCountByType: return fused_count_by_type(*this, *clause.as<clause::FusedCountByType>());
    case ClauseTag::FusedCountEdgesByType:
      return fused_count_edges_by_type(*this, *clause.as<clause::FusedCountEdgesByType>());
    case ClauseTag::FusedCountTypedNode:
      return fused_count_typed_node(*this, *clause.as<clause::FusedCountTypedNode>());
    case ClauseTag::FusedCountTypedEdge:
      return fused_count_typed_edge(*this, *clause.as<clause::FusedCountTypedEdge>());
    case ClauseTag::FusedCountAnchoredEdges:
      return fused_count_anchored_edges(*this, *clause.as<clause::FusedCountAnchoredEdges>());
    case ClauseTag::FusedNodeScanAggregate:
      return execute_node_scan_aggregate(*this, *clause.as<clause::FusedNodeScanAggregate>(), std::move(rs));
    case ClauseTag::FusedOrderByTopK:
      return execute_order_by_top_k(*this, *clause.as<clause::FusedOrderByTopK>(), std::move(rs));
    case ClauseTag::FusedNodeScanTopK:
      return execute_node_scan_top_k(*this, *clause.as<clause::FusedNodeScanTopK>(), std::move(rs));
    case ClauseTag::FusedMatchReturnAggregate:
      return execute_match_return_aggregate(*this, *clause.as<clause::FusedMatchReturnAggregate>(), std::move(rs));
    case ClauseTag::FusedMatchWithAggregate:
      return execute_match_with_aggregate(*this, *clause.as<clause::FusedMatchWithAggregate>(), std::move(rs));
    case ClauseTag::FusedOptionalMatchAggregate:
      return execute_optional_match_aggregate(*this, *clause.as<clause::FusedOptionalMatchAggregate>(),
                                              std::move(rs));
    case ClauseTag::FusedVectorScoreTopK:
      return execute_vector_score_top_k(*this, *clause.as<clause::FusedVectorScoreTopK>(), std::move(rs));
    case ClauseTag::SpatialJoin:
      return execute_spatial_join(*this, *clause.as<clause::SpatialJoin>(), std::move(rs));
  }
  return unexpected(not_available_message(clause.name()));
}

}  // namespace ombrix::cypher
