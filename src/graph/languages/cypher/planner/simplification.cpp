// Clause simplification, executor hints and edge flags: passes that drop a
// clause that changes nothing, split a grouping RETURN, record how many rows
// or which distinct variable a later clause needs, order the operands of
// AND and OR by cost, and mark relationships whose paths or target types
// the matcher need not track.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "graph/core/pattern_matching/connection_reuse.h"
#include "graph/dir_graph.h"
#include "graph/languages/cypher/planner/passes.h"
#include "graph/languages/cypher/planner/predicate_parts.h"

namespace ombrix::cypher {

// ---- shared walks ----

MatchClause* match_body(Clause& c) {
  // The body that MATCH and OPTIONAL MATCH share, or null for any other clause. It lies inside the
  // clause, so the pointer must not be kept across an insertion or removal of clauses.
  if (auto* m = c.as<clause::Match>()) return &m->body;
  if (auto* m = c.as<clause::OptionalMatch>()) return &m->body;
  return nullptr;
}

const MatchClause* match_body(const Clause& c) {
  if (const auto* m = c.as<clause::Match>()) return &m->body;
  if (const auto* m = c.as<clause::OptionalMatch>()) return &m->body;
  return nullptr;
}

// Nodes only: a relationship's variable is left out, which callers use to tell that a name stands
// for a node.
void add_node_variables(const MatchClause& m, NameSet& out) {
  for (const Pattern& p : m.patterns)
    for (const PatternElement& el : p.elements)
      if (const auto* n = std::get_if<NodePattern>(&el); n && n->variable) out.insert(*n->variable);
}

namespace {

// A matcher can read a name that appears in no expression: once n.x = m.y has been moved into the
// pattern, the EqualsNodeProp matcher may be the only later mention of m. Leaving it out would
// make m look unused.
void add_matcher_variables(const std::optional<PropertyMatchers>& props, NameSet& out) {
  if (!props) return;
  for (const auto& [key, m] : *props) {
    if (const auto* v = m.get_if<PropertyMatcher::EqualsVar>()) out.insert(v->name);
    if (const auto* v = m.get_if<PropertyMatcher::EqualsNodeProp>()) out.insert(v->var);
  }
}

void add_pattern_variables(const Pattern& p, NameSet& out) {
  for (const PatternElement& el : p.elements) {
    // Node and relationship patterns both have `variable` and `properties`, so one visitor serves
    // the two alternatives.
    std::visit(
        [&](const auto& e) {
          if (e.variable) out.insert(*e.variable);
          add_matcher_variables(e.properties, out);
        },
        el);
  }
}

void add_match_variables(const MatchClause& m, NameSet& out) {
  for (const Pattern& p : m.patterns) add_pattern_variables(p, out);
  for (const PathAssignment& pa : m.path_assignments) out.insert(pa.variable);
}

void add_create_path_variables(const CreatePath& path, NameSet& out) {
  for (const CreateElement& el : path) {
    std::visit(
        [&](const auto& e) {
          if (e.variable) out.insert(*e.variable);
          for (const auto& [k, v] : e.properties) add_expression_variables(v, out);
        },
        el.v);
  }
}

void add_set_item_variables(const std::vector<SetItem>& items, NameSet& out) {
  for (const SetItem& it : items) {
    if (const auto* p = std::get_if<SetItem::Property>(&it.v)) {
      // The variable being changed counts as used, as do those that the new value reads.
      out.insert(p->variable);
      add_expression_variables(p->expression, out);
    } else {
      out.insert(std::get<SetItem::Label>(it.v).variable);
    }
  }
}

void add_query_variables(const Query& q, size_t from, NameSet& out, bool& uses_all);

// Every name a clause reads or writes; `uses_all` for RETURN * / WITH *.
void add_clause_variables(const Clause& c, NameSet& out, bool& uses_all) {
  auto items = [&](const std::vector<ProjectionItem>& xs) {
    for (const ProjectionItem& it : xs) {
      // A star names nothing itself, so the flag tells the caller that `out` alone does not show
      // what is used.
      if (it.expression.as<expr::Star>()) uses_all = true;
      add_expression_variables(it.expression, out);
    }
  };
  if (const MatchClause* m = match_body(c)) {
    add_match_variables(*m, out);
  } else if (const auto* w = c.as<clause::Where>()) {
    add_predicate_variables(w->predicate, out);
  } else if (const auto* r = c.as<clause::Return>()) {
    items(r->body.items);
    if (r->body.having) add_predicate_variables(**r->body.having, out);
  } else if (const auto* w2 = c.as<clause::With>()) {
    items(w2->body.items);
    if (w2->body.where_clause) add_predicate_variables(**w2->body.where_clause, out);
  } else if (const auto* o = c.as<clause::OrderBy>()) {
    for (const OrderItem& it : o->items) add_expression_variables(it.expression, out);
  } else if (const auto* s = c.as<clause::Skip>()) {
    add_expression_variables(s->count, out);
  } else if (const auto* l = c.as<clause::Limit>()) {
    add_expression_variables(l->count, out);
  } else if (const auto* u = c.as<clause::Unwind>()) {
    add_expression_variables(u->expression, out);
  } else if (const auto* un = c.as<clause::Union>()) {
    add_query_variables(*un->query, 0, out, uses_all);
  } else if (const auto* cr = c.as<clause::Create>()) {
    for (const CreatePath& p : cr->patterns) add_create_path_variables(p, out);
  } else if (const auto* st = c.as<clause::Set>()) {
    add_set_item_variables(st->items, out);
  } else if (const auto* d = c.as<clause::Delete>()) {
    for (const Expression& e : d->expressions) add_expression_variables(e, out);
  } else if (const auto* rm = c.as<clause::Remove>()) {
    for (const RemoveItem& it : rm->items)
      std::visit([&](const auto& x) { out.insert(x.variable); }, it.v);
  } else if (const auto* mg = c.as<clause::Merge>()) {
    add_create_path_variables(mg->pattern, out);
    if (mg->on_create) add_set_item_variables(*mg->on_create, out);
    if (mg->on_match) add_set_item_variables(*mg->on_match, out);
  } else if (const auto* call = c.as<clause::Call>()) {
    for (const auto& [k, e] : call->arguments) add_expression_variables(e, out);
  } else {
    // A clause made by a pass: nothing here knows what it reads.
    uses_all = true;
  }
}

void add_query_variables(const Query& q, size_t from, NameSet& out, bool& uses_all) {
  for (size_t i = from; i < q.clauses.size(); ++i) add_clause_variables(q.clauses[i], out, uses_all);
}

}  // namespace

// Adds every variable name found in the expression, without regard to local scopes: for [x IN xs |
// x.age] both xs and x go in. The result can therefore be larger than the set of names read from
// the row. Literals, parameters and the star add nothing.
void add_expression_variables(const Expression& e, NameSet& out) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, expr::PropertyAccess>) {
          out.insert(x.variable);
        } else if constexpr (std::is_same_v<T, expr::Variable>) {
          out.insert(x.name);
        } else if constexpr (std::is_same_v<T, expr::FunctionCall>) {
          for (const Expression& a : x.args) add_expression_variables(a, out);
        } else if constexpr (std::is_same_v<T, expr::Add> || std::is_same_v<T, expr::Subtract> ||
                             std::is_same_v<T, expr::Multiply> || std::is_same_v<T, expr::Divide> ||
                             std::is_same_v<T, expr::Modulo> || std::is_same_v<T, expr::Concat>) {
          add_expression_variables(*x.left, out);
          add_expression_variables(*x.right, out);
        } else if constexpr (std::is_same_v<T, expr::Negate>) {
          add_expression_variables(*x.operand, out);
        } else if constexpr (std::is_same_v<T, expr::ListLiteral>) {
          for (const Expression& a : x.items) add_expression_variables(a, out);
        } else if constexpr (std::is_same_v<T, expr::Case>) {
          if (x.operand) add_expression_variables(**x.operand, out);
          for (const WhenClause& w : x.when_clauses) {
            if (const auto* p = std::get_if<PredBox>(&w.condition.v)) add_predicate_variables(**p, out);
            else add_expression_variables(*std::get<ExprBox>(w.condition.v), out);
            add_expression_variables(w.result, out);
          }
          if (x.else_expr) add_expression_variables(**x.else_expr, out);
        } else if constexpr (std::is_same_v<T, expr::ListComprehension>) {
          add_expression_variables(*x.list_expr, out);
          if (x.filter) add_predicate_variables(**x.filter, out);
          if (x.map_expr) add_expression_variables(**x.map_expr, out);
        } else if constexpr (std::is_same_v<T, expr::IndexAccess>) {
          add_expression_variables(*x.expr, out);
          add_expression_variables(*x.index, out);
        } else if constexpr (std::is_same_v<T, expr::ListSlice>) {
          add_expression_variables(*x.expr, out);
          if (x.start) add_expression_variables(**x.start, out);
          if (x.end) add_expression_variables(**x.end, out);
        } else if constexpr (std::is_same_v<T, expr::MapProjection>) {
          out.insert(x.variable);
          for (const MapProjectionItem& it : x.items)
            if (const auto* a = std::get_if<MapProjectionItem::Alias>(&it.v)) add_expression_variables(a->expr, out);
        } else if constexpr (std::is_same_v<T, expr::IsNull> || std::is_same_v<T, expr::IsNotNull>) {
          add_expression_variables(*x.operand, out);
        } else if constexpr (std::is_same_v<T, expr::MapLiteral>) {
          for (const auto& [k, v] : x.entries) add_expression_variables(v, out);
        } else if constexpr (std::is_same_v<T, expr::QuantifiedList>) {
          add_expression_variables(*x.list_expr, out);
          add_predicate_variables(*x.filter, out);
        } else if constexpr (std::is_same_v<T, expr::Reduce>) {
          add_expression_variables(*x.init, out);
          add_expression_variables(*x.list_expr, out);
          add_expression_variables(*x.body, out);
        } else if constexpr (std::is_same_v<T, expr::PredicateExpr>) {
          add_predicate_variables(*x.predicate, out);
        } else if constexpr (std::is_same_v<T, expr::ExprPropertyAccess>) {
          add_expression_variables(*x.expr, out);
        } else if constexpr (std::is_same_v<T, expr::WindowFunction>) {
          for (const Expression& a : x.partition_by) add_expression_variables(a, out);
          for (const OrderItem& o : x.order_by) add_expression_variables(o.expression, out);
        } else if constexpr (std::is_same_v<T, expr::CountSubquery>) {
          // Pattern names are added whether they come from outside or are first bound in the
          // sub-query.
          for (const Pattern& p : x.patterns) add_pattern_variables(p, out);
          if (x.where_clause) add_predicate_variables(**x.where_clause, out);
        }
      },
      e.v);
}

// The counterpart for conditions; the two functions call each other wherever one kind is nested in
// the other.
void add_predicate_variables(const Predicate& p, NameSet& out) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, pred::Comparison>) {
          add_expression_variables(*x.left, out);
          add_expression_variables(*x.right, out);
        } else if constexpr (std::is_same_v<T, pred::And> || std::is_same_v<T, pred::Or> ||
                             std::is_same_v<T, pred::Xor>) {
          add_predicate_variables(*x.left, out);
          add_predicate_variables(*x.right, out);
        } else if constexpr (std::is_same_v<T, pred::Not>) {
          add_predicate_variables(*x.operand, out);
        } else if constexpr (std::is_same_v<T, pred::IsNull> || std::is_same_v<T, pred::IsNotNull> ||
                             std::is_same_v<T, pred::InLiteralSet>) {
          // InLiteralSet is treated like the null tests, since its values are constants and only
          // the tested expression can name a variable.
          add_expression_variables(*x.expr, out);
        } else if constexpr (std::is_same_v<T, pred::In>) {
          add_expression_variables(*x.expr, out);
          for (const Expression& e : x.list) add_expression_variables(e, out);
        } else if constexpr (std::is_same_v<T, pred::StartsWith> || std::is_same_v<T, pred::EndsWith> ||
                             std::is_same_v<T, pred::Contains>) {
          add_expression_variables(*x.expr, out);
          add_expression_variables(*x.pattern, out);
        } else if constexpr (std::is_same_v<T, pred::Exists>) {
          // Names that occur only inside the EXISTS pattern go in too. That is what holds back
          // hoist_pass_through_conditions: a condition with a node unknown to the WITH is not
          // movable.
          for (const Pattern& pat : x.patterns) add_pattern_variables(pat, out);
          if (x.where_clause) add_predicate_variables(**x.where_clause, out);
        } else if constexpr (std::is_same_v<T, pred::InExpression>) {
          add_expression_variables(*x.expr, out);
          add_expression_variables(*x.list_expr, out);
        } else if constexpr (std::is_same_v<T, pred::LabelCheck>) {
          out.insert(x.variable);
        }
      },
      p.v);
}

namespace {

bool is_write_clause(const Clause& c) {
  switch (c.tag()) {
    case ClauseTag::Create:
    case ClauseTag::Set:
    case ClauseTag::Delete:
    case ClauseTag::Remove:
    case ClauseTag::Merge:
    // A call counts as a write whatever procedure it names, the cautious answer for a pass that
    // asks whether every row matters to the clause.
    case ClauseTag::Call: return true;
    default: return false;
  }
}

// A bare variable with no alias or an alias equal to its name.
const std::string* pass_through_name(const ProjectionItem& it) {
  const auto* v = it.expression.as<expr::Variable>();
  // WITH a and WITH a AS a qualify; WITH a AS b does not, since the name changes.
  if (!v || (it.alias && *it.alias != v->name)) return nullptr;
  return &v->name;
}

// Gathers the names bound by the clauses from `first` up to but not including `pos`. A WITH adds
// its columns here but removes nothing, so the caller must choose `first` such that no scope ends
// in between.
NameSet names_bound_before_from(const Query& q, size_t first, size_t pos) {
  NameSet out;
  for (size_t i = first; i < pos; ++i) {
    const Clause& c = q.clauses[i];
    if (const MatchClause* m = match_body(c)) {
      for (const Pattern& p : m->patterns)
        for (const PatternElement& el : p.elements)
          std::visit([&](const auto& e) { if (e.variable) out.insert(*e.variable); }, el);
      for (const PathAssignment& pa : m->path_assignments) out.insert(pa.variable);
    } else if (const auto* u = c.as<clause::Unwind>()) {
      out.insert(u->alias);
    } else if (const auto* w = c.as<clause::With>()) {
      for (const ProjectionItem& it : w->body.items) {
        if (it.alias) out.insert(*it.alias);
        else if (const auto* v = it.expression.as<expr::Variable>()) out.insert(v->name);
      }
    } else if (const auto* cr = c.as<clause::Create>()) {
      for (const CreatePath& p : cr->patterns) add_create_path_variables(p, out);
    } else if (const auto* mg = c.as<clause::Merge>()) {
      add_create_path_variables(mg->pattern, out);
    } else if (const auto* call = c.as<clause::Call>()) {
      for (const YieldColumn& y : call->yield_columns) out.insert(y.alias ? *y.alias : y.name);
    }
  }
  return out;
}

// The names visible to clause `pos`: a WITH ends the scope of every name
// it does not pass on.
NameSet names_in_scope(const Query& q, size_t pos) {
  // The last WITH before `pos` is itself the starting clause, because its columns are what the
  // later clauses begin with. Without a WITH the scan starts at the query's first clause.
  size_t from = 0;
  for (size_t i = pos; i-- > 0;)
    if (q.clauses[i].as<clause::With>()) {
      from = i;
      break;
    }
  return names_bound_before_from(q, from, pos);
}

bool is_window(const Expression& e) { return e.as<expr::WindowFunction>() != nullptr; }

bool any_aggregate_or_window(const std::vector<ProjectionItem>& items) {
  for (const ProjectionItem& it : items)
    if (contains_aggregate(it.expression) || is_window(it.expression)) return true;
  return false;
}

// A positive integer literal.
std::optional<size_t> literal_count(const Expression& e) {
  const auto* l = e.as<expr::Literal>();
  // Zero, negative numbers and parameters give no count, so the passes that ask leave the clause
  // as it is.
  if (!l || !l->value.is(ValueTag::Int64) || l->value.as_int64() < 1) return std::nullopt;
  return static_cast<size_t>(l->value.as_int64());
}

// The variable a grouping key reads: a property access or a bare variable.
const std::string* key_variable(const Expression& e) {
  if (const auto* p = e.as<expr::PropertyAccess>()) return &p->variable;
  if (const auto* v = e.as<expr::Variable>()) return &v->name;
  return nullptr;
}

// Tells whether an aggregate gives the same value when input rows repeat. min and max do in any
// case; count and collect only with DISTINCT. Everything else, sum(DISTINCT x) included, is
// answered with false, which merely forgoes the shortcut.
bool is_duplicate_insensitive_item(const ProjectionItem& it) {
  const auto* f = it.expression.as<expr::FunctionCall>();
  if (!f) return false;
  const std::string name = absl::AsciiStrToLower(f->name);
  if (name == "min" || name == "max") return true;
  return f->distinct && (name == "count" || name == "collect");
}

}  // namespace

namespace {

// Clause L is a WITH that passes bindings on unchanged, every row as it
// came (no DISTINCT, WHERE, ORDER BY, SKIP or LIMIT): the names it passes
// into `items`.
bool passes_rows_through(const Query& query, size_t L, NameSet& items) {
  // `items` may be partly filled when the answer is false, so callers read it only after true.
  const auto* w = query.clauses[L].as<clause::With>();
  if (!w || w->body.distinct || w->body.where_clause) return false;
  for (const ProjectionItem& it : w->body.items) {
    const std::string* n = pass_through_name(it);
    if (!n) return false;
    items.insert(*n);
  }
  // ORDER BY, SKIP and LIMIT are clauses of their own that act on the WITH before them; removing
  // that WITH would tie them to something else.
  if (L + 1 < query.clauses.size()) {
    ClauseTag next = query.clauses[L + 1].tag();
    return next != ClauseTag::OrderBy && next != ClauseTag::Skip && next != ClauseTag::Limit;
  }
  return true;
}

// An expression whose value is the same wherever in the clause chain it is
// read from the same bindings: no aggregate, window, random number or
// sub-query, only the forms listed.
bool row_pure(const Expression& e);

// A form not listed counts as impure, InLiteralSet and InExpression among them, so a new kind of
// predicate stays put until it is added here.
bool row_pure(const Predicate& p) {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, pred::Comparison>) {
          return row_pure(*x.left) && row_pure(*x.right);
        } else if constexpr (std::is_same_v<T, pred::And> || std::is_same_v<T, pred::Or> ||
                             std::is_same_v<T, pred::Xor>) {
          return row_pure(*x.left) && row_pure(*x.right);
        } else if constexpr (std::is_same_v<T, pred::Not>) {
          return row_pure(*x.operand);
        } else if constexpr (std::is_same_v<T, pred::IsNull> || std::is_same_v<T, pred::IsNotNull>) {
          return row_pure(*x.expr);
        } else if constexpr (std::is_same_v<T, pred::In>) {
          return row_pure(*x.expr) && std::all_of(x.list.begin(), x.list.end(), [](const Expression& e) { return row_pure(e); });
        } else if constexpr (std::is_same_v<T, pred::StartsWith> || std::is_same_v<T, pred::EndsWith> ||
                             std::is_same_v<T, pred::Contains>) {
          return row_pure(*x.expr) && row_pure(*x.pattern);
        } else if constexpr (std::is_same_v<T, pred::Exists>) {
          // A pattern condition reads the graph only; its variables are
          // checked by the caller like any other.
          return !x.where_clause || row_pure(**x.where_clause);
        } else if constexpr (std::is_same_v<T, pred::LabelCheck>) {
          return true;
        } else {
          return false;
        }
      },
      p.v);
}

bool row_pure(const Expression& e) {
  if (e.as<expr::PropertyAccess>() || e.as<expr::Variable>() || e.as<expr::Literal>() || e.as<expr::Parameter>())
    return true;
  if (const auto* f = e.as<expr::FunctionCall>()) {
    // Random functions give a new value on each call, so evaluating them before the WITH, possibly
    // on more rows, would not be the same test. The name is lowered first so that any spelling is
    // caught.
    const std::string name = absl::AsciiStrToLower(f->name);
    if (contains_aggregate(e) || name == "rand" || name == "random" || name == "randomuuid") return false;
    return std::all_of(f->args.begin(), f->args.end(), [](const Expression& a) { return row_pure(a); });
  }
  auto pair = [](const auto* x) { return x && row_pure(*x->left) && row_pure(*x->right); };
  if (pair(e.as<expr::Add>()) || pair(e.as<expr::Subtract>()) || pair(e.as<expr::Multiply>()) ||
      pair(e.as<expr::Divide>()) || pair(e.as<expr::Modulo>()) || pair(e.as<expr::Concat>()))
    return true;
  if (const auto* n = e.as<expr::Negate>()) return row_pure(*n->operand);
  if (const auto* x = e.as<expr::PredicateExpr>()) return row_pure(*x->predicate);
  return false;
}

// The conjuncts of a WITH's WHERE that read only names the WITH passes on
// unchanged hold or fail alike on the rows before the WITH: moved into a
// WHERE of their own just before it, after a MATCH (and its WHERE), where
// the MATCH's walk can test them as soon as their nodes are bound. Taken
// apart from the WITH's other items:
// - grouping by those names keeps or drops whole groups, as a test after
//   the grouping would, so aggregates beside them do not stop it; a
//   conjunct that reads no name at all could drop every row of a WITH that
//   groups by nothing (and so makes its one row anyway), and stays;
// - DISTINCT keeps one of equal rows, whichever survives;
// - a window function sees the rows a filter before it leaves, so a WITH
//   with one keeps its WHERE whole.
// True when the WITH at `L` moved down to L + 1.
bool hoist_pass_through_conditions(Query& query, size_t L) {
  // With MATCH (a)-->(b) WITH a, count(b) AS c WHERE a.age > 30 AND c > 2, the first conjunct
  // moves into a WHERE before the WITH and c > 2 stays behind.
  auto& cs = query.clauses;
  auto* w = cs[L].as<clause::With>();
  if (!w || !w->body.where_clause || L == 0) return false;
  size_t match_at = L - 1;
  if (cs[match_at].as<clause::Where>() && match_at > 0) --match_at;
  // Only a plain MATCH will do. Behind an OPTIONAL MATCH the moved condition would become part of
  // the optional match and yield nulls where the WITH's WHERE drops the row.
  if (!cs[match_at].as<clause::Match>()) return false;
  NameSet passed, others;
  for (const ProjectionItem& it : w->body.items) {
    if (is_window(it.expression)) return false;
    if (const std::string* n = pass_through_name(it)) {
      passed.insert(*n);
    } else {
      // Computed columns do not exist before the WITH. A conjunct that reads one stays, even if
      // the same name is also passed on.
      others.insert(item_column_name(it));
    }
  }
  std::vector<const Predicate*> parts;
  split_conjuncts(**w->body.where_clause, parts);
  std::optional<Predicate> moved, kept;
  // The conjuncts are copied, so the trees built here stay valid when the WITH's old condition is
  // replaced.
  auto add = [](std::optional<Predicate>& into, const Predicate& p) {
    if (!into) {
      into = p;
      return;
    }
    into = Predicate(pred::And{PredBox(std::move(*into)), PredBox(p)});
  };
  for (const Predicate* p : parts) {
    NameSet vars;
    add_predicate_variables(*p, vars);
    // The test for an empty set comes first because all_of on no names is true and would let a
    // conjunct without variables through.
    const bool movable = !vars.empty() && row_pure(*p) && std::all_of(vars.begin(), vars.end(), [&](const std::string& v) {
      return passed.contains(v) && !others.contains(v);
    });
    add(movable ? moved : kept, *p);
  }
  if (!moved) return false;
  if (kept) {
    // `parts` points into the condition replaced here and must not be read from this point on.
    w->body.where_clause = PredBox(std::move(*kept));
  } else {
    w->body.where_clause.reset();
  }
  if (auto* before = cs[L - 1].as<clause::Where>()) {
    // A WHERE that is there already takes the moved conjuncts at its end. No clause is added, so
    // the WITH keeps its position and the result is false.
    before->predicate = Predicate(pred::And{PredBox(std::move(before->predicate)), PredBox(std::move(*moved))});
    return false;
  }
  // The insertion shifts the WITH to L + 1 and may move all clauses in memory, so `w` is no longer
  // valid after it.
  cs.insert(cs.begin() + static_cast<std::ptrdiff_t>(L), Clause(clause::Where{std::move(*moved)}));
  return true;
}

}  // namespace

// Two steps per clause: first the hoist, then the removal. MATCH (a) WITH a WHERE a.x = 1 RETURN a
// loses its WITH in one visit, because the hoist empties the WITH's WHERE and so makes the WITH a
// mere pass-through.
void fold_pass_through_with(Query& query, const PassContext&) {
  for (size_t L = 0; L < query.clauses.size();) {
    // After an insertion, L names the new WHERE and the WITH sits one further on.
    if (hoist_pass_through_conditions(query, L)) ++L;
    // Only a WITH that changes nothing may go: every name in scope passed
    // on under its own name and nothing else. One that drops a name ends
    // that name's scope, so a later clause that names it again binds it
    // afresh (or sees null); folding that WITH would let the later clause
    // join on the old binding instead.
    NameSet items;
    if (passes_rows_through(query, L, items) && items == names_in_scope(query, L)) {
      // L is not advanced: the clause that moved up into this place is looked at next.
      query.clauses.erase(query.clauses.begin() + static_cast<std::ptrdiff_t>(L));
      continue;
    }
    ++L;
  }
}

// Splits the RETURN after two adjacent MATCH clauses into a WITH that groups and a RETURN that
// renames. RETURN a.name, count(b) AS n becomes WITH a.name AS __dgr_grp_0, count(b) AS n,
// followed by a RETURN of __dgr_grp_0 as a.name and n as n. Only the first such place in the query
// is rewritten.
void desugar_multi_match_return_aggregate(Query& query, const PassContext&) {
  auto& cs = query.clauses;
  size_t i = 1;
  for (; i + 1 < cs.size(); ++i) {
    const auto* a = cs[i - 1].as<clause::Match>();
    const auto* b = cs[i].as<clause::Match>();
    if (a && b && a->body.path_assignments.empty() && b->body.path_assignments.empty() &&
        cs[i + 1].as<clause::Return>())
      break;
  }
  if (i + 1 >= cs.size()) return;
  const ReturnClause& ret = cs[i + 1].as<clause::Return>()->body;
  if (ret.distinct || ret.having) return;
  const std::string* key_var = nullptr;
  bool any_key = false, any_agg = false;
  for (const ProjectionItem& it : ret.items) {
    if (contains_aggregate(it.expression)) {
      // The new RETURN reaches the aggregate by its alias, so one without an alias stops the
      // rewrite.
      if (!it.alias) return;
      any_agg = true;
      continue;
    }
    const std::string* v = key_variable(it.expression);
    // All grouping keys must read the same variable: a.x with a.y is fine, a.x with b.y is not.
    if (!v || (key_var && *key_var != *v)) return;
    key_var = v;
    any_key = true;
  }
  if (!any_key || !any_agg) return;

  WithClause with;
  ReturnClause out;
  for (size_t k = 0; k < ret.items.size(); ++k) {
    const ProjectionItem& it = ret.items[k];
    if (contains_aggregate(it.expression)) {
      with.items.push_back(it);
      out.items.push_back(ProjectionItem{Expression::variable(*it.alias), *it.alias});
      continue;
    }
    std::string grp = "__dgr_grp_" + std::to_string(k);
    with.items.push_back(ProjectionItem{it.expression, grp});
    // The column keeps the heading it had before the split: the alias, else the property access as
    // text, else the variable's name. The last branch needs no test, since key_variable let only
    // these two forms through.
    std::string column;
    if (it.alias) column = *it.alias;
    else if (const auto* p = it.expression.as<expr::PropertyAccess>()) column = p->variable + "." + p->property;
    else column = it.expression.as<expr::Variable>()->name;
    out.items.push_back(ProjectionItem{Expression::variable(grp), column});
  }
  // `ret` refers to the clause that is replaced next, so everything needed from it has to be
  // copied by here.
  out.lazy_eligible = ret.lazy_eligible;
  cs[i + 1] = Clause(clause::With{std::move(with)});
  // The RETURN goes directly behind the WITH, so an ORDER BY, SKIP or LIMIT that followed the old
  // RETURN follows the new one.
  cs.insert(cs.begin() + static_cast<std::ptrdiff_t>(i + 2), Clause(clause::Return{std::move(out)}));
}

// Turns a final LIMIT into a hint on the MATCH. It applies to a query made of MATCH, an optional
// WHERE, RETURN and LIMIT, with a single pattern in the MATCH.
void push_limit_into_match(Query& query, const PassContext&) {
  auto& cs = query.clauses;
  if (cs.empty()) return;
  auto* match = cs[0].as<clause::Match>();
  if (!match || match->body.patterns.size() != 1) return;
  size_t ret_pos = 1;
  if (cs.size() > 1 && cs[1].as<clause::Where>()) ret_pos = 2;
  // The LIMIT must end the query: it then caps the whole answer.
  if (cs.size() != ret_pos + 2) return;
  const auto* ret = cs[ret_pos].as<clause::Return>();
  const auto* lim = cs[ret_pos + 1].as<clause::Limit>();
  // Each matched row must give exactly one output row. With DISTINCT, HAVING, an aggregate or a
  // window function, stopping after n matches could yield too few rows or wrong values.
  if (!ret || !lim || ret->body.distinct || ret->body.having || any_aggregate_or_window(ret->body.items)) return;
  auto n = literal_count(lim->count);
  if (!n) return;
  // From here on the hint is the only record of the limit, as the LIMIT clause itself is dropped.
  match->body.limit_hint = *n;
  cs.pop_back();
}

// Notes on a grouping WITH or RETURN how many groups the LIMIT directly after it asks for. The
// LIMIT clause stays. With an ORDER BY in between, the clause before the LIMIT is neither of the
// two, and no hint is set: any group could still sort to the front.
void push_limit_into_aggregate(Query& query, const PassContext&) {
  auto& cs = query.clauses;
  for (size_t i = 1; i < cs.size(); ++i) {
    const auto* lim = cs[i].as<clause::Limit>();
    if (!lim) continue;
    auto n = literal_count(lim->count);
    if (!n) continue;
    std::vector<ProjectionItem>* items = nullptr;
    std::optional<size_t>* hint = nullptr;
    if (auto* w = cs[i - 1].as<clause::With>()) {
      // A WITH's own WHERE filters the groups: cutting them first would
      // keep groups the filter drops and lose ones it keeps.
      if (w->body.distinct || w->body.where_clause) continue;
      items = &w->body.items;
      hint = &w->body.limit_hint;
    } else if (auto* r = cs[i - 1].as<clause::Return>()) {
      if (r->body.distinct || r->body.having) continue;
      items = &r->body.items;
      hint = &r->body.limit_hint;
    } else {
      continue;
    }
    bool key = false, agg = false;
    // Marks for each item whether it is an aggregate or a key. Both must occur: with aggregates
    // alone there is one row, and with keys alone nothing is grouped.
    for (const ProjectionItem& it : *items) (contains_aggregate(it.expression) ? agg : key) = true;
    if (key && agg) *hint = *n;
  }
}

// RETURN DISTINCT over values of one node can give no new row for a node seen before, so the MATCH
// is told which variable to keep distinct. The DISTINCT itself remains, because two nodes may
// share the value, as in RETURN DISTINCT a.city.
void push_distinct_into_match(Query& query, const PassContext&) {
  auto& cs = query.clauses;
  for (size_t i = 0; i + 1 < cs.size(); ++i) {
    auto* match = cs[i].as<clause::Match>();
    if (!match) continue;
    size_t r = i + 1;
    if (cs[r].as<clause::Where>()) ++r;
    if (r >= cs.size()) continue;
    const auto* ret = cs[r].as<clause::Return>();
    if (!ret || !ret->body.distinct || ret->body.items.empty()) continue;
    const std::string* var = nullptr;
    bool ok = true;
    for (const ProjectionItem& it : ret->body.items) {
      const std::string* v = contains_aggregate(it.expression) ? nullptr : key_variable(it.expression);
      if (!v || (var && *var != *v)) {
        ok = false;
        break;
      }
      var = v;
    }
    if (!ok) continue;
    NameSet nodes;
    add_node_variables(match->body, nodes);
    // A relationship variable or a name from another clause is not in `nodes`, so it sets no hint.
    if (nodes.contains(*var)) match->body.distinct_variable = *var;
  }
}

// ---- predicate cost ----

namespace {

// The table is built once, on the first call, and its keys are lower-case; a name that is not
// among them costs 5.
uint64_t function_base_cost(const std::string& name) {
  static const absl::flat_hash_map<std::string, uint64_t> kBase = [] {
    absl::flat_hash_map<std::string, uint64_t> m;
    for (const char* n : {"id", "abs", "size", "type", "ceil", "sqrt", "sign", "floor", "round", "length",
                          "tofloat", "ceiling", "latitude", "tostring", "longitude", "tointeger", "toboolean"})
      m[n] = 2;
    for (const char* n : {"trim", "point", "ltrim", "rtrim", "tolower", "toupper"}) m[n] = 3;
    m["distance"] = 10;
    m["centroid"] = 30;
    m["area"] = 40;
    m["perimeter"] = 40;
    m["contains"] = 50;
    m["intersects"] = 60;
    m["vector_score"] = 200;
    return m;
  }();
  auto it = kBase.find(name);
  return it == kBase.end() ? 5 : it->second;
}

}  // namespace

// A rough weight without unit, of use only in comparison with others. n.age costs 2 and a literal
// 1; size(n.tags) costs 2 for the function and 2 for its argument, so 4.
uint64_t expression_cost(const Expression& e) {
  return std::visit(
      [&](const auto& x) -> uint64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, expr::PropertyAccess>) {
          return 2;
        } else if constexpr (std::is_same_v<T, expr::Variable> || std::is_same_v<T, expr::Literal> ||
                             std::is_same_v<T, expr::Parameter> || std::is_same_v<T, expr::Star>) {
          return 1;
        } else if constexpr (std::is_same_v<T, expr::FunctionCall>) {
          uint64_t c = function_base_cost(x.name);
          for (const Expression& a : x.args) c += expression_cost(a);
          return c;
        } else if constexpr (std::is_same_v<T, expr::Add> || std::is_same_v<T, expr::Subtract> ||
                             std::is_same_v<T, expr::Multiply> || std::is_same_v<T, expr::Divide> ||
                             std::is_same_v<T, expr::Modulo>) {
          return expression_cost(*x.left) + expression_cost(*x.right) + 1;
        } else if constexpr (std::is_same_v<T, expr::Negate>) {
          return expression_cost(*x.operand) + 1;
        } else if constexpr (std::is_same_v<T, expr::IndexAccess>) {
          return expression_cost(*x.expr) + expression_cost(*x.index) + 1;
        } else if constexpr (std::is_same_v<T, expr::ExprPropertyAccess>) {
          return expression_cost(*x.expr) + 1;
        } else if constexpr (std::is_same_v<T, expr::ListSlice>) {
          return expression_cost(*x.expr) + (x.start ? expression_cost(**x.start) : 0) +
                 (x.end ? expression_cost(**x.end) : 0) + 1;
        } else if constexpr (std::is_same_v<T, expr::ListLiteral>) {
          uint64_t c = 1;
          for (const Expression& a : x.items) c += expression_cost(a);
          return c;
        } else if constexpr (std::is_same_v<T, expr::Case>) {
          // A flat 2 per branch stands for its condition, whose real cost is not looked into;
          // neither is the operand's.
          uint64_t c = 0;
          for (const WhenClause& w : x.when_clauses) c += expression_cost(w.result) + 2;
          if (x.else_expr) c += expression_cost(**x.else_expr);
          return c;
        } else if constexpr (std::is_same_v<T, expr::PredicateExpr>) {
          return 3;
        } else {
          return 5;
        }
      },
      e.v);
}

// Weighs a condition on the same scale: n.age > 30 comes to 2 + 1 + 1 = 4, and its negation to 5.
uint64_t predicate_cost(const Predicate& p) {
  return std::visit(
      [&](const auto& x) -> uint64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, pred::Not>) {
          return 1 + predicate_cost(*x.operand);
        } else if constexpr (std::is_same_v<T, pred::And> || std::is_same_v<T, pred::Or> ||
                             std::is_same_v<T, pred::Xor>) {
          return predicate_cost(*x.left) + predicate_cost(*x.right);
        } else if constexpr (std::is_same_v<T, pred::Comparison>) {
          return expression_cost(*x.left) + expression_cost(*x.right) + 1;
        } else if constexpr (std::is_same_v<T, pred::IsNull> || std::is_same_v<T, pred::IsNotNull>) {
          return 2;
        } else if constexpr (std::is_same_v<T, pred::In>) {
          // The length of the list decides, so four items give 7 whatever the items or the tested
          // expression are.
          return x.list.size() + 3;
        } else if constexpr (std::is_same_v<T, pred::InLiteralSet>) {
          return x.values.size() > 16 ? 3 : 2;
        } else if constexpr (std::is_same_v<T, pred::StartsWith> || std::is_same_v<T, pred::EndsWith> ||
                             std::is_same_v<T, pred::Contains>) {
          return 5;
        } else if constexpr (std::is_same_v<T, pred::Exists>) {
          // High enough to put an EXISTS behind ordinary comparisons, because it has to walk the
          // graph.
          return 100;
        } else if constexpr (std::is_same_v<T, pred::InExpression>) {
          return 10;
        } else {
          return 1;  // label check
        }
      },
      p.v);
}

// Works from the leaves up and swaps the two sides of an AND or OR when the right one is cheaper.
// (EXISTS {...} AND a.x = 1) AND b.y = 2 becomes b.y = 2 AND (a.x = 1 AND EXISTS {...}), as 104
// stands against 4. Operands never move between levels.
Predicate reorder_predicate_by_cost(Predicate p) {
  auto reorder_pair = [](auto& x, bool may_swap) {
    *x.left = reorder_predicate_by_cost(std::move(*x.left));
    *x.right = reorder_predicate_by_cost(std::move(*x.right));
    // The comparison is strict, so equal costs keep the written order. The children are reordered
    // first, but that does not alter their sum.
    if (may_swap && predicate_cost(*x.right) < predicate_cost(*x.left)) std::swap(x.left, x.right);
  };
  // XOR needs both operands in any case, so swapping them would gain nothing; what lies beneath it
  // is still ordered.
  if (auto* a = p.as<pred::And>()) reorder_pair(*a, true);
  else if (auto* o = p.as<pred::Or>()) reorder_pair(*o, true);
  else if (auto* x = p.as<pred::Xor>()) reorder_pair(*x, false);
  else if (auto* n = p.as<pred::Not>()) *n->operand = reorder_predicate_by_cost(std::move(*n->operand));
  return p;
}

void reorder_predicates_by_cost(Query& query, const PassContext&) {
  for (Clause& c : query.clauses)
    if (auto* w = c.as<clause::Where>()) w->predicate = reorder_predicate_by_cost(std::move(w->predicate));
}

// ---- edge flags ----

namespace {

// Whether another step of the pattern could take a connection of `range`:
// the walk that reports only end nodes keeps no path, so it could not keep
// that step off the connections it walked.
bool shares_with_others(const Pattern& p, const EdgePattern& range) {
  // `range` is excluded by its address, so it must be an element of `p` itself and not a copy.
  for (const PatternElement& el : p.elements)
    if (const auto* e = std::get_if<EdgePattern>(&el); e && e != &range && edges_may_share(*e, range)) return true;
  return false;
}

// An EXISTS answers whether one match is there: a hop range without a
// variable of its own reaches the same end nodes in the form that keeps no
// paths, however many trails lead there.
void mark_existence_walks(Predicate& p) {
  // Goes through all the connectives, NOT included, since a negated EXISTS needs the same yes or
  // no. A named range keeps its paths because the variable could be read.
  if (auto* a = p.as<pred::And>()) {
    mark_existence_walks(*a->left);
    mark_existence_walks(*a->right);
  } else if (auto* o = p.as<pred::Or>()) {
    mark_existence_walks(*o->left);
    mark_existence_walks(*o->right);
  } else if (auto* x = p.as<pred::Xor>()) {
    mark_existence_walks(*x->left);
    mark_existence_walks(*x->right);
  } else if (auto* n = p.as<pred::Not>()) {
    mark_existence_walks(*n->operand);
  } else if (auto* e = p.as<pred::Exists>()) {
    for (Pattern& pattern : e->patterns)
      for (PatternElement& el : pattern.elements)
        if (auto* edge = std::get_if<EdgePattern>(&el);
            edge && edge->var_length && !edge->variable && !shares_with_others(pattern, *edge))
          edge->needs_path_info = false;
    if (e->where_clause) mark_existence_walks(**e->where_clause);
  }
}

}  // namespace

// Clears needs_path_info on hop ranges where repeated end nodes do not matter. EXISTS conditions
// are handled first and on their own terms; after that each MATCH is judged by the projection that
// reads its rows.
void mark_fast_var_length_paths(Query& query, const PassContext&) {
  auto& cs = query.clauses;
  for (Clause& c : cs) {
    if (auto* w = c.as<clause::Where>()) mark_existence_walks(w->predicate);
    if (auto* w = c.as<clause::With>(); w && w->body.where_clause) mark_existence_walks(**w->body.where_clause);
  }
  for (size_t i = 0; i < cs.size(); ++i) {
    MatchClause* m = match_body(cs[i]);
    // A named path has to be handed out as a path, so a MATCH with one is left alone.
    if (!m || !m->path_assignments.empty()) continue;
    // The projection that first reads this MATCH's rows decides; a WITH
    // that passes every row on as it came is looked through, so the form
    // is the same whether or not fold_pass_through_with removed it. A write
    // clause before it runs once per row, so every row counts there.
    const Clause* next = nullptr;
    for (size_t j = i + 1; j < cs.size() && !next; ++j) {
      // The second test relies on the order of ClauseTag: any tag from FusedOptionalMatchAggregate
      // on ends the search, and without a projection the MATCH keeps its paths.
      if (is_write_clause(cs[j]) || cs[j].tag() >= ClauseTag::FusedOptionalMatchAggregate) break;
      NameSet passed;
      if (passes_rows_through(query, j, passed)) continue;
      if (cs[j].as<clause::Return>() || cs[j].as<clause::With>()) next = &cs[j];
    }
    if (!next) continue;
    bool distinct;
    const std::vector<ProjectionItem>* items;
    if (const auto* r = next->as<clause::Return>()) {
      distinct = r->body.distinct;
      items = &r->body.items;
    } else {
      const auto* w = next->as<clause::With>();
      distinct = w->body.distinct;
      items = &w->body.items;
    }
    // Grouping keys beside aggregates that ignore repeats (count(DISTINCT
    // b) per a) see the same groups whatever repeats the walk makes.
    const bool aggregates =
        std::any_of(items->begin(), items->end(), [](const ProjectionItem& it) { return contains_aggregate(it.expression); });
    // RETURN a.name, count(DISTINCT b) passes this test; RETURN a.name, count(b) fails, because
    // every walk that reaches b has to be counted.
    const bool grouped_insensitively =
        aggregates && std::all_of(items->begin(), items->end(), [](const ProjectionItem& it) {
          return is_duplicate_insensitive_item(it) || !contains_aggregate(it.expression);
        });
    // DISTINCT drops repeated output rows only: an aggregate such as
    // count(*) has already seen every repeat by then.
    bool qualifies = (distinct && !aggregates) || items->empty() || grouped_insensitively ||
                     std::all_of(items->begin(), items->end(), is_duplicate_insensitive_item);
    if (!qualifies) continue;
    // The decision is taken per range: one with a variable, or one whose connections another step
    // might use, keeps its paths even here.
    for (Pattern& p : m->patterns)
      for (PatternElement& el : p.elements)
        if (auto* e = std::get_if<EdgePattern>(&el); e && e->var_length && !e->variable && !shares_with_others(p, *e))
          e->needs_path_info = false;
  }
}

// Where the recorded metadata says that a connection type ends in one node type only, testing the
// type of the node reached is wasted work. With City as the only target type of LIVES_IN,
// (p)-[:LIVES_IN]->(c:City) gets the flag and (p)-[:LIVES_IN]->(c:Town) does not.
void mark_skip_target_type_check(Query& query, const PassContext& ctx) {
  const auto& meta = ctx.graph.connection_type_metadata;
  if (meta.empty()) return;
  // Every alternative of A|B must lead only to the node's type.
  auto only_leads_to = [&](const std::string& conn, bool incoming, const std::string& type) {
    auto it = meta.find(conn);
    // A connection type without metadata proves nothing, so the test stays.
    if (it == meta.end()) return false;
    // Seen against the arrow, the node on the right of the pattern is the source of the
    // connection.
    const auto& ends = incoming ? it->second.source_types : it->second.target_types;
    return ends.size() == 1 && *ends.begin() == type;
  };
  for (Clause& c : query.clauses) {
    MatchClause* m = match_body(c);
    if (!m) continue;
    for (Pattern& p : m->patterns) {
      // i stands on a node, i + 1 on the relationship and i + 2 on the node it leads to; the last
      // node has nothing after it.
      for (size_t i = 0; i + 2 < p.elements.size(); i += 2) {
        auto* e = std::get_if<EdgePattern>(&p.elements[i + 1]);
        const auto* target = std::get_if<NodePattern>(&p.elements[i + 2]);
        if (!e || !target || !e->connection_type || !target->node_type) continue;
        // Without a direction the target may be either end, which a single list of types does not
        // cover.
        if (e->direction == PatternDirection::Both) continue;
        const bool incoming = e->direction == PatternDirection::Incoming;
        bool ok = true;
        if (e->connection_types) {
          for (const std::string& alt : *e->connection_types) ok = ok && only_leads_to(alt, incoming, *target->node_type);
        } else {
          ok = only_leads_to(*e->connection_type, incoming, *target->node_type);
        }
        if (ok) e->skip_target_type_check = true;
      }
    }
  }
}

}  // namespace ombrix::cypher
