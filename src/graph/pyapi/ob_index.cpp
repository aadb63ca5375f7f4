// KnowledgeGraph: Property, range and composite index methods.
#include "graph/pyapi/knowledge_graph.h"

namespace ombrix::py {

std::span<const PyMethodDef> kg_index_methods() { return {}; }

}  // namespace ombrix::py
