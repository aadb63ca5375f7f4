// The chunk reader of blueprint CSV files reads its file in 8 MiB blocks: a
// record that spans a block end (a quoted field with line ends and doubled
// quotes, a CR LF pair cut between blocks) must come out as the whole-file
// reader gives it, and the chunks together must hold every record once.
#include "graph/blueprint/csv_loader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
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

// Fields are found eight bytes at a time: every field length at every
// offset from a lane start, separators side by side, line ends of all three
// forms and bytes above 0x7F must split as the one-byte-at-a-time reading
// (written out here) splits them.
TEST(BlueprintCsv, FieldEndsAtEveryLaneOffset) {
  auto dir = scratch();
  std::string text = "a,b,c\n";
  Rows want;
  const std::vector<std::string> alphabet = {"x", "y", "\xc3\xa4", "\xe2\x82\xac", "0", "7", "-", ".", " ", "\t"};
  size_t seed = 1;
  for (size_t lead = 0; lead < 8; ++lead)
    for (size_t len = 0; len < 20; ++len) {
      std::vector<std::string> row;
      row.push_back(std::string(lead, 'p'));
      std::string f;
      while (f.size() < len) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        const std::string& c = alphabet[(seed >> 33) % alphabet.size()];
        f += f.size() + c.size() <= len ? c : "z";
      }
      row.push_back(f);
      row.push_back(len % 3 == 0 ? "" : "e");
      const char* ends[] = {"\n", "\r\n", "\r"};
      text += row[0] + "," + row[1] + "," + row[2] + ends[len % 3];
      for (std::string& c : row)
        if (c.empty()) c = "<null>";
      want.push_back(row);
    }
  text += ",,\n" ",,,,\n" "q";  // empty fields, extra fields, a last record without a line end
  want.push_back({"<null>", "<null>", "<null>"});
  want.push_back({"<null>", "<null>", "<null>"});
  want.push_back({"q", "<null>", "<null>"});
  const fs::Path p = write(dir, "lanes.csv", text);
  auto whole = csv_open(p);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(rows_of(*whole), want);
}

// The number readers: integers to the edge of 64 bits, and decimals, whose
// short form (a mantissa of up to 2^53 over a power of ten up to 10^22) must
// give the correctly rounded double strtod gives.
TEST(BlueprintCsv, NumberReadersAtTheirEdges) {
  struct IntCase {
    const char* text;
    std::optional<int64_t> want;
  };
  const IntCase ints[] = {
      {"0", 0},
      {"-0", 0},
      {"+7", 7},
      {"007", 7},
      {"922337203685477580", 922337203685477580},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", std::nullopt},
      {"00000000000000000000000009223372036854775807", INT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1.0", std::nullopt},
      {"1 ", std::nullopt},
  };
  for (const IntCase& c : ints) EXPECT_EQ(parse_i64(c.text), c.want) << c.text;

  std::vector<std::string> texts = {
      "0.1", "0.2", "0.3", "1.7976931348623157", "9007199254740993", "9007199254740993.0", "9007199254740992.5",
      "4503599627370497.5", "0.0000000000000000000001", "0.00000000000000000000001", "1234567890123456789",
      "12345678901234567890", "123.456", "-0.0", "-0", ".5", "5.", "00000.000001", "2.2250738585072014e-308",
      "1e22", "1e23", "3.14159265358979323846", "0.9999999999999999", "0.99999999999999999"};
  uint64_t seed = 42;
  auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL; };
  for (int i = 0; i < 20000; ++i) {
    const size_t digits = 1 + (next() >> 33) % 20;
    std::string d;
    for (size_t k = 0; k < digits; ++k) d += static_cast<char>('0' + (next() >> 33) % 10);
    const size_t point = (next() >> 33) % (digits + 1);
    texts.push_back((next() >> 63 ? "-" : "") + d.substr(0, point) + "." + d.substr(point));
  }
  for (const std::string& t : texts) {
    const auto got = parse_f64(t);
    ASSERT_TRUE(got) << t;
    const double want = std::strtod(t.c_str(), nullptr);
    EXPECT_EQ(std::signbit(*got), std::signbit(want)) << t;
    EXPECT_EQ(*got, want) << t;
  }
  for (const char* bad : {"", ".", "-", "1e", "1e+", "1.2.3", "0x10", "1 ", "e5", "in", "nanx"})
    EXPECT_FALSE(parse_f64(bad)) << bad;
  EXPECT_TRUE(std::isnan(*parse_f64("-NaN")));
  EXPECT_EQ(*parse_f64("-Infinity"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(*parse_f64("1e400"), std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace ombrix::blueprint
