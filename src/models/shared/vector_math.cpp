#include "models/shared/vector_math.h"

#include <algorithm>
#include <cmath>

#include "models/shared/vector_lanes.h"

namespace corvane {

using namespace lanes;

float sigmoid_value(float x) { return sigmoid_inline(x); }

float log_sigmoid_value(float x) {
  // log(sigmoid(x)) = min(x, 0) - log1p(exp(-|x|)), stable at both ends.
  return std::min(x, 0.0f) - std::log1p(std::exp(-std::fabs(x)));
}

CORVANE_VECTOR_CLONES
float dot_product(const float* a, const float* b, std::int64_t size) {
  // Eight partial sums, so that the additions do not wait on one another.
  Vec8 sums{};
  std::int64_t k = 0;
  for (; k + 8 <= size; k += 8) sums += load8(a + k) * load8(b + k);
  float sum =
      ((sums[0] + sums[4]) + (sums[1] + sums[5])) + ((sums[2] + sums[6]) + (sums[3] + sums[7]));
  for (; k < size; ++k) sum += a[k] * b[k];
  return sum;
}

}  // namespace corvane
