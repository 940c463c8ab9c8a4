#include "models/shared/calling_thread_only.h"

#include <omp.h>

// MKL's thread-local thread count (its C entry point, which takes the count by value; the
// lower-case names are the Fortran ones, by reference), where libtorch carries MKL: a build
// without it leaves the symbol unresolved, and the OpenMP setting alone applies.
extern "C" int MKL_Set_Num_Threads_Local(int threads) __attribute__((weak));

namespace corvane {

// ATen's loops share work among as many threads as this thread's OpenMP setting gives; MKL
// reads its own, thread-local one.
CallingThreadOnly::CallingThreadOnly() : openmp_threads_(omp_get_max_threads()) {
  omp_set_num_threads(1);
  if (MKL_Set_Num_Threads_Local != nullptr) math_library_threads_ = MKL_Set_Num_Threads_Local(1);
}

CallingThreadOnly::~CallingThreadOnly() {
  omp_set_num_threads(openmp_threads_);
  if (MKL_Set_Num_Threads_Local != nullptr) MKL_Set_Num_Threads_Local(math_library_threads_);
}

}  // namespace corvane
