// FETCH of one issue or pull request: the issue object, then its comments,
// timeline and (for a pull request) the pull-request object, reviews,
// review comments and changed files, each list on its own worker thread,
// all joined before the fetch returns. A number that is no issue is tried
// as a discussion. The record is finished by related references and
// budget compaction.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "mcp/github/budget.h"
#include "mcp/github/transport.h"

namespace ombrix::mcp::github {

// How the detail lists of one item are fetched: at the same time (the tool)
// or one after another (the baseline the benchmark compares with).
enum class DetailFetch { parallel, sequential };

// `repo` has passed validate_repo_name.
Expected<CompactedItem, std::string> fetch_issue_full(const std::string& repo, uint64_t number,
                                                      DetailFetch mode = DetailFetch::parallel);

// The record's keys `type` to `comment_count` from the issue object.
Json issue_record(const Json& issue, const std::string& repo, uint64_t number);

// Adds comments, timeline references and, for a pull request, the merge
// fields, reviews and files. A failed request leaves its part empty; a
// worker that cannot be started counts as a failed request.
void fetch_issue_details(Json& record, const std::string& repo, uint64_t number, bool is_pull_request,
                         DetailFetch mode = DetailFetch::parallel);

}  // namespace ombrix::mcp::github
