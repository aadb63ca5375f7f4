/*
 * Walks the expression trees of a parsed query in place and swaps each text_score call it reaches
 * for a vector_score call that takes its query vector from a parameter. One Collector serves the
 * whole query, so its list of texts and its name counter span all clauses. Its expression and
 * predicate walks call each other, because conditions nest inside expressions and expressions
 * inside conditions. The first error ends the walk, and calls met before it are already rewritten
 * by then. Printing a vector as text stands apart from the walk.
 */
#include "graph/languages/cypher/planner/text_score.h"

#include <charconv>
#include <type_traits>

namespace ombrix::cypher {
namespace {

class Collector {
 public:
  explicit Collector(const QueryParams& params) : params_(params) {}

  // Returns nothing on success and the error message on failure. The call itself is edited through
  // the reference, so the tree around it keeps its shape.
  std::optional<std::string> expr(Expression& e) {
    if (auto* f = e.as<expr::FunctionCall>(); f && f->name == "text_score") return rewrite(*f);
    std::optional<std::string> err;
    // Once err is set, the remaining siblings are neither walked nor changed, so the first message
    // is the one that survives.
    auto sub = [&](Expression& x) {
      if (!err) err = expr(x);
    };
    auto cond = [&](Predicate& p) {
      if (!err) err = predicate(p);
    };
    // A node type without a branch below falls through silently. A new expression type that holds
    // children needs its own branch, or a text_score inside it stays as written.
    std::visit(
        [&](auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, expr::FunctionCall>) {
            for (Expression& a : x.args) sub(a);
          } else if constexpr (std::is_same_v<T, expr::Add> || std::is_same_v<T, expr::Subtract> ||
                               std::is_same_v<T, expr::Multiply> || std::is_same_v<T, expr::Divide> ||
                               std::is_same_v<T, expr::Modulo> || std::is_same_v<T, expr::Concat>) {
            sub(*x.left);
            sub(*x.right);
          } else if constexpr (std::is_same_v<T, expr::IndexAccess>) {
            sub(*x.expr);
            sub(*x.index);
          } else if constexpr (std::is_same_v<T, expr::Negate> || std::is_same_v<T, expr::IsNull> ||
                               std::is_same_v<T, expr::IsNotNull>) {
            sub(*x.operand);
          } else if constexpr (std::is_same_v<T, expr::ExprPropertyAccess>) {
            sub(*x.expr);
          } else if constexpr (std::is_same_v<T, expr::ListLiteral>) {
            for (Expression& a : x.items) sub(a);
          } else if constexpr (std::is_same_v<T, expr::MapLiteral>) {
            for (auto& entry : x.entries) sub(entry.second);
          } else if constexpr (std::is_same_v<T, expr::MapProjection>) {
            for (MapProjectionItem& it : x.items)
              if (auto* a = std::get_if<MapProjectionItem::Alias>(&it.v)) sub(a->expr);
          } else if constexpr (std::is_same_v<T, expr::Case>) {
            if (x.operand) sub(**x.operand);
            for (WhenClause& w : x.when_clauses) {
              // A WHEN condition holds either a predicate or a plain expression. std::get throws
              // on any other kind, so a third alternative would need its own case.
              if (auto* p = std::get_if<PredBox>(&w.condition.v)) cond(**p);
              else sub(*std::get<ExprBox>(w.condition.v));
              sub(w.result);
            }
            if (x.else_expr) sub(**x.else_expr);
          } else if constexpr (std::is_same_v<T, expr::ListComprehension>) {
            sub(*x.list_expr);
            if (x.filter) cond(**x.filter);
            if (x.map_expr) sub(**x.map_expr);
          } else if constexpr (std::is_same_v<T, expr::ListSlice>) {
            sub(*x.expr);
            if (x.start) sub(**x.start);
            if (x.end) sub(**x.end);
          } else if constexpr (std::is_same_v<T, expr::QuantifiedList>) {
            sub(*x.list_expr);
            cond(*x.filter);
          } else if constexpr (std::is_same_v<T, expr::Reduce>) {
            sub(*x.init);
            sub(*x.list_expr);
            sub(*x.body);
          } else if constexpr (std::is_same_v<T, expr::PredicateExpr>) {
            cond(*x.predicate);
          } else if constexpr (std::is_same_v<T, expr::WindowFunction>) {
            for (Expression& a : x.partition_by) sub(a);
            for (OrderItem& o : x.order_by) sub(o.expression);
          } else if constexpr (std::is_same_v<T, expr::CountSubquery>) {
            // Of the subquery only the WHERE condition is walked here.
            if (x.where_clause) cond(**x.where_clause);
          }
        },
        e.v);
    return err;
  }

  // The counterpart of expr for conditions. In text_score(n, 'title', 'red') > 0.8 the Comparison
  // branch hands the left operand to expr, which rewrites it. Predicate types without a branch are
  // passed over.
  std::optional<std::string> predicate(Predicate& p) {
    std::optional<std::string> err;
    auto sub = [&](Expression& x) {
      if (!err) err = expr(x);
    };
    auto cond = [&](Predicate& q) {
      if (!err) err = predicate(q);
    };
    std::visit(
        [&](auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, pred::And> || std::is_same_v<T, pred::Or> || std::is_same_v<T, pred::Xor>) {
            cond(*x.left);
            cond(*x.right);
          } else if constexpr (std::is_same_v<T, pred::Not>) {
            cond(*x.operand);
          } else if constexpr (std::is_same_v<T, pred::IsNull> || std::is_same_v<T, pred::IsNotNull> ||
                               std::is_same_v<T, pred::InLiteralSet>) {
            sub(*x.expr);
          } else if constexpr (std::is_same_v<T, pred::Comparison>) {
            sub(*x.left);
            sub(*x.right);
          } else if constexpr (std::is_same_v<T, pred::StartsWith> || std::is_same_v<T, pred::EndsWith> ||
                               std::is_same_v<T, pred::Contains>) {
            sub(*x.expr);
            sub(*x.pattern);
          } else if constexpr (std::is_same_v<T, pred::In>) {
            sub(*x.expr);
            for (Expression& a : x.list) sub(a);
          } else if constexpr (std::is_same_v<T, pred::InExpression>) {
            sub(*x.expr);
            sub(*x.list_expr);
          }
        },
        p.v);
    return err;
  }

  // Moves the list out, so it belongs after the last clause: texts seen later would no longer be
  // matched against the earlier ones.
  TextScoreTexts take() { return std::move(texts_); }

 private:
  // Every check comes before the first change, so a malformed call is left as it stood. With q =
  // "red", text_score(n, 'title', $q) as the first call becomes vector_score(n, 'title_emb',
  // $__ts_0).
  std::optional<std::string> rewrite(expr::FunctionCall& f) {
    if (f.args.size() != 3 && f.args.size() != 4)
      return "text_score() requires 3 arguments: (node, text_column, query_text) with optional 4th metric argument";
    // The column name gets its suffix here, before any row exists, so it cannot be computed per
    // row.
    const auto* col = f.args[1].as<expr::Literal>();
    if (!col || !col->value.is(ValueTag::String))
      return "text_score(): second argument must be a string literal column name";
    std::string text;
    if (const auto* lit = f.args[2].as<expr::Literal>(); lit && lit->value.is(ValueTag::String)) {
      text = lit->value.as_string();
    } else if (const auto* p = f.args[2].as<expr::Parameter>()) {
      auto it = params_.find(p->name);
      if (it == params_.end()) return "text_score(): parameter $" + p->name + " not found";
      if (!it->second.is(ValueTag::String)) return "text_score(): parameter $" + p->name + " must be a string";
      text = it->second.as_string();
    } else {
      return "text_score(): third argument must be a string literal or $parameter";
    }
    std::string name;
    // Texts are compared by value, not by how they were written: the literal 'red' and a parameter
    // holding "red" share one name. The search is linear over the distinct texts.
    for (const auto& [n, t] : texts_) {
      if (t == text) {
        name = n;
        break;
      }
    }
    // Stored names start with __ts_, so an empty name can only mean that the text is new.
    if (name.empty()) {
      // A caller's parameter keeps its name: the next free number is taken.
      do {
        // The counter moves on even when a name is taken. If params holds __ts_0, the first text
        // gets __ts_1 and the next one __ts_2.
        name = "__ts_" + std::to_string(counter_++);
      } while (params_.contains(name));
      texts_.emplace_back(name, std::move(text));
    }
    // col points into f.args[1], so the name is copied out before that argument is replaced. A
    // fourth argument, the metric, stays in place.
    const std::string column = col->value.as_string();
    f.name = "vector_score";
    f.args[1] = Expression::literal(Value::string(column + "_emb"));
    f.args[2] = Expression(expr::Parameter{name});
    return std::nullopt;
  }

  // Held by reference, so the parameters must outlive the collector.
  const QueryParams& params_;
  TextScoreTexts texts_;
  uint64_t counter_ = 0;
};

// F& binds only to a named callable, and the caller's lambda keeps the first error in its own
// capture.
template <class F>
void create_path(CreatePath& path, F& sub) {
  for (CreateElement& el : path) {
    if (auto* n = std::get_if<CreateNode>(&el.v))
      for (auto& prop : n->properties) sub(prop.second);
    if (auto* r = std::get_if<CreateEdge>(&el.v))
      for (auto& prop : r->properties) sub(prop.second);
  }
}

// Only items that assign a property have an expression walked; other kinds of item are left alone.
template <class F>
void set_items(std::vector<SetItem>& items, F& sub) {
  for (SetItem& item : items)
    if (auto* p = std::get_if<SetItem::Property>(&item.v)) sub(p->expression);
}

}  // namespace

Expected<TextScoreTexts, std::string> rewrite_text_scores(Query& query, const QueryParams& params) {
  Collector c(params);
  for (Clause& clause : query.clauses) {
    // A fresh error slot for each clause is enough, because a failure returns before the next
    // clause starts.
    std::optional<std::string> err;
    auto sub = [&](Expression& e) {
      if (!err) err = c.expr(e);
    };
    auto cond = [&](Predicate& p) {
      if (!err) err = c.predicate(p);
    };
    // Clause types without a branch, such as MATCH, pass through unchanged.
    if (auto* w = clause.as<clause::Where>()) {
      cond(w->predicate);
    } else if (auto* r = clause.as<clause::Return>()) {
      for (ProjectionItem& item : r->body.items) sub(item.expression);
      if (r->body.having) cond(**r->body.having);
    } else if (auto* w2 = clause.as<clause::With>()) {
      for (ProjectionItem& item : w2->body.items) sub(item.expression);
      if (w2->body.where_clause) cond(**w2->body.where_clause);
    } else if (auto* ob = clause.as<clause::OrderBy>()) {
      for (OrderItem& item : ob->items) sub(item.expression);
    } else if (auto* sk = clause.as<clause::Skip>()) {
      sub(sk->count);
    } else if (auto* li = clause.as<clause::Limit>()) {
      sub(li->count);
    } else if (auto* u = clause.as<clause::Unwind>()) {
      sub(u->expression);
    } else if (auto* cr = clause.as<clause::Create>()) {
      // A call left in a write clause could only fail: those are scanned too.
      for (CreatePath& path : cr->patterns) create_path(path, sub);
    } else if (auto* st = clause.as<clause::Set>()) {
      set_items(st->items, sub);
    } else if (auto* mg = clause.as<clause::Merge>()) {
      create_path(mg->pattern, sub);
      if (mg->on_create) set_items(*mg->on_create, sub);
      if (mg->on_match) set_items(*mg->on_match, sub);
    } else if (auto* del = clause.as<clause::Delete>()) {
      for (Expression& e : del->expressions) sub(e);
    }
    if (err) return unexpected(std::move(*err));
  }
  return c.take();
}

// An empty vector gives "[]".
std::string vector_text(const std::vector<float>& v) {
  std::string out = "[";
  char buf[32];
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    // to_chars ignores the locale, so the decimal mark is always a point. It writes no terminator,
    // hence the append up to r.ptr. The shortest form of a float fits well within 32 characters,
    // so the error code needs no check.
    auto r = std::to_chars(buf, buf + sizeof buf, v[i]);
    out.append(buf, r.ptr);
  }
  return out + "]";
}

}  // namespace ombrix::cypher
