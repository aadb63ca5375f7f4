// See ../oneapi/tbb/parallel_for.h.
#include "../oneapi/tbb/parallel_for.h"
