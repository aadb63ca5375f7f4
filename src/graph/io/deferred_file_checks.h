// The checksum checks of a loaded disk-graph directory that the open leaves
// to the first call on the graph. The open reads the small files whole and
// checks them at once, and checks that every listed file is there with its
// saved length; the arrays it only maps (the node and connection files)
// would cost a read of the whole directory, growing with the graph, so
// their contents are checked by the first call that reads the graph
// (all at once, on the worker pool), before it reads them. Those files are
// held open from the open to their check: the check reads the files the
// graph maps, even after another save replaced the directory's.
//
// The checks are kept beside the graph, by the scratch-directory list its
// copies share, not in it: they belong to the files, and go with the last
// graph reading them. Copies are only made by calls, after these checks.
//
// A failure is kept: every later call answers it, so a graph with a
// damaged file never answers from it (it neither reads as empty nor as
// partly there), and a save that would link its files fails.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/result.h"
#include "graph/io/dir_checksums.h"

namespace ombrix {

class TempDirs;

class DeferredFileChecks {
 public:
  enum class Group { Nodes, Connections };

  // The checks of `sums` (the list saved in `dir`) that the open leaves:
  // the files of each group (by name), those of neither group being the
  // open's own. Files of a group missing from the directory or of another
  // length than saved fail here, naming the file.
  static Expected<std::shared_ptr<DeferredFileChecks>, std::string> open(const fs::Path& dir,
                                                                       const DirChecksums& sums);
  const fs::Path& dir() const { return dir_; }
  // The names the open checks itself (read whole by it).
  const std::vector<std::string>& eager() const { return eager_; }

  // Checks the group's files once (in parallel); the first failure (of any
  // group) is kept and returned by every later call.
  Expected<void, std::string> verify(Group g) const;
  Expected<void, std::string> verify_all() const;
  // Whether every file was checked and found as saved.
  bool sound() const { return done_[0].load(std::memory_order_acquire) && done_[1].load(std::memory_order_acquire); }

  // Keeps `checks` for the graph whose copies share `owner` (a DirGraph's
  // temp_dirs) until the last of them goes; the checks of a graph, none
  // when it has none left.
  static void attach(const std::shared_ptr<TempDirs>& owner, std::shared_ptr<const DeferredFileChecks> checks);
  static std::shared_ptr<const DeferredFileChecks> of(const std::shared_ptr<TempDirs>& owner);

  // The group a file of a saved directory belongs to; none for the files
  // the open reads whole.
  static std::optional<Group> group_of(std::string_view name, uint64_t size);

 private:
  fs::Path dir_;
  std::vector<DirChecksums::Entry> entries_[2];
  std::vector<std::string> names_[2];
  // The files themselves, open since the load and closed once checked.
  mutable std::vector<fs::UniqueFd> files_[2];
  std::vector<std::string> eager_;
  mutable std::mutex mu_;
  mutable std::atomic<bool> done_[2]{false, false};
  mutable std::atomic<bool> failed_{false};
  mutable std::optional<std::string> failure_;
};

}  // namespace ombrix
