// KnowledgeGraph: add_connections and the bulk loaders.
#include "graph/pyapi/knowledge_graph.h"

namespace ombrix::py {

std::span<const PyMethodDef> kg_bulk_methods() { return {}; }

}  // namespace ombrix::py
