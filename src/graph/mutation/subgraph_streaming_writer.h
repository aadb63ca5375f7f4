// The column writer of the streaming subset save, and the ranked bitset that
// renumbers the kept node slots.
//
// A TypeWriter writes the rows of one node type straight into column files in
// its own fresh directory (one file set per column, each file behind a 64 KiB
// write buffer, every value checked against the column's kind) and turns them
// into file-backed TypedColumns when the type is done. Properties without a
// column go into per-row overflow records (typed_column.h).
//
// File names are "<column name>.<ext>" with the column name encoded into a
// safe path component; every file is created new (never truncated) with mode
// 0600.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "graph/error.h"
#include "graph/interned_key.h"
#include "graph/property_slots.h"
#include "graph/storage/column_store.h"
#include "graph/storage/typed_column.h"

namespace ombrix {

// A new file (created exclusively, mode 0600) behind a 64 KiB write buffer.
class WriteBufferedFile {
 public:
  static constexpr size_t kWriteBuffer = 64 * 1024;

  static Result<WriteBufferedFile> create(fs::Path path) {
    OB_ASSIGN_OR_RETURN(auto fd, fs::create_new_file(path));
    WriteBufferedFile f;
    f.path_ = std::move(path);
    f.fd_ = std::move(fd);
    f.buf_.reserve(kWriteBuffer);
    return f;
  }
  Status write(const void* p, size_t n) {
    if (buf_.size() + n > kWriteBuffer) OB_TRY(flush());
    if (n >= kWriteBuffer) return fs::write_all(fd_.get(), p, n);
    const auto* b = static_cast<const uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
    return {};
  }
  template <class T>
  Status put(T v) {
    return write(&v, sizeof v);
  }
  Status flush() {
    if (buf_.empty()) return {};
    auto st = fs::write_all(fd_.get(), buf_.data(), buf_.size());
    buf_.clear();
    return st;
  }
  Status close() {
    OB_TRY(flush());
    fd_.reset();
    return {};
  }
  const fs::Path& path() const { return path_; }

 private:
  fs::Path path_;
  fs::UniqueFd fd_;
  std::vector<uint8_t> buf_;
};

// One column being written.
class ColumnWriter {
 public:
  enum class Variant : uint8_t { Int64, Float64, UniqueId, Bool, Date, String, Mixed };

  ColumnWriter(ColumnWriter&&) noexcept;
  ColumnWriter& operator=(ColumnWriter&&) noexcept;
  ~ColumnWriter();

  // The variant is chosen from `kind_text` after ASCII lower-casing ("int64",
  // "float64", "uniqueid", "bool"/"boolean", "date"/"datetime", "string";
  // anything else is Mixed, which writes no files).
  static Result<ColumnWriter> create(std::string_view kind_text, std::string_view column_name,
                                     const std::filesystem::path& dir);
  static Variant variant_of(std::string_view kind_text);

  Variant variant() const { return variant_; }
  const std::string& name() const { return name_; }
  uint32_t rows() const { return rows_; }

  // Whether push takes the value (Null always; Mixed every kind).
  bool accepts(const ValueRef& v) const;
  // Checks the value's kind and appends it (a Float64 column converts Int64).
  Status push(const ValueRef& v);
  // Appends a value no column file can hold (a point, a list, ...): only a
  // Mixed column takes it.
  Status push_owned(const Value& v);
  // Flushes and closes the files, checks the row count and maps the files as
  // a TypedColumn of `expected_rows` rows (Mixed: an in-memory column).
  Result<TypedColumn> finalize(uint32_t expected_rows);

 private:
  struct Files;
  ColumnWriter() = default;

  Variant variant_ = Variant::Mixed;
  std::string name_;
  std::filesystem::path dir_;
  uint32_t rows_ = 0;
  uint64_t str_bytes_ = 0;
  std::vector<Value> mixed_;
  std::unique_ptr<Files> files_;
};

class TypeWriter {
 public:
  // The kind text of each column: one per slot of `layout`, plus the id's and
  // the title's.
  struct ColumnKinds {
    std::vector<std::string> slot_kinds;
    std::string id_kind = "mixed";
    std::string title_kind = "string";
  };

  TypeWriter(TypeWriter&&) noexcept;
  TypeWriter& operator=(TypeWriter&&) noexcept;
  ~TypeWriter();

  // Creates the type's directory inside `parent` (exclusively, mode 0700, the
  // type name encoded) and one ColumnWriter per slot (named after the slot's
  // key through `interner`), "__id__" and "__title__".
  static Result<TypeWriter> create(std::string type_name, InternedKey type_key, SharedSlots layout,
                                   const ColumnKinds& kinds, const StringInterner& interner,
                                   const std::filesystem::path& parent);
  // The kind texts of a source store's columns (type names of its columns,
  // of its id and title columns).
  static ColumnKinds kinds_of(const ColumnStore& store);

  // One row: begin_row with the id and title, push_row_borrowed per stored
  // value, end_row. end_row returns the row's number. A value whose kind
  // its slot's column does not take (column kinds come from the type's
  // metadata, which may name a newer kind than older rows hold) goes to the
  // row's overflow record instead, where reads find it under a null cell.
  Status begin_row(const ValueRef& id, const ValueRef& title);
  Status push_row_borrowed(InternedKey key, const ValueRef& v);
  // A stored value that has no borrowed form: it needs a Mixed column (an
  // overflow record cannot hold it); anything else is an error naming the
  // property, never a silent loss.
  Status push_row_owned(InternedKey key, const Value& v);
  Result<uint32_t> end_row();
  // The three steps for row `row` of `source`: its id, title and properties.
  Result<uint32_t> write_row(const ColumnStore& source, uint32_t row);

  // Writes the value to one column (the check of the column's kind).
  static Status push_borrowed(ColumnWriter& column, const ValueRef& v);
  // Finalizes one column against the type's row count.
  static Result<TypedColumn> finalize(ColumnWriter& column, uint32_t expected_rows);
  // Finalizes every column and assembles the type's store (the overflow area
  // only when some row had an overflow entry).
  Result<ColumnStore> finish();

  const std::string& type_name() const { return type_name_; }
  InternedKey type_key() const { return type_key_; }
  uint32_t row_count() const { return row_count_; }
  bool has_overflow() const { return has_overflow_; }
  const std::filesystem::path& directory() const { return dir_; }
  const std::vector<uint8_t>& overflow_data() const { return overflow_data_; }
  const std::vector<uint64_t>& overflow_offsets() const { return overflow_offsets_; }
  std::vector<ColumnWriter>& columns() { return columns_; }

 private:
  TypeWriter() = default;
  bool slot_filled(size_t s) const;
  void mark_slot(size_t s);

  std::string type_name_;
  InternedKey type_key_ = 0;
  const StringInterner* interner_ = nullptr;  // names properties in messages; outlives the writer
  SharedSlots layout_;
  std::vector<ColumnWriter> columns_;
  std::unique_ptr<ColumnWriter> id_column_;
  std::unique_ptr<ColumnWriter> title_column_;
  std::vector<uint8_t> overflow_data_;
  std::vector<uint64_t> overflow_offsets_{0};
  bool has_overflow_ = false;
  std::filesystem::path dir_;
  uint32_t row_count_ = 0;
  // Row state: slots filled in this row (first 64 in one word, the rest in a
  // list of words) and the row's overflow record.
  bool in_row_ = false;
  uint64_t filled_low_ = 0;
  std::vector<uint64_t> filled_high_;
  OverflowRecordBuilder record_;
};

// Bit i is bit i % 64 of word i / 64. rank[w] counts the set bits of words
// before w (saturating at 4294967295); rank has one entry more than words.
class RankedBitset {
 public:
  RankedBitset() = default;
  static RankedBitset build(std::vector<uint64_t> words, size_t word_count, uint64_t bit_count);
  // The dense index of a set slot among the set slots; none when the slot is
  // at or beyond the bit count or its bit is clear.
  std::optional<uint32_t> rank(uint32_t slot) const;
  bool contains(uint32_t slot) const;
  uint32_t count() const { return rank_.empty() ? 0 : rank_.back(); }
  uint64_t bit_count() const { return bits_; }
  const std::vector<uint64_t>& words() const { return words_; }
  const std::vector<uint32_t>& rank_table() const { return rank_; }

 private:
  std::vector<uint64_t> words_;
  uint64_t bits_ = 0;
  std::vector<uint32_t> rank_;
};

}  // namespace ombrix
