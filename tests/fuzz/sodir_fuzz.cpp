// libFuzzer target over the readers of the offshore data set: the work
// directory's sodir_index.json, the FactMaps GeoJSON pages (features to
// rows and WKT) and the CSV reader of the preprocessing step.
// Invariants:
// - no crash, hang or sanitizer report; every failure has a message;
// - an index that reads is written back to a text that reads to the same
//   data sets;
// - the JSON reader refuses nesting past its depth bound instead of
//   recursing; the rows of a page turn into maps and cell texts;
// - a CSV table that reads is written back and reads the same.
//
// Input: a selector byte (0 index, 1 GeoJSON page, 2 CSV), then the text.
// -max_len=8192.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_files.h"
#include "sodir/csv_text.h"
#include "sodir/features.h"
#include "sodir/index.h"
#include "sodir/json_text.h"

namespace {

using namespace ombrix;
using namespace ombrix::sodir;

void index(std::string_view text) {
  auto idx = parse_index(text);
  if (!idx) {
    OMBRIX_FUZZ_CHECK(!idx.error().display().empty(), "an empty index message");
    return;
  }
  const std::string again = serialize_index(*idx);
  auto back = parse_index(again);
  OMBRIX_FUZZ_CHECK(back, "a written index does not read: %s\n%s", back.error().display().c_str(), again.c_str());
  OMBRIX_FUZZ_CHECK(back->datasets.size() == idx->datasets.size(), "data sets %zu -> %zu", idx->datasets.size(),
                    back->datasets.size());
  for (const auto& [name, _] : idx->datasets)
    OMBRIX_FUZZ_CHECK(back->datasets.contains(name), "data set %s lost on the way back", name.c_str());
  (void)parse_rfc3339(text);
}

void page(std::string_view text) {
  auto json = parse_json(text);
  if (!json) {
    OMBRIX_FUZZ_CHECK(!json.error().empty(), "an empty JSON message");
    return;
  }
  std::vector<FeatureRow> rows;
  (void)append_page_rows(*json, rows);
  (void)geometry_to_wkt(*json);
  const std::vector<std::string> header = rows_header(rows);
  std::vector<RowMap> maps = rows_to_maps(std::move(rows));
  normalize_date_columns(header, maps);
  for (const auto& m : maps)
    for (const auto& [_, v] : m) (void)cell_text(v);
}

void csv(std::string_view text) {
  const fs::Path path = fuzz::input_file("table.csv", text);
  auto table = read_csv_table(path);
  if (!table) {
    OMBRIX_FUZZ_CHECK(!table.error().display().empty(), "an empty CSV message");
    return;
  }
  const fs::Path copy = fuzz::scratch_dir() / "copy.csv";
  auto written = write_csv_table(copy, *table);
  OMBRIX_FUZZ_CHECK(written, "a table that read cannot be written: %s", written.error().display().c_str());
  auto back = read_csv_table(copy);
  OMBRIX_FUZZ_CHECK(back, "a written table does not read: %s", back.error().display().c_str());
  OMBRIX_FUZZ_CHECK(back->header == table->header, "the header changed on the way back");
  OMBRIX_FUZZ_CHECK(back->rows == table->rows, "rows changed on the way back (%zu -> %zu)", table->rows.size(),
                    back->rows.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr fuzz::Reader kReaders[] = {index, page, csv};
  return fuzz::dispatch(data, size, kReaders);
}
