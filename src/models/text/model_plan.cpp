#include "models/text/model_plan.h"

#include <ATen/ops/from_blob.h>

namespace corvane {

at::Tensor view_bundle_tensor(const ModelBundle& bundle, const TensorDescriptor& descriptor,
                              c10::ScalarType scalar_type) {
  // The mapping is read-only; inference never writes to weights, so the const is cast away
  // only to satisfy the view's signature.
  void* data = const_cast<std::byte*>(bundle.tensor_data(descriptor.name));
  return at::from_blob(data, descriptor.shape, at::TensorOptions().dtype(scalar_type));
}

}  // namespace corvane
