// Bug reports: a wrong query result filed by a user or an agent, written as
// a timestamped Markdown entry at the top of a report file (newest first,
// below the file's title).
//
// The four texts are cleaned first: cut to 10000 characters, HTML-like tags
// and every spelling of the "javascript:" scheme removed (repeated until
// nothing changes, so removal cannot assemble a new one), and triple
// backquotes escaped so no text can close the entry's fenced blocks.
//
// Filing holds an exclusive lock on a sidecar "<file>.lock" from the read of
// the old content to the end, and replaces the file through a temporary
// file renamed over it: concurrent reports all land, and a crash leaves the
// old or the new file whole. An existing file that is not valid UTF-8 is
// never overwritten.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace ombrix {

std::string sanitize_report_text(std::string_view text);

struct BugReport {
  std::string query, result, expected, description;  // as given; cleaned when filed
};

// Files the report into `path`; the error is the operating system's text
// (or why the old content was kept).
Expected<void, std::string> file_bug_report(const std::string& path, const BugReport& report);

}  // namespace ombrix
