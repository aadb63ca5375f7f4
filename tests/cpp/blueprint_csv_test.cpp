// The chunk reader of blueprint CSV files reads its file in 8 MiB blocks: a
// record that spans a block end (a quoted field with line ends and doubled
// quotes, a CR LF pair cut between blocks) must come out as the whole-file
// reader gives it, and the chunks together must hold every record once.
#include "graph/blueprint/csv_loader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace ombrix::blueprint {
namespace {

constexpr size_t kBlock = size_t{8} << 20;

fs::ScratchDir scratch() {
  auto d = fs::ScratchDir::create_in_temp("bp_csv_test");
  EXPECT_TRUE(d) << d.error().message();
  return std::move(*d);
}

fs::Path write(const fs::ScratchDir& dir, const std::string& name, const std::string& bytes) {
  fs::Path p = dir.path() / name;
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

using Rows = std::vector<std::vector<std::string>>;

Rows rows_of(const CsvTable& t) {
  Rows out;
  for (size_t r = 0; r < t.row_count(); ++r) {
    out.emplace_back();
    for (size_t c = 0; c < t.width(); ++c) out.back().emplace_back(t.is_null(r, c) ? "<null>" : t.text(r, c));
  }
  return out;
}

// Filler rows up to `upto` bytes, then `tail`.
std::string padded(size_t upto, const std::string& tail) {
  std::string s = "id,v\n";
  size_t i = 0;
  while (s.size() + 20 < upto) s += std::to_string(i++) + ",filler\n";
  while (s.size() < upto) s += "x";
  return s + tail;
}

struct Boundary {
  const char* name;
  size_t offset;  // bytes before `tail`, relative to the block end
  std::string tail;
};

TEST(BlueprintCsv, RecordsAcrossBlockEndsMatchTheWholeFileReader) {
  auto dir = scratch();
  const Boundary cases[] = {
      {"quoted field with line ends and quotes", kBlock - 12, ",1\n\"q\",\"a\n\"\"b\"\"\r\nc\"\nlast,1\n"},
      {"CR LF cut between blocks", kBlock - 7, "\nz,y\r\nnext,2\r\n"},
      {"doubled quote cut between blocks", kBlock - 4, "\n\"\"\"\"\"\"\",x\nend,3\n"},
      {"no final line end", kBlock - 3, "\nlast,9"},
  };
  for (const Boundary& b : cases) {
    const std::string text = padded(b.offset, b.tail);
    const fs::Path p = write(dir, "t.csv", text);
    auto whole = csv_open(p);
    ASSERT_TRUE(whole) << whole.error();
    for (size_t chunk : {size_t{1}, size_t{1000}, size_t{1} << 30}) {
      auto reader = csv_open_streaming(p, chunk);
      ASSERT_TRUE(reader) << reader.error();
      EXPECT_EQ(reader->headers(), whole->headers) << b.name;
      Rows got;
      while (auto next = reader->next()) {
        ASSERT_TRUE(*next) << next->error();
        ASSERT_GT((*next)->row_count(), 0u);
        ASSERT_LE((*next)->row_count(), chunk);
        for (auto& r : rows_of(**next)) got.push_back(std::move(r));
      }
      EXPECT_EQ(got, rows_of(*whole)) << b.name << " chunk " << chunk;
      if (chunk == 1) break;  // one record per call is enough for the slow form
    }
  }
}

TEST(BlueprintCsv, AChunkSizeOfZeroEndsAtOnceAndInvalidUtf8IsARowError) {
  auto dir = scratch();
  const fs::Path p = write(dir, "t.csv", "a,b\n1,2\n3,\xff\n");
  auto reader = csv_open_streaming(p, 0);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->next().has_value());
  auto whole = csv_open(p);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().rfind("CSV row " + p.string() + ": invalid UTF-8 in record 2", 0), 0u) << whole.error();
  auto chunks = csv_open_streaming(p, 10);
  ASSERT_TRUE(chunks);
  auto first = chunks->next();
  ASSERT_TRUE(first && !*first);
  EXPECT_FALSE(chunks->next().has_value());
}

// Quote-free text is scanned line by line and parsed in pieces on several
// workers: the records, their chunks and the record numbers of errors must be
// those of the one-pass reader.
std::string plain_rows(size_t rows, size_t bad_row, const std::string& bad_text, bool blank_lines) {
  std::string s = "id,v\n";
  for (size_t i = 1; i <= rows; ++i) {
    if (i == bad_row) {
      s += bad_text;
    } else {
      s += std::to_string(i) + ",value_" + std::to_string(i % 97) + "\n";
    }
    if (blank_lines && i % 1000 == 0) s += "\n\n";
  }
  return s;
}

TEST(BlueprintCsv, PlainTextInPiecesGivesTheRecordsAndErrorsOfOnePass) {
  auto dir = scratch();
  constexpr size_t kRows = 600000;  // about 10 MiB: the whole-file reader splits it too
  for (bool blank : {false, true}) {
    const fs::Path p = write(dir, "plain.csv", plain_rows(kRows, 0, "", blank));
    auto whole = csv_open(p);
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_EQ(whole->row_count(), kRows);
    EXPECT_EQ(whole->text(kRows - 1, 0), std::to_string(kRows));
    EXPECT_EQ(whole->text(12345, 1), "value_" + std::to_string(12346 % 97));
    for (size_t chunk : {size_t{777}, size_t{250000}, size_t{1} << 30}) {
      auto reader = csv_open_streaming(p, chunk, /*strict=*/true);
      ASSERT_TRUE(reader) << reader.error();
      size_t rows = 0;
      while (auto next = reader->next()) {
        ASSERT_TRUE(*next) << next->error();
        const CsvTable& t = **next;
        ASSERT_LE(t.row_count(), chunk);
        if (rows + chunk <= kRows) ASSERT_EQ(t.row_count(), chunk);
        for (size_t r = 0; r < t.row_count(); r += 1009)
          ASSERT_EQ(t.text(r, 0), std::to_string(rows + r + 1)) << "chunk " << chunk;
        rows += t.row_count();
      }
      EXPECT_EQ(rows, kRows) << "chunk " << chunk << " blank " << blank;
    }
  }
  struct Bad {
    const char* name;
    std::string text;
    bool strict_only;
    std::string message;
  };
  const size_t at = kRows - 3;
  const Bad bad[] = {
      {"invalid UTF-8", "x,\xff\n", false, "invalid UTF-8 in record " + std::to_string(at)},
      {"short record", "lonely\n", true, "record " + std::to_string(at) + " has 1 fields, the header 2"},
  };
  for (const Bad& b : bad) {
    const fs::Path p = write(dir, "bad.csv", plain_rows(kRows, at, b.text, false));
    const std::string prefix = "CSV row " + p.string() + ": " + b.message;
    if (!b.strict_only) {
      auto whole = csv_open(p);
      ASSERT_FALSE(whole) << b.name;
      EXPECT_EQ(whole.error().rfind(prefix, 0), 0u) << whole.error();
    }
    auto reader = csv_open_streaming(p, 250000, /*strict=*/true);
    ASSERT_TRUE(reader);
    std::string error;
    size_t rows = 0;
    while (auto next = reader->next()) {
      if (!*next) {
        error = next->error();
        break;
      }
      rows += (*next)->row_count();
    }
    EXPECT_EQ(rows, 500000u) << b.name;  // the two chunks before the failing one
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << b.name << ": " << error;
  }
}

TEST(BlueprintCsv, CarriageReturnsKeepTheCharacterScan) {
  auto dir = scratch();
  std::string text = "id,v\r\n";
  for (int i = 1; i <= 5000; ++i) text += std::to_string(i) + ",v\r\n" + (i % 7 == 0 ? "\r\n" : "");
  const fs::Path p = write(dir, "crlf.csv", text);
  auto whole = csv_open(p);
  ASSERT_TRUE(whole) << whole.error();
  auto reader = csv_open_streaming(p, 333);
  ASSERT_TRUE(reader);
  Rows got;
  while (auto next = reader->next()) {
    ASSERT_TRUE(*next) << next->error();
    for (auto& r : rows_of(**next)) got.push_back(std::move(r));
  }
  ASSERT_EQ(got.size(), 5000u);
  EXPECT_EQ(got, rows_of(*whole));
  EXPECT_EQ(got.back(), (std::vector<std::string>{"5000", "v"}));
}

}  // namespace
}  // namespace ombrix::blueprint
