// Loading a "lemma" bundle: four configuration flags, the part-of-speech dictionary, and the
// sequence-to-sequence model unless the bundle lemmatizes from its dictionary alone.
#include <string>
#include <utility>

#include "core/errors.h"
#include "core/json.h"
#include "models/shared/model_assets.h"
#include "models/text/lemma_model.h"

namespace corvane {
namespace {

// Tag -> word -> lemma. Every tag gets its table, even an empty one; a word whose lemma is
// null is left out, so that its lookup goes on to the wildcard tag. A lemma of another type is
// named by its tag's table.
NameMap<LemmaTable> read_pos_dict(const JsonCursor& assets) {
  const JsonCursor tags = assets.member("pos_dict");
  NameMap<LemmaTable> dictionary;
  dictionary.reserve(tags.as_object().size());
  tags.for_each_member([&](const std::string& tag, const JsonCursor& words) {
    LemmaTable& table = dictionary[tag];
    table.reserve(words.as_object().size());
    words.for_each_member(
        [&](const std::string& word, const JsonCursor& lemma) {
          if (!lemma.is_null())
            table.emplace(word, read_utf8_string<LemmaModelError>(lemma, "a lemma"));
        },
        ContextStep::parent);
  });
  return dictionary;
}

}  // namespace

LemmaPlan::Impl::Impl(std::filesystem::path path, bool verify_checksums)
    : bundle(open_plan_bundle<LemmaModelError>(path, verify_checksums, "lemma", "a lemma")) {
  const json::JsonValue parsed = bundle->parse_assets();
  const JsonCursor assets = assets_root(*bundle, parsed);
  const JsonCursor config = assets.member("config");
  dict_only = read_config_bool(config, "dict_only", false);
  ensemble_dict = read_config_bool(config, "ensemble_dict", false);
  pos = read_config_bool(config, "pos", false);
  // A caseless flag at the top of the assets, when it is set, wins over the configuration's.
  const auto top_caseless = assets.find_not_null("caseless");
  caseless = top_caseless ? top_caseless->as_bool() : read_config_bool(config, "caseless", false);
  pos_dict = read_pos_dict(assets);

  if (dict_only) return;
  model = std::make_unique<const Seq2SeqModel>(std::move(path), verify_checksums);
  if (model->uses_pos() != pos)
    throw LemmaModelError("lemma config and seq2seq POS settings disagree");
}

}  // namespace corvane
