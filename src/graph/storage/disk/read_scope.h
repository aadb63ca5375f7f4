// DiskReadScope: marks one read of a disk graph. While any scope is open the
// records the graph materialised for its readers stay valid; the arenas that
// hold them are emptied only when the last open scope closes (or at a
// structural change, under exclusive access). See storage/disk/graph.h.
// Apart from the disk graph so that a caller that only opens a scope around
// its work (the Python methods, through the backend's read_scope) does not
// compile the whole disk graph.
#pragma once

#include <memory>

namespace ombrix {

struct DiskArenas;  // graph/storage/disk/graph.h

class DiskReadScope {
 public:
  DiskReadScope() = default;
  explicit DiskReadScope(std::shared_ptr<DiskArenas> a);
  DiskReadScope(DiskReadScope&& o) noexcept = default;
  DiskReadScope& operator=(DiskReadScope&&) = delete;
  ~DiskReadScope();

 private:
  std::shared_ptr<DiskArenas> arenas_;
};

}  // namespace ombrix
