/*
 * Fills the linking key columns by reading parent and child CSVs whole, mapping parent keys to
 * values and writing the child back. sodir_preprocess checks which files exist and runs the
 * matching derivations, which share build_key_map, lookup_column and set_column. Each returns its
 * number of misses, meaning rows whose key was empty or unknown. The four work on separate files,
 * so their order is free, but the first error ends the run and leaves earlier rewrites in place.
 */
#include "sodir/preprocess.h"

#include <sys/stat.h>

namespace ombrix::sodir {
namespace {

bool path_exists(const Path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// An absent column and one with nothing but empty cells both give false. Rows must be as wide as
// the header, since the cell is indexed without a check.
bool column_has_value(const CsvTable& t, std::string_view name) {
  auto c = t.column(name);
  if (!c) return false;
  for (const auto& r : t.rows) {
    if (!r[*c].empty()) return true;
  }
  return false;
}

// The shared shape of the three lookup derivations: fill `out_col` of the
// child from the parent's key map unless some row already has a value.
SodirResult<uint64_t> derive(const Path& dir, const char* parent_file, const char* child_file,
                             std::string_view parent_key, std::string_view parent_value, std::string_view child_key,
                             std::string_view out_col) {
  OB_ASSIGN_OR_RETURN(CsvTable parent, read_csv_table(dir / parent_file));
  OB_ASSIGN_OR_RETURN(CsvTable child, read_csv_table(dir / child_file));
  // One filled cell is enough to treat the work as done: the child is not written and 0 misses are
  // reported, even if other cells are empty.
  if (column_has_value(child, out_col)) return uint64_t(0);
  KeyMap map = build_key_map(parent, parent_key, parent_value);
  auto [values, misses] = lookup_column(child, child_key, map);
  set_column(child, out_col, std::move(values));
  OB_TRY(write_csv_table(dir / child_file, child));
  return misses;
}

// Numbers the licences by row position, so three rows get "1", "2" and "3", then copies the
// numbers to the child tables. An existing ptl_id column is reused and not renumbered, because
// children written earlier hold its values.
SodirResult<uint64_t> derive_licence_keys(const Path& dir) {
  Path parent_path = dir / "petreg_licence.csv";
  OB_ASSIGN_OR_RETURN(CsvTable parent, read_csv_table(parent_path));
  if (!parent.column("ptl_id")) {
    std::vector<std::string> ids;
    ids.reserve(parent.rows.size());
    for (size_t i = 0; i < parent.rows.size(); ++i) ids.push_back(std::to_string(i + 1));
    set_column(parent, "ptl_id", std::move(ids));
    // Written before any child, so that a failure further down leaves the numbers on disk and the
    // next run reuses them.
    OB_TRY(write_csv_table(parent_path, parent));
  }
  KeyMap map = build_key_map(parent, "ptlPetregLicenceID", "ptl_id");
  uint64_t misses = 0;
  for (const char* name : {"petreg_licence_message.csv", "petreg_licence_licensee.csv", "petreg_licence_operator.csv"}) {
    Path child_path = dir / name;
    if (!path_exists(child_path)) continue;
    OB_ASSIGN_OR_RETURN(CsvTable child, read_csv_table(child_path));
    // Unlike in derive, the mere presence of the column skips the child, even when its cells are
    // empty. Such a child adds nothing to the misses.
    if (child.column("ptl_id")) continue;
    auto [values, miss] = lookup_column(child, "ptlPetregLicenceID", map);
    set_column(child, "ptl_id", std::move(values));
    OB_TRY(write_csv_table(child_path, child));
    misses += miss;
  }
  return misses;
}

// Joins the table with itself: a row whose parent name is "X" gets the id of the row named "X".
// Rows without a parent name stay empty and count as misses.
SodirResult<uint64_t> derive_chrono_parents(const Path& dir) {
  Path path = dir / "strat_chrono.csv";
  OB_ASSIGN_OR_RETURN(CsvTable t, read_csv_table(path));
  if (t.header.empty() || column_has_value(t, "strat_chrono_parent_npdid") || !t.column("strat_chrono_name") ||
      !t.column("strat_chrono_parent_name")) {
    return uint64_t(0);
  }
  KeyMap map = build_key_map(t, "strat_chrono_name", "NPDID_strat_chrono");
  auto [values, misses] = lookup_column(t, "strat_chrono_parent_name", map);
  set_column(t, "strat_chrono_parent_npdid", std::move(values));
  OB_TRY(write_csv_table(path, t));
  return misses;
}

}  // namespace

// The last usable row wins for a repeated key: ("A","1"), ("A","2"), ("A","") maps A to "2", as
// rows with an empty side are passed over. A missing column gives an empty map, which turns every
// later lookup into a miss.
KeyMap build_key_map(const CsvTable& table, std::string_view key_col, std::string_view value_col) {
  KeyMap map;
  auto k = table.column(key_col);
  auto v = table.column(value_col);
  if (!k || !v) return map;
  map.reserve(table.rows.size());
  for (const auto& r : table.rows) {
    if (!r[*k].empty() && !r[*v].empty()) map.insert_or_assign(r[*k], r[*v]);
  }
  return map;
}

// The result has one slot per row in table order, as set_column needs. Without the key column
// every row is a miss.
std::pair<std::vector<std::string>, uint64_t> lookup_column(const CsvTable& table, std::string_view key_col,
                                                            const KeyMap& map) {
  std::vector<std::string> out(table.rows.size());
  uint64_t misses = 0;
  auto k = table.column(key_col);
  for (size_t i = 0; i < table.rows.size(); ++i) {
    const std::string* key = k ? &table.rows[i][*k] : nullptr;
    auto it = key && !key->empty() ? map.find(*key) : map.end();
    if (it == map.end()) {
      ++misses;
      continue;
    }
    out[i] = it->second;
  }
  return {std::move(out), misses};
}

// values must hold at least one string per row, since it is indexed by row number. A new column
// goes at the end of the header and of each row, which keeps their widths equal.
void set_column(CsvTable& table, std::string_view name, std::vector<std::string> values) {
  auto c = table.column(name);
  if (!c) {
    table.header.emplace_back(name);
    for (size_t i = 0; i < table.rows.size(); ++i) table.rows[i].push_back(std::move(values[i]));
    return;
  }
  for (size_t i = 0; i < table.rows.size(); ++i) table.rows[i][*c] = std::move(values[i]);
}

// A count left unset means the inputs were absent, while 0 means that no key missed or that the
// column was already filled.
SodirResult<PreprocessReport> sodir_preprocess(const Path& dir) {
  PreprocessReport rep;
  if (path_exists(dir / "petreg_licence.csv")) {
    OB_ASSIGN_OR_RETURN(rep.petreg_licence_pk, derive_licence_keys(dir));
  }
  if (path_exists(dir / "seismic_acquisition.csv") && path_exists(dir / "seismic_acquisition_progress.csv")) {
    OB_ASSIGN_OR_RETURN(rep.seismic_progress_fk,
                        derive(dir, "seismic_acquisition.csv", "seismic_acquisition_progress.csv", "seaName",
                               "seaNpdidSurvey", "seaSurveyName", "seaNpdidSurvey"));
  }
  if (path_exists(dir / "strat_chrono.csv")) {
    OB_ASSIGN_OR_RETURN(rep.chrono_parent_fk, derive_chrono_parents(dir));
  }
  if (path_exists(dir / "block.csv") && path_exists(dir / "announced_history.csv")) {
    OB_ASSIGN_OR_RETURN(rep.announced_block_fk, derive(dir, "block.csv", "announced_history.csv", "blcName",
                                                       "blcNpdidBlock", "block", "blcNpdidBlock"));
  }
  return rep;
}

}  // namespace ombrix::sodir
