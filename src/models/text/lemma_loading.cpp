// Loading a "lemma" bundle: four configuration flags, the part-of-speech dictionary, and the
// sequence-to-sequence model unless the bundle lemmatizes from its dictionary alone.
#include <string>
#include <utility>

#include "core/errors.h"
#include "core/json.h"
#include "core/utf8.h"
#include "models/shared/model_assets.h"
#include "models/text/lemma_model.h"

namespace corvane {
namespace {

using detail::JsonObject;
using detail::JsonValue;

// Tag -> word -> lemma. Every tag gets its table, even an empty one; a word whose lemma is
// null is left out, so that its lookup goes on to the wildcard tag.
NameMap<LemmaTable> read_pos_dict(const JsonValue& assets) {
  const JsonObject& tags =
      detail::as_object(&detail::member(&assets, "pos_dict", "assets"), "assets.pos_dict");
  NameMap<LemmaTable> dictionary;
  dictionary.reserve(tags.size());
  for (const auto& [tag, entries] : tags) {
    const std::string context = "assets.pos_dict." + tag;
    LemmaTable& table = dictionary[tag];
    const JsonObject& words = detail::as_object(&entries, context);
    table.reserve(words.size());
    for (const auto& [word, lemma] : words) {
      if (lemma.is_null()) continue;
      // The reader keeps a string's bytes as they are, and a lemma is stored in documents.
      const std::string& text = detail::as_string(&lemma, context);
      if (!is_valid_utf8(text)) throw LemmaModelError("invalid UTF-8 in a lemma at " + context);
      table.emplace(word, text);
    }
  }
  return dictionary;
}

}  // namespace

LemmaPlan::Impl::Impl(std::filesystem::path path, bool verify_checksums)
    : bundle(open_plan_bundle<LemmaModelError>(path, verify_checksums, "lemma", "a lemma")) {
  const JsonValue assets = detail::parse_json(bundle->assets());
  const JsonValue& config = detail::member(&assets, "config", "assets");
  dict_only = read_config_bool(&config, "dict_only", false);
  ensemble_dict = read_config_bool(&config, "ensemble_dict", false);
  pos = read_config_bool(&config, "pos", false);
  // A caseless flag at the top of the assets, when it is set, wins over the configuration's.
  const JsonValue* top_caseless = detail::find_member(&assets, "caseless");
  caseless = top_caseless && !top_caseless->is_null()
                 ? detail::as_bool(top_caseless, "assets.caseless")
                 : read_config_bool(&config, "caseless", false);
  pos_dict = read_pos_dict(assets);

  if (dict_only) return;
  model = std::make_unique<const Seq2SeqModel>(std::move(path), verify_checksums);
  if (model->uses_pos() != pos)
    throw LemmaModelError("lemma config and seq2seq POS settings disagree");
}

}  // namespace corvane
