// Typed columns at scale: append 10^7 int64, float64 and text values and read
// them back through the column API. bench/column_vs_numpy.py runs these and
// the same work in numpy and prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/fs.h"
#include "graph/storage/column_store.h"
#include "graph/storage/typed_column.h"

namespace ombrix {
namespace {

constexpr int64_t kRows = 10'000'000;

// The text of row i: 8 to 11 bytes, so that every value is a separate run.
std::string text_of(int64_t i) { return "row" + std::to_string(i); }

TypedColumn filled(const char* type, int64_t n) {
  TypedColumn c = TypedColumn::new_for_type(type);
  const bool is_float = std::string_view(type) == "float64";
  for (int64_t i = 0; i < n; ++i) c.push(is_float ? Value::float64(double(i) * 0.5) : Value::int64(i));
  return c;
}

void BM_Int64Append(benchmark::State& st) {
  for (auto _ : st) {
    TypedColumn c = filled("int64", kRows);
    benchmark::DoNotOptimize(c.len());
  }
  st.SetItemsProcessed(st.iterations() * kRows);
}

void BM_Float64Append(benchmark::State& st) {
  for (auto _ : st) {
    TypedColumn c = filled("float64", kRows);
    benchmark::DoNotOptimize(c.len());
  }
  st.SetItemsProcessed(st.iterations() * kRows);
}

void BM_StringAppend(benchmark::State& st) {
  for (auto _ : st) {
    TypedColumn c = TypedColumn::new_for_type("string");
    for (int64_t i = 0; i < kRows; ++i) c.push(Value::string(text_of(i)));
    benchmark::DoNotOptimize(c.len());
  }
  st.SetItemsProcessed(st.iterations() * kRows);
}

// Appending to a column whose parts live in files (grown by remapping).
void BM_Int64AppendMapped(benchmark::State& st) {
  for (auto _ : st) {
    auto dir = fs::ScratchDir::create_in_temp("bench");
    if (!dir) {
      st.SkipWithError("no scratch directory");
      return;
    }
    TypedColumn c = TypedColumn::new_for_type("int64");
    if (!ColumnStore::spill_to_disk(c, dir->path(), "n")) {
      st.SkipWithError("spill failed");
      return;
    }
    for (int64_t i = 0; i < kRows; ++i) c.push(Value::int64(i));
    benchmark::DoNotOptimize(c.len());
  }
  st.SetItemsProcessed(st.iterations() * kRows);
}

void BM_Int64Read(benchmark::State& st) {
  const TypedColumn c = filled("int64", kRows);
  for (auto _ : st) {
    int64_t sum = 0;
    for (uint32_t r = 0; r < kRows; ++r) sum += c.get(r)->as_int64();
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(st.iterations() * kRows);
}

void BM_Float64Read(benchmark::State& st) {
  const TypedColumn c = filled("float64", kRows);
  for (auto _ : st) {
    double sum = 0;
    for (uint32_t r = 0; r < kRows; ++r) sum += c.get(r)->as_float64();
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(st.iterations() * kRows);
}

// Text read back without copying (get_str), as text comparisons do.
void BM_StringRead(benchmark::State& st) {
  TypedColumn c = TypedColumn::new_for_type("string");
  for (int64_t i = 0; i < kRows; ++i) c.push(Value::string(text_of(i)));
  for (auto _ : st) {
    uint64_t total = 0;
    for (uint32_t r = 0; r < kRows; ++r) total += c.get_str(r)->size();
    benchmark::DoNotOptimize(total);
  }
  st.SetItemsProcessed(st.iterations() * kRows);
}

#define OMBRIX_COLUMN_BENCH(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->Iterations(3)
OMBRIX_COLUMN_BENCH(BM_Int64Append);
OMBRIX_COLUMN_BENCH(BM_Float64Append);
OMBRIX_COLUMN_BENCH(BM_StringAppend);
OMBRIX_COLUMN_BENCH(BM_Int64AppendMapped);
OMBRIX_COLUMN_BENCH(BM_Int64Read);
OMBRIX_COLUMN_BENCH(BM_Float64Read);
OMBRIX_COLUMN_BENCH(BM_StringRead);

}  // namespace
}  // namespace ombrix
