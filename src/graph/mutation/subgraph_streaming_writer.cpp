/*
 * Turns rows of one node type into column files and then into a mapped column store, without
 * holding the typed values in memory. Each row opens with its id and title, takes its properties
 * in whatever order they arrive, and closes by padding the untouched columns, so all columns
 * advance together and a row number means the same row in each. Values a column cannot take go to
 * an overflow area kept in memory. Finishing closes the files before mapping them and checks each
 * column against the shared row count. The bitset at the end is independent of the writers and
 * maps sparse slots to dense numbers.
 */
#include "graph/mutation/subgraph_streaming_writer.h"

#include <bit>
#include <limits>

#include "common/fs.h"
#include "graph/storage/mapped/mmap_vec.h"

namespace ombrix {

namespace {

// Row counters are 32-bit, so a column holds at most 4294967295 rows and the push after that fails
// instead of wrapping to 0. The ranks of RankedBitset saturate at the same number.
constexpr uint32_t kMaxRows = std::numeric_limits<uint32_t>::max();

GraphError writer_error(std::string text) { return GraphError::io(IoError::custom(std::move(text))); }

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 text passes through
// unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Extension of the value file. The empty result for Mixed never names a file, because create
// returns before asking for it.
const char* ext_of(ColumnWriter::Variant v) {
  using V = ColumnWriter::Variant;
  switch (v) {
    case V::Int64: return ".i64";
    case V::Float64: return ".f64";
    case V::UniqueId: return ".u32";
    case V::Bool: return ".bool";
    case V::Date: return ".i32";
    case V::String: return ".str";
    case V::Mixed: break;
  }
  return "";
}

// Prefix of the error text; the caller appends the name of the kind it was given. Mixed takes
// every kind, so its empty text is not used.
const char* mismatch_message(ColumnWriter::Variant v) {
  using V = ColumnWriter::Variant;
  switch (v) {
    case V::Int64: return "TypeWriter::push_borrowed: expected Int64/Null, got ";
    case V::Float64: return "TypeWriter::push_borrowed: expected Float64/Int64/Null, got ";
    case V::UniqueId: return "TypeWriter::push_borrowed: expected UniqueId/Null, got ";
    case V::Bool: return "TypeWriter::push_borrowed: expected Boolean/Null, got ";
    case V::Date: return "TypeWriter::push_borrowed: expected DateTime/Null, got ";
    case V::String: return "TypeWriter::push_borrowed: expected String/Null, got ";
    case V::Mixed: break;
  }
  return "";
}

// The one conversion allowed is Int64 into a Float64 column; the reverse is refused because an
// integer cell cannot hold a fraction. TypeWriter asks this first to choose between column and
// overflow record, and push asks it again before writing.
bool accepts(ColumnWriter::Variant v, ValueRef::Kind k) {
  using V = ColumnWriter::Variant;
  using K = ValueRef::Kind;
  if (k == K::Null || v == V::Mixed) return true;
  switch (v) {
    case V::Int64: return k == K::Int64;
    case V::Float64: return k == K::Float64 || k == K::Int64;
    case V::UniqueId: return k == K::UniqueId;
    case V::Bool: return k == K::Bool;
    case V::Date: return k == K::Date;
    case V::String: return k == K::Str;
    case V::Mixed: break;
  }
  return true;
}

}  // namespace

// ---- ColumnWriter ----------------------------------------------------------------------

struct ColumnWriter::Files {
  std::optional<WriteBufferedFile> data;  // values, or the text bytes
  std::optional<WriteBufferedFile> off;   // String: u64 running totals
  // One byte per row, 1 for null. A null row still gets a zero in the value file, or a repeated
  // offset for text, so the position in each file follows from the row number.
  std::optional<WriteBufferedFile> null;
  fs::Path stem;                     // dir / encoded name
};

// The move operations and the destructor are defined here because Files is only declared in the
// header, and unique_ptr needs the complete type to delete it.
ColumnWriter::ColumnWriter(ColumnWriter&&) noexcept = default;
ColumnWriter& ColumnWriter::operator=(ColumnWriter&&) noexcept = default;
ColumnWriter::~ColumnWriter() = default;

ColumnWriter::Variant ColumnWriter::variant_of(std::string_view kind_text) {
  const std::string k = ascii_lower(kind_text);
  if (k == "int64") return Variant::Int64;
  if (k == "float64") return Variant::Float64;
  if (k == "uniqueid") return Variant::UniqueId;
  if (k == "bool" || k == "boolean") return Variant::Bool;
  if (k == "date" || k == "datetime") return Variant::Date;
  if (k == "string") return Variant::String;
  return Variant::Mixed;
}

Result<ColumnWriter> ColumnWriter::create(std::string_view kind_text, std::string_view column_name,
                                          const std::filesystem::path& dir) {
  ColumnWriter w;
  w.variant_ = variant_of(kind_text);
  w.name_ = std::string(column_name);
  w.dir_ = dir;
  // A Mixed column leaves files_ null; push relies on that to skip the null flag, and finalize
  // returns the in-memory values before it touches any file.
  if (w.variant_ == Variant::Mixed) return w;
  auto files = std::make_unique<Files>();
  // Column names come from data: encoded before they name a file.
  const std::string stem = fs::encode_name_component(column_name);
  files->stem = dir / stem;
  auto path = [&](const char* ext) { return dir / (stem + ext); };
  if (w.variant_ == Variant::String) {
    OB_ASSIGN_OR_RETURN(auto off, WriteBufferedFile::create(path(".off")));
    files->off.emplace(std::move(off));
    // The leading 0 gives n rows n + 1 offsets, so the text of row r is the bytes from offset r up
    // to offset r + 1. Rows "ab", null, "c" give 0, 2, 2, 3.
    OB_TRY(files->off->put<uint64_t>(0));
  }
  OB_ASSIGN_OR_RETURN(auto data, WriteBufferedFile::create(path(ext_of(w.variant_))));
  files->data.emplace(std::move(data));
  OB_ASSIGN_OR_RETURN(auto null, WriteBufferedFile::create(path(".null")));
  files->null.emplace(std::move(null));
  // The files are attached only once all of them exist; an earlier failure returns the error and
  // no writer.
  w.files_ = std::move(files);
  return w;
}

bool ColumnWriter::accepts(const ValueRef& v) const { return ombrix::accepts(variant_, v.kind); }

// Appends exactly one row: a value and, for file-backed columns, a null flag. Kind and row limit
// are checked before anything is written, and rows_ moves only after both writes succeeded.
Status ColumnWriter::push(const ValueRef& v) {
  if (!ombrix::accepts(variant_, v.kind))
    return unexpected(writer_error(std::string(mismatch_message(variant_)) + v.kind_name()));
  if (rows_ == kMaxRows) return unexpected(writer_error("TypeWriter column row count overflow > u32::MAX"));
  const bool null = v.kind == ValueRef::Kind::Null;
  switch (variant_) {
    case Variant::Mixed:
      mixed_.push_back(v.to_value());
      break;
    case Variant::Int64:
      OB_TRY(files_->data->put<int64_t>(null ? 0 : v.i));
      break;
    case Variant::Float64: {
      double x = 0.0;
      if (v.kind == ValueRef::Kind::Float64) x = v.f;
      // Integers beyond 2^53 in magnitude may round: 9007199254740993 is stored as
      // 9007199254740992.
      if (v.kind == ValueRef::Kind::Int64) x = static_cast<double>(v.i);
      OB_TRY(files_->data->put<double>(x));
      break;
    }
    case Variant::UniqueId:
      OB_TRY(files_->data->put<uint32_t>(null ? 0 : v.u));
      break;
    case Variant::Bool:
      OB_TRY(files_->data->put<uint8_t>(!null && v.b ? 1 : 0));
      break;
    case Variant::Date:
      OB_TRY(files_->data->put<int32_t>(null ? 0 : day_number_of(v.d)));
      break;
    case Variant::String: {
      const uint64_t n = null ? 0 : v.s.size();
      // Compared by subtraction because str_bytes_ + n could itself wrap around and pass the test.
      if (str_bytes_ > std::numeric_limits<uint64_t>::max() - n)
        return unexpected(writer_error("Str data cursor overflow"));
      str_bytes_ += n;
      // An empty text and a null both write no bytes and repeat the previous offset; only the null
      // flag tells them apart.
      if (n) OB_TRY(files_->data->write(v.s.data(), n));
      OB_TRY(files_->off->put<uint64_t>(str_bytes_));
      break;
    }
  }
  if (files_) OB_TRY(files_->null->put<uint8_t>(null ? 1 : 0));
  ++rows_;
  return {};
}

// Keeps a copy of the value in mixed_, so rows_ and the size of mixed_ grow in step here as they
// do in push.
Status ColumnWriter::push_owned(const Value& v) {
  if (variant_ != Variant::Mixed)
    return unexpected(writer_error(std::string(mismatch_message(variant_)) + value_tag_name(v.tag())));
  if (rows_ == kMaxRows) return unexpected(writer_error("TypeWriter column row count overflow > u32::MAX"));
  mixed_.push_back(v);
  ++rows_;
  return {};
}

namespace {

// Both files are opened for the same number of rows: 7 rows of int64_t mean 56 bytes of values and
// 7 null bytes.
template <class T>
Result<TypedColumn> map_fixed(const fs::Path& values_path, const fs::Path& null_path, uint32_t rows) {
  OB_ASSIGN_OR_RETURN(auto values, MmapVec<T>::open(values_path, rows));
  OB_ASSIGN_OR_RETURN(auto nulls, MmapBytes::open(null_path, rows));
  TypedColumn::Fixed<T> c{MmapOrVec<T>(std::move(values)), std::move(nulls)};
  return TypedColumn(TypedColumn::Storage(std::move(c)));
}

}  // namespace

// Meant to be called once per column: it moves the Mixed values out, or closes the files so that
// nothing more can be written.
Result<TypedColumn> ColumnWriter::finalize(uint32_t expected_rows) {
  if (variant_ == Variant::Mixed) {
    if (mixed_.size() != expected_rows)
      return unexpected(writer_error("TypeWriter Mixed column finalize: expected " + std::to_string(expected_rows) +
                                     " values, got " + std::to_string(mixed_.size())));
    return TypedColumn::mixed(std::move(mixed_));
  }
  // Closing flushes the write buffer. Mapping before that would miss the rows still held in
  // memory.
  if (files_->off) OB_TRY(files_->off->close());
  OB_TRY(files_->data->close());
  OB_TRY(files_->null->close());
  // A column that missed a row or took one too many would shift its later values against the other
  // columns, so the counts must agree exactly.
  if (rows_ != expected_rows)
    return unexpected(writer_error("TypeWriter::finalize: column " + name_ + " pushed " + std::to_string(rows_) +
                                   " rows, expected " + std::to_string(expected_rows)));
  const fs::Path& data = files_->data->path();
  const fs::Path& null = files_->null->path();
  switch (variant_) {
    case Variant::Int64: return map_fixed<int64_t>(data, null, expected_rows);
    case Variant::Float64: return map_fixed<double>(data, null, expected_rows);
    case Variant::UniqueId: return map_fixed<uint32_t>(data, null, expected_rows);
    case Variant::Bool: return map_fixed<uint8_t>(data, null, expected_rows);
    case Variant::Date: return map_fixed<int32_t>(data, null, expected_rows);
    case Variant::String: {
      // One entry more than rows, for the leading 0 written in create.
      OB_ASSIGN_OR_RETURN(auto offs, MmapVec<uint64_t>::open(files_->off->path(), uint64_t(expected_rows) + 1));
      OB_ASSIGN_OR_RETURN(auto bytes, MmapBytes::open(data, str_bytes_));
      OB_ASSIGN_OR_RETURN(auto nulls, MmapBytes::open(null, expected_rows));
      TypedColumn::StrCol c{MmapOrVec<uint64_t>(std::move(offs)), std::move(bytes), std::move(nulls)};
      return TypedColumn(TypedColumn::Storage(std::move(c)));
    }
    case Variant::Mixed: break;
  }
  return TypedColumn::mixed({});
}

// ---- TypeWriter ----------------------------------------------------------------------------

TypeWriter::TypeWriter(TypeWriter&&) noexcept = default;
TypeWriter& TypeWriter::operator=(TypeWriter&&) noexcept = default;
TypeWriter::~TypeWriter() = default;

// A store without an id or title column keeps the defaults, "mixed" and "string". The texts are
// later read by variant_of, where an unknown one gives a Mixed column.
TypeWriter::ColumnKinds TypeWriter::kinds_of(const ColumnStore& store) {
  ColumnKinds k;
  for (const auto& c : store.columns()) k.slot_kinds.emplace_back(c.type_name());
  if (store.id_column()) k.id_kind = std::string(store.id_column()->type_name());
  if (store.title_column()) k.title_kind = std::string(store.title_column()->type_name());
  return k;
}

Result<TypeWriter> TypeWriter::create(std::string type_name, InternedKey type_key, SharedSlots layout,
                                      const ColumnKinds& kinds, const StringInterner& interner,
                                      const std::filesystem::path& parent) {
  TypeWriter w;
  // The type directory belongs to the save's temporary directory, which the
  // save removes as a whole; it is made exclusively under a random name.
  OB_ASSIGN_OR_RETURN(auto dir, fs::ScratchDir::create(parent, fs::encode_name_component(type_name) + "_"));
  dir.keep();
  w.dir_ = dir.path();
  w.type_name_ = std::move(type_name);
  w.type_key_ = type_key;
  w.interner_ = &interner;
  const auto& keys = layout->keys();
  w.columns_.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    // Slots beyond the given kinds become Mixed, which accepts any value: with 5 keys and 3 kind
    // texts, slots 3 and 4 are held in memory.
    std::string_view kind = i < kinds.slot_kinds.size() ? std::string_view(kinds.slot_kinds[i]) : "mixed";
    OB_ASSIGN_OR_RETURN(auto c, ColumnWriter::create(kind, interner.resolve(keys[i]), w.dir_));
    w.columns_.push_back(std::move(c));
  }
  OB_ASSIGN_OR_RETURN(auto id, ColumnWriter::create(kinds.id_kind, "__id__", w.dir_));
  OB_ASSIGN_OR_RETURN(auto title, ColumnWriter::create(kinds.title_kind, "__title__", w.dir_));
  w.id_column_ = std::make_unique<ColumnWriter>(std::move(id));
  w.title_column_ = std::make_unique<ColumnWriter>(std::move(title));
  w.layout_ = std::move(layout);
  return w;
}

Status TypeWriter::push_borrowed(ColumnWriter& column, const ValueRef& v) { return column.push(v); }

Result<TypedColumn> TypeWriter::finalize(ColumnWriter& column, uint32_t expected_rows) {
  return column.finalize(expected_rows);
}

// Slots 0 to 63 use the single word, later ones the list: slot 130 is word (130 - 64) / 64 = 1,
// bit 66 % 64 = 2. A word not yet in the list counts as clear, since mark_slot adds words only on
// demand.
bool TypeWriter::slot_filled(size_t s) const {
  if (s < 64) return (filled_low_ >> s) & 1;
  const size_t w = (s - 64) / 64;
  return w < filled_high_.size() && ((filled_high_[w] >> ((s - 64) % 64)) & 1);
}

void TypeWriter::mark_slot(size_t s) {
  if (s < 64) {
    filled_low_ |= uint64_t(1) << s;
    return;
  }
  const size_t w = (s - 64) / 64;
  if (filled_high_.size() <= w) filled_high_.resize(w + 1, 0);
  filled_high_[w] |= uint64_t(1) << ((s - 64) % 64);
}

Status TypeWriter::begin_row(const ValueRef& id, const ValueRef& title) {
  OB_TRY(push_borrowed(*id_column_, id));
  OB_TRY(push_borrowed(*title_column_, title));
  filled_low_ = 0;
  // Zeroes the words but keeps their number, so a wide row's list is not grown again for each
  // following row.
  filled_high_.assign(filled_high_.size(), 0);
  record_.clear();
  in_row_ = true;
  return {};
}

// Must run between begin_row and end_row. The value goes to its slot's column if that takes the
// kind, otherwise into the row's overflow record; the slot then stays unmarked and end_row puts a
// null in the column.
Status TypeWriter::push_row_borrowed(InternedKey key, const ValueRef& v) {
  if (auto slot = layout_->slot_of(key); slot && *slot < columns_.size() && columns_[*slot].accepts(v)) {
    // A second value would give this column one more row than the others.
    if (slot_filled(*slot))
      return unexpected(writer_error("TypeWriter::push_row_borrowed: slot " + std::to_string(*slot) +
                                     " filled twice in one row"));
    OB_TRY(push_borrowed(columns_[*slot], v));
    mark_slot(*slot);
    return {};
  }
  // Every column accepts null, so a null gets here only when its key has no column, and it is
  // dropped without a record.
  if (v.kind == ValueRef::Kind::Null) return {};
  if (!record_.add(key, v))
    return unexpected(writer_error("TypeWriter::push_row_borrowed: text longer than u32::MAX bytes"));
  return {};
}

Status TypeWriter::push_row_owned(InternedKey key, const Value& v) {
  if (auto slot = layout_->slot_of(key); slot && *slot < columns_.size() &&
                                         columns_[*slot].variant() == ColumnWriter::Variant::Mixed) {
    if (slot_filled(*slot))
      return unexpected(writer_error("TypeWriter::push_row_borrowed: slot " + std::to_string(*slot) +
                                     " filled twice in one row"));
    OB_TRY(columns_[*slot].push_owned(v));
    mark_slot(*slot);
    return {};
  }
  return unexpected(writer_error(std::string("TypeWriter: a ") + value_tag_name(v.tag()) + " value of property '" +
                                 interner_->resolve(key) + "' fits no column file nor overflow record"));
}

Result<uint32_t> TypeWriter::end_row() {
  static const ValueRef kNull;
  // Pads each column without a value, so that all of them end the row with the same length.
  for (size_t s = 0; s < columns_.size(); ++s)
    if (!slot_filled(s)) OB_TRY(push_borrowed(columns_[s], kNull));
  if (!record_.empty()) has_overflow_ = true;
  const auto& rec = record_.finish();
  overflow_data_.insert(overflow_data_.end(), rec.begin(), rec.end());
  // Added for every row, even one without overflow entries, so the record of row r always lies
  // between offsets r and r + 1.
  overflow_offsets_.push_back(overflow_data_.size());
  in_row_ = false;
  if (row_count_ == kMaxRows) return unexpected(writer_error("TypeWriter: row count overflow > u32::MAX"));
  return row_count_++;
}

Result<uint32_t> TypeWriter::write_row(const ColumnStore& source, uint32_t row) {
  auto ref_of = [](const std::optional<Value>& v) {
    if (!v) return ValueRef::null();
    return ValueRef::of(*v).value_or(ValueRef::null());
  };
  // Kept in locals because the references passed to begin_row may borrow their text; the values
  // must live until it has been written.
  const auto id = source.get_id(row);
  const auto title = source.get_title(row);
  OB_TRY(begin_row(ref_of(id), ref_of(title)));
  // The writer passes itself as the receiver of the row's properties, so the row must already be
  // open.
  OB_TRY(source.row_values(row, *this));
  return end_row();
}

Result<ColumnStore> TypeWriter::finish() {
  ColumnStore::Parts p;
  p.columns.reserve(columns_.size());
  for (auto& c : columns_) {
    OB_ASSIGN_OR_RETURN(auto col, finalize(c, row_count_));
    p.columns.push_back(std::move(col));
  }
  OB_ASSIGN_OR_RETURN(auto id, finalize(*id_column_, row_count_));
  OB_ASSIGN_OR_RETURN(auto title, finalize(*title_column_, row_count_));
  p.id_column = std::move(id);
  p.title_column = std::move(title);
  // The overflow vectors are moved out, then reset to their starting state, a single 0 offset and
  // no data. Without any entry the offsets are left out of the store.
  if (has_overflow_) {
    p.overflow_offsets = MmapOrVec<uint64_t>(std::move(overflow_offsets_));
    p.overflow_data = MmapOrVec<uint8_t>(std::move(overflow_data_));
    overflow_offsets_.assign(1, 0);
    overflow_data_.clear();
  }
  p.layout = layout_;
  p.row_count = row_count_;
  return ColumnStore::from_parts(std::move(p));
}

// ---- RankedBitset ---------------------------------------------------------------------------

RankedBitset RankedBitset::build(std::vector<uint64_t> words, size_t word_count, uint64_t bit_count) {
  RankedBitset b;
  // Pads a short list with clear words and cuts a long one, so the rank table always matches the
  // words.
  words.resize(word_count, 0);
  b.words_ = std::move(words);
  b.bits_ = bit_count;
  b.rank_.resize(word_count + 1);
  uint64_t running = 0;
  b.rank_[0] = 0;
  for (size_t w = 0; w < word_count; ++w) {
    running += uint64_t(std::popcount(b.words_[w]));
    // Running total after word w: words with 3, 0 and 5 set bits give the table 0, 3, 3, 8, whose
    // last entry is count(). Bits at or beyond bit_count are counted too, so the caller must leave
    // them clear.
    b.rank_[w + 1] = uint32_t(std::min<uint64_t>(running, kMaxRows));
  }
  return b;
}

bool RankedBitset::contains(uint32_t slot) const {
  if (slot >= bits_) return false;
  const size_t w = slot / 64;
  return w < words_.size() && ((words_[w] >> (slot % 64)) & 1);
}

std::optional<uint32_t> RankedBitset::rank(uint32_t slot) const {
  if (!contains(slot)) return std::nullopt;
  const size_t w = slot / 64;
  // Keeps only the bits below the slot. If word 0 has 3 set bits and word 1 has bits 1, 4 and 6,
  // slot 70 is bit 6 of word 1, two bits lie below it, and its rank is 3 + 2 = 5.
  const uint64_t below = words_[w] & ((uint64_t(1) << (slot % 64)) - 1);
  return uint32_t(std::min<uint64_t>(uint64_t(rank_[w]) + uint64_t(std::popcount(below)), kMaxRows));
}

}  // namespace ombrix
