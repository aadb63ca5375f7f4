// KnowledgeGraph: Schema definition and validation.
#include "graph/pyapi/knowledge_graph.h"

namespace ombrix::py {

std::span<const PyMethodDef> kg_schema_methods() { return {}; }

}  // namespace ombrix::py
