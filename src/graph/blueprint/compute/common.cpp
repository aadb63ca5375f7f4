/*
 * Carries a source file from disk to expression values and back to a computed CSV file.
 * resolve_source turns a type name into a spec and a path, SourceReader delivers that file in
 * chunks, and RowContext or parse_cell_value turns cells into values through the shared read_cell
 * rules. Results go back through append_csv_text and CsvOutput, which buffers records and
 * publishes them on commit. A RowContext needs set_row before a value is read, and a CsvOutput
 * needs end_record after the fields of each record and one commit at the end.
 */
#include "graph/blueprint/compute/common.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/text.h"
#include "graph/blueprint/compute_support.h"
#include "graph/io/export_csv.h"

namespace ombrix::blueprint::compute {

namespace {

// The size at which end_record drains the buffer; it is a threshold, not a limit, since a record
// is never split to fit.
constexpr size_t kOutputBuffer = 8192;
constexpr size_t kChunkRows = 32768;

std::string_view op_name(SourceOp op) {
  switch (op) {
    case SourceOp::Filter: return "filter";
    case SourceOp::Derive: return "derive";
    case SourceOp::Chain: return "chain";
    default: return "aggregate";
  }
}

bool is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Only a is lower-cased, so b must already be in lower case: "TRUE" matches "true", but "true"
// would not match "TRUE".
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// The reader's own text after its "CSV open {path}: " lead, which the
// operation's message states already.
std::string reader_reason(const std::string& message, std::string_view lead, const fs::Path& path) {
  // The lead is removed only when both it and the path match, so "CSV open /d/a.csv: denied"
  // becomes "denied"; a message of another shape is passed on whole.
  const std::string full = std::string(lead) + path.string() + ": ";
  return message.rfind(full, 0) == 0 ? message.substr(full.size()) : message;
}

}  // namespace

TypeHints type_hints(const NodeSpec& spec) {
  TypeHints out;
  for (const auto& e : spec.properties) out.insert_or_assign(e.key, e.value);
  return out;
}

// Names match exactly, including case, so "Int" selects Auto just as an absent type does.
CellType cell_type_of(const std::string* type_name) {
  if (!type_name) return CellType::Auto;
  const std::string_view type = *type_name;
  if (type == "int" || type == "integer") return CellType::Int;
  if (type == "str" || type == "string") return CellType::Str;
  if (type == "bool" || type == "boolean") return CellType::Bool;
  if (type == "float") return CellType::Float;
  return CellType::Auto;
}

CellReading read_cell(std::string_view cell, CellType type) {
  using K = ExprValue::Kind;
  CellReading out;
  const std::string_view t = trim_ws(cell);
  if (t.empty()) return out;
  // String is set before any parsing, so a cell that fails its declared type falls back to text
  // without further code.
  out.kind = K::String;
  switch (type) {
    case CellType::Int:
      if (read_i64(t, out.i)) out.kind = K::Int;
      return out;
    case CellType::Str: return out;
    case CellType::Bool:
      // The words are ASCII, so lower-casing ASCII letters decides alike.
      for (std::string_view w : {"0", "n", "no", "false"})
        if (ascii_iequals(t, w)) {
          out.kind = K::Bool;
          return out;
        }
      for (std::string_view w : {"1", "y", "yes", "true"})
        if (ascii_iequals(t, w)) {
          out.kind = K::Bool;
          out.b = true;
          return out;
        }
      return out;
    case CellType::Auto:
      // Under Auto "7" is Int, while "7.5" is not an int and falls through to Float. The Int rule
      // has no such second try: "7.5" there stays String.
      if (read_i64(t, out.i)) {
        out.kind = K::Int;
        return out;
      }
      [[fallthrough]];
    case CellType::Float:
      if (read_f64(t, out.d)) out.kind = K::Float;
      return out;
  }
  return out;
}

namespace {

// The text is taken from the cell as passed in, not from the trimmed view read_cell parsed, so " x
// " keeps its spaces.
ExprValue value_of_reading(const CellReading& r, std::string_view cell) {
  switch (r.kind) {
    case ExprValue::Kind::Null: return ExprValue::null();
    case ExprValue::Kind::Bool: return ExprValue::boolean(r.b);
    case ExprValue::Kind::Int: return ExprValue::integer(r.i);
    case ExprValue::Kind::Float: return ExprValue::floating(r.d);
    default: return ExprValue::string(std::string(cell));
  }
}

}  // namespace

ExprValue parse_cell_value(std::string_view cell, const std::string* type_name) {
  return value_of_reading(read_cell(cell, cell_type_of(type_name)), cell);
}

void append_csv_text(std::string& out, const ExprValue& value) {
  switch (value.kind()) {
    case ExprValue::Kind::Null: return;
    case ExprValue::Kind::Float: {
      const double d = value.as_float();
      if (std::isnan(d)) return;
      // The bound keeps the cast to int64_t in range and exact. 3.0 is written as "3" plus ".0",
      // so that it still looks like a float; 1e15 and the infinities fail the test and go to
      // format_float_plain.
      if (std::fabs(d) < 1e15 && d == std::trunc(d)) {
        append_int(out, static_cast<int64_t>(d));
        out += ".0";
        return;
      }
      out += format_float_plain(d);
      return;
    }
    default: value.append_text(out);
  }
}

std::string value_to_csv_text(const ExprValue& value) {
  std::string out;
  append_csv_text(out, value);
  return out;
}

std::string sanitize_file_stem(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    // The unsigned cast matters: where char is signed, a non-ASCII byte would be negative and pass
    // the ASCII test below. "Café A" gives "Caf__A", one underscore for the é and one for the
    // space.
    const auto lead = static_cast<unsigned char>(name[i]);
    if (lead < 0x80) {
      out += is_ascii_alnum(lead) ? name[i] : '_';
      ++i;
      continue;
    }
    // One "_" per character: skip the continuation bytes.
    out += '_';
    ++i;
    while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

// The result points into the blueprint, so edits through it change the document. A top-level type
// hides a sub-node type of the same name.
NodeSpec* find_node_spec_mut(Blueprint& blueprint, std::string_view name) {
  if (NodeSpec* top = blueprint.nodes.find(name)) return top;
  for (auto& e : blueprint.nodes)
    if (NodeSpec* sub = e.value.sub_nodes.find(name)) return sub;
  return nullptr;
}

NodeSpec derive_node_spec(const NodeSpec& source) {
  NodeSpec out;
  out.csv = source.csv;
  out.pk = source.pk;
  out.title = source.title;
  out.properties = source.properties;
  out.skipped = source.skipped;
  out.filter = source.filter;
  out.connections = source.connections;
  return out;
}

std::optional<size_t> position_of_column(const std::vector<std::string>& headers, std::string_view name) {
  for (size_t i = 0; i < headers.size(); ++i)
    if (headers[i] == name) return i;
  return std::nullopt;
}

// Checks run in the order declared type, pk (Chain only), csv, file. Missing declarations are
// errors, while a missing file gives an empty optional that callers treat as nothing to do. The
// returned Source borrows its spec from the blueprint.
Expected<std::optional<Source>, std::string> resolve_source(Blueprint& blueprint, const std::string& from,
                                                            const fs::Path& input_root, SourceOp op) {
  const NodeSpec* spec = find_node_spec_mut(blueprint, from);
  if (!spec) {
    if (op == SourceOp::Chain || op == SourceOp::Aggregate)
      return unexpected(std::string(op_name(op)) + ": source type '" + from + "' not declared");
    return unexpected("source type '" + from + "' not declared in blueprint");
  }
  if (op == SourceOp::Chain && !spec->pk) return unexpected("chain: source type '" + from + "' has no pk: declared");
  // Each SourceOp value returns from this switch, which is what lets the code after it dereference
  // csv.
  if (!spec->csv) {
    switch (op) {
      case SourceOp::Filter:
        return unexpected("source type '" + from + "' has no csv: declared (filter on synthesised types is deferred)");
      case SourceOp::Derive:
        return unexpected("source type '" + from + "' has no csv: declared (compute on synthesised types is deferred)");
      case SourceOp::Chain:
        return unexpected("chain: source type '" + from +
                          "' has no csv: declared (chain on synthesised types is deferred)");
      case SourceOp::Aggregate:
        return unexpected("aggregate: source type '" + from +
                          "' has no csv: declared (aggregate on synthesised types is deferred)");
    }
  }
  const fs::Path path = source_path(*spec->csv, input_root);
  OB_ASSIGN_OR_RETURN(bool exists, source_exists(path, op_name(op)));
  if (!exists) return std::optional<Source>();
  return std::optional<Source>(Source{spec, path});
}

fs::Path source_path(const std::string& csv, const fs::Path& input_root) {
  return csv.starts_with('/') ? fs::Path(csv) : input_root / csv;
}

Expected<bool, std::string> source_exists(const fs::Path& path, std::string_view op) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  // errno is saved at once, since later library calls may overwrite it.
  const int err = errno;
  // ENOTDIR means that a parent in the path is not a directory, so nothing can exist there either.
  if (err == ENOENT || err == ENOTDIR) return false;
  return unexpected(std::string(op) + ": open " + path.string() + ": " + fs::error_text(fs::errno_error(err)));
}

Expected<SourceReader, std::string> SourceReader::open(const fs::Path& path, std::string_view op,
                                                      std::string_view header_label, std::string_view row_label) {
  auto r = csv_open_streaming(path, kChunkRows, /*strict=*/true);
  if (!r) {
    const std::string& m = r.error();
    // The reader reports header and open failures as one error type; the start of the message
    // tells them apart and selects the label.
    if (m.rfind("CSV header ", 0) == 0)
      return unexpected(std::string(op) + ": " + std::string(header_label) + ": " +
                        reader_reason(m, "CSV header ", path));
    return unexpected(std::string(op) + ": open " + path.string() + ": " + reader_reason(m, "CSV open ", path));
  }
  return SourceReader(std::make_unique<CsvChunkReader>(std::move(*r)),
                      std::string(op) + ": " + std::string(row_label) + ": ");
}

SourceReader::SourceReader(std::unique_ptr<CsvChunkReader> reader, std::string row_prefix)
    : reader_(std::move(reader)), row_prefix_(std::move(row_prefix)) {
  read_ahead();
}

// The task captures the reader's heap address, not this, because the SourceReader may move while
// the read runs. ahead_ is declared after reader_ and is therefore destroyed first; the destructor
// of a std::async future waits for its task, so the reader outlives the read.
void SourceReader::read_ahead() {
  CsvChunkReader* r = reader_.get();
  ahead_ = std::async(std::launch::async, [r] { return r->next(); });
}

// Waits for the pending read, then starts the following one before handing over the chunk. After
// the end or an error no new read is started, so the future stays invalid and further calls return
// none.
Expected<std::optional<CsvTable>, std::string> SourceReader::next() {
  if (!ahead_.valid()) return std::optional<CsvTable>();
  Chunk chunk = ahead_.get();
  // The outer optional is empty at the end of the file; the inner Expected carries a failed read.
  if (!chunk) return std::optional<CsvTable>();
  if (!*chunk) return unexpected(row_prefix_ + chunk->error());
  read_ahead();
  return std::optional<CsvTable>(std::move(**chunk));
}

RowContext::RowContext(const std::vector<std::string>& headers, const TypeHints& hints) {
  types_.resize(headers.size(), CellType::Auto);
  for (size_t i = 0; i < headers.size(); ++i) {
    // try_emplace keeps the first position when a header repeats, which agrees with
    // position_of_column.
    first_.try_emplace(headers[i], i);
    if (auto it = hints.find(headers[i]); it != hints.end()) types_[i] = cell_type_of(&it->second);
  }
}

// Needs a prior set_row, whose table must still be alive, and a col within the headers given to
// the constructor.
ExprValue RowContext::value(size_t col) const {
  const std::string_view cell = table_->text(row_, col);
  return value_of_reading(read_cell(cell, types_[col]), cell);
}

std::optional<size_t> RowContext::column(std::string_view name) const {
  auto it = first_.find(absl::string_view(name.data(), name.size()));
  if (it == first_.end()) return std::nullopt;
  return it->second;
}

// Tries the remembered addresses before hashing the name. The comparison is between pointers, not
// characters, so equal text at another address takes the map path and gets an entry of its own.
std::optional<ExprValue> RowContext::lookup(std::string_view name) const {
  for (const auto& [text, col] : resolved_)
    if (text == name.data()) return value(col);
  auto it = first_.find(absl::string_view(name.data(), name.size()));
  if (it == first_.end()) return std::nullopt;
  // The cap keeps the linear scan short; names beyond the first 16 entries still resolve through
  // the map each time.
  if (resolved_.size() < 16) resolved_.emplace_back(name.data(), it->second);
  return value(it->second);
}

void ColumnKind::add(const ExprValue& v) {
  using K = ExprValue::Kind;
  if (v.is_null()) return;
  const K k = v.kind() == K::List ? K::String : v.kind();
  if (!seen_) {
    kind_ = k;
    seen_ = true;
  } else if (kind_ != k) {
    // Int then Float gives Float, and Int then Bool gives String. String is final, because no
    // later kind makes this test true again.
    const bool numbers = (kind_ == K::Int || kind_ == K::Float) && (k == K::Int || k == K::Float);
    kind_ = numbers ? K::Float : K::String;
  }
}

std::string ColumnKind::type_name() const {
  return seen_ ? std::string(value_kind_type_name(kind_)) : "string";
}

fs::Path output_path(const fs::Path& input_root, const std::string& file_name) {
  return input_root / "computed" / file_name;
}

std::string output_csv_text(const std::string& file_name) { return "computed/" + file_name; }

Expected<CsvOutput, std::string> CsvOutput::create(const fs::Path& path, std::string_view op) {
  const fs::Path dir = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return unexpected(std::string(op) + ": create " + dir.string() + ": " + ec.message());
  auto file = fs::AtomicFile::create(path);
  if (!file) return unexpected(std::string(op) + ": open " + path.string() + ": " + fs::error_text(file.error()));
  CsvOutput out(std::move(*file));
  // Draining happens only at record ends, so the buffer can pass the threshold by part of a
  // record; the double reserve usually leaves room for that without reallocating.
  out.buf_.reserve(kOutputBuffer * 2);
  return out;
}

void CsvOutput::field(std::string_view text) {
  if (fields_++ > 0) buf_ += ',';
  // An empty field adds nothing to the buffer, so end_record needs this flag to recognise a record
  // made of one empty field.
  last_field_empty_ = text.empty();
  append_csv_field(buf_, text);
}

Expected<void, std::string> CsvOutput::end_record() {
  // A lone empty field would read back as a blank line.
  if (fields_ == 1 && last_field_empty_) buf_ += "\"\"";
  buf_ += '\n';
  fields_ = 0;
  if (buf_.size() >= kOutputBuffer) return drain();
  return {};
}

Expected<void, std::string> CsvOutput::drain() {
  if (buf_.empty()) return {};
  Status s = file_.write(buf_);
  // The buffer is cleared even when the write failed, so those bytes are not retried. Callers must
  // stop at the first error and not go on to commit.
  buf_.clear();
  if (!s) return unexpected(fs::error_text(s.error()));
  return {};
}

Expected<void, std::string> CsvOutput::commit() {
  // The last records are usually still below the threshold, so they must be drained before the
  // file is renamed.
  OB_TRY(drain());
  Status s = file_.commit(/*sync=*/false);
  if (!s) return unexpected(fs::error_text(s.error()));
  return {};
}

}  // namespace ombrix::blueprint::compute
