#include "graph/io/deferred_file_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "graph/io/graph_file_checksum.h"
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace ombrix {

namespace {

// Files up to this size are read whole by the open or cost no more than a
// stat to check, so the open checks them itself: their number follows the
// graph's types and segments, not its size.
constexpr uint64_t kEagerBytes = uint64_t{64} << 10;

bool starts_with_any(std::string_view base, std::initializer_list<std::string_view> heads) {
  return std::any_of(heads.begin(), heads.end(), [&](std::string_view h) { return base.starts_with(h); });
}

// A file (open since the load) against its listed size and CRC; the error
// names the file.
Expected<void, std::string> check_file(int fd, const std::string& name, const DirChecksums::Entry& e) {
  auto crc = crc_of_open_file(fd, e.size);
  if (!crc) return unexpected(name + ": " + crc.error());
  if (*crc != e.crc) return unexpected(name + ": damaged file (checksum mismatch)");
  return {};
}

// The checks of each loaded graph still pending or failed, by the list its
// copies share (weak: the entry lapses with the last copy, and a later list
// at the same address is told apart by the lock failing).
struct Attached {
  std::weak_ptr<TempDirs> owner;
  std::shared_ptr<const DeferredFileChecks> checks;
};
std::mutex g_attached_mu;
std::vector<Attached> g_attached;
std::atomic<size_t> g_attached_count{0};

// Drops the entries of graphs gone or found sound (nothing left to check);
// under the lock.
void prune_attached() {
  std::erase_if(g_attached, [](const Attached& a) { return a.owner.expired() || a.checks->sound(); });
  g_attached_count.store(g_attached.size(), std::memory_order_release);
}

}  // namespace

void DeferredFileChecks::attach(const std::shared_ptr<TempDirs>& owner,
                                std::shared_ptr<const DeferredFileChecks> checks) {
  std::lock_guard lock(g_attached_mu);
  prune_attached();
  g_attached.push_back({owner, std::move(checks)});
  g_attached_count.store(g_attached.size(), std::memory_order_release);
}

std::shared_ptr<const DeferredFileChecks> DeferredFileChecks::of(const std::shared_ptr<TempDirs>& owner) {
  // Graphs that never were loaded from a directory pay one load here.
  if (!owner || g_attached_count.load(std::memory_order_acquire) == 0) [[likely]] return nullptr;
  std::lock_guard lock(g_attached_mu);
  prune_attached();
  for (const Attached& a : g_attached)
    if (a.owner.lock() == owner) return a.checks;
  return nullptr;
}

std::optional<DeferredFileChecks::Group> DeferredFileChecks::group_of(std::string_view name, uint64_t size) {
  const size_t slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const bool in_segment = name.starts_with("seg_") && slash != std::string_view::npos;
  if (in_segment && base.ends_with(".bin") &&
      starts_with_any(base, {"out_", "in_", "edge_", "conn_type_index_", "peer_count_"}))
    return size > 0 ? std::optional(Group::Connections) : std::nullopt;
  if (size > kEagerBytes && base.ends_with(".bin")) return Group::Nodes;
  return std::nullopt;
}

Expected<std::shared_ptr<DeferredFileChecks>, std::string> DeferredFileChecks::open(const fs::Path& dir,
                                                                                  const DirChecksums& sums) {
  auto out = std::make_shared<DeferredFileChecks>();
  out->dir_ = dir;
  std::vector<std::pair<std::string, DirChecksums::Entry>> files(sums.files().begin(), sums.files().end());
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [name, e] : files) {
    const auto g = group_of(name, e.size);
    if (!g) {
      out->eager_.push_back(name);
      continue;
    }
    // What the open checks of a mapped file: it is there, at its length.
    // The file stays open until it is checked: a later save into the
    // directory replaces the files at the path, not the ones the graph
    // maps, and those are what the check must read.
    const fs::Path path = dir / fs::Path(name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return unexpected(name + ": missing from the saved directory (" + fs::error_text(fs::last_errno_error()) + ")");
    fs::UniqueFd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return unexpected(name + ": " + fs::error_text(fs::last_errno_error()));
    if (static_cast<uint64_t>(st.st_size) != e.size)
      return unexpected(name + ": damaged file (" + std::to_string(st.st_size) + " bytes, saved with " +
                        std::to_string(e.size) + ")");
    out->names_[int(*g)].push_back(std::move(name));
    out->entries_[int(*g)].push_back(e);
    out->files_[int(*g)].push_back(std::move(file));
  }
  return out;
}

Expected<void, std::string> DeferredFileChecks::verify(Group g) const {
  const int k = int(g);
  if (failed_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mu_);
    return unexpected(*failure_);
  }
  if (done_[k].load(std::memory_order_acquire)) return {};
  std::lock_guard lock(mu_);
  if (failure_) return unexpected(*failure_);
  if (done_[k].load(std::memory_order_relaxed)) return {};
  const auto& names = names_[k];
  std::vector<Expected<void, std::string>> results(names.size());
  // Isolated: a thread waiting for its pieces takes no task that could be
  // a reader waiting for this lock.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(size_t{0}, names.size(),
                      [&](size_t i) { results[i] = check_file(files_[k][i].get(), names[i], entries_[k][i]); });
  });
  // Checked once, whatever the outcome: the files need not stay open.
  files_[k].clear();
  for (auto& r : results)
    if (!r) {
      failure_ = r.error();
      failed_.store(true, std::memory_order_release);
      return unexpected(*failure_);
    }
  done_[k].store(true, std::memory_order_release);
  return {};
}

Expected<void, std::string> DeferredFileChecks::verify_all() const {
  if (auto r = verify(Group::Nodes); !r) return r;
  return verify(Group::Connections);
}

}  // namespace ombrix
