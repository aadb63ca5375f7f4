// Key derivations over the downloaded CSVs: four child tables gain the key
// column that links them to their parent, looked up by name or id. A
// derivation whose inputs are missing is skipped (its count absent); one
// whose output is already filled leaves its files alone. Rewritten files are
// replaced atomically.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "sodir/csv_text.h"

namespace ombrix::sodir {

struct PreprocessReport {
  std::optional<uint64_t> petreg_licence_pk;
  std::optional<uint64_t> seismic_progress_fk;
  std::optional<uint64_t> chrono_parent_fk;
  std::optional<uint64_t> announced_block_fk;
};

using KeyMap = absl::flat_hash_map<std::string, std::string>;

KeyMap build_key_map(const CsvTable& table, std::string_view key_col, std::string_view value_col);
// One value per row (empty on a miss) and the number of misses.
std::pair<std::vector<std::string>, uint64_t> lookup_column(const CsvTable& table, std::string_view key_col,
                                                            const KeyMap& map);
void set_column(CsvTable& table, std::string_view name, std::vector<std::string> values);

SodirResult<PreprocessReport> sodir_preprocess(const Path& csv_dir);

}  // namespace ombrix::sodir
