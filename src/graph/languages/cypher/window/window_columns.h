// row_number, rank and dense_rank over columns of Int64 keys, for the
// columnar clause chain: the numbers project_window_items gives rows whose
// partition and order keys are integers, without a row each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ombrix::cypher {

enum class WindowNumbering : uint8_t { RowNumber, Rank, DenseRank };

// The numbering a window function name stands for; false for other names.
bool window_numbering(std::string_view name, WindowNumbering& out);

// Numbers the `n` rows into `out`: within each partition (rows of equal
// `partition` key; one partition when null), in the order of the `order`
// key (none when null: every row ties), ties by row position. Partitions are
// numbered side by side on the worker pool for large inputs.
void number_window_rows(WindowNumbering fn, const int64_t* partition, const int64_t* order, bool ascending,
                        size_t n, int64_t* out);

}  // namespace ombrix::cypher
