/*
 * Checks a compute list by walking it with a growing set of type names, and in a separate call
 * executes it. check_compute_list hands each entry to the checker of its kind; these share one
 * KnownTypes, so a type created by entry 0 can be a source in entry 1, but not the other way
 * round. run_compute_list does not repeat the check: it makes the output directory, takes the list
 * out of the blueprint and passes the entries to run_compute_ops. Both stop at the first failure
 * and put the entry's zero-based index before its message.
 */
#include "graph/blueprint/compute_list.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "absl/container/flat_hash_set.h"
#include "graph/blueprint/compute/operations.h"

namespace ombrix::blueprint {

namespace {

// The names a compute entry may refer to at its place in the list. Checkers that take it by const
// reference create no type; the others add theirs for the entries that follow.
class KnownTypes {
 public:
  explicit KnownTypes(const Blueprint& blueprint) {
    for (const auto& top : blueprint.nodes) {
      names_.insert(top.key);
      for (const auto& sub : top.value.sub_nodes) names_.insert(sub.key);
    }
  }
  // The set is searched through a view, so no temporary std::string is built for a lookup.
  bool contains(std::string_view name) const { return names_.contains(absl::string_view(name.data(), name.size())); }
  void add(const std::string& name) { names_.insert(name); }

 private:
  absl::flat_hash_set<std::string> names_;
};

using Check = Expected<void, std::string>;

Check fail(std::string message) { return unexpected(std::move(message)); }

// Parses a row-level expression: aggregate calls are refused.
Check check_row_expression(const std::string& text, const std::string& parse_prefix,
                           const std::string& reject_prefix) {
  auto expr = Expr::parse(text);
  if (!expr) return fail(parse_prefix + expr.error().display());
  // The returned optional holds a message when a call is refused, so a value here means failure.
  if (auto refused = reject_aggregate_calls(*expr)) return fail(reject_prefix + *refused);
  return {};
}

Check check_derive(const ComputeOp::Derive& op, const KnownTypes& known) {
  if (!known.contains(op.from)) return fail("derive: unknown source type '" + op.from + "'");
  // An empty `set` would make the loop below pass with nothing checked, so it is refused first.
  if (op.set.empty()) return fail("derive: 'set' must declare at least one property");
  for (const auto& e : op.set)
    OB_TRY(check_row_expression(e.value, "derive '" + e.key + "': expression parse: ", "derive '" + e.key + "': "));
  return {};
}

Check check_filter(const ComputeOp::Filter& op, KnownTypes& known) {
  if (!known.contains(op.from)) return fail("filter: unknown source type '" + op.from + "'");
  OB_TRY(check_row_expression(op.where, "filter 'where' parse: ", "filter 'where': "));
  if (op.into) {
    // The collision test must run before the name is added, or every new type would collide with
    // itself. It also catches two filter entries that share one `into`.
    if (known.contains(*op.into)) return fail("filter: 'into' type '" + *op.into + "' collides with existing type");
    known.add(*op.into);
  }
  return {};
}

Check check_chain(const ComputeOp::Chain& op, const KnownTypes& known) {
  if (!known.contains(op.from)) return fail("chain: unknown source type '" + op.from + "'");
  // Only presence is tested in this function. Whether the columns exist cannot be told from the
  // blueprint check, which opens no CSV file.
  if (op.group_by.empty()) return fail("chain: 'group_by' must be non-empty");
  if (op.order_by.empty()) return fail("chain: 'order_by' required");
  if (op.edge.empty()) return fail("chain: 'edge' name required");
  return {};
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Only the shape YYYY-MM-DD is checked here; month and day ranges are not.
Check check_calendar_date(std::string_view label, const std::string& text) {
  // The length test comes first so that the indexing below stays within the string.
  if (text.size() != 10)
    return fail("calendar '" + std::string(label) + "': expected YYYY-MM-DD (10 chars), got '" + text + "'");
  // Positions 4 and 7 must be dashes and the other eight ASCII digits: "2024-13-45" passes,
  // "2024/01/05" fails at index 4.
  for (size_t i = 0; i < 10; ++i) {
    const bool ok = (i == 4 || i == 7) ? text[i] == '-' : is_ascii_digit(text[i]);
    if (!ok) return fail("calendar '" + std::string(label) + "': expected YYYY-MM-DD, got '" + text + "'");
  }
  return {};
}

Check check_calendar(const ComputeOp::Calendar& op, KnownTypes& known) {
  OB_TRY(check_calendar_date("start", op.start));
  OB_TRY(check_calendar_date("end", op.end));
  // Comparing as text gives date order only because both strings already have the fixed,
  // zero-padded shape. "2024-02-10" is greater than "2024-01-31" at index 6, where '2' exceeds
  // '1'. Equal dates are accepted.
  if (op.start > op.end) return fail("calendar: start (" + op.start + ") must be <= end (" + op.end + ")");
  if (op.type.empty()) return fail("calendar: node_type required");
  if (known.contains(op.type)) return fail("calendar: node_type '" + op.type + "' collides with existing type");
  known.add(op.type);
  // These three names are fixed and are added without a collision test; adding a name already in
  // the set changes nothing.
  if (op.in_month_edge) known.add("Month");
  if (op.in_quarter_edge) known.add("Quarter");
  if (op.in_year_edge) known.add("Year");
  // Links are checked after the additions above, so the names just added count as known here.
  for (const CalendarLink& link : op.links) {
    if (!known.contains(link.from)) return fail("calendar link: unknown source type '" + link.from + "'");
    if (link.date_col.empty()) return fail("calendar link from '" + link.from + "': 'date_col' required");
    if (link.edge.empty()) return fail("calendar link from '" + link.from + "': 'edge' name required");
  }
  return {};
}

Check check_aggregate(const ComputeOp::Aggregate& op, KnownTypes& known) {
  if (!known.contains(op.from)) return fail("aggregate: unknown source type '" + op.from + "'");
  if (known.contains(op.into)) return fail("aggregate: 'into' type '" + op.into + "' collides with existing type");
  if (op.group_by.empty()) return fail("aggregate: 'group_by' must be non-empty");
  if (op.agg.empty()) return fail("aggregate: 'agg' must declare at least one aggregated property");
  // Unlike derive and filter, these expressions are only parsed and not passed to
  // reject_aggregate_calls, since aggregate calls belong here.
  for (const auto& e : op.agg) {
    auto expr = Expr::parse(e.value);
    if (!expr) return fail("aggregate '" + e.key + "': expression parse: " + expr.error().display());
  }
  // Added before the edges are checked, so an edge target may also be the type this entry creates.
  known.add(op.into);
  for (const AggregateEdge& edge : op.edges) {
    const std::string prefix = "aggregate edge \u2192 '" + edge.to + "': ";
    if (!known.contains(edge.to)) return fail(prefix + "unknown target type");
    if (edge.fk.empty()) return fail(prefix + "'fk' name required");
    if (edge.edge.empty()) return fail(prefix + "'edge' name required");
  }
  return {};
}

}  // namespace

// Recurses through operands, call arguments and list items, and returns the first message found.
// Node kinds not tested here have no children to search and yield nullopt.
std::optional<std::string> reject_aggregate_calls(const Expr& expr) {
  if (const auto* p = std::get_if<Expr::Prefix>(&expr.node)) return reject_aggregate_calls(*p->operand);
  if (const auto* x = std::get_if<Expr::Infix>(&expr.node)) {
    if (auto r = reject_aggregate_calls(*x->lhs)) return r;
    return reject_aggregate_calls(*x->rhs);
  }
  if (const auto* c = std::get_if<Expr::Call>(&expr.node)) {
    // The call's own name is tested before its arguments, so with nested aggregates the outer one
    // is reported. An ordinary function is accepted only if none of its arguments contains an
    // aggregate call.
    if (is_aggregate_function(c->name))
      return "aggregate function '" + c->name + "' not allowed in row-level expression";
    for (const CallArg& a : c->args)
      if (auto r = reject_aggregate_calls(*a.value)) return r;
    return std::nullopt;
  }
  if (const auto* l = std::get_if<Expr::List>(&expr.node))
    for (const Expr& item : l->items)
      if (auto r = reject_aggregate_calls(item)) return r;
  return std::nullopt;
}

Expected<void, std::string> check_compute_list(const Blueprint& blueprint) {
  KnownTypes known(blueprint);
  for (size_t i = 0; i < blueprint.compute.size(); ++i) {
    const ComputeOp& entry = blueprint.compute[i];
    // The checker is chosen at compile time from the alternative's type. The final else takes
    // whatever is not named above it, so a new alternative needs its own branch.
    Check r = std::visit(
        [&](const auto& op) -> Check {
          using Op = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<Op, ComputeOp::Derive>) return check_derive(op, known);
          else if constexpr (std::is_same_v<Op, ComputeOp::Filter>) return check_filter(op, known);
          else if constexpr (std::is_same_v<Op, ComputeOp::Chain>) return check_chain(op, known);
          else if constexpr (std::is_same_v<Op, ComputeOp::Calendar>) return check_calendar(op, known);
          else return check_aggregate(op, known);
        },
        entry.op);
    if (!r) return unexpected("blueprint compute[" + std::to_string(i) + "]: " + r.error());
  }
  return {};
}

Expected<void, std::string> run_compute_list(Blueprint& blueprint, const fs::Path& input_root) {
  if (blueprint.compute.empty()) return {};
  const fs::Path dir = input_root / "computed";
  std::error_code ec;
  // The error_code overload reports failure through `ec` instead of throwing, and a directory that
  // already exists is no error.
  std::filesystem::create_directories(dir, ec);
  if (ec) return unexpected("compute: failed to create " + dir.string() + ": " + ec.message());
  // The entries are moved to a local list so that operations can edit the blueprint while their
  // own entry stays in place. The blueprint's list stays empty even after a failure, so a second
  // call would return at once.
  std::vector<ComputeOp> list = std::move(blueprint.compute);
  blueprint.compute.clear();
  for (size_t i = 0; i < list.size(); ++i) {
    auto r = compute::run_compute_ops(list[i], blueprint, input_root);
    // The operation's message already begins with its kind, so a write failure in the first entry
    // reads "compute[0] (filter): filter: write row: ...".
    if (!r) return unexpected("compute[" + std::to_string(i) + "] (" + std::string(list[i].kind()) + "): " + r.error());
  }
  return {};
}

}  // namespace ombrix::blueprint
