// Loading a "morphseg" bundle: one accepted profile (a two-layer character BiLSTM with argmax
// decoding and no auxiliary features, float32 weights), two vocabularies, and every tensor the
// network reads checked against the configuration before anything can read it.
#include <string>
#include <utility>

#include "core/error_notes.h"
#include "core/errors.h"
#include "core/json.h"
#include "models/shared/checked_size.h"
#include "models/shared/model_assets.h"
#include "models/text/morphseg_model.h"

namespace corvane {
namespace {

// Both vocabularies reserve id 0 for padding and id 1 for the unknown: source_ids maps an unseen
// character to 1, and predict_batch rejects any predicted action below 1, so these two entries
// must come first.
bool begins_with_pad_and_unk(const std::vector<std::string>& vocabulary) {
  return vocabulary.size() >= 2 && vocabulary[0] == "<PAD>" && vocabulary[1] == "<UNK>";
}

}  // namespace

// The order matters: the assets come first because the shape checks compare tensors against the
// configuration and vocabulary sizes they set; then the views, the shape checks, and only then the
// LSTM parameters and the stack that read those tensors.
MorphSegPlan::Impl::Impl(std::filesystem::path path, bool verify_checksums)
    : bundle(open_plan_bundle<MorphSegModelError>(path, verify_checksums, "morphseg",
                                                  "a morphseg")) {
  const json::JsonValue parsed = bundle->parse_assets();
  load_assets(assets_root(*bundle, parsed));
  // Any tensor whose dtype is not float32 is rejected, since the network reads the weights through
  // float pointers.
  tensors = view_bundle_tensors<MorphSegModelError>(*bundle, [](const TensorDescriptor& d) {
    if (d.dtype != "float32")
      throw MorphSegModelError("MorphSeg tensors must use float32: '" + d.name + "'");
  });
  check_tensors();
  lstm_params = lstm_weights();
  // The shapes were checked above, so the stack's own check cannot fail.
  encoder = std::make_unique<const LstmStack>(
      lstm_params,
      LstmShape{.input_size = embedding_size, .hidden_size = hidden_size, .layers = num_layers,
                .directions = 2},
      reject_with<MorphSegModelError>("MorphSeg LSTM parameters do not fit the configuration"));
}

void MorphSegPlan::Impl::load_assets(const JsonCursor& assets) {
  const JsonCursor config = assets.member("config");
  std::int64_t tau = 0;
  // Each key is read straight into its field through a pointer; tau goes to a local because only
  // the value 1 is accepted below.
  for (auto [key, value] : {std::pair{"embedding_size", &embedding_size},
                            std::pair{"hidden_size", &hidden_size},
                            std::pair{"num_layers", &num_layers},
                            std::pair{"batch_size", &batch_size}, std::pair{"tau", &tau}}) {
    // A value of another type is named by the configuration's path.
    *value = config.member(key).with_context(config.context()).as_integer();
    // Zero or negative sizes stop here, so the shape products and batch sizes used later are
    // always positive.
    if (*value < 1)
      throw MorphSegModelError(std::string("MorphSeg config value must be positive: ") + key);
  }
  const bool use_crf = config.member("use_crf").as_bool();
  const bool use_features = config.member("use_features").as_bool();
  if (num_layers != 2 || tau != 1 || use_crf || use_features)
    throw MorphSegModelError(
        "unsupported MorphSeg architecture; the native profile requires a two-layer BiLSTM, "
        "tau=1, argmax decoding, and no auxiliary features");

  const JsonCursor sources = assets.member("source_vocabulary");
  source_vocabulary = sources.strings();
  target_vocabulary = assets.member("target_vocabulary").strings();
  if (!begins_with_pad_and_unk(source_vocabulary) || !begins_with_pad_and_unk(target_vocabulary))
    throw MorphSegModelError("MorphSeg vocabularies must begin with <PAD>, <UNK>");
  // Ids are vocabulary positions; a repeated character would map one key to two ids, so the first
  // repeat throws with the JSON path of its second occurrence.
  source_index.reserve(source_vocabulary.size());
  for (std::size_t id = 0; id < source_vocabulary.size(); ++id) {
    if (!source_index.emplace(source_vocabulary[id], static_cast<std::int64_t>(id)).second)
      throw with_note<MorphSegModelError>("MorphSeg source vocabulary contains duplicates",
                                          "JSON path: " + sources.element(id).path());
  }
}

const at::Tensor& MorphSegPlan::Impl::tensor(std::string_view name) const {
  return find_tensor<MorphSegModelError>(tensors, name, "missing MorphSeg tensor: '");
}

void MorphSegPlan::Impl::check_tensors() const {
  const TensorShapes shapes =
      plan_shapes<MorphSegModelError>(*this, "MorphSeg tensor has an unexpected shape: '");
  const auto sources = static_cast<std::int64_t>(source_vocabulary.size());
  const auto targets = static_cast<std::int64_t>(target_vocabulary.size());
  const std::int64_t H = hidden_size;
  // Gate rows and the concatenated width are computed with checked_mul against overflow; e.g.
  // hidden_size 256 gives 1024 gate rows and 512 features from both directions.
  const auto gates = checked_mul(4, H);
  const auto both = checked_mul(2, H);
  const std::int64_t states = 2 * num_layers;  // num_layers is 2 by now
  shapes.expect("embedding.weight", {sources, embedding_size});
  // The learned initial states hold one row per layer and direction, four here, with a batch
  // dimension of 1.
  shapes.expect("encoder.h_0", {states, 1, H});
  shapes.expect("encoder.c_0", {states, 1, H});
  for (std::int64_t k = 0; k < num_layers; ++k) {
    // Layer 0 reads the embedding; each later layer reads the concatenated output of both
    // directions of the layer below, 2 * H wide.
    const std::optional<std::int64_t> input = k == 0 ? std::optional(embedding_size) : both;
    for (const char* suffix : {"", "_reverse"}) {
      // Names follow libtorch's LSTM; e.g. weight_ih_l1_reverse is the input weight of layer 1's
      // backward direction.
      const std::string layer = std::to_string(k) + suffix;
      shapes.expect("encoder.lstm.weight_ih_l" + layer, {gates, input});
      shapes.expect("encoder.lstm.weight_hh_l" + layer, {gates, H});
      shapes.expect("encoder.lstm.bias_ih_l" + layer, {gates});
      shapes.expect("encoder.lstm.bias_hh_l" + layer, {gates});
    }
  }
  // reduce_dim maps the 2H BiLSTM output back to H, and the classifier then gives one score per
  // target action.
  shapes.expect("encoder.reduce_dim.weight", {H, both});
  shapes.expect("encoder.reduce_dim.bias", {H});
  shapes.expect("classifier.1.weight", {targets, H});
  shapes.expect("classifier.1.bias", {targets});
}

// The stack built from these in the constructor relies on the shapes check_tensors verified before
// this runs.
std::vector<at::Tensor> MorphSegPlan::Impl::lstm_weights() const {
  return lstm_parameters([this](const std::string& name) { return tensor(name); },
                         "encoder.lstm.", num_layers);
}

}  // namespace corvane
