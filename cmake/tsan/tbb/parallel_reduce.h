// See ../oneapi/tbb/parallel_reduce.h.
#include "../oneapi/tbb/parallel_reduce.h"
