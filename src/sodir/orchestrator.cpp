/*
 * Turns a list of dataset names into fetch tasks and index updates for one work directory.
 * sodir_refresh_blocking loads the index and lends it to sodir_refresh_async, which uses
 * csv_file_fresh to split catalog names into cached ones and work items, starts one task per item
 * and drives them with rt.run(). Finished tasks come back through Join::on_result, which changes
 * that same index and report. The last save and sodir_preprocess follow once the runtime has
 * returned, since they need the final index and the finished CSVs.
 */
#include "sodir/orchestrator.h"

#include <sys/stat.h>

#include <algorithm>

#include "common/fs.h"
#include "sodir/client.h"
#include "sodir/fetch.h"

namespace ombrix::sodir {
namespace {

// stat follows symbolic links, so a link to a regular file counts as one. The out parameter is
// written on success alone.
bool regular_file_at(const Path& p, struct stat* out = nullptr) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (out) *out = st;
  return true;
}

// A missing or malformed timestamp counts as due. The limit itself is due as well: with a cooldown
// of 14, an age of 14.0 days gives true and 13.9 gives false.
bool full_check_due(const SodirIndex& index, int64_t index_cooldown_days) {
  if (!index.last_full_check_iso) return true;
  auto t = parse_rfc3339(*index.last_full_check_iso);
  if (!t) return true;
  return age_days(*t) >= double(index_cooldown_days);
}

struct WorkItem {
  std::string name;
  bool check_count;
  // Serves the start order alone. FetchInput reads the count from the index again, where a missing
  // entry stays distinct from zero rows.
  uint64_t recorded_rows;
};

// The join side of the task set: results arrive one at a time on the
// runtime's thread; each is recorded and the index saved before the next.
struct Join {
  Runtime& rt;
  const Path& workdir;
  SodirIndex& index;
  RefreshReport& report;
  size_t pending = 0;
  std::optional<SodirError> fatal;

  // A failed fetch is listed in the report and the refresh goes on, while a failed save sets fatal
  // and stops the runtime. Results that still arrive after that are counted off and dropped.
  void on_result(std::string name, SodirResult<FetchOutcome> r) {
    --pending;
    if (fatal) return;
    if (!r) {
      report.errors.emplace_back(name, r.error().display());
    } else if (std::holds_alternative<FetchUnchanged>(*r)) {
      // fetched_at_iso keeps its value, so the age of the file still runs from its download and
      // not from this check.
      auto it = index.datasets.find(name);
      if (it != index.datasets.end()) it->second.count_checked_at_iso = now_rfc3339();
      report.unchanged.push_back(name);
    } else {
      const auto& f = std::get<FetchFetched>(*r);
      auto kind = dataset_kind(name);
      auto layer = dataset_layer(name);
      if (!kind || !layer) {
        report.errors.emplace_back(name, (!kind ? kind.error() : layer.error()).display());
      } else {
        index.datasets.insert_or_assign(
            name, DatasetEntry::fetched(dataset_kind_text(*kind), layer->layer_id, std::move(layer->base_url), name,
                                        f.rows, f.duration_secs, now_rfc3339()));
        report.fetched.push_back(name);
      }
    }
    auto st = SodirIndex::save(workdir, index);
    if (!st) {
      fatal = std::move(st).error();
      rt.stop();
    }
  }
};

SodirResult<RefreshReport> sodir_refresh_async(Runtime& rt, const Path& workdir, std::vector<std::string> names,
                                               SodirIndex& index, const SodirClient& client,
                                               int64_t index_cooldown_days, int64_t dataset_cooldown_days,
                                               uint64_t concurrency) {
  RefreshReport report;
  const bool due = full_check_due(index, index_cooldown_days);
  // unique drops equal neighbours only, hence the sort before it. A name left in twice would start
  // two tasks for the same CSV path.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  std::vector<WorkItem> work;
  for (const std::string& name : names) {
    Path csv = sodir_csv_path(workdir, name);
    if (!in_catalog(name)) {
      if (regular_file_at(csv)) {
        report.user_supplied.push_back(name);
        if (!index.datasets.contains(name)) {
          index.datasets.emplace(name, DatasetEntry::user_supplied(name, count_file_lines(csv), now_rfc3339()));
        }
      } else {
        report.unfetchable.push_back(name);
      }
      continue;
    }
    auto it = index.datasets.find(name);
    const DatasetEntry* entry = it == index.datasets.end() ? nullptr : &it->second;
    switch (csv_file_fresh(entry, csv, due, dataset_cooldown_days)) {
      case Freshness::FreshCached: report.cached.push_back(name); break;
      case Freshness::FreshCheckCount: work.push_back({name, true, entry ? entry->row_count : 0}); break;
      case Freshness::Stale: work.push_back({name, false, entry ? entry->row_count : 0}); break;
    }
  }
  // Equal counts keep their name order: a with 0 rows, b with 500 and c with 500 start as b, c, a.
  // Datasets without an entry count as 0 and go last.
  std::stable_sort(work.begin(), work.end(),
                   [](const WorkItem& a, const WorkItem& b) { return a.recorded_rows > b.recorded_rows; });

  if (!work.empty()) {
    auto sem = std::make_shared<Semaphore>(rt, std::clamp<uint64_t>(concurrency, 1, kMaxPermits));
    Join join{rt, workdir, index, report};
    join.pending = work.size();
    for (WorkItem& w : work) {
      auto it = index.datasets.find(w.name);
      FetchInput in{w.name, sodir_csv_path(workdir, w.name), sem, client,
                    it == index.datasets.end() ? std::nullopt : std::optional<uint64_t>(it->second.row_count),
                    w.check_count};
      sodir_fetch_dataset(std::move(in), [&join](std::string name, SodirResult<FetchOutcome> r) {
        join.on_result(std::move(name), std::move(r));
      });
    }
    auto ran = rt.run();
    if (!ran) return unexpected(SodirError::decode("task join: " + ran.error()));
    // Must come before the pending check: a stop after a failed save can leave tasks unfinished,
    // and the general message would then hide the real error.
    if (join.fatal) return unexpected(std::move(*join.fatal));
    if (join.pending != 0) {
      return unexpected(SodirError::decode("task join: the runtime stopped with unfinished tasks"));
    }
  }
  if (due) index.last_full_check_iso = now_rfc3339();
  return report;
}

}  // namespace

// Stale asks for a fetch, so every doubt ends there: no entry, no regular file, fewer than 5 bytes
// or a malformed timestamp. The cooldown is exclusive: at 30 days, an age of 29.9 is fresh and
// 30.0 is stale.
Freshness csv_file_fresh(const DatasetEntry* entry, const Path& csv_path, bool full_check_due,
                         int64_t dataset_cooldown_days) {
  if (!entry) return Freshness::Stale;
  struct stat st {};
  if (!regular_file_at(csv_path, &st)) return Freshness::Stale;
  if (st.st_size < 5) return Freshness::Stale;
  auto t = parse_rfc3339(entry->fetched_at_iso);
  if (!t) return Freshness::Stale;
  if (age_days(*t) < double(dataset_cooldown_days)) {
    return full_check_due ? Freshness::FreshCheckCount : Freshness::FreshCached;
  }
  return Freshness::Stale;
}

// Counts data rows by taking one line off for the header. "h\na\nb" has two line breaks plus an
// unterminated last line, so 3 lines and 2 rows; an empty or unreadable file gives 0.
uint64_t count_file_lines(const Path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) return 0;
  const std::string& b = *bytes;
  uint64_t lines = uint64_t(std::count(b.begin(), b.end(), '\n'));
  if (!b.empty() && b.back() != '\n') ++lines;
  return lines > 0 ? lines - 1 : 0;
}

SodirResult<std::pair<RefreshReport, PreprocessReport>> sodir_refresh_blocking(
    Runtime& rt, const Path& workdir, const std::vector<std::string>& names, int64_t index_cooldown_days,
    int64_t dataset_cooldown_days, uint64_t concurrency) {
  OB_TRY(ensure_work_dirs(workdir));
  OB_ASSIGN_OR_RETURN(SodirClient client, SodirClient::create(rt, 5, 3));
  OB_ASSIGN_OR_RETURN(SodirIndex index, SodirIndex::load(workdir));
  OB_ASSIGN_OR_RETURN(RefreshReport report, sodir_refresh_async(rt, workdir, names, index, client,
                                                                index_cooldown_days, dataset_cooldown_days,
                                                                concurrency));
  // Needed even after the saves in on_result: new user-supplied entries and last_full_check_iso
  // are set outside it, and with no work to do it never runs.
  OB_TRY(SodirIndex::save(workdir, index));
  OB_ASSIGN_OR_RETURN(PreprocessReport pre, sodir_preprocess(workdir / "csv"));
  return std::make_pair(std::move(report), pre);
}

}  // namespace ombrix::sodir
