#include <span>

#include "graph/pyapi/knowledge_graph.h"

namespace ombrix::py {

std::span<const PyMethodDef> kg_cypher_methods() { return {}; }

}  // namespace ombrix::py
