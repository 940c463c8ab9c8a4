#pragma once

// A one-layer bidirectional LSTM for inference on float32, run on the calling thread: the
// tokenizer's recurrences are long (up to 1000 steps) and narrow (tens of units), where a
// thread pool's per-step synchronisation costs more than the arithmetic and collapses when the
// machine is busy. Sequences of different lengths run together without padding entering the
// recurrence, as a packed sequence would.

#include <cstdint>
#include <span>
#include <vector>

namespace corvane {

// One direction's parameters in libtorch's layout: weight_ih [4H, I], weight_hh [4H, H],
// bias_ih [4H], bias_hh [4H], gates in the order input, forget, cell, output.
struct LstmDirectionWeights {
  const float* weight_ih;
  const float* weight_hh;
  const float* bias_ih;
  const float* bias_hh;
};

class BidirectionalLstm {
 public:
  // Copies the weights into the layout of the products (column panels, biases summed).
  BidirectionalLstm(const LstmDirectionWeights& forward, const LstmDirectionWeights& backward,
                    std::int64_t input_size, std::int64_t hidden_size);

  std::int64_t input_size() const { return input_size_; }
  std::int64_t hidden_size() const { return hidden_size_; }

  // `input` holds rows x steps x input_size values (row-major), `lengths` the rows' lengths in
  // descending order, steps >= lengths[0]. Writes rows x steps x 2H values to `output`: the
  // forward state then the backward state of every position, from zero initial states; the
  // positions past a row's length are zero.
  void run(std::span<const float> input, std::span<const std::int64_t> lengths, std::int64_t steps,
           std::span<float> output) const;

 private:
  struct Direction {
    std::vector<float> weight_ih;  // [I][4H] in column panels
    std::vector<float> weight_hh;  // [H][4H] in column panels
    std::vector<float> bias;         // [4H]
  };
  static Direction prepare(const LstmDirectionWeights& weights, std::int64_t input_size,
                           std::int64_t hidden_size);
  void run_direction(const Direction& direction, bool reverse, std::span<const float> input,
                     std::span<const std::int64_t> lengths, std::int64_t steps,
                     std::span<float> output) const;

  Direction forward_;
  Direction backward_;
  std::int64_t input_size_;
  std::int64_t hidden_size_;
};

// Elementwise activations shared by the recurrence and the tokenizer's heads, accurate to a
// few units in the last place.
float sigmoid_value(float x);
float log_sigmoid_value(float x);

// sum_k a[k] * b[k], in vector lanes.
float dot_product(const float* a, const float* b, std::int64_t size);

}  // namespace corvane
