#pragma once

// Scalar activations and a dot product for the small heads that sit on an LSTM's output (the
// tokenizer's label scores), computed as the recurrence computes them: the same exponential,
// accurate to a few units in the last place.

#include <cstdint>

namespace corvane {

float sigmoid_value(float x);
float log_sigmoid_value(float x);

// sum_k a[k] * b[k], in vector lanes.
float dot_product(const float* a, const float* b, std::int64_t size);

}  // namespace corvane
