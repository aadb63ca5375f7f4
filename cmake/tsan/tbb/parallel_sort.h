// See ../oneapi/tbb/parallel_sort.h.
#include "../oneapi/tbb/parallel_sort.h"
