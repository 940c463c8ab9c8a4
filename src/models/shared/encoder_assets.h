#pragma once

// The shared encoders that a plan's assets may name besides its own network: a forward and a
// backward character language model under `assets.charlm` (their tensors under a prefix of the
// plan's choosing), and a transformer under `assets.transformer`.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "models/shared/char_lm_handle.h"
#include "models/shared/json_cursor.h"

namespace corvane {

class ModelBundle;
class TransformerAsset;

// The model in slot `slot` ("forward" or "backward") of `charlm`, the assets' `charlm` node,
// with its tensors under `prefix`. It must read the way the slot says, or `wrong_direction()`
// throws the plan's own error.
CharLMPtr load_char_lm(const std::shared_ptr<const ModelBundle>& bundle, const JsonCursor& charlm,
                       std::string_view slot, std::string prefix,
                       const std::function<void()>& wrong_direction);

struct CharLMPair {
  CharLMPtr forward;
  CharLMPtr backward;
};

// Both models of `charlm`, the forward one's tensors under `forward_prefix`, the backward one's
// under `backward_prefix`. Both are loaded before either direction is compared: `swapped()`
// throws the plan's own error when either reads the other way.
CharLMPair load_char_lm_pair(const std::shared_ptr<const ModelBundle>& bundle,
                             const JsonCursor& charlm, std::string forward_prefix,
                             std::string backward_prefix, const std::function<void()>& swapped);

// The transformer of the assets' `transformer` node (`assets` is the root).
std::unique_ptr<TransformerAsset> load_transformer(const std::shared_ptr<const ModelBundle>& bundle,
                                                   const JsonCursor& assets);

}  // namespace corvane
