#pragma once

// The model directory written for the pipeline tests (tests/python/fixtures/pipeline_models.py)
// and a fixture that starts every test with a clean record of fake processor calls.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fake_processors.h"

namespace corvane::testing {

inline std::filesystem::path test_model_dir() { return CORVANE_TEST_MODEL_DIR; }

// The bundle directory `name` of the English models.
inline std::filesystem::path test_bundle(const std::string& name) {
  return test_model_dir() / "1.14.0" / "en" / name;
}

class FakeProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override { processor_calls().clear(); }
  void TearDown() override { processor_calls().clear(); }
};

}  // namespace corvane::testing
