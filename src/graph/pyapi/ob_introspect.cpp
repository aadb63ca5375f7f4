// KnowledgeGraph: what a person or an agent reads to understand a graph and
// a fluent chain without querying it (node_type_counts, label_pair_counts,
// explain, selection, schema_text, explain_mcp), and the lookups of code
// entities on graphs built from source code (find, source, context, toc).
//
// Every method takes the object for shared reading and changes neither the
// graph nor the selection. The code lookups report unknown and ambiguous
// names inside their result dicts instead of raising.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "datatypes/py_out.h"
#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/unicode_text.h"
#include "graph/pyapi/knowledge_graph.h"
#include "py/args.h"
#include "py/dict_build.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

// Sets d[key] = value, taking over the reference; false with the error set.
bool put(PyObject* d, std::string_view key, PyObject* value) {
  // Ownership of value is taken before anything can fail, so it is released on every return path.
  // A null value is accepted and reported as failure, which lets callers pass the result of a
  // constructor straight in without checking it first.
  Ref v = Ref::steal(value);
  if (!v) return false;
  Ref k = Ref::steal(str_obj(key));
  // PyDict_SetItem takes its own references to key and value, so both Refs still drop theirs when
  // the function returns.
  return k && PyDict_SetItem(d, k.get(), v.get()) == 0;
}

const std::string& type_name_of(const DirGraph& g, const NodeData& n) { return g.interner.resolve(n.node_type); }

PyObject* node_dict(const DirGraph& g, const NodeData& n) { return node_to_pydict(n.to_node_info(g.interner)); }

// Names sorted by their bytes (a shorter name first on a common prefix).
template <class Map>
std::vector<std::string_view> sorted_keys(const Map& m) {
  // The views point into the keys of the map, so the map has to outlive the result and must not
  // change while it is in use. Sorting makes the output independent of the iteration order of the
  // map.
  std::vector<std::string_view> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

// ---- counts -------------------------------------------------------------------

PyObject* kg_node_type_counts(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args("node_type_counts", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_claim<false>(self, [](const KgState& s) -> PyObject* {
    Ref out = Ref::steal(PyDict_New());
    if (!out) return nullptr;
    // The count is the length of the index list of each type, so no node is visited. A type whose
    // list is empty would still appear, with 0. The dict keeps the order of the index entries.
    for (const TypeIndices::Entry& e : s.inner->type_indices.entries())
      if (!put(out.get(), e.name, PyLong_FromSize_t(e.list.size()))) return nullptr;
    return out.release();
  });
}

PyObject* kg_label_pair_counts(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args("label_pair_counts", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_claim<false>(self, [](const KgState& s) -> PyObject* {
    // The rows are held in a local vector while the Python objects are built from them, one tuple
    // per row and in the order they arrive.
    std::vector<ConnectivityTriple> rows = s.inner->compute_type_connectivity();
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    for (const ConnectivityTriple& t : rows) {
      Ref src = Ref::steal(str_obj(t.src));
      Ref conn = Ref::steal(str_obj(t.conn));
      Ref tgt = Ref::steal(str_obj(t.tgt));
      Ref n = Ref::steal(PyLong_FromUnsignedLongLong(t.count));
      if (!src || !conn || !tgt || !n) return nullptr;
      // PyTuple_Pack adds its own references to the four items, and PyList_Append does the same
      // for the tuple, so the Refs can release theirs at the end of each turn.
      Ref tuple = Ref::steal(PyTuple_Pack(4, src.get(), conn.get(), tgt.get(), n.get()));
      if (!tuple || PyList_Append(out.get(), tuple.get()) < 0) return nullptr;
    }
    return out.release();
  });
}

// ---- plan and selection texts -------------------------------------------------

std::string explain_text(const Selection& sel) {
  // An empty plan gets a fixed sentence, so the caller always receives readable text and never an
  // empty string.
  if (sel.plan().empty()) return "No query operations recorded";
  std::string out;
  for (const PlanStep& step : sel.plan()) {
    // Testing the text itself is enough to place the arrow, because each step adds at least its
    // row count and so leaves the text non-empty.
    if (!out.empty()) out += " -> ";
    out += step.operation;
    if (step.node_type) out += " " + *step.node_type;
    // The measured row count wins and the estimate stands in when none was recorded. A step
    // TRAVERSE on HAS_ESTIMATE with 10954 actual rows reads "TRAVERSE HAS_ESTIMATE (10954 nodes)",
    // whatever its estimate was.
    out += " (" + std::to_string(step.actual_rows.value_or(step.estimated_rows)) + " nodes)";
  }
  return out;
}

// Writes one operation as a single indented line. Each case leaves out the line break, which is
// added once after the switch, so a new kind must not add its own.
void append_operation(std::string& out, const SelectionOperation& op) {
  switch (op.kind) {
    case SelectionOperation::Kind::Filter: {
      out += "        Filter: ";
      // A flag tells the first condition from the later ones, since the output already holds the
      // text of earlier levels and cannot be tested for emptiness here.
      bool first = true;
      for (const auto& [name, cond] : op.conditions) {
        if (!first) out += ", ";
        first = false;
        out += name;
        out += '=';
        cond.append_debug_text(out);
      }
      break;
    }
    case SelectionOperation::Kind::Sort: {
      out += "        Sort: ";
      for (size_t i = 0; i < op.sort.size(); ++i) {
        if (i) out += ", ";
        out += op.sort[i].field;
        out += op.sort[i].ascending ? " ↑" : " ↓";
      }
      break;
    }
    case SelectionOperation::Kind::Traverse:
      out += "        Traverse: type=" + op.connection_type;
      // Direction and limit are written only when they were set, so a plain traversal shows
      // nothing but its connection type.
      if (op.direction) out += ", dir=" + *op.direction;
      if (op.limit) out += ", max=" + std::to_string(*op.limit);
      break;
    case SelectionOperation::Kind::Custom:
      out += "        Custom: " + op.text;
      break;
  }
  out += '\n';
}

void append_group(std::string& out, const DirGraph& g, const SelectionGroup& group) {
  // A group without a parent is a root selection. If the parent index no longer leads to a node,
  // the heading is left out but the children below are still listed.
  if (!group.parent) {
    out += "        Root Selection\n";
  } else if (const NodeData* p = g.node_weight(*group.parent)) {
    out += "        Parent [" + std::to_string(*group.parent) + "]: " + type_name_of(g, *p) + " - ";
    ValueView title = p->title_view();
    // A string title is written bare. Titles of other kinds go through the debug text, which can
    // render a value that is not a string.
    if (title->is(ValueTag::String)) out += title->as_string();
    else title->append_debug_text(out);
    out += '\n';
  }
  // A group without nodes ends after its heading, which also guarantees that front() below has an
  // element to return.
  if (group.nodes.empty()) return;
  size_t n = group.nodes.size();
  out += "            Children: " + std::to_string(n) + " ";
  // The type shown is that of the first child only; the other children are not looked at.
  if (const NodeData* first = g.node_weight(group.nodes.front())) out += "(" + type_name_of(g, *first) + ")";
  std::string shown = "[";
  // At most five indices are printed, and the closing part depends on the total. Three wells give
  // "Children: 3 (Well): [4, 8, 9]", while seven give "Children: 7 (Well), e.g. [1, 2, 3, 4, 5,
  // ...]".
  for (size_t i = 0; i < std::min<size_t>(n, 5); ++i) {
    if (i) shown += ", ";
    shown += std::to_string(group.nodes[i]);
  }
  if (n <= 5) out += ": " + shown + "]";
  else out += ", e.g. " + shown + ", ...]";
  out += '\n';
}

std::string selection_text(const DirGraph& g, const Selection& sel) {
  std::string out = "Selection State:\n";
  // Without levels there is nothing to number, so the heading is followed by a single line saying
  // so.
  if (sel.levels().empty()) return out + "    No active selections\n";
  for (size_t i = 0; i < sel.levels().size(); ++i) {
    const SelectionLevel& level = sel.levels()[i];
    out += "\nLevel " + std::to_string(i) + ":\n";
    // The operations heading appears only when the level recorded some, whereas the selections
    // heading below is written for every level, even one without groups.
    if (!level.operations.empty()) {
      out += "    Operations:\n";
      for (const SelectionOperation& op : level.operations) append_operation(out, op);
    }
    out += "    Selections:\n";
    for (const SelectionGroup& group : level.groups) append_group(out, g, group);
  }
  return out;
}

// Writes the heading and one line per property in name order, or nothing at all for an empty map.
// The lookup by name cannot miss, because the names were taken from the same map.
template <class PropertyMap>
void append_properties(std::string& out, const PropertyMap& props) {
  if (props.empty()) return;
  out += "    Properties:\n";
  for (std::string_view name : sorted_keys(props)) out += "      - " + std::string(name) + ": " + props.at(std::string(name)) + "\n";
}

std::string join_names(const absl::flat_hash_set<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Lists the node types first and the connection types after them, each sorted by name and closed
// by a blank line, so two graphs can be compared by their text.
std::string schema_text(const DirGraph& g) {
  std::string out = "Graph Schema:\n";
  for (std::string_view name : sorted_keys(g.node_type_metadata)) {
    out += "  Node Type: " + std::string(name) + "\n";
    append_properties(out, g.node_type_metadata.at(std::string(name)));
    out += "\n";
  }
  for (std::string_view name : sorted_keys(g.connection_type_metadata)) {
    // The reference stays valid for the whole turn because the metadata is only read here. It
    // avoids copying the two type sets and the property map.
    const ConnectionTypeInfo& info = g.connection_type_metadata.at(std::string(name));
    out += "  Connection Type: " + std::string(name) + " (" + join_names(info.source_types) + " -> " +
           join_names(info.target_types) + ")\n";
    append_properties(out, info.property_types);
    out += "\n";
  }
  // The closing remark needs both maps to be empty. A graph with node types but no connection
  // types gets no remark about the missing half.
  if (g.node_type_metadata.empty() && g.connection_type_metadata.empty()) out += "  No schema metadata found.\n";
  return out;
}

// Shared body of the text methods that take no arguments. The renderer is a template parameter, so
// the lambda captures nothing, and both the rendering and the conversion to a Python string happen
// while the claim on the object is held.
template <std::string (*Render)(const KgState&)>
PyObject* text_method(PyObject* self, const char* fname, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args(fname, {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_claim<false>(self, [](const KgState& s) { return str_obj(Render(s)); });
}

// Only the selection is read here, since the plan belongs to the fluent chain and not to the
// graph.
std::string render_explain(const KgState& s) { return explain_text(*s.selection); }
std::string render_selection(const KgState& s) { return selection_text(*s.inner, *s.selection); }
std::string render_schema(const KgState& s) { return schema_text(*s.inner); }

PyObject* kg_explain(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method<render_explain>(self, "explain", nargs, kwnames);
}
PyObject* kg_selection(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method<render_selection>(self, "selection", nargs, kwnames);
}
PyObject* kg_schema_text(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method<render_schema>(self, "schema_text", nargs, kwnames);
}

// ---- the MCP quick-start --------------------------------------------------------

constexpr std::string_view kMcpQuickstart = R"XML(<?xml version="1.0" encoding="UTF-8"?>
<mcp_quickstart version="0.10.0">
  <install><![CDATA[pip install "ombrix[mcp]"]]></install>
  <bundled_cli desc="Default path — no fork, no Python required">
    <command><![CDATA[ombrix-mcp-server --graph /abs/path/to/your_graph.obq]]></command>
    <bundled_tools>
      <tool name="graph_overview">Schema introspection with 3-tier progressive disclosure: an overview of the node and connection types first, then the properties and connections of the types asked for, then sample nodes and the Cypher and fluent reference on request. Wraps graph.describe(). Start every session with it.</tool>
      <tool name="cypher_query">Runs any Cypher query against the loaded graph (MATCH, WHERE, aggregations, procedures). Up to 15 rows come back inline, which keeps answers small for the model; append FORMAT CSV for a full export, served as a file by a local web endpoint on 127.0.0.1.</tool>
    </bundled_tools>
    <flags>
      <flag name="--embedder MODEL_NAME">An embedding model, needed for text_score() in queries.</flag>
      <flag name="--mcp-config FILE">Explicit manifest path; otherwise the manifest is auto-detected.</flag>
      <flag name="--trust-tools">Authorise loading the python: hooks declared in the manifest.</flag>
    </flags>
  </bundled_cli>
  <manifest desc="Add custom tools via a YAML file — no fork required">
    <discovery>A file named &lt;graph-basename&gt;_mcp.yaml next to the graph is detected at start-up; any other file is given with --mcp-config FILE.</discovery>
    <source_root>
      <example><![CDATA[source_root: ./data
# or several roots:
source_roots:
  - ./src
  - ./docs]]></example>
      <effect>Registers read_source, grep and list_source, sandboxed to the roots: a path outside them is refused, symbolic links included. Paths resolve relative to the directory of the YAML file, not the working directory of the server.</effect>
    </source_root>
    <cypher_tools>
      <example><![CDATA[tools:
  - name: wells_in_field
    description: Wells of one field, newest first
    cypher: |
      MATCH (f:Field {name: $field})-[:HAS_WELL]->(w:Well)
      RETURN w.name, w.spud_date ORDER BY w.spud_date DESC
    parameters:
      type: object
      properties:
        field: {type: string}
      required: [field]]]></example>
      <effect>Each tool becomes an MCP tool of its own. Every $param reference is validated at start-up against the JSON Schema of the tool, so a misspelt parameter stops the server with a clear message instead of failing at call time. Parameters are passed as query parameters, never pasted into the query text. Output is capped at 15 rows.</effect>
    </cypher_tools>
    <python_hooks>
      <example><![CDATA[trust:
  allow_python_tools: true
tools:
  - name: summarise_field
    python: ./hooks/fields.py
    function: summarise_field]]></example>
      <trust_gate>Both the YAML flag trust.allow_python_tools and the --trust-tools command-line flag are required. Without either one the hook is not loaded and the server says so at start-up. The function's signature, type hints and docstring become the MCP input schema of the tool; it receives the open graph as its first argument and returns text or JSON-able values.</trust_gate>
    </python_hooks>
  </manifest>
  <register_with_claude>
    <claude_desktop file="~/Library/Application Support/Claude/claude_desktop_config.json">
      <config><![CDATA[{
  "mcpServers": {
    "my-graph": {
      "command": "ombrix-mcp-server",
      "args": ["--graph", "/abs/path/to/your_graph.obq"]
    }
  }
}]]></config>
    </claude_desktop>
    <claude_code file=".claude/settings.json (project) or ~/.claude/settings.json (global)">
      <config><![CDATA[{
  "mcpServers": {
    "my-graph": {
      "command": "ombrix-mcp-server",
      "args": ["--graph", "/abs/path/to/your_graph.obq"]
    }
  }
}]]></config>
    </claude_code>
    <note>Restart Claude after editing the configuration. Add "--trust-tools" to the args only for manifests with Python hooks, and only after auditing the manifest and the code it names. Use absolute paths: Claude starts the server from its own working directory.</note>
  </register_with_claude>
  <forking desc="Escape hatch — when the manifest can't express what you need">Write a separate server program on the MCP server framework only to replace the built-in tools, to change the transport, or to register tools conditionally (for example when the tool set depends on more than 1 graph or on the caller). For anything else — extra Cypher tools, source access, Python hooks — use the manifest: it keeps the bundled server, its updates and its safety checks.</forking>
</mcp_quickstart>
)XML";

// Registered as a static method, so Python passes no instance. That is why self is unnamed and no
// claim is taken; the answer is a constant text and depends on no graph.
PyObject* kg_explain_mcp(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args("explain_mcp", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return str_obj(kMcpQuickstart);
}

// ---- code-entity lookups ----------------------------------------------------------

// Entity types searched, in this order, when no type is given.
constexpr std::string_view kCodeEntityTypes[] = {"Function", "Struct",    "Class",     "Mixin",  "Enum",
                                                 "Trait",    "Protocol",  "Interface", "Module", "Constant"};

// Calls `visit(index, node)` for every live node of the searched types in
// type-list order; `visit` returns false to stop.
template <class F>
void for_each_entity(const DirGraph& g, const std::optional<std::string>& node_type, F&& visit) {
  // The result says whether to go on: false only when the visitor asked to stop. A type without an
  // index list returns true, so that its absence does not end the search through the remaining
  // types.
  auto walk_type = [&](std::string_view type) {
    std::optional<IdList> list = g.type_indices.get(type);
    if (!list) return true;
    // An index without a node behind it is passed over, so visitors receive live nodes only and
    // may dereference the same index again as long as the graph is unchanged.
    for (uint32_t idx : *list)
      if (const NodeData* n = g.node_weight(idx))
        if (!visit(idx, *n)) return false;
    return true;
  };
  // A type given by the caller is searched alone and need not be one of the code entity types. An
  // unknown type simply visits nothing.
  if (node_type) {
    walk_type(*node_type);
    return;
  }
  for (std::string_view type : kCodeEntityTypes)
    if (!walk_type(type)) return;
}

// The pointer leads to the string behind the view and is null for any other kind of value. Callers
// therefore keep the view in a named local for as long as they use the pointer.
const std::string* string_of(const ValueView& v) { return v->is(ValueTag::String) ? &v->as_string() : nullptr; }

// The key is computed at compile time, so reading the name of a node needs no lookup in the
// interner.
constexpr InternedKey kNameKey = intern_key("name");

// The "name" property equals `name`, or else the title does.
bool name_equals(const NodeData& n, std::string_view name) {
  // A name property that is missing, not a string or different does not settle the question; the
  // title is still compared. Both comparisons are case-sensitive.
  std::optional<ValueView> prop = n.properties.get(kNameKey);
  if (const std::string* s = prop ? string_of(*prop) : nullptr; s && *s == name) return true;
  ValueView title = n.title_view();
  const std::string* t = string_of(title);
  return t && *t == name;
}

// Exact is answered by name_equals and respects case. The other two go through LoweredMatcher and
// ignore it.
enum class MatchKind : uint8_t { Exact, Contains, StartsWith };

bool is_ascii(std::string_view text) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
  // the test for being below 0x80. An empty text counts as ASCII.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Maps A to Z only and leaves every other byte alone, independently of the C locale, which the
// standard tolower would consult.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Full Unicode lower-casing into `out`; ASCII text (most code names) is
// mapped byte by byte, with the same result and without the case tables.
void lower_into(std::string_view text, std::string& out) {
  // The in-place loop is possible because lower-casing ASCII never changes the length. Other text
  // can grow or shrink, so it is replaced as a whole by the Unicode routine.
  if (is_ascii(text)) {
    out.assign(text);
    for (char& c : out) c = ascii_lower(c);
    return;
  }
  out = cypher::unicode_lower(text);
}

// Case-insensitive search of one query over many texts. ASCII text is
// compared byte by byte against the lower-cased query without a copy; other
// text is lower-cased in full into a buffer reused from text to text (some
// non-ASCII letters lower-case to ASCII ones, so it cannot be skipped).
class LoweredMatcher {
 public:
  // The query is lower-cased once here, so that each text only has to be folded on its own side of
  // the comparison.
  LoweredMatcher(MatchKind kind, std::string_view query) : kind_(kind) { lower_into(query, query_); }
  // Anything other than Contains is treated as a prefix test. Exact must not reach this method,
  // and find_matches sees to that by answering it beforehand.
  bool matches(const std::string& text) {
    if (!is_ascii(text)) {
      lower_into(text, buf_);
      return kind_ == MatchKind::Contains ? buf_.find(query_) != std::string::npos : buf_.starts_with(query_);
    }
    size_t m = query_.size();
    // This test has to come before the subtraction below, which is unsigned and would wrap around
    // to a huge value for a text shorter than the query.
    if (m > text.size()) return false;
    // The last start position to try. For "get" in "Target" it is 6 - 3 = 3, and the match is
    // found exactly there. A prefix search sets it to 0, so only the beginning is compared.
    size_t last = kind_ == MatchKind::Contains ? text.size() - m : 0;
    for (size_t i = 0; i <= last; ++i) {
      // An empty query leaves the inner loop at once with j equal to m, so it matches every text.
      // A query byte outside ASCII can equal no byte of an ASCII text and so gives no match.
      size_t j = 0;
      while (j < m && ascii_lower(text[i + j]) == query_[j]) ++j;
      if (j == m) return true;
    }
    return false;
  }

 private:
  MatchKind kind_;
  std::string query_;
  std::string buf_;
};

// Reads the "name" property of many nodes. Nodes of one type mostly share a
// slot layout, so the slot of the name is looked up once per layout met in a
// row rather than once per node.
class NameReader {
 public:
  std::optional<ValueView> get(const NodeData& n) {
    // Storage that is not compact has no slot layout to remember, so such a node takes the
    // ordinary property lookup and leaves the remembered slot untouched.
    const PropertyStorage::CompactLayout* c = n.properties.as_compact();
    if (!c) return n.properties.get(kNameKey);
    // Layouts are told apart by address, so the reader must not outlive the layouts it has seen.
    // Here it lives for one search only. A layout without a name is remembered too, as an empty
    // slot.
    if (&*c->layout != layout_) {
      layout_ = &*c->layout;
      slot_ = layout_->slot_of(kNameKey);
    }
    // A layout may name a slot that this node has no value for, so the bound is checked per node.
    // A null value counts as no name, which sends the caller on to the title.
    if (!slot_ || *slot_ >= c->values.size() || c->values[*slot_].is_null()) return std::nullopt;
    // The view refers to the value stored in the node and stays usable only while that node is
    // unchanged.
    return ValueView::ref(c->values[*slot_]);
  }

 private:
  const PropertySlots* layout_ = nullptr;
  std::optional<uint16_t> slot_;
};

bool find_matches(MatchKind kind, const NodeData& n, std::string_view name, LoweredMatcher& m, NameReader& names) {
  // Exact matching leaves before the matcher and the reader are used, which is what allows the
  // caller to build the matcher with an empty query in that case.
  if (kind == MatchKind::Exact) return name_equals(n, name);
  // The name is tried first and the title second, so a node whose name is missing or not a string
  // can still be found by its title.
  std::optional<ValueView> prop = names.get(n);
  const std::string* s = prop ? string_of(*prop) : nullptr;
  if (s && m.matches(*s)) return true;
  ValueView title = n.title_view();
  const std::string* t = string_of(title);
  // A title equal to the name cannot match where the name did not.
  return t && !(s && *s == *t) && m.matches(*t);
}

// The matching nodes in visiting order.
std::vector<uint32_t> find_entities(const DirGraph& g, const std::optional<std::string>& node_type, MatchKind kind,
                                    const std::string& name) {
  // The matcher and the reader are created once for the whole search, because their gain lies in
  // the lowered query, the buffer and the slot they carry from node to node.
  LoweredMatcher matcher(kind, kind == MatchKind::Exact ? std::string_view() : std::string_view(name));
  NameReader names;
  std::vector<uint32_t> out;
  // The visitor always returns true, since a search wants every match and not just the first.
  // Without a type, functions therefore come before structs, structs before classes, and so on
  // down the list.
  for_each_entity(g, node_type, [&](uint32_t idx, const NodeData& n) {
    if (find_matches(kind, n, name, matcher, names)) out.push_back(idx);
    return true;
  });
  return out;
}

PyObject* kg_find(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The order of the entries fixes the order of the slots in the array a, so a new parameter has
  // to be added to both and to the conversions below.
  static const Param params[] = {{"name", ParamKind::Positional, true}, {"node_type"}, {"match_type"}};
  PyObject* a[3];
  if (!parse_args("find", params, args, nargs, kwnames, a)) return nullptr;
  std::string name;
  std::optional<std::string> node_type, match_type;
  // The arguments are converted to C++ values before the claim is taken, so a wrong type is
  // reported without touching the graph.
  if (!arg_str(a[0], "name", name) || !arg_opt_str(a[1], "node_type", node_type) ||
      !arg_opt_str(a[2], "match_type", match_type))
    return nullptr;
  // Any other value of match_type, None included, leaves the search exact. Comparing an empty
  // optional with a string is simply false.
  MatchKind kind = MatchKind::Exact;
  if (match_type == "contains") kind = MatchKind::Contains;
  else if (match_type == "starts_with") kind = MatchKind::StartsWith;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    const DirGraph& g = *s.inner;
    std::vector<uint32_t> hits = find_entities(g, node_type, kind, name);
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    for (uint32_t idx : hits) {
      // The index can be dereferenced without a check, because find_entities returned live nodes
      // only and nothing changes the graph between the search and this loop.
      Ref d = Ref::steal(node_dict(g, *g.node_weight(idx)));
      if (!d || PyList_Append(out.get(), d.get()) < 0) return nullptr;
    }
    return out.release();
  });
}

// Found: one node; otherwise the candidates (none: not found; two or more:
// ambiguous).
struct Resolution {
  // When this is set, candidates is empty. Callers test it first and look at the number of
  // candidates only afterwards.
  std::optional<uint32_t> found;
  std::vector<uint32_t> candidates;
};

// Tries three readings of the name from strict to loose: the full id, the tail of an id, then the
// name or title. The later passes run only when the earlier ones found nothing, so a full id is
// never ambiguous because of entities that share its short name.
Resolution resolve_code_entity(const DirGraph& g, const std::string& name, const std::optional<std::string>& node_type) {
  Resolution r;
  for_each_entity(g, node_type, [&](uint32_t idx, const NodeData& n) {
    ValueView id = n.id_view();
    const std::string* s = string_of(id);
    if (s && *s == name) r.found = idx;
    // Stops at the first node whose id equals the name, so the remaining nodes and types are not
    // visited.
    return !r.found;
  });
  if (r.found) return r;
  std::vector<uint32_t> hits;
  // The tail of an id is tried only for names that contain "::" themselves. A plain short name
  // goes directly to the comparison by name and title.
  if (name.find("::") != std::string::npos) {
    // The leading separator makes the match begin at a whole segment. "Foo::bar" becomes
    // "::Foo::bar", which fits "app::Foo::bar" but not "app::MyFoo::bar".
    std::string suffix = "::" + name;
    for_each_entity(g, node_type, [&](uint32_t idx, const NodeData& n) {
      ValueView id = n.id_view();
      const std::string* s = string_of(id);
      if (s && s->ends_with(suffix)) hits.push_back(idx);
      return true;
    });
  }
  // Reached with a qualified name as well when no id ended in it, so an entity whose own name or
  // title contains "::" can still be found.
  if (hits.empty()) {
    for_each_entity(g, node_type, [&](uint32_t idx, const NodeData& n) {
      if (name_equals(n, name)) hits.push_back(idx);
      return true;
    });
  }
  // Exactly one hit resolves the name. No hits and several hits both end up in candidates, and its
  // size tells the two cases apart.
  if (hits.size() == 1) r.found = hits.front();
  else r.candidates = std::move(hits);
  return r;
}

// Builds the dicts in the order given. An index without a node is skipped, so the list can be
// shorter than the input.
PyObject* node_dict_list(const DirGraph& g, const std::vector<uint32_t>& nodes) {
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (uint32_t idx : nodes) {
    const NodeData* n = g.node_weight(idx);
    if (!n) continue;
    Ref d = Ref::steal(node_dict(g, *n));
    if (!d || PyList_Append(out.get(), d.get()) < 0) return nullptr;
  }
  return out.release();
}

std::string not_found(const std::string& name) { return "Node not found: " + name; }

// Returns one of three shapes: the name with an error, the name with ambiguous and matches, or the
// location of the entity. Null is returned only when building a Python object failed.
PyObject* source_one(const DirGraph& g, const std::string& name, const std::optional<std::string>& node_type) {
  Resolution r = resolve_code_entity(g, name, node_type);
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  if (!r.found) {
    // The requested name is repeated in both unsuccessful shapes, so that in the answer to a list
    // of names the caller can see which one it belongs to.
    if (!put(d.get(), "name", str_obj(name))) return nullptr;
    if (r.candidates.empty()) {
      if (!put(d.get(), "error", str_obj(not_found(name)))) return nullptr;
    } else if (!put(d.get(), "ambiguous", Py_NewRef(Py_True)) ||
               !put(d.get(), "matches", node_dict_list(g, r.candidates))) {
      return nullptr;
    }
    return d.release();
  }
  const NodeData& n = *g.node_weight(*r.found);
  // On success, name is the title of the node and qualified_name its id, whichever of the three
  // readings found it. They can therefore differ from the text that was asked for.
  if (!put(d.get(), "type", str_obj(type_name_of(g, n))) || !put(d.get(), "name", value_to_py(n.title_view().get())) ||
      !put(d.get(), "qualified_name", value_to_py(n.id_view().get())))
    return nullptr;
  // Filled only from integer values. If either end is missing or of another kind, line_count is
  // left out, while the values that do exist are still copied as they are.
  std::optional<int64_t> first, last;
  for (const char* key : {"file_path", "line_number", "end_line"}) {
    std::optional<ValueView> v = n.properties.get(intern_key(key));
    if (!v) continue;
    if (!put(d.get(), key, value_to_py(v->get()))) return nullptr;
    if ((*v)->is(ValueTag::Int64)) (std::string_view(key) == "line_number" ? first : last) = (*v)->as_int64();
  }
  if (first && last && !put(d.get(), "line_count", PyLong_FromLongLong(*last - *first + 1))) return nullptr;
  if (std::optional<ValueView> sig = n.get_field("signature"); sig && !put(d.get(), "signature", value_to_py(sig->get())))
    return nullptr;
  return d.release();
}

PyObject* kg_source(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"name", ParamKind::Positional, true}, {"node_type"}};
  PyObject* a[2];
  if (!parse_args("source", params, args, nargs, kwnames, a)) return nullptr;
  std::vector<std::string> names;
  // Only a real Python list selects the form with several names. Any other object, a tuple
  // included, is handed to the conversion of a single name.
  bool many = PyList_Check(a[0]);
  if (many) {
    // PyList_GetItem returns a borrowed reference, so nothing is released here. One unsuitable
    // item fails the whole call before any lookup has started.
    for (Py_ssize_t i = 0; i < PyList_Size(a[0]); ++i) {
      std::string one;
      if (!arg_str(PyList_GetItem(a[0], i), "name", one)) return nullptr;
      names.push_back(std::move(one));
    }
  } else {
    // A single name travels through the same vector, which is why front() below is valid whenever
    // many is false. An empty list has no front, but it takes the other branch and yields an empty
    // list.
    names.emplace_back();
    if (!arg_str(a[0], "name", names.back())) return nullptr;
  }
  std::optional<std::string> node_type;
  if (!arg_opt_str(a[1], "node_type", node_type)) return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    if (!many) return source_one(*s.inner, names.front(), node_type);
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    for (const std::string& name : names) {
      // A name that cannot be resolved still yields a dict, so the answer has one entry per
      // requested name, in the same order.
      Ref d = Ref::steal(source_one(*s.inner, name, node_type));
      if (!d || PyList_Append(out.get(), d.get()) < 0) return nullptr;
    }
    return out.release();
  });
}

// The key of an incoming group whose connection type has no outgoing group
// of the same name.
std::string reverse_name(const std::string& conn) {
  // Connection types outside this table fall through to a generic key, so HAS_WELL becomes
  // "incoming_HAS_WELL" while CALLS becomes "called_by".
  static constexpr std::pair<std::string_view, std::string_view> kReverse[] = {
      {"CALLS", "called_by"},      {"DEFINES", "defined_by"}, {"EXTENDS", "extended_by"},
      {"USES_TYPE", "used_by"},    {"HAS_METHOD", "method_of"}, {"IMPLEMENTS", "implemented_by"}};
  for (const auto& [type, key] : kReverse)
    if (conn == type) return std::string(key);
  return "incoming_" + conn;
}

// Connection type name -> node indices, groups in the order they were made.
class Groups {
 public:
  // Finds the group by a linear search, which suits a small number of connection types and keeps
  // the groups in order of first use. Repeated nodes are stored as they come; unique_node_dicts
  // drops them later.
  void add(const std::string& conn, uint32_t node) {
    for (auto& [name, nodes] : groups_)
      if (name == conn) {
        nodes.push_back(node);
        return;
      }
    groups_.push_back({conn, {node}});
  }
  bool contains(const std::string& conn) const {
    return std::any_of(groups_.begin(), groups_.end(), [&](const auto& gr) { return gr.first == conn; });
  }
  const std::vector<std::pair<std::string, std::vector<uint32_t>>>& items() const { return groups_; }

 private:
  std::vector<std::pair<std::string, std::vector<uint32_t>>> groups_;
};

// Every node within `hops` undirected steps of `start`, without `start`.
absl::flat_hash_set<uint32_t> neighbourhood(const DirGraph& g, uint32_t start, uint64_t hops,
                                            std::vector<uint32_t>& order) {
  // The start counts as seen from the outset, so it never enters a frontier or the order, even
  // when a cycle leads back to it.
  absl::flat_hash_set<uint32_t> seen{start};
  std::vector<uint32_t> frontier{start};
  // Each turn covers one more step. An empty frontier ends the search early, so a very large hop
  // count costs no more than walking everything reachable.
  for (uint64_t level = 0; level < hops && !frontier.empty(); ++level) {
    std::vector<uint32_t> next;
    for (uint32_t n : frontier)
      for (NodeIndex m : g.graph.neighbors_undirected(n))
        if (seen.insert(m).second) next.push_back(m);
    // The set answers membership but has no useful order, so the nodes are also recorded level by
    // level, nearest first. The caller relies on this for a repeatable result.
    order.insert(order.end(), next.begin(), next.end());
    frontier = std::move(next);
  }
  seen.erase(start);
  return seen;
}

// Each node once (first occurrence), vacant slots skipped.
PyObject* unique_node_dicts(const DirGraph& g, const std::vector<uint32_t>& nodes) {
  // Keeps the first occurrence: the nodes 7, 3, 7, 5 give 7, 3, 5. Two nodes joined by several
  // connections of one type would otherwise be listed repeatedly.
  absl::flat_hash_set<uint32_t> seen;
  std::vector<uint32_t> unique;
  for (uint32_t n : nodes)
    if (seen.insert(n).second) unique.push_back(n);
  return node_dict_list(g, unique);
}

// The index must belong to a live node, as it does when it comes from resolve_code_entity. The
// dict holds the node itself, its file if known, and one list of nodes per connection type and
// direction.
PyObject* context_of(const DirGraph& g, uint32_t e, uint64_t hops) {
  const NodeData& node = *g.node_weight(e);
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put(d.get(), "node", node_dict(g, node))) return nullptr;
  if (std::optional<ValueView> fp = node.get_field("file_path"); fp && (*fp)->is(ValueTag::String))
    if (!put(d.get(), "defined_in", value_to_py(fp->get()))) return nullptr;

  // With a single hop the direct connections are the whole answer, so the neighbourhood search is
  // skipped and near stays empty and unused.
  bool wide = hops >= 2;
  std::vector<uint32_t> order;
  absl::flat_hash_set<uint32_t> near = wide ? neighbourhood(g, e, hops, order) : absl::flat_hash_set<uint32_t>{};
  Groups outgoing, incoming;
  // With one hop every weighted connection counts, including one from the entity to itself, so a
  // recursive function appears among its own callees. With more hops that connection drops out,
  // because near does not contain the entity.
  for (EdgeRef edge : g.graph.edges_directed(e, Direction::Outgoing))
    if (edge.weight && (!wide || near.contains(edge.target)))
      outgoing.add(g.interner.resolve(edge.weight->connection_type), edge.target);
  for (EdgeRef edge : g.graph.edges_directed(e, Direction::Incoming))
    if (edge.weight && (!wide || near.contains(edge.source)))
      incoming.add(g.interner.resolve(edge.weight->connection_type), edge.source);
  if (wide) {
    // Adds the connections between nearby nodes to the outgoing groups. If e calls a and a calls
    // b, two hops list both a and b under CALLS. Connections back to e are left out here, since
    // the incoming groups already hold them.
    for (uint32_t w : order)
      for (EdgeRef edge : g.graph.edges_directed(w, Direction::Outgoing))
        if (edge.weight && edge.target != e && near.contains(edge.target))
          outgoing.add(g.interner.resolve(edge.weight->connection_type), edge.target);
  }
  // The name of the connection type serves as the key, and the incoming groups follow below, so
  // the outgoing groups have to be complete before the keys of the incoming ones are chosen.
  for (const auto& [conn, nodes] : outgoing.items())
    if (!put(d.get(), conn, unique_node_dicts(g, nodes))) return nullptr;
  for (const auto& [conn, nodes] : incoming.items()) {
    // The key depends on the other direction. Callers appear under "called_by" when the entity
    // calls nothing itself, but under "incoming_CALLS" when there is an outgoing CALLS group, so a
    // reader of the dict has to look for both.
    std::string key = outgoing.contains(conn) ? "incoming_" + conn : reverse_name(conn);
    if (!put(d.get(), key, unique_node_dicts(g, nodes))) return nullptr;
  }
  return d.release();
}

PyObject* kg_context(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"name", ParamKind::Positional, true}, {"node_type"}, {"hops"}};
  PyObject* a[3];
  if (!parse_args("context", params, args, nargs, kwnames, a)) return nullptr;
  std::string name;
  std::optional<std::string> node_type;
  std::optional<uint64_t> hops;
  if (!arg_str(a[0], "name", name) || !arg_opt_str(a[1], "node_type", node_type) || !arg_opt_u64(a[2], "hops", hops))
    return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    const DirGraph& g = *s.inner;
    Resolution r = resolve_code_entity(g, name, node_type);
    // A missing hop count and 0 both become 1, so context_of never receives fewer than one hop.
    if (r.found) return context_of(g, *r.found, std::max<uint64_t>(hops.value_or(1), 1));
    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    // Reports failure with the same keys as source does, except that the requested name is not
    // repeated as an entry of its own.
    if (r.candidates.empty()) {
      if (!put(d.get(), "error", str_obj(not_found(name)))) return nullptr;
    } else if (!put(d.get(), "ambiguous", Py_NewRef(Py_True)) ||
               !put(d.get(), "matches", node_dict_list(g, r.candidates))) {
      return nullptr;
    }
    return d.release();
  });
}

// Holds copies of the texts, so the entries can be reversed and sorted without regard to the nodes
// they came from. Fields that a node lacks keep their defaults, an empty text or 0.
struct TocEntry {
  std::string type;
  std::string name;
  std::string qualified_name;
  int64_t line_number = 0;
  int64_t end_line = 0;
  std::optional<std::string> signature;
};

// Returns 0 both for a missing field and for one that is not an integer, so callers cannot tell
// these cases from a stored 0.
int64_t int_field(const NodeData& n, std::string_view key) {
  std::optional<ValueView> v = n.get_field(key);
  return v && (*v)->is(ValueTag::Int64) ? (*v)->as_int64() : 0;
}

// Scans the File nodes and compares ids with the path byte by byte. Nothing is normalised, so
// "./a.py" does not find a file stored as "a.py".
std::optional<uint32_t> find_file(const DirGraph& g, const std::string& path) {
  std::optional<IdList> files = g.type_indices.get("File");
  if (!files) return std::nullopt;
  for (uint32_t idx : *files) {
    const NodeData* n = g.node_weight(idx);
    if (!n) continue;
    ValueView id = n->id_view();
    if (const std::string* s = string_of(id); s && *s == path) return idx;
  }
  return std::nullopt;
}

// The signature key is present only when the node had a string signature, whereas the other five
// keys are always there.
PyObject* toc_entry_dict(const TocEntry& t) {
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put(d.get(), "type", str_obj(t.type)) || !put(d.get(), "name", str_obj(t.name)) ||
      !put(d.get(), "qualified_name", str_obj(t.qualified_name)) ||
      !put(d.get(), "line_number", PyLong_FromLongLong(t.line_number)) ||
      !put(d.get(), "end_line", PyLong_FromLongLong(t.end_line)))
    return nullptr;
  if (t.signature && !put(d.get(), "signature", str_obj(*t.signature))) return nullptr;
  return d.release();
}

PyObject* toc_of(const DirGraph& g, const std::string& path) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  std::optional<uint32_t> file = find_file(g, path);
  // An unknown path is an ordinary answer with an error entry, not an exception, in keeping with
  // the other code lookups.
  if (!file) {
    if (!put(d.get(), "error", str_obj("File not found: " + path))) return nullptr;
    return d.release();
  }
  constexpr InternedKey kDefines = intern_key("DEFINES");
  std::vector<TocEntry> entries;
  for (EdgeRef edge : g.graph.edges_directed(*file, Direction::Outgoing)) {
    // Compares interned keys instead of texts, so connections of other types are rejected without
    // resolving their names.
    if (!edge.weight || edge.weight->connection_type != kDefines) continue;
    const NodeData* n = g.node_weight(edge.target);
    if (!n) continue;
    TocEntry t;
    t.type = type_name_of(g, *n);
    ValueView title = n->title_view();
    if (const std::string* s = string_of(title)) t.name = *s;
    ValueView id = n->id_view();
    if (const std::string* s = string_of(id)) t.qualified_name = *s;
    t.line_number = int_field(*n, "line_number");
    t.end_line = int_field(*n, "end_line");
    if (std::optional<ValueView> sig = n->get_field("signature"))
      if (const std::string* s = string_of(*sig)) t.signature = *s;
    entries.push_back(std::move(t));
  }
  // The connection lists yield the newest connection first; the entries keep
  // the order in which the connections were made.
  std::reverse(entries.begin(), entries.end());
  // The sort must be stable so that entries on the same line keep the order set up by the reversal
  // above. Entries without a line number carry 0 and therefore come first.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const TocEntry& a, const TocEntry& b) { return a.line_number < b.line_number; });
  // Counts the entries per type by a linear search, which is enough for the few types found in one
  // file.
  std::vector<std::pair<std::string, uint64_t>> summary;
  for (const TocEntry& t : entries) {
    auto it = std::find_if(summary.begin(), summary.end(), [&](const auto& p) { return p.first == t.type; });
    if (it == summary.end()) summary.push_back({t.type, 1});
    else ++it->second;
  }
  // Each type occurs once, so the pairs are effectively ordered by type name. The dict is filled
  // in this order and keeps it.
  std::sort(summary.begin(), summary.end());
  Ref list = Ref::steal(PyList_New(0));
  Ref counts = Ref::steal(PyDict_New());
  if (!list || !counts) return nullptr;
  for (const TocEntry& t : entries) {
    Ref e = Ref::steal(toc_entry_dict(t));
    if (!e || PyList_Append(list.get(), e.get()) < 0) return nullptr;
  }
  for (const auto& [type, n] : summary)
    if (!put(counts.get(), type, PyLong_FromUnsignedLongLong(n))) return nullptr;
  // release() hands the reference to put, which owns it from then on even if it fails. If an
  // earlier put fails, the later calls are not evaluated and the Refs still release their objects.
  if (!put(d.get(), "file", str_obj(path)) || !put(d.get(), "entities", list.release()) ||
      !put(d.get(), "summary", counts.release()))
    return nullptr;
  return d.release();
}

PyObject* kg_toc(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"file_path", ParamKind::Positional, true}};
  PyObject* a[1];
  if (!parse_args("toc", params, args, nargs, kwnames, a)) return nullptr;
  std::string path;
  if (!arg_str(a[0], "file_path", path)) return nullptr;
  // The path is captured by reference, which is fine because the lambda runs within this call.
  return with_claim<false>(self, [&](const KgState& s) { return toc_of(*s.inner, path); });
}

// Works on a copy of the entry and adds the flag to those already there, so the calling convention
// chosen by fast_method is kept.
PyMethodDef static_method(PyMethodDef def) {
  def.ml_flags |= METH_STATIC;
  return def;
}

// The array has static storage, so the entries remain valid for as long as Python refers to them.
const PyMethodDef g_methods[] = {
    fast_method("node_type_counts", kg_node_type_counts,
                OB_DOC("node_type_counts($self)",
                       "Returns a dict of {node_type: count} using the type index (O(type_count)).")),
    fast_method("label_pair_counts", kg_label_pair_counts,
                OB_DOC("label_pair_counts($self)",
                       "The connectivity statistics of the query planner: a list of\n"
                       "(source type, connection type, target type, count) tuples.\n"
                       "The first call costs a pass over all connections; later calls read the\n"
                       "cached snapshot. Connection changes (Cypher CREATE or DELETE,\n"
                       "add_connections) invalidate it.")),
    fast_method("explain", kg_explain,
                OB_DOC("explain($self)",
                       "Returns a string representation of the query execution plan.\n\n"
                       "Example: \"TYPE_FILTER Prospect (6775 nodes) -> TRAVERSE HAS_ESTIMATE (10954 nodes)\"")),
    fast_method("selection", kg_selection, OB_DOC("selection($self)", "")),
    fast_method("schema_text", kg_schema_text, OB_DOC("schema_text($self)", "")),
    static_method(fast_method(
        "explain_mcp", kg_explain_mcp,
        OB_DOC("explain_mcp()", "Return a self-contained XML quickstart for setting up a Ombrix MCP server."))),
    fast_method("find", guard_memory<kg_find>,
                OB_DOC("find($self, name, node_type=None, match_type=None)",
                       "Find code entities by name with disambiguation context.\n"
                       "match_type: \"exact\" (default, case-sensitive), \"contains\" or \"starts_with\"\n"
                       "(both case-insensitive). Returns a list of node dicts.")),
    fast_method("source", kg_source,
                OB_DOC("source($self, name, node_type=None)",
                       "Return file paths and line ranges of a code entity, or of each entity of a\n"
                       "list of names. Accepts qualified names, a '::' suffix or a short name.")),
    fast_method("context", guard_memory<kg_context>,
                OB_DOC("context($self, name, node_type=None, hops=None)",
                       "Return the full neighborhood of a code entity, grouped by relationship.")),
    fast_method("toc", kg_toc, OB_DOC("toc($self, file_path)", "Return a table of contents for a file.")),
};

}  // namespace

// The table has no terminating null entry. Its length travels with the span, so a consumer that
// needs a terminator has to add one itself.
std::span<const PyMethodDef> kg_introspect_methods() { return g_methods; }

}  // namespace ombrix::py
