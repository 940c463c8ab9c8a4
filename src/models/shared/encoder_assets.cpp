/*
 * Builds the character language models and the transformer that a plan's assets name. Each CharLM
 * is constructed from its slot's JSON node, with its tensors under the caller's prefix, and is
 * held in a CharLMPtr so that destroy_charlm deletes it. The direction the loaded model reports is
 * then compared with its slot, and a mismatch calls the caller's callback, which is meant to throw
 * the plan's own error.
 */
#include "models/shared/encoder_assets.h"

#include <utility>

#include "models/shared/char_lm.h"
#include "models/shared/transformer_asset.h"

namespace corvane {
namespace {

CharLMPtr char_lm_in_slot(const std::shared_ptr<const ModelBundle>& bundle,
                          const JsonCursor& charlm, std::string_view slot, std::string prefix) {
  return CharLMPtr(new CharLM(bundle, std::move(prefix), charlm.member(slot)));
}

}  // namespace

CharLMPtr load_char_lm(const std::shared_ptr<const ModelBundle>& bundle, const JsonCursor& charlm,
                       std::string_view slot, std::string prefix,
                       const std::function<void()>& wrong_direction) {
  CharLMPtr model = char_lm_in_slot(bundle, charlm, slot, std::move(prefix));
  // If the callback returns without throwing, the mismatched model is still returned.
  if (model->is_forward() != (slot == "forward")) wrong_direction();
  return model;
}

CharLMPair load_char_lm_pair(const std::shared_ptr<const ModelBundle>& bundle,
                             const JsonCursor& charlm, std::string forward_prefix,
                             std::string backward_prefix, const std::function<void()>& swapped) {
  CharLMPair pair{char_lm_in_slot(bundle, charlm, "forward", std::move(forward_prefix)),
                  char_lm_in_slot(bundle, charlm, "backward", std::move(backward_prefix))};
  // For example, two models that both read forward trigger swapped(), because the backward slot's
  // model reports is_forward() as true.
  if (!pair.forward->is_forward() || pair.backward->is_forward()) swapped();
  return pair;
}

std::unique_ptr<TransformerAsset> load_transformer(const std::shared_ptr<const ModelBundle>& bundle,
                                                   const JsonCursor& assets) {
  return std::make_unique<TransformerAsset>(bundle, assets.member("transformer"));
}

}  // namespace corvane
