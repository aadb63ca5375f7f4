/*
 * Runs a calculation over one level of a selection and hands back either its rows or a report of
 * what was written to the nodes. calculate_expression drives it: evaluate_calculation checks and
 * parses the text and fills a CalcEvaluation, calculation_store_entries pairs values with nodes,
 * and store_calculation writes them. Two kinds of failure are kept apart: a bad expression or
 * selection ends the call with a message, while a failure in one group or node becomes the error
 * of its row and the rest go on. The write comes last, so an earlier error leaves the stored
 * properties as they were.
 */
#include "graph/core/calculations.h"

#include <algorithm>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "common/text.h"
#include "graph/core/geometry/geometry.h"
#include "graph/core/level_contents.h"
#include "graph/core/level_scan.h"
#include "graph/dir_graph.h"

namespace ombrix {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool all_word_chars(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (i + len > s.size() || !is_valid_utf8(s.substr(i, len))) return false;
    size_t next = i;
    if (!calc_is_word_char(next_code_point(s, next))) return false;
    i = next;
  }
  return true;
}

// Step 1: a name before "(" that is no aggregate.
std::optional<std::string> unknown_function(std::string_view expression) {
  // Only the text before the first parenthesis is looked at, and only a single word there counts
  // as a function name: `median(x)` is refused, while `price * (a + b)` and `(a + b)` pass. The
  // name comes from the lower-cased copy, so `Median(x)` is reported as 'median'.
  const std::string lower = ascii_lower(expression);
  const size_t paren = lower.find('(');
  if (paren == std::string::npos) return std::nullopt;
  const std::string_view name = trim(std::string_view(lower).substr(0, paren));
  if (name.empty() || aggregate_kind_from_name(name) || !all_word_chars(name)) return std::nullopt;
  return "Unknown aggregate function '" + std::string(name) +
         "'. Supported functions are: sum, mean, avg, std, min, max, count";
}

// A statistics function named without parentheses ("sum", "median").
std::optional<std::string> bare_function(std::string_view expression) {
  if (expression.find('(') != std::string_view::npos || expression.find(')') != std::string_view::npos)
    return std::nullopt;
  static const char* const bare[] = {"sum", "avg", "min", "max", "std", "var", "mean", "count", "stdev",
                                     "median", "stddev", "average", "variance"};
  // The whole trimmed text must be one of the words, so a property called `median` can still be
  // read inside a longer expression such as `median * 2`.
  const std::string word = ascii_lower(trim(expression));
  for (const char* b : bare)
    if (word == b) {
      const std::string e(expression);
      return "Function '" + e + "' requires parentheses. Try '" + e + "(property)' instead.";
    }
  return std::nullopt;
}

// The parser's own message is used only when no simpler cause fits. The parenthesis tests look for
// presence, not balance: `sum((x)` has both kinds and so gets the parser's text, as does an
// expression of spaces alone.
std::string parse_failure(std::string_view expression, const std::string& parser_message) {
  if (expression.empty()) return "Expression cannot be empty.";
  const bool open = expression.find('(') != std::string_view::npos;
  const bool close = expression.find(')') != std::string_view::npos;
  if (open && !close) return "Missing closing parenthesis in expression.";
  if (close && !open) return "Unexpected closing parenthesis in expression.";
  if (auto bare = bare_function(expression)) return std::move(*bare);
  return "Failed to parse expression: " + parser_message +
         ". Check for syntax errors or case sensitivity in function names (use 'sum', not 'SUM').";
}

std::optional<std::string> string_title(const NodeData& node) {
  ValueView t = node.title_view();
  if (!t->is(ValueTag::String)) return std::nullopt;
  return t->as_string();
}

std::optional<std::string> title_of(const DirGraph& graph, std::optional<uint32_t> node) {
  if (!node) return std::nullopt;
  const NodeData* d = graph.node_weight(*node);
  return d ? string_title(*d) : std::nullopt;
}

// Step 5: the schema node of the level's node type, when there is one, must
// know every referenced property.
Expected<void, std::string> check_schema_properties(const DirGraph& graph, const std::vector<LevelEntry>& entries,
                                                    const std::vector<std::string>& names) {
  // The type comes from the first node of the first non-empty group and stands for the whole
  // level. If that node is gone, the check passes.
  const NodeData* first = nullptr;
  for (const LevelEntry& e : entries) {
    if (e.nodes.empty()) continue;
    first = graph.node_weight(e.nodes.front());
    break;
  }
  if (!first) return {};
  const std::string& type = graph.interner.resolve(first->node_type);
  // The "SchemaNode" node whose id is the type's name, found through the
  // type's own list (most graphs have none, and then nothing is scanned).
  const NodeData* schema_node = nullptr;
  if (auto list = graph.type_indices.get("SchemaNode")) {
    const Value wanted = Value::string(type);
    // The loop goes on to the end of the list, so when two schema nodes carry the same id the
    // later one is used.
    for (uint32_t n : *list) {
      const NodeData* d = graph.node_weight(n);
      if (d && d->id_view().get() == wanted) schema_node = d;
    }
  }
  if (!schema_node) return {};
  for (const std::string& name : names) {
    if (name == "title" || name == "type" || name == "id") continue;
    if (schema_node->has_property(name)) continue;
    std::string available;
    for (const std::string& p : schema_node->properties.names(graph.interner)) {
      if (!available.empty()) available += ", ";
      available += p;
    }
    return unexpected("Property '" + name + "' does not exist on '" + type + "' nodes. Available properties: " +
                      available);
  }
  return {};
}

// One connection object per child joined to `parent` (parent to child first,
// else child to parent); children with neither are skipped.
std::vector<PropertyObject> connection_objects(const DirGraph& graph, uint32_t parent,
                                               const std::vector<uint32_t>& children) {
  // The result can be shorter than children, so positions in the two lists need not match. A child
  // gives at most one object, even when several edges join the pair. Values are taken as stored:
  // unlike in node objects, a String that spells a number stays a String, and `sum(w)` passes it
  // over.
  std::vector<PropertyObject> out;
  for (uint32_t child : children) {
    std::optional<EdgeIndex> e = graph.graph.find_edge(parent, child);
    if (!e) e = graph.graph.find_edge(child, parent);
    if (!e) continue;
    const EdgeRecord* edge = graph.graph.edge_weight(*e);
    if (!edge) continue;
    PropertyObject o;
    graph.graph.for_each_edge_property(
        *e, [&](InternedKey k, const Value& v) { o.insert_or_assign(graph.interner.resolve(k), v); });
    // Set after the edge's own properties, so it replaces a stored property of the same name.
    o.insert_or_assign("connection_type", Value::string(graph.interner.resolve(edge->connection_type)));
    out.push_back(std::move(o));
  }
  return out;
}

void set_result(CalcResultRow& row, Expected<Value, std::string> r) {
  if (r) {
    row.value = std::move(*r);
  } else {
    row.error = std::move(r).error();
    row.value = Value::null();
  }
}

CalcResultRow error_row(std::string message) {
  CalcResultRow row;
  row.error = std::move(message);
  return row;
}

// A value as node objects hold it: a String that is a whole number becomes
// that Float64.
Value node_object_value(const Value& v) {
  if (v.is(ValueTag::String))
    if (auto x = geo::parse_float_text(v.as_string())) return Value::float64(*x);
  return v;
}

// The number an aggregate takes from a node's value of its property (a
// whole-number String counts as that number); none for anything else.
std::optional<double> aggregate_input(const std::optional<ValueView>& v) {
  if (!v) return std::nullopt;
  const Value& x = v->get();
  // Follows the same rules as the path through node_object_value, is_number and as_double, so a
  // property read here counts just as one read through a node object. A change to one needs the
  // same change to the other.
  switch (x.tag()) {
    case ValueTag::UniqueId: return static_cast<double>(x.as_unique_id());
    case ValueTag::Int64: return static_cast<double>(x.as_int64());
    case ValueTag::Float64: return x.as_float64();
    case ValueTag::String: return geo::parse_float_text(x.as_string());
    default: return std::nullopt;
  }
}

// The node object restricted to the names the expression reads: what an
// evaluation can see of the whole object, without building all of it.
PropertyObject node_object_of(const DirGraph& graph, const NodeData& node, const std::vector<std::string>& names) {
  (void)graph;
  PropertyObject o;
  // A name the node lacks is left out, and the evaluator reads it as null. For the same reason
  // names must cover every property of the expression: one left out would read as null without an
  // error.
  o.reserve(names.size());
  for (const std::string& name : names)
    if (auto v = node.properties.get(intern_key(name))) o.emplace(name, node_object_value(v->get()));
  return o;
}

}  // namespace

PropertyObject calc_node_object(const DirGraph& graph, const NodeData& node) {
  PropertyObject o = node.properties_map(graph.interner);
  for (auto& [name, v] : o) v = node_object_value(v);
  return o;
}

Expected<CalcEvaluation, std::string> evaluate_calculation(const DirGraph& graph, const Selection& selection,
                                                           std::string_view expression,
                                                           std::optional<size_t> level_index,
                                                           bool aggregate_connections) {
  CalcEvaluation out;
  out.started = std::chrono::steady_clock::now();
  // This test has to come before the parser: `median(x)` would be read as a name with tokens left
  // over, and the user would get a message about tokens in place of the list of functions.
  if (auto unknown = unknown_function(expression)) return unexpected(std::move(*unknown));
  auto parsed = calc_parse(calc_tokenize(expression));
  if (!parsed) return unexpected(parse_failure(expression, parsed.error()));
  // "median" alone parses as a property name, but it is a function named
  // without its parentheses, as "sum" alone is.
  if (auto bare = bare_function(expression)) return unexpected(std::move(*bare));
  const CalcExpr& expr = *parsed;
  const std::vector<std::string> names = calc_referenced_properties(expr);
  out.is_aggregate = calc_contains_aggregate(expr);

  const auto& levels = selection.levels();
  if (levels.empty()) return unexpected(std::string("No nodes selected. Please apply filters or traversals before calculating."));
  out.level = level_index.value_or(levels.size() - 1);
  if (out.level >= levels.size())
    return unexpected("Invalid level index: " + std::to_string(out.level) + ". Selection only has " +
                      std::to_string(levels.size()) + " levels.");
  const std::vector<LevelEntry> entries = level_nodes(selection, out.level);
  // A node that stands in two groups is counted twice. The sum also steers the choice of reading
  // strategy below and goes into the report.
  for (const LevelEntry& e : entries) out.nodes_at_level += e.nodes.size();
  if (out.nodes_at_level == 0)
    return unexpected("No nodes found at level " + std::to_string(out.level) +
                      ". Make sure your filters and traversals return data.");
  // Skipped for connections, since the names then refer to properties of edges, which the schema
  // node of a node type is not asked about.
  if (!aggregate_connections) OB_TRY(check_schema_properties(graph, entries, names));

  // With two or more levels there is one row for each group, keyed by its parent. An expression
  // without an aggregate works here too, but only for a parent with exactly one connection object;
  // calc_evaluate_objects refuses other counts.
  if (aggregate_connections) {
    if (levels.size() == 1) {
      out.rows.push_back(error_row("Connection aggregation requires a traversal (at least 2 selection levels)"));
    } else {
      for (const LevelEntry& e : entries) {
        if (!e.parent) {
          out.rows.push_back(error_row("No parent node for connection aggregation"));
          continue;
        }
        CalcResultRow row;
        row.parent = e.parent;
        row.title = title_of(graph, e.parent);
        const std::vector<PropertyObject> objects = connection_objects(graph, *e.parent, e.nodes);
        if (objects.empty()) {
          row.error = "No connections found between parent and children";
        } else {
          set_result(row, calc_evaluate_objects(expr, objects));
        }
        out.rows.push_back(std::move(row));
      }
    }
  } else if (out.is_aggregate) {
    // An aggregate of one property reads that property straight from each
    // node; any other operand is evaluated on node objects.
    const bool single_property = expr.left && expr.left->kind == CalcExpr::Kind::Property;
    const InternedKey key = single_property ? intern_key(expr.left->name) : 0;
    if (single_property) {
      const uint64_t bound = graph.graph.node_bound();
      const bool dense = use_dense_pass(graph, out.nodes_at_level);
      const bool parallel = out.nodes_at_level >= kDenseLevelNodes && !graph.graph.is_disk();
      // kVacant marks an index with no node, kOther a live node whose property gives no number.
      // The difference matters below: neither adds a number, but a live node keeps its group from
      // ending in an error.
      enum : uint8_t { kUnread = 0, kVacant = 2, kNumber = 3, kOther = 4 };
      std::vector<uint8_t> state;
      std::vector<double> number;
      // The dense way first reads the property of the level's nodes into two arrays indexed by
      // node, and the groups then look their numbers up there. The arrays have node_bound entries
      // each, whatever the size of the level.
      if (dense) {
        state.assign(bound, kUnread);
        number.assign(bound, 0.0);
        for_each_level_node(graph, entries, [&](uint32_t n, const NodeData* d) {
          if (!d) {
            state[n] = kVacant;
          } else if (auto x = aggregate_input(d->properties.get(key))) {
            number[n] = *x;
            state[n] = kNumber;
          } else {
            state[n] = kOther;
          }
        });
      }
      // Sized before any group runs, because one_group may write out.rows[i] from several threads.
      // Each index has its own row, so no lock is needed and the order of entries is kept;
      // appending would move rows under other threads.
      out.rows.resize(entries.size());
      auto one_group = [&](size_t i) {
        const LevelEntry& e = entries[i];
        CalcResultRow& row = out.rows[i];
        row.parent = e.parent;
        row.title = title_of(graph, e.parent);
        std::vector<double> numbers;
        numbers.reserve(e.nodes.size());
        // Tells a group without live nodes, which is an error, from one whose nodes hold no
        // number, which is a normal aggregate of nothing: its sum is 0.0 and its mean null.
        bool any = false;
        for (uint32_t n : e.nodes) {
          if (dense) {
            if (n >= bound || state[n] == kVacant) continue;
            any = true;
            if (state[n] == kNumber) numbers.push_back(number[n]);
            continue;
          }
          const NodeData* d = graph.node_weight(n);
          if (!d) continue;
          any = true;
          if (auto x = aggregate_input(d->properties.get(key))) numbers.push_back(*x);
        }
        if (!any) row.error = "No valid nodes found";
        else row.value = calc_aggregate_numbers(expr.aggregate, numbers);
      };
      // Reads of an in-memory graph may run on many threads; the groups are
      // independent. Small levels and disk graphs stay on this thread.
      if (parallel && entries.size() > 1) {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, entries.size()), [&](const tbb::blocked_range<size_t>& r) {
          for (size_t i = r.begin(); i < r.end(); ++i) one_group(i);
        });
      } else {
        for (size_t i = 0; i < entries.size(); ++i) one_group(i);
      }
    } else {
      for (const LevelEntry& e : entries) {
        CalcResultRow row;
        row.parent = e.parent;
        row.title = title_of(graph, e.parent);
        // Nodes that are gone are dropped here, and objects that give no number are skipped later.
        // For `sum(price * qty)` over (2, 10) and (3, no qty) the products are 20 and null, so the
        // row holds 20.
        std::vector<PropertyObject> objects;
        objects.reserve(e.nodes.size());
        for (uint32_t n : e.nodes)
          if (const NodeData* d = graph.node_weight(n)) objects.push_back(node_object_of(graph, *d, names));
        if (objects.empty()) row.error = "No valid nodes found";
        else set_result(row, calc_evaluate_objects(expr, objects));
        out.rows.push_back(std::move(row));
      }
    }
  } else {
    // Each node of each group gets a row, even when it fails, so a node in two groups gets two.
    // The rows follow the order of the groups and of the nodes within them.
    for (const LevelEntry& e : entries) {
      for (uint32_t n : e.nodes) {
        CalcResultRow row;
        row.node = n;
        const NodeData* d = graph.node_weight(n);
        if (!d) {
          row.error = "Node not found";
        } else {
          row.title = string_title(*d);
          set_result(row, calc_evaluate_object(expr, node_object_of(graph, *d, names)));
        }
        out.rows.push_back(std::move(row));
      }
    }
  }

  for (const CalcResultRow& row : out.rows) {
    if (!row.error) continue;
    out.messages.push_back((row.title ? "Node '" + *row.title + "': " : std::string()) +
                           "Evaluation error: " + *row.error);
  }
  return out;
}

Expected<std::vector<NodePropertyUpdate>, std::string> calculation_store_entries(const DirGraph& graph,
                                                                                 const Selection& selection,
                                                                                 const CalcEvaluation& evaluation,
                                                                                 std::string_view store_as) {
  std::vector<NodePropertyUpdate> pairs;
  // An aggregate belongs to its group, so it is stored on the group's parent. Groups without a
  // parent have nowhere to put it and are skipped; if no pair is left, the call fails below.
  if (evaluation.is_aggregate) {
    for (const CalcResultRow& row : evaluation.rows)
      if (!row.error && row.parent && graph.node_weight(*row.parent)) pairs.push_back({row.parent, row.value});
  } else {
    // The map holds pointers into evaluation.rows and lives only as long as this block. If a node
    // has several rows, the last one counts.
    absl::flat_hash_map<uint32_t, const CalcResultRow*> by_node;
    for (const CalcResultRow& row : evaluation.rows)
      if (row.node) by_node.insert_or_assign(*row.node, &row);
    // The level is walked again to get the nodes in selection order, so selection must be the one
    // the evaluation was made from. A node in two groups gives two pairs with the same value.
    for (const LevelEntry& e : level_nodes(selection, evaluation.level)) {
      for (uint32_t n : e.nodes) {
        auto it = by_node.find(n);
        // Nodes are looked up again because evaluating and storing are separate calls. A null
        // value without an error still makes a pair.
        if (it == by_node.end() || it->second->error || !graph.node_weight(n)) continue;
        pairs.push_back({n, it->second->value});
      }
    }
  }
  if (pairs.empty())
    return unexpected("No valid nodes found to store '" + std::string(store_as) +
                      "'. Selection level: " + std::to_string(evaluation.level) +
                      ", Aggregation: " + (evaluation.is_aggregate ? "true" : "false"));
  return pairs;
}

Expected<CalculationOperationReport, std::string> store_calculation(DirGraph& graph,
                                                                    const CalcEvaluation& evaluation,
                                                                    std::span<const NodePropertyUpdate> entries,
                                                                    std::string_view store_as,
                                                                    std::string_view expression) {
  // The entries must come from this same evaluation: the report takes its node and error counts
  // from evaluation, but the number of updated nodes from the write.
  auto written = update_node_properties(graph, entries, store_as);
  if (!written) return unexpected(written.error().message());
  uint64_t with_errors = 0;
  for (const CalcResultRow& row : evaluation.rows) with_errors += row.error ? 1 : 0;
  const double elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - evaluation.started).count();
  auto report = CalculationOperationReport::make("process_equation", std::string(expression),
                                                 evaluation.nodes_at_level, written->nodes_updated, with_errors,
                                                 evaluation.is_aggregate, elapsed_ms);
  // Failed rows do not undo the write; the call still succeeds and the report carries their
  // messages.
  if (!evaluation.messages.empty()) return std::move(report).with_errors(evaluation.messages);
  return report;
}

Expected<CalculationOutcome, std::string> calculate_expression(DirGraph& graph, const Selection& selection,
                                                               std::string_view expression,
                                                               std::optional<size_t> level_index,
                                                               const std::optional<std::string>& store_as,
                                                               bool aggregate_connections) {
  OB_ASSIGN_OR_RETURN(CalcEvaluation evaluation,
                      evaluate_calculation(graph, selection, expression, level_index, aggregate_connections));
  if (!store_as) {
    if (evaluation.rows.empty())
      return unexpected(std::string("No results from calculation. Check that your selection contains data."));
    return CalculationOutcome(std::move(evaluation.rows));
  }
  OB_ASSIGN_OR_RETURN(auto entries, calculation_store_entries(graph, selection, evaluation, *store_as));
  OB_ASSIGN_OR_RETURN(auto report, store_calculation(graph, evaluation, entries, *store_as, expression));
  return CalculationOutcome(std::move(report));
}

std::string join_truncated(const std::vector<std::string>& texts, std::optional<uint64_t> max_length) {
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += ", ";
    joined += texts[i];
  }
  // The limit counts bytes and includes the dots. For `alpha, beta`, which is 11 bytes, and a
  // limit of 8, keep is 5 and the result is `alpha...`.
  if (!max_length || joined.size() <= *max_length) return joined;
  // A limit below 3 keeps no text and gives the dots alone. The loop then steps back over UTF-8
  // continuation bytes so that the cut does not split a character: in `aéb` a keep of 2 falls
  // inside `é` and becomes 1.
  size_t keep = *max_length >= 3 ? static_cast<size_t>(*max_length - 3) : 0;
  while (keep > 0 && (static_cast<unsigned char>(joined[keep]) & 0xC0) == 0x80) --keep;
  joined.resize(keep);
  return joined + "...";
}

}  // namespace ombrix
