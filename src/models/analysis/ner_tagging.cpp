// Tagging sentences: word and delta embeddings, transformer rows, character features (language
// models or the character BiLSTM), the tagger BiLSTM, the chain of classifiers and the CRF
// decoding, then the BIOES repair. Sentences run in batches; every stage treats each sentence
// (and each token) on its own, so a sentence gets the tags it would get alone.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <ATen/ops/add.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/embedding.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/index_select.h>
#include <ATen/ops/linear.h>
#include <ATen/ops/zeros.h>
#include <c10/core/InferenceMode.h>

#include "core/call_interruption.h"
#include "core/errors.h"
#include "core/unicode_case.h"
#include "models/analysis/bioes_repair.h"
#include "models/analysis/ner_model.h"
#include "models/analysis/viterbi_decode.h"
#include "models/shared/char_lm.h"
#include "models/shared/torch_errors.h"

namespace corvane {

namespace {

// Batches of sentences are cut so that the padded tagger input and the character model's
// padded input stay small whatever the text (cells are rows × longest row).
constexpr std::size_t kBatchSentences = 64;
// Caps the summed length of the sentences in one tagger batch; a sentence longer than this still
// runs, alone, because a batch always admits its first sentence.
constexpr std::int64_t kBatchTokens = 2048;
// 65,536 padded character cells per group in encode_chars: with a longest token of 20 code points
// a group takes at most 3,276 tokens, and one token longer than the cap forms a group by itself.
constexpr std::int64_t kCharCells = 1 << 16;

// Wraps the vector's memory without copying, so the vector must stay alive and unchanged for as
// long as the returned tensor is read.
at::Tensor long_tensor(std::vector<std::int64_t>& values) {
  return at::from_blob(values.data(), {static_cast<std::int64_t>(values.size())}, at::kLong);
}

// The tokens' texts, lower-cased one by one when `lower` (a copy only then).
std::vector<std::vector<std::string>> lowered(
    std::span<const std::vector<std::string>* const> sentences) {
  // Only reached with char_lowercase; embed_words copies the texts unchanged otherwise.
  std::vector<std::vector<std::string>> result;
  result.reserve(sentences.size());
  for (const std::vector<std::string>* sentence : sentences) {
    std::vector<std::string>& words = result.emplace_back();
    words.reserve(sentence->size());
    for (const std::string& token : *sentence) words.push_back(unicode_lower(token));
  }
  return result;
}

}  // namespace

// Two independent lower-casings: the plan-wide `lowercase` first, then the vocabulary's own flag,
// so either one set lowers the key; with `lowercase` false and vocabulary_lower true, "Paris"
// becomes "paris".
std::string NERPlan::Impl::normalize_word(std::string_view token, bool vocabulary_lower,
                                          bool replace_spaces) const {
  const std::string key = lowercase ? unicode_lower(token) : std::string(token);
  // vocab_key lower-cases when asked and then puts U+00A0 in place of every space.
  if (replace_spaces) return vocab_key(key, vocabulary_lower);
  return vocabulary_lower ? unicode_lower(key) : key;
}

// Maps each token to character ids, runs the character BiLSTM over groups of similar length, and
// scatters each group's features back by original position, so row i of the result always belongs
// to tokens[i] whatever the grouping.
at::Tensor NERPlan::Impl::encode_chars(std::span<const std::string* const> tokens) const {
  const auto count = static_cast<std::int64_t>(tokens.size());
  std::vector<std::vector<std::int64_t>> ids;
  ids.reserve(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string* token = tokens[i];
    // Lower-cased by char_lowercase alone, independently of the word-level `lowercase` flag.
    const std::vector<std::string> units =
        split_code_points(char_lowercase ? unicode_lower(*token) : *token);
    // Documents hold no empty token: only a list of tokens given to tag() can, and then these
    // tokens are that list.
    if (units.empty())
      throw with_note<NERModelError>("NER cannot encode an empty token",
                                     "tokens[" + std::to_string(i) + "] is empty");
    std::vector<std::int64_t>& row = ids.emplace_back();
    row.reserve(units.size());
    for (const std::string& unit : units) row.push_back(lookup_unit_id(char_vocab, unit));
  }

  // Longest first, in groups whose padded size stays bounded.
  std::vector<std::int64_t> order(tokens.size());
  std::iota(order.begin(), order.end(), 0);
  // The stable sort keeps tokens of equal length in input order, so the grouping depends only on
  // the lengths.
  std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
    return ids[static_cast<std::size_t>(a)].size() > ids[static_cast<std::size_t>(b)].size();
  });
  const std::int64_t hidden = char_hidden_dim;
  // States run layer by layer, forward at 2l and backward at 2l + 1, so with char_num_layers 2 the
  // last layer's pair is at indices 2 and 3.
  const std::int64_t last_layer = 2 * char_num_layers - 2;
  at::Tensor features = at::empty({count, 2 * hidden}, at::kFloat);
  std::vector<std::int64_t> matrix;
  std::vector<std::int64_t> lengths;
  std::vector<std::int64_t> targets;
  for (std::size_t first = 0; first < order.size();) {
    // The group's first token is its longest, since the order is descending, so its length is the
    // padded width of every row.
    const auto width = static_cast<std::int64_t>(ids[static_cast<std::size_t>(order[first])].size());
    std::size_t last = first + 1;
    // The test counts the candidate row: at width 20, 3,276 rows give 65,520 cells and a 3,277th
    // would give 65,540, over the cap.
    while (last < order.size() && static_cast<std::int64_t>(last - first + 1) * width <= kCharCells)
      ++last;
    const auto rows = static_cast<std::int64_t>(last - first);
    // assign refills with zeros, so cells past a shorter token's length hold id 0; the lengths
    // handed to run keep those cells out of each row's result.
    matrix.assign(static_cast<std::size_t>(rows * width), 0);
    lengths.clear();
    targets.clear();
    for (std::size_t j = first; j < last; ++j) {
      const auto& row = ids[static_cast<std::size_t>(order[j])];
      std::copy(row.begin(), row.end(),
                matrix.begin() + static_cast<std::int64_t>(j - first) * width);
      lengths.push_back(static_cast<std::int64_t>(row.size()));
      // targets records each row's original token index, which index_copy_ uses to put the group's
      // features back in place.
      targets.push_back(order[j]);
    }
    const at::Tensor embedded =
        at::embedding(char_embedding, at::from_blob(matrix.data(), {rows, width}, at::kLong));
    const LstmRun run = char_lstm.stack->run(embedded, lengths, char_lstm.h0, char_lstm.c0);
    // The last layer's final states: forward (after the last character), then backward (after
    // the first).
    features.index_copy_(0, long_tensor(targets),
                         at::cat({run.h[last_layer], run.h[last_layer + 1]}, 1));
    first = last;
  }
  return features;
}

// Both ids come from the same token in one pass, so words[i] and deltas[i] always describe the
// same token, in sentence order.
NERPlan::Impl::TokenIds NERPlan::Impl::token_ids(
    std::span<const std::vector<std::string>* const> sentences) const {
  TokenIds ids;
  for (const std::vector<std::string>* sentence : sentences) {
    for (const std::string& token : *sentence) {
      // Only the pretrained table stores spaces as U+00A0.
      const std::int64_t word = lookup_unit_id(word_vocab, normalize_word(token, word_lower, true));
      std::int64_t delta = lookup_unit_id(delta_vocab, normalize_word(token, delta_lower, false));
      // A word the pretrained table knows needs no correction: row 0 of the delta table.
      if (delta == 1 && word != 1) delta = 0;
      ids.words.push_back(word);
      ids.deltas.push_back(delta);
    }
  }
  return ids;
}

at::Tensor NERPlan::Impl::embed_words(
    std::span<const std::vector<std::string>* const> sentences) const {
  // Not const: long_tensor wraps these vectors directly, so they must stay alive until the
  // embedding lookups below have run.
  TokenIds ids = token_ids(sentences);
  at::Tensor characters;
  if (!charlm) {
    std::vector<const std::string*> tokens;
    tokens.reserve(ids.words.size());
    for (const std::vector<std::string>* sentence : sentences)
      for (const std::string& token : *sentence) tokens.push_back(&token);
    characters = encode_chars(tokens);
  }

  std::vector<at::Tensor> parts;
  // Both tables are word_emb_dim wide, so each token's delta row is added element by element to
  // its pretrained row.
  parts.push_back(at::add(at::embedding(word_embedding, long_tensor(ids.words)),
                          at::embedding(delta_embedding, long_tensor(ids.deltas))));
  if (transformer) {
    std::vector<at::Tensor> rows;
    rows.reserve(sentences.size());
    for (const std::vector<std::string>* sentence : sentences)
      rows.push_back(transformer->encode(*sentence, /*keep_endpoints=*/false));
    // Rows are gathered sentence by sentence in the same order as token_ids, so row i of each part
    // belongs to the same token; the cast keeps every part float32 for the concatenation.
    parts.push_back(at::cat(rows, 0).to(at::kFloat));
  }
  if (charlm) {
    std::vector<std::vector<std::string>> texts;
    if (char_lowercase) {
      texts = lowered(sentences);
    } else {
      texts.reserve(sentences.size());
      for (const std::vector<std::string>* sentence : sentences) texts.push_back(*sentence);
    }
    // Forward model first, then backward, both over the same possibly lower-cased texts, giving
    // two column blocks after the transformer's.
    for (const CharLMPtr* model : {&forward_charlm, &backward_charlm})
      parts.push_back(at::cat((*model)->encode_batch(texts), 0).to(at::kFloat));
  } else {
    parts.push_back(characters);
  }
  at::Tensor input = at::cat(parts, 1);
  // The transform sees the whole concatenated row, so its input width is the sum of all parts, m.
  if (input_transform) input = transform(input);
  return input;
}

std::vector<std::vector<std::string>> NERPlan::Impl::tag_batch(
    std::span<const std::vector<std::string>* const> sentences) const {
  c10::InferenceMode guard;
  return with_torch_errors_as<NERModelError>([&] {
    const at::Tensor input = embed_words(sentences);  // [tokens, m]
    const std::int64_t total = input.size(0);
    const auto rows = static_cast<std::int64_t>(sentences.size());
    std::vector<std::int64_t> lengths;
    std::vector<std::int64_t> offsets;
    std::int64_t steps = 0;
    for (const std::vector<std::string>* sentence : sentences) {
      // Offsets are running sums of the lengths: lengths 3, 5, 2 give offsets 0, 3, 8 and 10
      // tokens in total.
      offsets.push_back(lengths.empty() ? 0 : offsets.back() + lengths.back());
      lengths.push_back(static_cast<std::int64_t>(sentence->size()));
      steps = std::max(steps, lengths.back());
    }

    // The tagger reads the sentences as padded rows; a zero row past the tokens pads them.
    std::vector<std::int64_t> spread(static_cast<std::size_t>(rows * steps), total);
    std::vector<std::int64_t> gather;
    gather.reserve(static_cast<std::size_t>(total));
    for (std::int64_t r = 0; r < rows; ++r) {
      for (std::int64_t t = 0; t < lengths[r]; ++t) {
        spread[static_cast<std::size_t>(r * steps + t)] = offsets[r] + t;
        // gather lists only the cells holding real tokens, in sentence order ([0, 1, 2] in that
        // example), so selecting them returns the output to input's flat token layout.
        gather.push_back(r * steps + t);
      }
    }
    const at::Tensor padded =
        at::index_select(at::cat({input, at::zeros({1, input.size(1)}, input.options())}, 0), 0,
                         long_tensor(spread))
            .view({rows, steps, input.size(1)});
    const at::Tensor output =
        tagger_lstm.stack->run(padded, lengths, tagger_lstm.h0, tagger_lstm.c0).output;
    const at::Tensor hidden =
        at::index_select(output.reshape({rows * steps, output.size(2)}), 0, long_tensor(gather));

    at::Tensor scores;
    // Heads 0 through predict_tagset run in order even though only the last is decoded; with
    // connect_output_layers each head after the first reads the hidden state followed by the
    // previous head's scores.
    for (std::int64_t k = 0; k <= predict_tagset; ++k) {
      const NERTagHead& head = heads[static_cast<std::size_t>(k)];
      const at::Tensor features =
          connect_output_layers && k > 0 ? at::cat({hidden, scores}, 1) : hidden;
      scores = at::linear(features, head.weight, head.bias);
    }
    // Made contiguous because the decoder reads raw memory: sentence r's emissions start at
    // offsets[r] × tags floats.
    scores = scores.contiguous();
    const NERTagHead& head = heads[static_cast<std::size_t>(predict_tagset)];
    const std::vector<std::string>& column = tag_columns[static_cast<std::size_t>(predict_tagset)];
    const std::int64_t tags = scores.size(1);
    // Checked before any raw pointer is taken, since viterbi_path reads transitions as a tags ×
    // tags block.
    if (head.transitions.dim() != 2 || head.transitions.size(0) != tags ||
        head.transitions.size(1) != tags || tags <= 0)
      throw NERModelError("NER CRF tensors have incompatible dimensions");
    const float* emission = scores.data_ptr<float>();
    const float* transitions = head.transitions.data_ptr<float>();

    std::vector<std::vector<std::string>> result;
    result.reserve(sentences.size());
    for (std::int64_t r = 0; r < rows; ++r) {
      const std::vector<std::int64_t> path =
          viterbi_path(emission + offsets[r] * tags, lengths[r], tags, transitions);
      std::vector<std::string> sentence_tags;
      sentence_tags.reserve(path.size());
      for (const std::int64_t id : path) {
        // Ids 0 to 3 are the special units; they read as the first real tag.
        const std::int64_t tag = std::max<std::int64_t>(id, 4);
        // Ids above the column's range still fail, after the clamp to 4.
        if (static_cast<std::uint64_t>(tag) >= column.size())
          throw NERModelError("NER CRF produced an invalid tag id");
        sentence_tags.push_back(column[static_cast<std::size_t>(tag)]);
      }
      result.push_back(repair_bioes(std::move(sentence_tags)));
    }
    return result;
  });
}

// Sentences with no tokens never reach a batch; their slot in the result stays an empty list.
std::vector<std::vector<std::string>> NERPlan::Impl::tag_sentences(
    std::span<const std::vector<std::string>* const> sentences) const {
  drop_language_model_rows_left();
  std::vector<std::vector<std::string>> result(sentences.size());
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < sentences.size(); ++i)
    if (!sentences[i]->empty()) order.push_back(i);
  // Sentences of similar lengths share a batch, so little padding is computed.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return sentences[a]->size() > sentences[b]->size();
  });
  std::vector<const std::vector<std::string>*> batch;
  for (std::size_t first = 0; first < order.size();) {
    interruption_point();
    batch.clear();
    std::int64_t tokens = 0;
    std::size_t last = first;
    // Greedy: the next sentence joins while the batch has fewer than 64 and its tokens still fit;
    // lengths 1,500, 600, 500 give batches [1,500] and [600, 500], since 2,100 exceeds 2,048.
    while (last < order.size() && batch.size() < kBatchSentences &&
           (batch.empty() ||
            tokens + static_cast<std::int64_t>(sentences[order[last]]->size()) <= kBatchTokens)) {
      tokens += static_cast<std::int64_t>(sentences[order[last]]->size());
      batch.push_back(sentences[order[last]]);
      ++last;
    }
    std::vector<std::vector<std::string>> tags = tag_batch(batch);
    // Each batch's tags go back to the sentences' original positions, undoing the sort.
    for (std::size_t j = first; j < last; ++j) result[order[j]] = std::move(tags[j - first]);
    first = last;
  }
  return result;
}

void NERPlan::Impl::drop_language_model_rows_left() const {
  // Both pointers are tested because they are set only with `charlm`.
  for (const CharLMPtr* model : {&forward_charlm, &backward_charlm})
    if (*model) (*model)->drop_rows_left();
}

std::vector<std::string> NERPlan::Impl::tag(const std::vector<std::string>& tokens) const {
  // An empty list returns no tags without touching the model or the language models.
  if (tokens.empty()) return {};
  drop_language_model_rows_left();
  const std::vector<std::string>* sentence = &tokens;
  // The one sentence runs as a single batch, however long, without the cutting that tag_sentences
  // does.
  return std::move(tag_batch({&sentence, 1}).front());
}

}  // namespace corvane
