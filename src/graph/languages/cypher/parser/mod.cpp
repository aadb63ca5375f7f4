/*
 * Turns Cypher text into a Query tree. parse_cypher tokenizes the text and puts one cursor over
 * the tokens; ClauseParser picks a method by the first token of each clause and hands expressions,
 * predicates and patterns to an ExpressionReader built on that same cursor. A set operation calls
 * parse_query again for its right side, which is how queries nest. Errors travel up as plain
 * strings without a position, and parse_cypher then reads the place from where the cursor stopped.
 * Parsing steps therefore have to leave the cursor on the token that an error should point at.
 */
#include "graph/languages/cypher/parser/mod.h"

#include <algorithm>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "common/text.h"
#include "graph/languages/cypher/executor/render.h"
#include "graph/languages/cypher/parser/expression_parser.h"
#include "graph/languages/cypher/tokenizer.h"

namespace ombrix::cypher {

// The tag value indexes the table directly, and Clause::tag() is the variant's index, so the
// names, ClauseTag and Clause::Variant must all keep one order.
const char* clause_tag_name(ClauseTag t) {
  static constexpr const char* kNames[] = {
      "Match", "OptionalMatch", "Where", "Return", "With", "OrderBy", "Skip", "Limit", "Unwind",
      "Union", "Create", "Set", "Delete", "Remove", "Merge", "Call", "FusedOptionalMatchAggregate",
      "FusedVectorScoreTopK", "FusedMatchReturnAggregate", "FusedMatchWithAggregate",
      "FusedOrderByTopK", "FusedCountAll", "FusedCountByType", "FusedCountEdgesByType",
      "FusedCountTypedNode", "FusedCountTypedEdge", "FusedCountAnchoredEdges",
      "FusedNodeScanAggregate", "FusedNodeScanTopK", "SpatialJoin",
  };
  // This compares lengths alone: a clause kind added without a name stops the build, but two
  // swapped names still compile and would show up as wrong names in EXPLAIN.
  static_assert(std::size(kNames) == std::variant_size_v<Clause::Variant>);
  return kNames[static_cast<size_t>(t)];
}

const char* Clause::name() const { return clause_tag_name(tag()); }

Clause::Clause(const Clause& o) = default;
Clause::Clause(Clause&& o) noexcept = default;
Clause& Clause::operator=(const Clause& o) = default;
Clause& Clause::operator=(Clause&& o) noexcept = default;
Clause::~Clause() = default;
Clause Clause::clone() const { return *this; }
Query Query::clone() const { return *this; }

}  // namespace ombrix::cypher

// ---- the clause parser ---------------------------------------------------------

namespace ombrix::cypher {

namespace {

// Converts to the error side of whatever Expected type the caller returns. No position is
// attached, so move the cursor before calling this only when the error belongs to the later token.
Unexpected<std::string> fail(std::string m) { return unexpected(std::move(m)); }

// Folds just A to Z, one byte at a time, so the result does not depend on the locale and other
// bytes must match exactly. It serves words that arrive as plain identifiers, such as FORMAT, CSV
// and shortestPath.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The first column name that two items of one RETURN or WITH share: the
// rows hold one value per name, so both columns would show the later one.
std::optional<std::string> repeated_column(const std::vector<ProjectionItem>& items) {
  absl::flat_hash_set<std::string> names;
  names.reserve(items.size());
  for (const ProjectionItem& item : items) {
    std::string name = item_name(item);
    // insert reports false for a name already in the set. For columns named a, b, b, a the result
    // is b, the first name met a second time in reading order.
    if (!names.insert(name).second) return name;
  }
  return std::nullopt;
}

// Recursive descent over a cursor that moves forward and is not rewound, so choices are made by
// looking ahead before anything is consumed. match_clause consumes its own keyword; set_items,
// projection_list and yield_columns are entered with the keyword already consumed. Each method
// leaves the cursor just after the last token it used.
class ClauseParser {
 public:
  explicit ClauseParser(CypherParser& p) : p_(p), r_(p) {}

  Expected<Query, std::string> parse_query();

 private:
  // Past the last token there is no token to compare, so the answer is false. Tests for optional
  // parts thus need no separate check for the end of the text.
  bool at(TokenKind k, size_t ahead = 0) const {
    const Token* t = p_.peek_at(ahead);
    return t && t->kind == k;
  }
  std::string next_debug() const { return debug_optional(p_.peek()); }
  // The identifier under the cursor, consumed; none otherwise.
  std::optional<std::string> take_identifier() {
    // A word that has a token kind of its own is refused here, and the cursor stays on it, so the
    // caller's message and the caret both refer to that word.
    if (!at(TokenKind::Identifier)) return std::nullopt;
    std::string s = p_.peek()->text;
    p_.advance();
    return s;
  }

  // `stop` becomes true when the statement ends with FORMAT CSV; the clause returned with it is a
  // placeholder that the caller must drop. Other clauses leave `stop` untouched.
  Expected<Clause, std::string> clause(Query& q, bool& stop);
  Expected<MatchClause, std::string> match_clause();
  Expected<std::vector<ProjectionItem>, std::string> projection_list();
  Expected<ProjectionItem, std::string> projection_item();
  Expected<std::vector<SetItem>, std::string> set_items();
  Expected<std::vector<YieldColumn>, std::string> yield_columns();
  Expected<PropertyList, std::string> property_map();
  Expected<CreateNode, std::string> create_node();
  Expected<CreatePath, std::string> create_pattern();

  // Borrowed, not owned: the cursor must outlive the parser, and parse_cypher still reads its
  // position after a failed parse.
  CypherParser& p_;
  ExpressionReader r_;
  // How many parse_query calls are active at this moment; each set operation adds one while its
  // right side is being read.
  int nested_ = 0;
};

namespace {

// An ORDER BY key that repeats an aggregate its RETURN or WITH computes
// sorts by that column: the aggregate cannot be computed again per row.
void name_projected_aggregates(Query& q) {
  // Starts at 1 because each ORDER BY is matched with the clause directly before it. With another
  // clause in between, the keys stay as written.
  for (size_t k = 1; k < q.clauses.size(); ++k) {
    auto* ob = q.clauses[k].as<clause::OrderBy>();
    if (!ob) continue;
    const std::vector<ProjectionItem>* items = nullptr;
    if (const auto* r = q.clauses[k - 1].as<clause::Return>()) items = &r->body.items;
    if (const auto* w = q.clauses[k - 1].as<clause::With>()) items = &w->body.items;
    if (!items) continue;
    for (OrderItem& key : ob->items) {
      if (!contains_aggregate(key.expression)) continue;
      // Expressions are compared through their debug text, and the whole key must match a whole
      // item. In `RETURN n.city, count(n) AS c ORDER BY count(n)` the key equals the second item
      // and becomes the variable c, while a key `count(n) + 1` would stay unchanged beside that
      // item.
      const std::string text = key.expression.debug_text();
      for (const ProjectionItem& item : *items) {
        // An item without AS is passed over, since there is no alias to point the key at. The
        // first matching item wins.
        if (item.alias && item.expression.debug_text() == text) {
          key.expression = Expression::variable(*item.alias);
          break;
        }
      }
    }
  }
}

}  // namespace

Expected<Query, std::string> ClauseParser::parse_query() {
  // Bounds the recursion through set operations, so a very long chain gives an error instead of
  // exhausting the stack. The guard below does not exist yet on this path, hence the manual
  // decrement.
  if (++nested_ > kMaxParseRecursion) {
    --nested_;
    return fail("Query is nested too deeply (more than " + std::to_string(kMaxParseRecursion) +
                " set operations)");
  }
  // Lowers the count on every later way out, including the early returns for errors.
  struct Leave {
    int& n;
    ~Leave() { --n; }
  } leave{nested_};
  Query q;
  // One prefix at most is read. In `EXPLAIN PROFILE RETURN 1` the second word reaches clause() and
  // is rejected as an unexpected token.
  if (at(TokenKind::Explain)) {
    p_.advance();
    q.explain = true;
  } else if (at(TokenKind::Profile)) {
    p_.advance();
    q.profile = true;
  }
  for (;;) {
    while (at(TokenKind::Semicolon)) p_.advance();
    // Tested after semicolons are skipped, so a closing `;` ends the loop cleanly. It also
    // guarantees clause() a token under the cursor, which it reads straight away.
    if (p_.at_end()) break;
    bool stop = false;
    auto c = clause(q, stop);
    if (!c) return unexpected(std::move(c).error());
    if (stop) return q;  // FORMAT CSV ends the statement
    q.clauses.push_back(std::move(*c));
  }
  // Reached by an empty text, by `;` alone, by EXPLAIN with nothing after it, and by a set
  // operation whose right side is missing.
  if (q.clauses.empty()) return fail("Empty query");
  name_projected_aggregates(q);
  return q;
}

// Dispatches on the first token and returns one finished clause. The order of clauses is not
// checked, so any clause may follow any other here.
Expected<Clause, std::string> ClauseParser::clause(Query& q, bool& stop) {
  const Token* t = p_.peek();
  switch (t->kind) {
    case TokenKind::Match: {
      // MATCH is still under the cursor, because match_clause expects to consume it itself.
      OB_ASSIGN_OR_RETURN(MatchClause m, match_clause());
      return Clause(clause::Match{std::move(m)});
    }
    case TokenKind::Optional: {
      // Looks one token ahead before OPTIONAL is consumed, so the caret of this error falls on
      // OPTIONAL.
      if (!at(TokenKind::Match, 1)) return fail("Expected MATCH after OPTIONAL");
      p_.advance();
      OB_ASSIGN_OR_RETURN(MatchClause m, match_clause());
      return Clause(clause::OptionalMatch{std::move(m)});
    }
    case TokenKind::Where: {
      p_.advance();
      OB_ASSIGN_OR_RETURN(Predicate pr, r_.parse_predicate());
      return Clause(clause::Where{std::move(pr)});
    }
    case TokenKind::Return:
    case TokenKind::With: {
      const bool is_return = t->kind == TokenKind::Return;
      p_.advance();
      bool distinct = false;
      if (at(TokenKind::Distinct)) {
        p_.advance();
        distinct = true;
      }
      OB_ASSIGN_OR_RETURN(std::vector<ProjectionItem> items, projection_list());
      // The check needs the complete list, so the error is placed at the token after it: for
      // `RETURN a, a LIMIT 1` the caret stands under LIMIT.
      if (auto repeated = repeated_column(items)) {
        return fail(std::string(is_return ? "RETURN" : "WITH") + " has more than one column named '" + *repeated +
                    "'; give each item its own name with AS");
      }
      OptPred cond;
      // HAVING may follow either clause, but WHERE is taken as part of WITH alone. After RETURN, a
      // WHERE stays under the cursor and the next clause() call reads it as a clause of its own.
      if (at(TokenKind::Having) || (!is_return && at(TokenKind::Where))) {
        p_.advance();
        OB_ASSIGN_OR_RETURN(Predicate pr, r_.parse_predicate());
        cond = PredBox(std::move(pr));
      }
      if (is_return) {
        ReturnClause rc;
        rc.items = std::move(items);
        rc.having = std::move(cond);
        rc.distinct = distinct;
        return Clause(clause::Return{std::move(rc)});
      }
      WithClause wc;
      wc.items = std::move(items);
      wc.where_clause = std::move(cond);
      wc.distinct = distinct;
      return Clause(clause::With{std::move(wc)});
    }
    case TokenKind::Order: {
      p_.advance();
      OB_TRY(p_.expect(TokenKind::By));
      clause::OrderBy ob;
      for (;;) {
        OB_ASSIGN_OR_RETURN(OrderItem item, r_.parse_order_item());
        ob.items.push_back(std::move(item));
        if (!at(TokenKind::Comma)) break;
        p_.advance();
      }
      return Clause(std::move(ob));
    }
    case TokenKind::Skip:
    case TokenKind::Limit: {
      const bool skip = t->kind == TokenKind::Skip;
      p_.advance();
      // Any expression is accepted as the count; whether it yields a usable number is not decided
      // here.
      OB_ASSIGN_OR_RETURN(Expression e, r_.parse_expression());
      if (skip) return Clause(clause::Skip{std::move(e)});
      return Clause(clause::Limit{std::move(e)});
    }
    case TokenKind::Unwind: {
      p_.advance();
      OB_ASSIGN_OR_RETURN(Expression e, r_.parse_expression());
      OB_TRY(p_.expect(TokenKind::As));
      OB_ASSIGN_OR_RETURN(std::string alias, p_.parse_alias_name());
      return Clause(clause::Unwind{std::move(alias), std::move(e)});
    }
    case TokenKind::Union:
    case TokenKind::Intersect:
    case TokenKind::Except: {
      const TokenKind kind = t->kind;
      p_.advance();
      bool all = false;
      // ALL belongs to UNION. After INTERSECT or EXCEPT it stays under the cursor, and the nested
      // parse_query rejects it as the start of a clause.
      if (kind == TokenKind::Union && at(TokenKind::All)) {
        p_.advance();
        all = true;
      }
      // The right side takes the rest of the tokens, so a chain nests to the right: `A UNION B
      // EXCEPT C` becomes A with a Union clause whose query is B, itself holding the EXCEPT with
      // C. The set operation is therefore the last clause of its query.
      OB_ASSIGN_OR_RETURN(Query rest, parse_query());
      // FORMAT CSV ends the whole statement, so it belongs to the outer query.
      if (rest.output_csv) {
        // The flag climbs one level per return, so in a chain of several set operations it ends up
        // on the outermost query.
        q.output_csv = true;
        rest.output_csv = false;
      }
      const SetOperation op = kind == TokenKind::Union       ? SetOperation::Union
                              : kind == TokenKind::Intersect ? SetOperation::Intersect
                                                             : SetOperation::Except;
      return Clause(clause::Union{Box<Query>(std::move(rest)), op, all});
    }
    case TokenKind::Create: {
      p_.advance();
      clause::Create c;
      for (;;) {
        OB_ASSIGN_OR_RETURN(CreatePath path, create_pattern());
        c.patterns.push_back(std::move(path));
        if (!at(TokenKind::Comma)) break;
        p_.advance();
      }
      return Clause(std::move(c));
    }
    case TokenKind::Set: {
      p_.advance();
      OB_ASSIGN_OR_RETURN(std::vector<SetItem> items, set_items());
      return Clause(clause::Set{std::move(items)});
    }
    case TokenKind::Detach:
    case TokenKind::Delete: {
      clause::Delete d;
      if (t->kind == TokenKind::Detach) {
        d.detach = true;
        p_.advance();
      }
      // DETACH has been consumed by now but a plain DELETE has not, so this one expect serves both
      // spellings and also rejects DETACH without DELETE.
      OB_TRY(p_.expect(TokenKind::Delete));
      for (;;) {
        // Targets are bare variable names, each wrapped as a variable expression; `DELETE n.age`
        // ends its list at n and leaves the dot to be rejected as a clause start.
        auto name = p_.take_variable_name();
        if (!name) return fail("Expected variable name in DELETE, got " + next_debug());
        d.expressions.push_back(Expression::variable(std::move(*name)));
        if (!at(TokenKind::Comma)) break;
        p_.advance();
      }
      return Clause(std::move(d));
    }
    case TokenKind::Remove: {
      p_.advance();
      clause::Remove rm;
      // Each item names its own variable: `REMOVE n.age, n:Old` gives Property{n, age} and then
      // Label{n, Old}.
      for (;;) {
        auto var = p_.take_variable_name();
        if (!var) return fail("Expected variable name in REMOVE, got " + next_debug());
        if (at(TokenKind::Dot)) {
          p_.advance();
          auto prop = take_identifier();
          if (!prop) return fail("Expected property name after '.' in REMOVE, got " + next_debug());
          rm.items.push_back(RemoveItem{RemoveItem::Property{std::move(*var), std::move(*prop)}});
        } else if (at(TokenKind::Colon)) {
          p_.advance();
          auto label = take_identifier();
          if (!label) return fail("Expected label name after ':' in REMOVE, got " + next_debug());
          rm.items.push_back(RemoveItem{RemoveItem::Label{std::move(*var), std::move(*label)}});
        } else {
          return fail("Expected '.' or ':' after variable name in REMOVE");
        }
        if (!at(TokenKind::Comma)) break;
        p_.advance();
      }
      return Clause(std::move(rm));
    }
    case TokenKind::Merge: {
      p_.advance();
      clause::Merge m;
      OB_ASSIGN_OR_RETURN(m.pattern, create_pattern());
      // The ON parts are optional and may come in either order; a part that is not written leaves
      // its optional empty. set_items stops where no comma follows, which puts the cursor on the
      // next ON.
      while (at(TokenKind::On)) {
        p_.advance();
        // Remembered now because the keyword is consumed before the list is read, and the choice
        // of target comes after both.
        const bool on_match = at(TokenKind::Match);
        if (!on_match && !at(TokenKind::Create))
          return fail("Expected CREATE or MATCH after ON in MERGE, got " + next_debug());
        p_.advance();
        OB_TRY(p_.expect(TokenKind::Set));
        OB_ASSIGN_OR_RETURN(std::vector<SetItem> items, set_items());
        (on_match ? m.on_match : m.on_create) = std::move(items);
      }
      return Clause(std::move(m));
    }
    case TokenKind::Call: {
      p_.advance();
      auto first = take_identifier();
      if (!first)
        return fail("Expected procedure name after CALL (e.g. `pagerank`, `db.labels`), got " + next_debug());
      std::string name = *first;
      // A dotted name arrives as separate tokens and is joined again: `db`, `.`, `labels` becomes
      // "db.labels".
      while (at(TokenKind::Dot)) {
        p_.advance();
        auto part = take_identifier();
        if (!part) return fail("Expected identifier after `.` in procedure name, got " + next_debug());
        name += "." + *part;
      }
      OB_TRY(p_.expect(TokenKind::LParen));
      clause::Call c;
      c.procedure = name;
      // Both `CALL p()` and `CALL p({})` leave the arguments empty; anything else between the
      // parentheses must be a map.
      if (at(TokenKind::LBrace)) {
        OB_ASSIGN_OR_RETURN(c.arguments, property_map());
      } else if (!at(TokenKind::RParen)) {
        return fail("CALL parameters must use map syntax: CALL " + name + "({key: value, ...}). Example: CALL " +
                    name + "({damping_factor: 0.85})");
      }
      OB_TRY(p_.expect(TokenKind::RParen));
      // Without YIELD the procedure's every column is bound under its own
      // name (the executor fills the list in).
      if (!at(TokenKind::Yield)) return Clause(std::move(c));
      p_.advance();
      OB_ASSIGN_OR_RETURN(c.yield_columns, yield_columns());
      if (c.yield_columns.empty()) return fail("YIELD requires at least one column name");
      return Clause(std::move(c));
    }
    case TokenKind::Identifier:
      // FORMAT has no token kind of its own, so it is recognised by its text, and just where a
      // clause would start. Elsewhere it remains usable as an ordinary name.
      if (iequals_ascii(t->text, "format")) {
        const Token* f = p_.peek_at(1);
        if (f && f->kind == TokenKind::Identifier && iequals_ascii(f->text, "csv")) {
          p_.advance();
          p_.advance();
          q.output_csv = true;
          stop = true;
          return Clause(clause::Where{});  // not used: the statement ends here
        }
        // Steps over FORMAT so that the message and the caret show the word found in place of CSV.
        p_.advance();
        return fail("Expected format name after FORMAT (supported: CSV), got " + next_debug());
      }
      [[fallthrough]];
    default: return fail("Unexpected token at start of clause: " + t->debug());
  }
}

// Reads MATCH, an optional `name =`, an optional `shortestPath(` wrapper and then the patterns.
// OPTIONAL, if written, has been consumed by clause().
Expected<MatchClause, std::string> ClauseParser::match_clause() {
  OB_TRY(p_.expect(TokenKind::Match));
  MatchClause m;
  std::optional<std::string> path_var;
  bool shortest = false;
  // Both tokens are checked before either is consumed, so any other start is left whole for the
  // pattern list.
  if (at(TokenKind::Identifier) && at(TokenKind::Equals, 1)) {
    path_var = p_.peek()->text;
    p_.advance();
    p_.advance();
    // The wrapper is looked for just after `name =`, and it needs its opening parenthesis next;
    // `shortest` then makes the closing one mandatory after the patterns.
    if (at(TokenKind::Identifier) && iequals_ascii(p_.peek()->text, "shortestPath") && at(TokenKind::LParen, 1)) {
      p_.advance();
      p_.advance();
      shortest = true;
    }
  }
  OB_ASSIGN_OR_RETURN(m.patterns, r_.parse_pattern_list());
  if (shortest) OB_TRY(p_.expect(TokenKind::RParen));
  // The name is read once, before the whole list, so a clause records at most one path assignment
  // however many patterns follow.
  if (path_var) m.path_assignments.push_back(PathAssignment{std::move(*path_var), 0, shortest});
  return m;
}

// Reads an item before testing for a comma, so the list has at least one entry and a comma must be
// followed by another.
Expected<std::vector<ProjectionItem>, std::string> ClauseParser::projection_list() {
  std::vector<ProjectionItem> items;
  for (;;) {
    OB_ASSIGN_OR_RETURN(ProjectionItem item, projection_item());
    items.push_back(std::move(item));
    if (!at(TokenKind::Comma)) break;
    p_.advance();
  }
  return items;
}

Expected<ProjectionItem, std::string> ClauseParser::projection_item() {
  // A condition over the value becomes a predicate used as a value; label
  // tests and AND / OR / XOR / NOT are not read here.
  OB_ASSIGN_OR_RETURN(Expression e, r_.parse_expression());
  // For `n.age > 30` the first call reads n.age and this one the comparison after it. With no
  // comparison there the optional is empty and `e` itself becomes the item, so it must still be
  // intact after this call.
  OB_ASSIGN_OR_RETURN(std::optional<Predicate> cond, r_.parse_condition_tail(e, r_.last_depth()));
  ProjectionItem item;
  item.expression = cond ? Expression(expr::PredicateExpr{PredBox(std::move(*cond))}) : std::move(e);
  if (at(TokenKind::As)) {
    p_.advance();
    OB_ASSIGN_OR_RETURN(std::string alias, p_.parse_alias_name());
    item.alias = std::move(alias);
  }
  return item;
}

// Shared by SET and by the ON CREATE and ON MATCH parts of MERGE. `n.age = 3, n:Old` gives a
// Property and then a Label; a whole-variable assignment such as `n = m` is rejected because a dot
// or colon must follow the name.
Expected<std::vector<SetItem>, std::string> ClauseParser::set_items() {
  std::vector<SetItem> items;
  for (;;) {
    auto var = p_.take_variable_name();
    if (!var) return fail("Expected variable name in SET, got " + next_debug());
    if (at(TokenKind::Dot)) {
      p_.advance();
      auto prop = take_identifier();
      if (!prop) return fail("Expected property name after '.', got " + next_debug());
      OB_TRY(p_.expect(TokenKind::Equals));
      OB_ASSIGN_OR_RETURN(Expression value, r_.parse_expression());
      items.push_back(SetItem{SetItem::Property{std::move(*var), std::move(*prop), std::move(value)}});
    } else if (at(TokenKind::Colon)) {
      p_.advance();
      auto label = take_identifier();
      if (!label) return fail("Expected label name after ':', got " + next_debug());
      items.push_back(SetItem{SetItem::Label{std::move(*var), std::move(*label)}});
    } else {
      return fail("Expected '.' or ':' after variable name in SET");
    }
    if (!at(TokenKind::Comma)) break;
    p_.advance();
  }
  return items;
}

// `node AS n, score` gives {node, n} and {score, no alias}.
Expected<std::vector<YieldColumn>, std::string> ClauseParser::yield_columns() {
  std::vector<YieldColumn> cols;
  for (;;) {
    auto name = take_identifier();
    if (!name) return fail("Expected column name in YIELD, got " + next_debug());
    YieldColumn c{std::move(*name), std::nullopt};
    if (at(TokenKind::As)) {
      p_.advance();
      OB_ASSIGN_OR_RETURN(std::string alias, p_.parse_alias_name());
      c.alias = std::move(alias);
    }
    cols.push_back(std::move(c));
    if (!at(TokenKind::Comma)) break;
    p_.advance();
  }
  return cols;
}

// Reads `{key: value, ...}` for nodes, relationships and CALL arguments. Entries keep their
// written order, and a repeated key is kept as a second entry. A comma directly before the closing
// brace is an error, since a key must follow it.
Expected<PropertyList, std::string> ClauseParser::property_map() {
  OB_TRY(p_.expect(TokenKind::LBrace));
  PropertyList out;
  // The loop below demands a key at once, so the empty map has to be handled first.
  if (at(TokenKind::RBrace)) {
    p_.advance();
    return out;
  }
  for (;;) {
    auto key = take_identifier();
    if (!key) return fail("Expected property key, got " + next_debug());
    OB_TRY(p_.expect(TokenKind::Colon));
    OB_ASSIGN_OR_RETURN(Expression value, r_.parse_expression());
    out.emplace_back(std::move(*key), std::move(value));
    if (!at(TokenKind::Comma)) break;
    p_.advance();
  }
  OB_TRY(p_.expect(TokenKind::RBrace));
  return out;
}

// Every part inside the parentheses is optional, so `()` and `(:Person)` are both valid. One label
// at most is read: in `(n:A:B)` the second colon fails the test for the closing parenthesis.
Expected<CreateNode, std::string> ClauseParser::create_node() {
  OB_TRY(p_.expect(TokenKind::LParen));
  CreateNode n;
  n.variable = take_identifier();
  if (at(TokenKind::Colon)) {
    p_.advance();
    auto label = take_identifier();
    if (!label) return fail("Expected label name after ':'");
    n.label = std::move(label);
  }
  if (at(TokenKind::LBrace)) {
    OB_ASSIGN_OR_RETURN(n.properties, property_map());
  }
  OB_TRY(p_.expect(TokenKind::RParen));
  return n;
}

// The path alternates node, edge, node and starts and ends with a node, so its length is odd:
// `(a)-[:R]->(b)<-[:S]-(c)` gives five elements. Nodes stay in written order; a leftward arrow is
// recorded on the edge instead of swapping its ends.
Expected<CreatePath, std::string> ClauseParser::create_pattern() {
  CreatePath path;
  OB_ASSIGN_OR_RETURN(CreateNode first, create_node());
  path.push_back(CreateElement{std::move(first)});
  // Arrows are read as single-character tokens: `<-` is LessThan then Dash, and `->` is Dash then
  // GreaterThan.
  while (at(TokenKind::Dash) || at(TokenKind::LessThan)) {
    bool left = false;
    if (at(TokenKind::LessThan)) {
      p_.advance();
      left = true;
    }
    OB_TRY(p_.expect(TokenKind::Dash));
    OB_TRY(p_.expect(TokenKind::LBracket));
    CreateEdge e;
    // The name is taken just when a colon or the closing bracket follows it. In `[r {since: 1}]`
    // it is left in place, so the error about the missing type points at r.
    if (at(TokenKind::Identifier) && (at(TokenKind::Colon, 1) || at(TokenKind::RBracket, 1)))
      e.variable = take_identifier();
    if (!at(TokenKind::Colon)) return fail("CREATE requires a relationship type (e.g. [:KNOWS])");
    p_.advance();
    auto type = take_identifier();
    if (!type) return fail("Expected relationship type after ':'");
    e.rel_type = std::move(*type);
    if (at(TokenKind::LBrace)) {
      OB_ASSIGN_OR_RETURN(e.properties, property_map());
    }
    OB_TRY(p_.expect(TokenKind::RBracket));
    OB_TRY(p_.expect(TokenKind::Dash));
    // Of the four arrow combinations two pass: `-[:R]->` leaves `incoming` as it was and `<-[:R]-`
    // sets it. An arrowhead at both ends or at neither is an error.
    if (at(TokenKind::GreaterThan)) {
      p_.advance();
      if (left) return fail("Cannot have both < and > in CREATE edge pattern");
    } else if (left) {
      e.incoming = true;
    } else {
      return fail("CREATE edges must have a direction (-> or <-)");
    }
    path.push_back(CreateElement{std::move(e)});
    OB_ASSIGN_OR_RETURN(CreateNode next, create_node());
    path.push_back(CreateElement{std::move(next)});
  }
  return path;
}

// The message with the source line and a caret under the failing position.
GraphError syntax_error(std::string_view text, size_t char_pos, std::string message) {
  uint64_t line = 1, col = 1;
  size_t i = 0, chars = 0;
  while (i < text.size() && chars < char_pos) {
    char32_t c = next_code_point(text, i);
    ++chars;
    if (c == U'\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  std::vector<std::string_view> lines;
  // An empty text yields no lines at all; otherwise the loop leaves through the break once no
  // further line feed is found.
  for (size_t start = 0; !text.empty();) {
    size_t nl = text.find('\n', start);
    std::string_view l = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // A carriage return is cut from the displayed line, though the column count above still
    // includes it.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // A text ending in a line feed has no line after it.
  if (!text.empty() && text.back() == '\n') lines.pop_back();
  // False when the position lies after a final line feed, or when the text is empty: there is no
  // line to show, and the message goes out without an excerpt.
  if (line - 1 < lines.size()) {
    const std::string_view l = lines[line - 1];
    // Column 3 gives two spaces, which puts the caret under the third character. The line's length
    // limits the offset when the column counts a removed carriage return, and 65535 caps the
    // padding on very long lines.
    const size_t offset = std::min<size_t>(std::min<uint64_t>(col - 1, l.size()), 65535);
    message += "\n   ";
    message += l;
    message += "\n   ";
    message += std::string(offset, ' ');
    message += '^';
  }
  return GraphError(graph_error::CypherSyntax{line, col, std::move(message)});
}

}  // namespace

Expected<Query, GraphError> parse_cypher(std::string_view text) {
  auto tokens = tokenize(text);
  // A tokenizer error is already a GraphError and is passed on as it is, without line and excerpt.
  if (!tokens) return unexpected(std::move(tokens).error());
  CypherParser cursor = CypherParser::from_positioned(*tokens);
  ClauseParser parser(cursor);
  auto q = parser.parse_query();
  if (q) return std::move(*q);
  size_t pos = 0;
  // The cursor's position is an index into the tokens, while a token's own `position` is its
  // character offset in the text, which syntax_error expects.
  if (cursor.position() < tokens->size()) {
    pos = (*tokens)[cursor.position()].position;
  } else {
    // The tokens ran out, so the error belongs at the end of the text. Its length is counted in
    // code points rather than bytes: for `RETURN` alone this gives 6, and the caret stands just
    // after the N.
    size_t i = 0;
    while (i < text.size()) {
      next_code_point(text, i);
      ++pos;
    }
  }
  return unexpected(syntax_error(text, pos, std::move(q).error()));
}

}  // namespace ombrix::cypher
