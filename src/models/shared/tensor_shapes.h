#pragma once

// Shape checks of a model's tensors against the sizes its configuration implies. libtorch's
// fused kernels take their operands' sizes on trust (a short tensor would be read past its end
// in the mapped file), so every plan checks at load what its operations will read.
//
// Every check compares the rank first and reads no size of a tensor of another rank. Expected
// sizes computed from a bundle's values come from the overflow-checked arithmetic of
// checked_size.h: a size whose arithmetic overflowed is nothing, and no tensor matches it.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

namespace corvane {

// Stands for a dimension whose size is not compared (the rank still is).
struct AnySize {};
inline constexpr AnySize any_size{};

// The size one dimension must have: a number, any size, or none at all.
class ExpectedSize {
 public:
  ExpectedSize(std::int64_t size) : size_(size) {}
  // Nothing (an overflowed size) matches no tensor.
  ExpectedSize(std::optional<std::int64_t> size) : size_(size), none_(!size) {}
  ExpectedSize(AnySize) {}

  bool matches(std::int64_t size) const { return !none_ && (!size_ || *size_ == size); }

 private:
  std::optional<std::int64_t> size_;  // empty: any size, unless `none_`
  bool none_ = false;
};

// True when `tensor` has exactly one dimension per expected size and each size matches.
bool has_shape(const at::Tensor& tensor, std::initializer_list<ExpectedSize> sizes);

// True when `params` is the flat parameter list of an LSTM with biases in libtorch's order: per
// layer, per direction (forward first), the input-hidden weight [4 hidden, input] (input =
// `input_size` in layer 0, else hidden × directions), the hidden-hidden weight [4 hidden, hidden]
// and the two biases [4 hidden].
bool lstm_params_match(const std::vector<at::Tensor>& params, std::int64_t input_size,
                       std::int64_t hidden, std::int64_t layers, std::int64_t directions);

// The checks of one plan by tensor name: `lookup(name)` finds a tensor (its own error names a
// missing one), `fail(name)` throws the plan's own error naming a tensor that does not fit.
class TensorShapes {
 public:
  using Lookup = std::function<const at::Tensor&(const std::string& name)>;
  using Fail = std::function<void(const std::string& name)>;

  TensorShapes(Lookup lookup, Fail fail) : lookup_(std::move(lookup)), fail_(std::move(fail)) {}

  // The tensor must have exactly these sizes.
  void expect(const std::string& name, std::initializer_list<ExpectedSize> sizes) const;
  // Size d of a tensor that must have the given rank.
  std::int64_t dimension(const std::string& name, std::int64_t rank, std::int64_t d) const;

  const at::Tensor& tensor(const std::string& name) const { return lookup_(name); }
  [[noreturn]] void fail(const std::string& name) const;

 private:
  Lookup lookup_;
  Fail fail_;
};

}  // namespace corvane
