#pragma once

// The rough scorer's choice of candidate antecedents: for every word i, the k best of the scores
// projected[i] . words[j], where only earlier words (j < i) count and the others score minus
// infinity, chosen by libtorch's unsorted top-k over each row.
//
// The words-by-words score matrix is never held: it is computed a block of rows at a time, and
// each block's rows go through the top-k before the next block is computed. The top-k works on
// each row alone, and every row it sees holds the same values as the row of the whole masked
// matrix, so the candidates, their order (ties included) and their scores are those of a top-k
// over the whole matrix. Memory is block rows x words floats besides the result.

#include <cstdint>

#include <ATen/core/Tensor.h>

namespace corvane {

// The k best earlier words of every word, in the column order of the rough scorer's top-k.
struct CorefCandidates {
  at::Tensor indices;  // int64 [n, k]
  at::Tensor scores;   // float32 [n, k]; -inf for a masked candidate (not an earlier word)
};

// Rows of the rough score matrix computed at once. At least a few dozen: the rounding of a
// matrix product can change with its number of rows when that number is small.
inline constexpr std::int64_t kCorefRoughBlockRows = 64;

// The candidates of n words from `projected` (float32 [n, H], the words through the rough
// scorer's bilinear weight and bias) and `words` (float32 [n, H]), k = min(`k`, n) per word.
// Every product of the blocks has min(`block_rows`, n) rows (the last block overlaps the one
// before it instead of being shorter), so that a row is computed alike wherever it falls.
// Throws std::invalid_argument for shapes that do not agree or a k or block size below 1.
CorefCandidates coref_rough_candidates(const at::Tensor& projected, const at::Tensor& words, std::int64_t k,
                                       std::int64_t block_rows = kCorefRoughBlockRows);

}  // namespace corvane
