#pragma once

// A fixture that runs each test on one libtorch intra-op thread and gives the pool back its size
// afterwards. The test models are small: on several threads their LSTMs and convolutions wait
// for all threads at every step, and on a machine busy with other work that takes seconds to
// minutes where one thread takes milliseconds.

#include <gtest/gtest.h>

#include <ATen/Parallel.h>

namespace corvane::testing {

class OneIntraOpThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    threads_ = at::get_num_threads();
    at::set_num_threads(1);
  }
  void TearDown() override { at::set_num_threads(threads_); }

 private:
  int threads_ = 1;
};

}  // namespace corvane::testing
