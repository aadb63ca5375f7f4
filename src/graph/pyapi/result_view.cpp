#include "graph/pyapi/result_view.h"

namespace ombrix::py {

int add_result_view_classes(PyObject*) { return 0; }

}  // namespace ombrix::py
