#pragma once

// For the length of a scope, libtorch's operators called from this thread run on this thread
// alone: ATen's own loops and the math library's (MKL threads even an element-wise tanh of a few
// hundred values). Models whose operators are small (a decoder's steps over a handful of rows)
// gain nothing from the intra-op threads and lose much to them: every operator wakes the threads
// and waits for the last of them, and on a machine whose cores are busy with other programs that
// wait is a scheduler's time slice. Measured: the expander's sequence-to-sequence decoder over 20
// documents, 4 threads on 4 cores, 0.05 s; the same with one of those cores running a busy loop,
// 9 s, nearly all of it in the threads' barrier.

namespace corvane {

class CallingThreadOnly {
 public:
  CallingThreadOnly();
  ~CallingThreadOnly();
  CallingThreadOnly(const CallingThreadOnly&) = delete;
  CallingThreadOnly& operator=(const CallingThreadOnly&) = delete;

 private:
  int openmp_threads_;            // this thread's OpenMP thread count before the scope
  int math_library_threads_ = 0;  // and MKL's (0: the global one)
};

}  // namespace corvane
