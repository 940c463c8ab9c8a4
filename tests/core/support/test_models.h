#pragma once

// The model directory written for the processor and pipeline tests (tests/python/fixtures/
// pipeline_models.py) and a fixture that starts every test with a clean record of fake plan
// calls.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fake_plans.h"

namespace corvane::testing {

inline std::filesystem::path test_model_dir() { return CORVANE_TEST_MODEL_DIR; }

// The bundle directory `name` of the English models.
inline std::filesystem::path test_bundle(const std::string& name) {
  return test_model_dir() / "1.14.0" / "en" / name;
}

class FakePlanTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_fake_plans(); }
  void TearDown() override { reset_fake_plans(); }
};

}  // namespace corvane::testing
