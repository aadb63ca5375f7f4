// The chain operation.
#include <algorithm>
#include <cmath>
#include <map>

#include "graph/blueprint/compute/common.h"
#include "graph/blueprint/compute/operations.h"

namespace ombrix::blueprint::compute {

namespace {

// One row of a group: the parsed order_by value used only for sorting, and the row's pk text,
// which is what reaches the output. The id is an owned string because members stay in the groups
// after the chunk they came from is gone.
struct ChainMember {
  ExprValue order;
  std::string id;
};

// The is-less test of the stable sort of a group; pairs of other kinds
// count as equal and keep their file order.
bool order_less(const ExprValue& a, const ExprValue& b) {
  using K = ExprValue::Kind;
  // Nulls sort before every other value; two nulls give false both ways and so count as equal.
  if (a.is_null()) return !b.is_null();
  if (b.is_null()) return false;
  if (a.kind() == K::Bool && b.kind() == K::Bool) return !a.as_bool() && b.as_bool();
  // Ints are compared as ints because a double cannot tell large neighbours apart:
  // 9007199254740992 and 9007199254740993 convert to the same double.
  if (a.kind() == K::Int && b.kind() == K::Int) return a.as_int() < b.as_int();
  const bool an = a.kind() == K::Int || a.kind() == K::Float, bn = b.kind() == K::Int || b.kind() == K::Float;
  if (an && bn) {
    const double x = a.kind() == K::Int ? static_cast<double>(a.as_int()) : a.as_float();
    const double y = b.kind() == K::Int ? static_cast<double>(b.as_int()) : b.as_float();
    return x < y;
  }
  if (a.kind() == K::String && b.kind() == K::String) return a.as_string() < b.as_string();
  return false;
}

}  // namespace

// Reads the whole source into groups, sorts each group, and writes one row per pair of neighbours,
// so memory grows with the number of source rows. The blueprint is edited only after the file is
// committed, so a failure on the way leaves it as it was.
Expected<void, std::string> run_chain(const ComputeOp::Chain& op, Blueprint& blueprint, const fs::Path& root) {
  OB_ASSIGN_OR_RETURN(std::optional<Source> source, resolve_source(blueprint, op.from, root, SourceOp::Chain));
  if (!source) return {};
  // The dereference relies on resolve_source, which refuses a Chain source that has no pk.
  const std::string pk = *source->spec->pk;
  OB_ASSIGN_OR_RETURN(SourceReader reader, SourceReader::open(source->path, "chain"));
  const std::vector<std::string> headers = reader.headers();
  auto pk_col = position_of_column(headers, pk);
  if (!pk_col) return unexpected("chain: pk column '" + pk + "' not in csv headers");
  auto order_col = position_of_column(headers, op.order_by);
  if (!order_col) return unexpected("chain: order_by column '" + op.order_by + "' not in csv headers");
  std::vector<size_t> group_cols;
  for (const std::string& g : op.group_by) {
    auto c = position_of_column(headers, g);
    if (!c) return unexpected("chain: group_by column '" + g + "' not in csv headers");
    group_cols.push_back(*c);
  }
  // With a null hint parse_cell_value falls back to trying int, then float, then text.
  const std::string* order_hint = source->spec->properties.find(op.order_by);

  // Group keys are the group_by texts joined by U+001F, in byte order.
  std::map<std::string, std::vector<ChainMember>> groups;
  std::string key;
  for (;;) {
    OB_ASSIGN_OR_RETURN(std::optional<CsvTable> chunk, reader.next());
    if (!chunk) break;
    for (size_t r = 0; r < chunk->row_count(); ++r) {
      key.clear();
      for (size_t i = 0; i < group_cols.size(); ++i) {
        // The separator keeps different tuples apart: without it ("ab", "c") and ("a", "bc") would
        // both become "abc". With no group_by columns the key stays empty and all rows form one
        // group.
        if (i > 0) key += '\x1F';
        key += chunk->text(r, group_cols[i]);
      }
      groups[key].push_back(
          ChainMember{parse_cell_value(chunk->text(r, *order_col), order_hint), std::string(chunk->text(r, *pk_col))});
    }
  }

  const std::string file = "chain_" + sanitize_file_stem(op.edge) + ".csv";
  OB_ASSIGN_OR_RETURN(CsvOutput out, CsvOutput::create(output_path(root, file), "chain"));
  const std::string prev = pk + "_prev", next = pk + "_next";
  out.field(prev);
  out.field(next);
  out.field("step_index");
  if (auto w = out.end_record(); !w) return unexpected("chain: write header: " + w.error());
  for (auto& [k, members] : groups) {
    std::stable_sort(members.begin(), members.end(),
                     [](const ChainMember& a, const ChainMember& b) { return order_less(a.order, b.order); });
    // Writing the bound as i + 1 avoids unsigned wrap-around, and a group of one member yields no
    // row. For sorted ids A, B, A, C the rows are A,B,0 then B,A,1 then A,C,0. The search for step
    // stops at i at the latest.
    for (size_t i = 0; i + 1 < members.size(); ++i) {
      // The position of the first member with this id (its own, for
      // distinct ids).
      size_t step = 0;
      while (members[step].id != members[i].id) ++step;
      out.field(members[i].id);
      out.field(members[i + 1].id);
      out.field(std::to_string(step));
      if (auto w = out.end_record(); !w) return unexpected("chain: write row: " + w.error());
    }
  }
  if (auto f = out.commit(); !f) return unexpected("chain: flush: " + f.error());
  // Source holds a const pointer, so the entry is looked up again for editing.
  NodeSpec* target = find_node_spec_mut(blueprint, op.from);
  if (!target) return unexpected(std::string("source spec disappeared between resolve and mutate"));
  JunctionEdge edge;
  edge.csv = output_csv_text(file);
  edge.source_fk = prev;
  edge.target = op.from;
  edge.target_fk = next;
  edge.properties = {"step_index"};
  edge.property_types.insert_or_assign("step_index", "int");
  // An existing junction edge of the same name is replaced.
  target->connections.junction_edges.insert_or_assign(op.edge, std::move(edge));
  return {};
}

}  // namespace ombrix::blueprint::compute
