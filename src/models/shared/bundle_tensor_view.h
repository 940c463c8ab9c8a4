#pragma once

// Zero-copy tensors over a bundle's mapped tensor file.
//
// The mapping is read-only: a view must never be the target of an in-place operation or an
// out= argument (the process would fault). Models only read their views and build every
// intermediate as a new tensor.

#include <string>
#include <vector>

#include <ATen/core/Tensor.h>
#include <ATen/ops/from_blob.h>

#include "core/model_bundle.h"
#include "models/shared/bundle_dtype.h"

namespace corvane {

// A CPU tensor of the descriptor's shape over the tensor's bytes, with no copy and no deleter of
// its own: it is valid while the bundle lives. The element type comes from the bundle dtype;
// one that cannot be viewed throws Error "ATen view does not support bundle dtype: <dtype>".
template <typename Error>
at::Tensor view_bundle_tensor(const ModelBundle& bundle, const std::string& name) {
  const TensorDescriptor& descriptor = bundle.tensor(name);
  const c10::ScalarType type = bundle_dtype_scalar_type<Error>(descriptor.dtype);
  const std::vector<std::int64_t> sizes(descriptor.shape.begin(), descriptor.shape.end());
  // const_cast: from_blob takes a mutable pointer; the view is only ever read.
  void* data = const_cast<void*>(static_cast<const void*>(bundle.tensor_data(name)));
  return at::from_blob(data, sizes, at::TensorOptions().dtype(type));
}

}  // namespace corvane
