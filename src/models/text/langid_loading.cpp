// Loading a "langid" bundle: configuration, the character and tag tables, every tensor viewed
// in place, and the sizes of every tensor the network reads.
#include <string>
#include <string_view>

#include <ATen/ops/zeros.h>

#include "core/error_notes.h"
#include "core/errors.h"
#include "core/json.h"
#include "models/shared/model_assets.h"
#include "models/shared/checked_size.h"
#include "models/text/langid_model.h"

namespace corvane {
namespace {

// The element types a language identifier's tensors may have. The network computes in 32-bit
// floats: the others are converted once at load, as a training framework copies a checkpoint
// into its float32 parameters.
constexpr std::string_view kAcceptedDtypes[] = {"float32", "float64", "float16", "bfloat16",
                                                "int64"};

at::Tensor as_float(const at::Tensor& view) {
  // A float32 view is returned as it is (no copy); other types get a converted copy, so the
  // mapped memory is never written.
  return view.to(at::kFloat);
}

}  // namespace

LangIDPlan::Impl::Impl(std::filesystem::path path, bool verify_checksums)
    : bundle(open_plan_bundle<LangIDModelError>(path, verify_checksums, "langid", "a langid")) {
  const json::JsonValue parsed = load_plan<LangIDModelError>([&] {
    return bundle->parse_assets();
  });
  load_assets(assets_root(*bundle, parsed));
  tensors = view_bundle_tensors<LangIDModelError>(*bundle, [](const TensorDescriptor& d) {
    for (std::string_view accepted : kAcceptedDtypes)
      if (d.dtype == accepted) return;
    throw LangIDModelError("ATen view does not support LangID bundle dtype: " + d.dtype);
  });
  check_tensors();
  default_mask = at::zeros({static_cast<std::int64_t>(tags.size())},
                           at::TensorOptions().dtype(at::kFloat));
  build_network();
}

void LangIDPlan::Impl::load_assets(const JsonCursor& assets) {
  const JsonCursor config = assets.member("config");
  num_layers = positive_config_int(config, "num_layers");
  embedding_dim = positive_config_int(config, "embedding_dim");
  hidden_dim = positive_config_int(config, "hidden_dim");

  // The values of both tables are named by their table's path.
  char_to_idx = read_unit_ids(assets.member("char_to_idx"), ContextStep::parent);
  const auto unk = char_to_idx.find(std::string_view("UNK"));
  const auto pad = char_to_idx.find(std::string_view("<PAD>"));
  if (unk == char_to_idx.end() || pad == char_to_idx.end())
    throw LangIDModelError("LangID vocabulary lacks UNK or <PAD>");
  unk_id = unk->second;
  pad_id = pad->second;

  const JsonCursor tag_table = assets.member("tag_to_idx");
  const std::size_t tag_count = tag_table.as_object().size();
  tags.assign(tag_count, std::string());
  std::vector<bool> seen(tag_count, false);
  tag_table.for_each_member(
      [&](const std::string& code, const JsonCursor& value) {
        const std::int64_t id = value.as_integer();
        if (id < 0 || static_cast<std::uint64_t>(id) >= tag_count ||
            seen[static_cast<std::size_t>(id)])
          throw with_note<LangIDModelError>("LangID tag ids must be contiguous and unique",
                                            "JSON path: " + value.path());
        // Codes are returned to callers and stored in documents.
        seen[static_cast<std::size_t>(id)] = true;
        tags[static_cast<std::size_t>(id)] =
            utf8_text<LangIDModelError>(code, tag_table, "a language code");
      },
      ContextStep::parent);
}

std::int64_t LangIDPlan::Impl::positive_config_int(const JsonCursor& config, std::string_view key) {
  // A value of another type is named by the configuration's path.
  const std::int64_t value = config.member(key).with_context(config.context()).as_integer();
  if (value <= 0)
    throw LangIDModelError("LangID config value must be positive: " + std::string(key));
  return value;
}

void LangIDPlan::Impl::check_tensors() {
  const TensorShapes shapes =
      plan_shapes<LangIDModelError>(*this, "LangID tensor has an unexpected shape: '");
  const auto tag_count = static_cast<std::int64_t>(tags.size());
  const auto width = checked_mul(hidden_dim, 2);
  const auto gates = checked_mul(hidden_dim, 4);
  shapes.expect("char_embeds.weight",
                {static_cast<std::int64_t>(char_to_idx.size()), embedding_dim});
  shapes.expect("hidden_to_tag.weight", {tag_count, width});
  shapes.expect("hidden_to_tag.bias", {tag_count});

  // libtorch's fused LSTM and the recurrence kernels take the parameter sizes on trust and would
  // read past a smaller tensor, that is past its bytes in the mapped file: every LSTM tensor is
  // checked against the configuration as it is looked up.
  lstm_weights_list = lstm_parameters(
      [&](const std::string& name) {
        if (name.starts_with("lstm.bias")) {
          shapes.expect(name, {gates});
        } else if (name.starts_with("lstm.weight_hh")) {
          shapes.expect(name, {gates, hidden_dim});
        } else {
          const bool first_layer =
              name == "lstm.weight_ih_l0" || name == "lstm.weight_ih_l0_reverse";
          shapes.expect(name, {gates, first_layer ? std::optional(embedding_dim) : width});
        }
        return tensor(name);
      },
      "lstm.", num_layers);
}

void LangIDPlan::Impl::build_network() {
  embedding = as_float(tensor("char_embeds.weight"));
  tag_weight = as_float(tensor("hidden_to_tag.weight"));
  tag_bias = as_float(tensor("hidden_to_tag.bias"));
  for (std::int64_t layer = 0; layer < num_layers; ++layer) {
    for (std::int64_t direction = 0; direction < 2; ++direction) {
      // Weights of any accepted element type, integers included, compute in float32.
      std::vector<at::Tensor> weights;
      for (std::size_t k = 0; k < 4; ++k)
        weights.push_back(as_float(
            lstm_weights_list[static_cast<std::size_t>(8 * layer + 4 * direction) + k]));
      direction_lstms.push_back(std::make_unique<const LstmStack>(
          weights,
          LstmShape{layer == 0 ? embedding_dim : 2 * hidden_dim, hidden_dim, 1, 1},
          reject_with<LangIDModelError>("LangID tensor has an unexpected shape: 'lstm.'")));
    }
  }
}

const at::Tensor& LangIDPlan::Impl::tensor(std::string_view name) const {
  return find_tensor<LangIDModelError>(tensors, name, "missing LangID weight: '");
}

}  // namespace corvane
