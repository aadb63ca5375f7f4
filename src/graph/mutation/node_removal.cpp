#include "graph/mutation/node_removal.h"

namespace ombrix {

// Placeholder until the removal path lands: removes nothing.
NodeRemovalCounts remove_nodes(DirGraph&, const absl::flat_hash_set<uint32_t>&) { return {}; }

NodeRemovalCounts purge_provisional(DirGraph&) { return {}; }

}  // namespace ombrix
