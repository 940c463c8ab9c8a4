#include "models/analysis/viterbi_decode.h"

#include <cmath>
#include <cstddef>
#include <limits>

#include "core/errors.h"

namespace corvane {

namespace {

// True when `candidate` should replace the best value so far: it is a number and either
// greater or the first number seen (`best` is NaN until then). Equal values keep the earlier
// index.
bool replaces(float candidate, float best) {
  return candidate > best || (std::isnan(best) && !std::isnan(candidate));
}

}  // namespace

std::vector<std::int64_t> viterbi_path(const float* emissions, std::int64_t n, std::int64_t tags,
                                       const float* transitions) {
  if (n <= 0) return {};
  const auto T = static_cast<std::size_t>(tags);
  const auto length = static_cast<std::size_t>(n);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> score(emissions, emissions + T);
  std::vector<float> best(T);
  std::vector<std::int32_t> back(length * T, 0);
  for (std::size_t t = 1; t < length; ++t) {
    std::int32_t* back_row = back.data() + t * T;
    // Over the previous tag i in ascending order, so that a later tag must be strictly better.
    best.assign(T, nan);
    for (std::size_t i = 0; i < T; ++i) {
      const float from = score[i];
      const float* row = transitions + i * T;
      for (std::size_t j = 0; j < T; ++j) {
        const float candidate = row[j] + from;
        if (replaces(candidate, best[j])) {
          best[j] = candidate;
          back_row[j] = static_cast<std::int32_t>(i);
        }
      }
    }
    const float* emission = emissions + t * T;
    for (std::size_t j = 0; j < T; ++j) score[j] = best[j] + emission[j];
  }
  std::size_t last = 0;
  for (std::size_t j = 1; j < T; ++j)
    if (replaces(score[j], score[last])) last = j;

  std::vector<std::int64_t> path(length);
  path[length - 1] = static_cast<std::int64_t>(last);
  for (std::size_t t = length - 1; t > 0; --t)
    path[t - 1] = back[t * T + static_cast<std::size_t>(path[t])];
  return path;
}

std::vector<std::int64_t> viterbi_decode(const at::Tensor& emissions,
                                         const at::Tensor& transitions) {
  if (emissions.dim() != 2 || transitions.dim() != 2 || emissions.size(1) <= 0 ||
      transitions.size(0) != emissions.size(1) || transitions.size(1) != emissions.size(1))
    throw NERModelError("NER CRF tensors have incompatible dimensions");
  const at::Tensor e = emissions.to(at::kFloat).contiguous();
  const at::Tensor r = transitions.to(at::kFloat).contiguous();
  return viterbi_path(e.data_ptr<float>(), e.size(0), e.size(1), r.data_ptr<float>());
}

}  // namespace corvane
