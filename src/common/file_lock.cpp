/*
 * Opens a lock file, then blocks in flock, repeating either call when a signal interrupts it.
 */
#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace ombrix::fs {

Result<UniqueFd> lock_file_exclusive(const Path& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kDataFileMode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(GraphError::io(IoError::from_errno(errno)));
  // Owned before the wait, so the error return below closes the descriptor.
  UniqueFd owned(fd);
  while (::flock(owned.get(), LOCK_EX) != 0)
    if (errno != EINTR) return unexpected(GraphError::io(IoError::from_errno(errno)));
  return owned;
}

}  // namespace ombrix::fs
