// DeferredTreeSync: the syncs of a tree written to become visible as a
// whole, left to one pass over the whole tree instead of two waits per file.
#pragma once

#include "common/fs.h"

namespace ombrix::fs {

// While one lives, this thread's syncs of files and directories under
// `root` are left to its owner: AtomicFile::commit(true) of such a file
// renames it without syncing it or its directory, and sync_directory of
// such a directory does nothing. For a tree that only becomes visible as a
// whole (renamed into place) and is synced whole before that: its files need
// not reach the disk one by one, with two waits each. Nested scopes are not
// supported (the inner one is ignored).
class DeferredTreeSync {
 public:
  explicit DeferredTreeSync(const Path& root);
  ~DeferredTreeSync();
  DeferredTreeSync(const DeferredTreeSync&) = delete;
  DeferredTreeSync& operator=(const DeferredTreeSync&) = delete;
  // Whether a sync of `path` is deferred on this thread.
  static bool covers(const Path& path);

 private:
  bool active_ = false;
};

}  // namespace ombrix::fs
