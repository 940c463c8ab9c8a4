// The libtorch of the wheel must run an LSTM over tensors viewed in place on read-only memory,
// under inference mode, exactly as a plain-loop LSTM computes it.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/lstm.h>
#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>

#include "models/shared/libtorch_runtime.h"

namespace {

constexpr int kInput = 3;
constexpr int kHidden = 2;
constexpr int kSteps = 4;

// Parameters laid out as one flat buffer, the way a tensor file holds them:
// input [kSteps, 1, kInput], w_ih [4H, I], w_hh [4H, H], b_ih [4H], b_hh [4H].
struct Layout {
  static constexpr int input = 0;
  static constexpr int w_ih = input + kSteps * kInput;
  static constexpr int w_hh = w_ih + 4 * kHidden * kInput;
  static constexpr int b_ih = w_hh + 4 * kHidden * kHidden;
  static constexpr int b_hh = b_ih + 4 * kHidden;
  static constexpr int total = b_hh + 4 * kHidden;
};

std::vector<float> make_values() {
  std::vector<float> values(Layout::total);
  // Deterministic values of both signs and several magnitudes.
  for (int i = 0; i < Layout::total; ++i) values[i] = std::sin(0.37f * i + 0.11f) * 0.8f;
  return values;
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The LSTM recurrence written out with plain loops (gate order i, f, g, o).
std::vector<double> reference_lstm(const std::vector<float>& v) {
  std::vector<double> h(kHidden, 0.0), c(kHidden, 0.0), outputs;
  for (int t = 0; t < kSteps; ++t) {
    std::vector<double> gates(4 * kHidden);
    for (int r = 0; r < 4 * kHidden; ++r) {
      double sum = v[Layout::b_ih + r] + v[Layout::b_hh + r];
      for (int k = 0; k < kInput; ++k)
        sum += v[Layout::w_ih + r * kInput + k] * v[Layout::input + t * kInput + k];
      for (int k = 0; k < kHidden; ++k) sum += v[Layout::w_hh + r * kHidden + k] * h[k];
      gates[r] = sum;
    }
    for (int j = 0; j < kHidden; ++j) {
      const double i = sigmoid(gates[j]);
      const double f = sigmoid(gates[kHidden + j]);
      const double g = std::tanh(gates[2 * kHidden + j]);
      const double o = sigmoid(gates[3 * kHidden + j]);
      c[j] = f * c[j] + i * g;
      h[j] = o * std::tanh(c[j]);
    }
    outputs.insert(outputs.end(), h.begin(), h.end());
  }
  return outputs;
}

// A file mapped read-only: writing through any view of it would fault.
class ReadOnlyMapping {
 public:
  explicit ReadOnlyMapping(const std::vector<float>& values) {
    path_ = (std::filesystem::temp_directory_path() /
             ("corvane_lstm_" + std::to_string(::getpid()) + ".bin"))
                .string();
    FILE* file = std::fopen(path_.c_str(), "wb");
    std::fwrite(values.data(), sizeof(float), values.size(), file);
    std::fclose(file);
    fd_ = ::open(path_.c_str(), O_RDONLY);
    size_ = values.size() * sizeof(float);
    data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
  }
  ~ReadOnlyMapping() {
    if (data_ != MAP_FAILED) ::munmap(data_, size_);
    if (fd_ >= 0) ::close(fd_);
    std::filesystem::remove(path_);
  }
  const float* floats() const { return static_cast<const float*>(data_); }
  bool ok() const { return fd_ >= 0 && data_ != MAP_FAILED; }

 private:
  std::string path_;
  int fd_ = -1;
  std::size_t size_ = 0;
  void* data_ = MAP_FAILED;
};

at::Tensor view(const float* base, int offset, at::IntArrayRef shape) {
  // from_blob takes a mutable pointer; the tensors are only ever read.
  return at::from_blob(const_cast<float*>(base + offset), shape, at::TensorOptions().dtype(at::kFloat));
}

TEST(LibtorchToolchain, LstmOverReadOnlyMappedMemoryMatchesPlainLoops) {
  const std::vector<float> values = make_values();
  ReadOnlyMapping mapping(values);
  ASSERT_TRUE(mapping.ok());

  c10::InferenceMode guard;
  const float* base = mapping.floats();
  at::Tensor input = view(base, Layout::input, {kSteps, 1, kInput});
  at::Tensor w_ih = view(base, Layout::w_ih, {4 * kHidden, kInput});
  at::Tensor w_hh = view(base, Layout::w_hh, {4 * kHidden, kHidden});
  at::Tensor b_ih = view(base, Layout::b_ih, {4 * kHidden});
  at::Tensor b_hh = view(base, Layout::b_hh, {4 * kHidden});
  // Viewed in place, never copied.
  EXPECT_EQ(w_ih.data_ptr<float>(), base + Layout::w_ih);
  EXPECT_EQ(input.data_ptr<float>(), base + Layout::input);

  const float zeros[kHidden] = {};
  at::Tensor h0 = view(zeros, 0, {1, 1, kHidden});
  at::Tensor c0 = view(zeros, 0, {1, 1, kHidden});
  auto [output, h_n, c_n] = at::lstm(input, {h0, c0}, {w_ih, w_hh, b_ih, b_hh},
                                     /*has_biases=*/true, /*num_layers=*/1, /*dropout=*/0.0,
                                     /*train=*/false, /*bidirectional=*/false,
                                     /*batch_first=*/false);
  ASSERT_EQ(output.sizes(), (at::IntArrayRef{kSteps, 1, kHidden}));
  EXPECT_TRUE(output.is_inference());

  const std::vector<double> expected = reference_lstm(values);
  at::Tensor flat = output.contiguous().view({-1});
  for (int i = 0; i < kSteps * kHidden; ++i)
    EXPECT_NEAR(flat[i].item<float>(), expected[i], 1e-6) << "output element " << i;
  for (int j = 0; j < kHidden; ++j)
    EXPECT_NEAR(h_n.view({-1})[j].item<float>(), expected[(kSteps - 1) * kHidden + j], 1e-6);
}

TEST(LibtorchToolchain, ReportsTheWheelRelease) { EXPECT_EQ(corvane::libtorch_version(), "2.13.0"); }

}  // namespace
