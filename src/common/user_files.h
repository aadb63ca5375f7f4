// Files the user asked for (saves and exports), as opposed to the engine's
// own data files: they get the mode a plain file creation would give, and
// the temporaries a killed writer of the same target left are removed.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "common/fs.h"

namespace ombrix::fs {

// The modes a plain file or directory creation would give under the
// process's file-creation mask (0666 / 0777 less the mask), read without
// changing the mask.
mode_t default_file_mode();
mode_t default_dir_mode();

// Removes the temporaries a killed writer of `final_path` left beside it
// (the names create_temp_beside gives); one a live writer still holds open
// (and so locked) is kept.
void remove_stale_temporaries(const Path& final_path);

// Removes the hidden siblings an interrupted staged write left in `parent`:
// every entry named `prefix` and six more characters (the random part a
// ScratchDir of that prefix gets), with its contents.
void remove_leftover_dirs(const Path& parent, std::string_view prefix);

// Writes `bytes` to `path` for the user: stale temporaries of the same
// target removed, written beside and renamed into place (synced), with
// default_file_mode().
Status write_user_file(const Path& path, std::string_view bytes);

}  // namespace ombrix::fs
