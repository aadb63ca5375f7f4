// KnowledgeGraph: add_nodes and the spatial and temporal column words.
#include "graph/pyapi/knowledge_graph.h"

namespace ombrix::py {

std::span<const PyMethodDef> kg_mutation_methods() { return {}; }

}  // namespace ombrix::py
