// KnowledgeGraph: add_connections.
#include "graph/pyapi/knowledge_graph.h"

namespace ombrix::py {

std::span<const PyMethodDef> kg_connection_methods() { return {}; }

}  // namespace ombrix::py
