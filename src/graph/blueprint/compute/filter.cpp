// The filter operation.
#include "graph/blueprint/compute/common.h"
#include "graph/blueprint/compute/operations.h"

namespace ombrix::blueprint::compute {

Expected<void, std::string> run_filter(const ComputeOp::Filter& op, Blueprint& blueprint, const fs::Path& root) {
  // Parsing comes before any file is opened, so a malformed expression fails without touching the
  // disk.
  auto where = Expr::parse(op.where);
  if (!where) return unexpected("filter 'where' expression: " + where.error().display());
  OB_ASSIGN_OR_RETURN(std::optional<Source> source, resolve_source(blueprint, op.from, root, SourceOp::Filter));
  // With no source to read, the operation succeeds without writing a file or changing the
  // blueprint.
  if (!source) return {};
  OB_ASSIGN_OR_RETURN(SourceReader reader, SourceReader::open(source->path, "filter"));
  const std::vector<std::string> headers = reader.headers();
  RowContext row(headers, type_hints(*source->spec));
  // The stem comes from the new type when there is one: from "Person" into "Adult" gives
  // "Adult_filtered.csv", without `into` "Person_filtered.csv".
  const std::string file = sanitize_file_stem(op.into ? *op.into : op.from) + "_filtered.csv";
  OB_ASSIGN_OR_RETURN(CsvOutput out, CsvOutput::create(output_path(root, file), "filter"));
  if (!headers.empty()) {
    for (const std::string& h : headers) out.field(h);
    if (auto w = out.end_record(); !w) return unexpected("filter: write header: " + w.error());
  }
  for (;;) {
    OB_ASSIGN_OR_RETURN(std::optional<CsvTable> chunk, reader.next());
    if (!chunk) break;
    for (size_t r = 0; r < chunk->row_count(); ++r) {
      row.set_row(*chunk, r);
      auto keep = where->eval(row);
      if (!keep) return unexpected("filter 'where' eval: " + keep.error().display());
      if (!is_truthy(*keep)) continue;
      // Cells are copied as text, so the values that pass are not reformatted by the types used
      // for evaluation.
      for (size_t c = 0; c < chunk->width(); ++c) out.field(chunk->text(r, c));
      if (auto w = out.end_record(); !w) return unexpected("filter: write row: " + w.error());
    }
  }
  // The commit must precede the blueprint edits below; otherwise a failed flush would leave a node
  // type pointing at a file that was never completed.
  if (auto f = out.commit(); !f) return unexpected("filter: flush: " + f.error());
  if (op.into) {
    NodeSpec spec = derive_node_spec(*source->spec);
    spec.csv = output_csv_text(file);
    blueprint.nodes.insert_or_assign(*op.into, std::move(spec));
    return {};
  }
  // Without `into` only the CSV path of the existing spec changes, and its other settings stay.
  NodeSpec* target = find_node_spec_mut(blueprint, op.from);
  if (!target) return unexpected(std::string("source spec disappeared between resolve and mutate"));
  target->csv = output_csv_text(file);
  return {};
}

}  // namespace ombrix::blueprint::compute
