// A pull request's reviews and review comments, two flat lists from the
// service, grouped into the record's `reviews`: one entry per review with
// its inline comments, each with its direct replies. Reviews that say
// nothing are dropped; comments whose review was not fetched become
// pseudo-reviews of their own. Linear in the number of entries.
#pragma once

#include <vector>

#include "mcp/github/transport.h"

namespace ombrix::mcp::github {

Json build_review_threads(const std::vector<Json>& reviews, const std::vector<Json>& review_comments);

}  // namespace ombrix::mcp::github
