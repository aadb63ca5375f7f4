/*
 * Decides which CSV rows a blueprint filter keeps. Each condition is reduced to tests of one text
 * cell against one JSON operand, where the operand's kind decides whether the cell is read as a
 * bool, a number or a string. Table filtering goes column by column over a shared byte mask, and
 * rows are removed only after the whole mask is known; a single row can also be tested on its own.
 */
#include "graph/blueprint/filter.h"

#include <cmath>
#include <limits>
#include <optional>

namespace ombrix::blueprint {

namespace {

// `None` means the two sides cannot be ordered: a null cell, text that is not a number, a NaN, or
// an operand that is neither number nor string.
enum class Order : uint8_t { Less, Equal, Greater, None };

// `text` is a view, so a Cell must not outlive the table cell it was made from.
struct Cell {
  std::string_view text;
  bool null;
};

// A JSON number as an integer when it is one within the signed 64-bit range.
std::optional<int64_t> json_int(const json::Value& v) {
  if (v.kind == json::Kind::Int) return v.int_value;
  // A larger unsigned value would not survive the cast, so it is compared as a double instead.
  if (v.kind == json::Kind::UInt && v.uint_value <= uint64_t(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(v.uint_value);
  return std::nullopt;
}

double json_float(const json::Value& v) {
  switch (v.kind) {
    case json::Kind::Int: return static_cast<double>(v.int_value);
    case json::Kind::UInt: return static_cast<double>(v.uint_value);
    default: return v.float_value;
  }
}

bool is_number(const json::Value& v) {
  return v.kind == json::Kind::Int || v.kind == json::Kind::UInt || v.kind == json::Kind::Float;
}

Order order_of(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return Order::None;
  return a < b ? Order::Less : a > b ? Order::Greater : Order::Equal;
}

// The trimmed cell against a JSON number.
Order compare_number(std::string_view t, const json::Value& v) {
  // Two integers are compared exactly. As doubles, 9007199254740993 and 9007199254740992 would
  // come out equal. If either side is not a 64-bit integer, both are compared as doubles.
  if (auto want = json_int(v)) {
    if (auto have = parse_i64(t)) return *have < *want ? Order::Less : *have > *want ? Order::Greater : Order::Equal;
  }
  auto have = parse_f64(t);
  if (!have) return Order::None;
  return order_of(*have, json_float(v));
}

bool equals(const Cell& c, const json::Value& v) {
  if (v.kind == json::Kind::Null) return c.null;
  // A null cell equals nothing but a null operand, so `!= 5` keeps null cells.
  if (c.null) return false;
  switch (v.kind) {
    case json::Kind::Bool: {
      auto b = parse_bool_cell(trim_ws(c.text));
      return b && *b == v.boolean;
    }
    case json::Kind::Int:
    case json::Kind::UInt:
    case json::Kind::Float:
      return compare_number(trim_ws(c.text), v) == Order::Equal;
    case json::Kind::String:
      // The cell is matched byte for byte, without trimming.
      return c.text == v.text;
    default:
      return false;
  }
}

Order compare(const Cell& c, const json::Value& v) {
  if (c.null) return Order::None;
  std::string_view t = trim_ws(c.text);
  if (v.kind == json::Kind::String) {
    // A string operand gives byte order, not numeric order: cell "10" is less than "9", but
    // greater than the number 9.
    int r = t.compare(v.text);
    return r < 0 ? Order::Less : r > 0 ? Order::Greater : Order::Equal;
  }
  if (is_number(v)) return compare_number(t, v);
  return Order::None;
}

// One operator test; operators the filter does not know pass.
bool test(const Cell& c, std::string_view op, const json::Value& operand) {
  if (op == "=") return equals(c, operand);
  if (op == "!=") return !equals(c, operand);
  if (op != "<" && op != "<=" && op != ">" && op != ">=") return true;
  Order o = compare(c, operand);
  // This must come before the tests below: `<=` and `>=` only rule out the opposite order, so an
  // unordered pair would pass them.
  if (o == Order::None) return false;
  if (op == "<") return o == Order::Less;
  if (op == "<=") return o != Order::Greater;
  if (op == ">") return o == Order::Greater;
  return o != Order::Less;
}

bool entry_holds(const Cell& c, const json::Value& cond) {
  // A bare value is shorthand for "=". An empty object has no tests and holds for every row.
  if (!cond.is_object()) return equals(c, cond);
  for (const json::Member& m : cond.members)
    if (!test(c, m.key, m.value)) return false;
  return true;
}

}  // namespace

bool row_matches_filter(const CsvTable& table, size_t row, const RowFilter& filter) {
  for (const auto& e : filter) {
    std::optional<size_t> col = table.find(e.key);
    if (!col) continue;
    const CsvCell& cell = table.cell(row, *col);
    if (!entry_holds(Cell{cell.text(), cell.null}, e.value)) return false;
  }
  return true;
}

size_t match_rows(const CsvTable& table, const RowFilter& filter, std::vector<uint8_t>& keep,
                  std::vector<std::string>& missing) {
  // Every row starts as kept, so an empty filter returns the full row count.
  keep.assign(table.row_count(), 1);
  size_t kept = keep.size();
  for (const auto& e : filter) {
    std::optional<size_t> col = table.find(e.key);
    if (!col) {
      missing.push_back(e.key);
      continue;
    }
    for (size_t r = 0; r < keep.size(); ++r) {
      // Skipping rows that are already out also ensures that `kept` drops only once per row.
      if (!keep[r]) continue;
      const CsvCell& cell = table.cell(r, *col);
      if (!entry_holds(Cell{cell.text(), cell.null}, e.value)) {
        keep[r] = 0;
        --kept;
      }
    }
  }
  return kept;
}

std::vector<std::string> apply_filter(CsvTable& table, const RowFilter& filter) {
  std::vector<std::string> missing;
  std::vector<uint8_t> keep;
  // The table is rewritten only when at least one row is dropped.
  if (match_rows(table, filter, keep, missing) != table.row_count()) table.keep_rows(keep);
  return missing;
}

std::string missing_filter_column_warning(std::string_view type_name, std::string_view column) {
  return "[" + std::string(type_name) + "] filter column '" + std::string(column) +
         "' is not in the CSV file; that condition keeps every row";
}

}  // namespace ombrix::blueprint
