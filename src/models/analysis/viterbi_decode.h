#pragma once

// The most likely tag path of a linear-chain CRF: emission scores per position and tag, and
// transition scores from one tag to the next, with neither start nor end scores.

#include <cstdint>
#include <vector>

#include <ATen/core/Tensor.h>

namespace corvane {

// Emissions [n, T] and transitions [T, T] (transitions[i][j] scores moving from tag i to tag
// j), converted to float32 and decoded in float32. Among equal scores the lowest tag index
// wins, and a NaN score never wins over a number (a choice among NaN only takes index 0).
// Throws NERModelError "NER CRF tensors have incompatible dimensions" for other shapes or T 0.
std::vector<std::int64_t> viterbi_decode(const at::Tensor& emissions, const at::Tensor& transitions);

// The same over row-major float arrays: `emissions` n × tags, `transitions` tags × tags.
std::vector<std::int64_t> viterbi_path(const float* emissions, std::int64_t n, std::int64_t tags,
                                       const float* transitions);

}  // namespace corvane
