// The derive operation.
#include "absl/container/flat_hash_map.h"
#include "graph/blueprint/compute/common.h"
#include "graph/blueprint/compute/operations.h"

namespace ombrix::blueprint::compute {

namespace {

// One set column with its parsed expression. Its index in the set vector also addresses kinds and
// results, so the order must not change once the header plan is built.
struct CompiledSetEntry {
  std::string column;
  Expr expr;
};

}  // namespace

// Streams the source to a new file, replacing or appending the set columns, then points the type
// at that file. An error returns before commit and before the blueprint is touched.
Expected<void, std::string> run_derive(const ComputeOp::Derive& op, Blueprint& blueprint, const fs::Path& root) {
  std::vector<CompiledSetEntry> set;
  set.reserve(op.set.size());
  // Expressions are parsed before the source is resolved, so a syntax error is reported even when
  // the source file does not exist.
  for (const auto& e : op.set) {
    auto expr = Expr::parse(e.value);
    if (!expr) return unexpected("derive '" + e.key + "': expression: " + expr.error().display());
    set.push_back(CompiledSetEntry{e.key, std::move(*expr)});
  }
  OB_ASSIGN_OR_RETURN(std::optional<Source> source, resolve_source(blueprint, op.from, root, SourceOp::Derive));
  if (!source) return {};
  OB_ASSIGN_OR_RETURN(SourceReader reader, SourceReader::open(source->path, "derive"));
  const std::vector<std::string> headers = reader.headers();
  RowContext row(headers, type_hints(*source->spec));
  const std::string file = sanitize_file_stem(op.from) + "_derived.csv";
  OB_ASSIGN_OR_RETURN(CsvOutput out, CsvOutput::create(output_path(root, file), "derive"));

  // The header plan: source columns in place (a set column of the same name
  // replaces every one of them), then the new set columns in set order.
  // The names of `set` are distinct.
  absl::flat_hash_map<std::string, size_t> set_position;
  for (size_t i = 0; i < set.size(); ++i) set_position.emplace(set[i].column, i);
  // -1 marks a column copied unchanged; other values index set. With headers id, price and set
  // columns price, total, replaced is {-1, 0}, added is {1}, and the output header is id, price,
  // total.
  std::vector<int64_t> replaced(headers.size(), -1);
  for (size_t c = 0; c < headers.size(); ++c)
    if (auto it = set_position.find(headers[c]); it != set_position.end()) replaced[c] = static_cast<int64_t>(it->second);
  std::vector<size_t> added;
  for (size_t i = 0; i < set.size(); ++i)
    if (!position_of_column(headers, set[i].column)) added.push_back(i);

  for (const std::string& h : headers) out.field(h);
  for (size_t i : added) out.field(set[i].column);
  if (auto w = out.end_record(); !w) return unexpected("derive: write header: " + w.error());

  std::vector<ColumnKind> kinds(set.size());
  // Results are kept for the whole row because output follows column order, not set order, and
  // because one result may fill several columns of the same name.
  std::vector<ExprValue> results(set.size());
  std::string text;
  for (;;) {
    OB_ASSIGN_OR_RETURN(std::optional<CsvTable> chunk, reader.next());
    if (!chunk) break;
    for (size_t r = 0; r < chunk->row_count(); ++r) {
      row.set_row(*chunk, r);
      // Every expression sees the source values only.
      for (size_t i = 0; i < set.size(); ++i) {
        auto v = set[i].expr.eval(row);
        if (!v) return unexpected("derive '" + set[i].column + "': eval: " + v.error().display());
        // The kind must be recorded before the next line moves the value away.
        kinds[i].add(*v);
        results[i] = std::move(*v);
      }
      // Indexing replaced by c relies on the strict reader, which rejects records whose width
      // differs from the header's.
      for (size_t c = 0; c < chunk->width(); ++c) {
        if (replaced[c] < 0) {
          out.field(chunk->text(r, c));
        } else {
          text.clear();
          append_csv_text(text, results[static_cast<size_t>(replaced[c])]);
          out.field(text);
        }
      }
      for (size_t i : added) {
        text.clear();
        append_csv_text(text, results[i]);
        out.field(text);
      }
      if (auto w = out.end_record(); !w) return unexpected("derive: write row: " + w.error());
    }
  }
  if (auto f = out.commit(); !f) return unexpected("derive: flush: " + f.error());
  NodeSpec* target = find_node_spec_mut(blueprint, op.from);
  if (!target) return unexpected(std::string("source spec disappeared between resolve and mutate"));
  // The stored text is relative to the input root, so source_path leads a later operation on this
  // type to the file just committed.
  target->csv = output_csv_text(file);
  // The types seen in the results replace declared ones: a column that yielded 1 and 2.5 becomes a
  // float, and one with only nulls becomes "string".
  for (size_t i = 0; i < set.size(); ++i) target->properties.insert_or_assign(set[i].column, kinds[i].type_name());
  return {};
}

}  // namespace ombrix::blueprint::compute
