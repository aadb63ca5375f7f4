// The refresh of one work directory: classify every dataset a blueprint names
// (cached, count check, fetch, user-supplied, unfetchable) from the index and
// the cooldowns, run the network work as tasks under `concurrency` permits
// (largest datasets first), record every result in the index and save it at
// once, then derive the key columns. Everything runs on the caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sodir/index.h"
#include "sodir/preprocess.h"
#include "sodir/runtime.h"

namespace ombrix::sodir {

struct RefreshReport {
  std::vector<std::string> fetched;
  std::vector<std::string> unchanged;
  std::vector<std::string> user_supplied;
  std::vector<std::string> cached;
  std::vector<std::string> unfetchable;
  std::vector<std::pair<std::string, std::string>> errors;
};

// The semaphore cannot hold 2^61 permits or more; larger requests are clamped.
inline constexpr uint64_t kMaxPermits = (uint64_t(1) << 61) - 1;

SodirResult<std::pair<RefreshReport, PreprocessReport>> sodir_refresh_blocking(
    Runtime& rt, const Path& workdir, const std::vector<std::string>& names, int64_t index_cooldown_days,
    int64_t dataset_cooldown_days, uint64_t concurrency);

enum class Freshness { Stale, FreshCached, FreshCheckCount };
Freshness csv_file_fresh(const DatasetEntry* entry, const Path& csv_path, bool full_check_due,
                         int64_t dataset_cooldown_days);
uint64_t count_file_lines(const Path& path);

}  // namespace ombrix::sodir
