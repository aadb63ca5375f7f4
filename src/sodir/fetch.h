// One layer fetch: an optional feature-count check against the recorded row
// count, else paging through the layer's GeoJSON 1000 features at a time,
// converting features to rows and writing the dataset's CSV through a
// temporary file that replaces the old CSV only when complete. A failure
// never touches the existing CSV.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sodir/catalog.h"
#include "sodir/client.h"
#include "sodir/features.h"

namespace ombrix::sodir {

inline constexpr uint64_t kPageSize = 1000;

struct FetchUnchanged {};
struct FetchFetched {
  uint64_t rows = 0;
  double duration_secs = 0;
};
using FetchOutcome = std::variant<FetchUnchanged, FetchFetched>;

struct FetchInput {
  std::string name;
  Path csv_path;
  std::shared_ptr<Semaphore> semaphore;
  SodirClient client;
  std::optional<uint64_t> previous_row_count;
  bool check_count_first = false;
};

using FetchDone = std::function<void(std::string name, SodirResult<FetchOutcome>)>;

// Starts the task on the client's runtime; `done` runs once, when it ends.
void sodir_fetch_dataset(FetchInput input, FetchDone done);

std::string count_url(const LayerRef& layer);
std::string page_url(const LayerRef& layer, uint64_t offset);
std::string description_url(const LayerRef& layer);

// Writes header and rows as the dataset CSV (cell texts, minimal quoting,
// line feeds) through an atomic temporary file beside `csv_path`.
SodirStatus write_dataset_csv(const Path& csv_path, const std::vector<std::string>& header,
                              const std::vector<RowMap>& rows);

}  // namespace ombrix::sodir
