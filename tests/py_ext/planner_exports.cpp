// Test export of the optimiser: the clause tree of a query after the
// passes, one line per clause, so that tests can see each rewrite (pushed
// matchers, edge filters, hints and flags) that EXPLAIN does not show.
#include <Python.h>

#include <algorithm>
#include <string>
#include <vector>

#include "graph/languages/cypher/parser/mod.h"
#include "graph/languages/cypher/planner/mod.h"
#include "graph/pyapi/transaction.h"
#include "py/args.h"
#include "py/module_util.h"
#include "py/ref.h"
#include "testing_util.h"

namespace {

using namespace ombrix;
using namespace ombrix::cypher;

// The debug text includes the value's type, so an integer and a float of equal size stay
// distinguishable in the output.
std::string value_text(const Value& v) { return v.debug_text(); }

// Writes a matcher as its kind followed by its operands. The last branch takes whatever kind is
// left as StartsWith, so a new kind without a `prefix` member fails to compile here instead of
// printing wrongly. A range from 1 inclusive to 5 exclusive, both integers, prints as
// "Range([Int64(1), Int64(5)))": the inner brackets show the bounds, the last one closes the call.
std::string matcher_text(const PropertyMatcher& m) {
  using PM = PropertyMatcher;
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, PM::Equals>) return "Equals(" + value_text(x.value) + ")";
        else if constexpr (std::is_same_v<T, PM::EqualsParam>) return "EqualsParam(" + x.name + ")";
        else if constexpr (std::is_same_v<T, PM::EqualsVar>) return "EqualsVar(" + x.name + ")";
        else if constexpr (std::is_same_v<T, PM::EqualsNodeProp>) return "EqualsNodeProp(" + x.var + "." + x.prop + ")";
        else if constexpr (std::is_same_v<T, PM::In>) {
          std::string s = "In(";
          // The separator goes before each value except the first, so an empty list prints as
          // "In()".
          for (size_t i = 0; i < x.values.size(); ++i) s += (i ? ", " : "") + value_text(x.values[i]);
          return s + ")";
        } else if constexpr (std::is_same_v<T, PM::GreaterThan>) return "GreaterThan(" + value_text(x.value) + ")";
        else if constexpr (std::is_same_v<T, PM::GreaterOrEqual>) return "GreaterOrEqual(" + value_text(x.value) + ")";
        else if constexpr (std::is_same_v<T, PM::LessThan>) return "LessThan(" + value_text(x.value) + ")";
        else if constexpr (std::is_same_v<T, PM::LessOrEqual>) return "LessOrEqual(" + value_text(x.value) + ")";
        else if constexpr (std::is_same_v<T, PM::Range>)
          return std::string("Range(") + (x.lower_inclusive ? "[" : "(") + value_text(x.lower) + ", " +
                 value_text(x.upper) + (x.upper_inclusive ? "]" : ")") + ")";
        else return "StartsWith(" + x.prefix + ")";
      },
      m.kind);
}

std::string props_text(const std::optional<PropertyMatchers>& props) {
  // Absent properties print nothing, while a present but empty set prints " {}", so a test can
  // tell the two apart.
  if (!props) return "";
  std::vector<std::string> parts;
  for (const auto& [k, m] : *props) parts.push_back(k + ": " + matcher_text(m));
  // The finished texts are sorted so that the output does not depend on the iteration order of the
  // container.
  std::sort(parts.begin(), parts.end());
  std::string s = " {";
  for (size_t i = 0; i < parts.size(); ++i) s += (i ? ", " : "") + parts[i];
  return s + "}";
}

// Calls itself for Not, And and Or, so nested predicates print as nested text, such as
// "And[StartNodeIsPeer, Not(False)]". For TypeIn only the number of types is shown, not which ones
// they are.
std::string edge_predicate_text(const EdgePredicate& p) {
  using EP = EdgePredicate;
  // The explicit std::string return type is required: some branches return a literal and others a
  // string, and std::visit needs the same type from every alternative.
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, EP::True>) return "True";
        else if constexpr (std::is_same_v<T, EP::False>) return "False";
        else if constexpr (std::is_same_v<T, EP::TypeIn>) return "TypeIn(" + std::to_string(x.types.size()) + ")";
        else if constexpr (std::is_same_v<T, EP::Property>) {
          // Indexed by the numeric value of the operator, so the names must stay in the order of
          // that enum. A new operator needs its entry here, or the index runs past the end.
          static const char* kOps[] = {"Eq", "Ne", "Gt", "Ge", "Lt", "Le"};
          return "Property(" + x.prop + " " + kOps[static_cast<int>(x.op)] + " " + value_text(x.value) + ")";
        } else if constexpr (std::is_same_v<T, EP::StartNodeIsPeer>) return "StartNodeIsPeer";
        else if constexpr (std::is_same_v<T, EP::EndNodeIsPeer>) return "EndNodeIsPeer";
        else if constexpr (std::is_same_v<T, EP::StartNodeIs>) return "StartNodeIs(" + std::to_string(x.node) + ")";
        else if constexpr (std::is_same_v<T, EP::EndNodeIs>) return "EndNodeIs(" + std::to_string(x.node) + ")";
        else if constexpr (std::is_same_v<T, EP::Not>) return "Not(" + edge_predicate_text(*x.inner) + ")";
        else {
          // Both remaining kinds hold an `items` list, so they share one branch and differ only in
          // the prefix.
          std::string s = std::is_same_v<T, EP::And> ? "And[" : "Or[";
          for (size_t i = 0; i < x.items.size(); ++i) s += (i ? ", " : "") + edge_predicate_text(x.items[i]);
          return s + "]";
        }
      },
      p.kind);
}

// Prints a pattern in Cypher-like form and adds the planner's marks inside the edge brackets. An
// outgoing edge r of type T with one to three hops between nodes a and b gives
// "(a)-[r:T*1..3]->(b)". Marks follow the properties, as in "-[r:T skip_type]->".
std::string pattern_text(const Pattern& p) {
  std::string s;
  for (const PatternElement& el : p.elements) {
    if (const auto* n = std::get_if<NodePattern>(&el)) {
      // Variable and type are both optional; a node with neither, and without properties, prints
      // as "()".
      s += "(" + n->variable.value_or("") + (n->node_type ? ":" + *n->node_type : "") + props_text(n->properties) + ")";
      continue;
    }
    // std::get throws if the element is not an edge, so a third kind of element would not be
    // printed as one by mistake.
    const auto& e = std::get<EdgePattern>(el);
    // The arrow is written in two halves, here and at the end of the loop body. A direction that
    // is neither Incoming nor Outgoing gets no arrowhead on either side: "-[...]-".
    s += e.direction == PatternDirection::Incoming ? "<-[" : "-[";
    s += e.variable.value_or("");
    // The list of types takes precedence over the single type when both are set. The first entry
    // gets ":" and later ones "|", so A and B print as ":A|B".
    if (e.connection_types) {
      for (size_t i = 0; i < e.connection_types->size(); ++i) s += (i ? "|" : ":") + (*e.connection_types)[i];
    } else if (e.connection_type) {
      s += ":" + *e.connection_type;
    }
    if (e.var_length) s += "*" + std::to_string(e.var_length->first) + ".." + std::to_string(e.var_length->second);
    s += props_text(e.properties);
    // The suffix names the end at which the filter is anchored, for example "
    // filter=EndNodeIsPeer@Source".
    if (e.edge_filter)
      s += std::string(" filter=") + edge_predicate_text(e.edge_filter->predicate) +
           (e.edge_filter->anchor == FilterAnchor::Source ? "@Source" : "@Target");
    // The flag is shown only on hop-range edges; on a single-hop edge a cleared needs_path_info
    // leaves no trace in the text.
    if (e.var_length && !e.needs_path_info) s += " no_paths";
    if (e.skip_target_type_check) s += " skip_type";
    s += e.direction == PatternDirection::Outgoing ? "]->" : "]-";
  }
  return s;
}

std::string items_text(const std::vector<ProjectionItem>& items) {
  std::string s;
  // The first item is preceded by a space instead of a comma, so the text can be appended straight
  // to the clause name.
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : " ") + debug_text(items[i]);
  return s;
}

// Starts with the clause name and adds details for the five kinds handled below. Any other clause
// prints as its name alone, so a rewrite inside such a clause does not show in the output.
std::string clause_text(const Clause& c) {
  std::string s = c.name();
  // Match and OptionalMatch share the MatchClause body, so one lambda prints both. It appends to
  // `s` through the reference capture.
  auto match = [&](const MatchClause& m) {
    for (size_t i = 0; i < m.patterns.size(); ++i) s += (i ? ", " : " ") + pattern_text(m.patterns[i]);
    if (m.limit_hint) s += " limit_hint=" + std::to_string(*m.limit_hint);
    if (m.distinct_variable) s += " distinct=" + *m.distinct_variable;
  };
  if (const auto* m = c.as<clause::Match>()) match(m->body);
  else if (const auto* o = c.as<clause::OptionalMatch>()) match(o->body);
  else if (const auto* w = c.as<clause::Where>()) s += " " + w->predicate.debug_text();
  else if (const auto* r = c.as<clause::Return>()) {
    if (r->body.distinct) s += " DISTINCT";
    s += items_text(r->body.items);
    if (r->body.limit_hint) s += " limit_hint=" + std::to_string(*r->body.limit_hint);
  } else if (const auto* w2 = c.as<clause::With>()) {
    if (w2->body.distinct) s += " DISTINCT";
    s += items_text(w2->body.items);
    // The filter is an optional that holds a pointer, hence the double dereference. It belongs to
    // the With clause and prints on the same line, unlike a separate Where clause.
    if (w2->body.where_clause) s += " WHERE " + (*w2->body.where_clause)->debug_text();
    if (w2->body.limit_hint) s += " limit_hint=" + std::to_string(*w2->body.limit_hint);
  }
  return s;
}

// optimized_tree(graph, query, params=None, disabled=None): the clauses
// after the optimiser, one text each; `disabled` is a list of pass names.
PyObject* planner_optimized_tree(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using ombrix::py::ParamKind;
  static const ombrix::py::Param params[] = {{"graph", ParamKind::Positional, true},
                                             {"query", ParamKind::Positional, true},
                                             {"params", ParamKind::Positional, false},
                                             {"disabled", ParamKind::Positional, false}};
  PyObject* slot[4] = {nullptr, nullptr, nullptr, nullptr};
  if (!ombrix::py::parse_args("optimized_tree", params, args, nargs, kwnames, slot)) return nullptr;
  // Held as const: the optimiser gets the graph to read, while the query is what it rewrites.
  const DirGraph* graph = ombrix::testing::graph_of(slot[0]);
  if (!graph) return nullptr;
  std::string text;
  if (!ombrix::py::arg_str(slot[1], "query", text)) return nullptr;
  QueryParams qparams;
  // Omitted and None both leave the parameter set empty.
  if (slot[2] && slot[2] != Py_None && !ombrix::py::convert_cypher_params(slot[2], qparams)) return nullptr;
  PassNameSet disabled;
  if (slot[3] && slot[3] != Py_None) {
    std::vector<std::string> names;
    if (!ombrix::testing::str_list(slot[3], "disabled", names)) return nullptr;
    // The names are not checked against the existing passes here, so this function itself reports
    // no error for a misspelled one.
    disabled.insert(names.begin(), names.end());
  }
  auto parsed = parse_cypher(text);
  if (!parsed) {
    PyErr_SetString(PyExc_ValueError, parsed.error().message().c_str());
    return nullptr;
  }
  // The parsed query is moved into a local because optimize_query changes it in place; the loop
  // below then reads the rewritten clauses.
  Query query = std::move(*parsed);
  optimize_query(query, *graph, qparams, disabled);
  ombrix::py::Ref out = ombrix::py::Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (const Clause& c : query.clauses) {
    ombrix::py::Ref line = ombrix::py::Ref::steal(ombrix::testing::str_of(clause_text(c)));
    if (!line || PyList_Append(out.get(), line.get()) < 0) return nullptr;
  }
  return out.release();
}

// The flags must match the signature with an argument array and a tuple of keyword names. The cast
// goes through void (*)() because a direct cast between these unlike function types draws compiler
// warnings.
PyMethodDef kDefs[] = {
    {"optimized_tree", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(planner_optimized_tree)),
     METH_FASTCALL | METH_KEYWORDS, "optimized_tree(graph, query, params=None, disabled=None)"},
};

}  // namespace

// The only symbol with external linkage here; the helpers and the table stay in the unnamed
// namespace.
extern "C" int ombrix_testing_add_planner(PyObject* module) { return ombrix::testing::add_functions(module, kDefs); }
