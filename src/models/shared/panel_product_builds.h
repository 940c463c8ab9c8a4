#pragma once

// The blocked product once per instruction set, each defined in a source file compiled for its
// set (see panel_product_blocking.h): panels [first, last) of the product of
// multiply_add_panels. Call one only where product_isa_supported says that the processor runs it.

#include <cstdint>

#include "models/shared/panel_product.h"

namespace corvane {

void product_avx512(const float* a, std::int64_t a_stride, std::int64_t rows, std::int64_t depth,
                    const float* w, std::int64_t width, std::int64_t first, std::int64_t last,
                    ProductTarget target);
void product_avx2(const float* a, std::int64_t a_stride, std::int64_t rows, std::int64_t depth,
                  const float* w, std::int64_t width, std::int64_t first, std::int64_t last,
                  ProductTarget target);
void product_baseline(const float* a, std::int64_t a_stride, std::int64_t rows,
                      std::int64_t depth, const float* w, std::int64_t width, std::int64_t first,
                      std::int64_t last, ProductTarget target);

}  // namespace corvane
