// The coreference model over a list of words: subword encoding in transformer windows, word
// vectors pooled from subwords, rough candidate antecedents, the pair scorer, clusters, mention
// spans and zero anaphora.
//
// The two feed-forward scorers whose input is a concatenation of per-word blocks ([word,
// candidate, word * candidate, pair features] and [head, word, position]) have their first
// layer split by blocks: a block that depends on one word only is multiplied once per word
// and gathered per pair, and the few distinct pair-feature and position rows were multiplied
// at load. Only the product block is multiplied per pair. The sums are the same as over the
// concatenation, up to float rounding.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <utility>

#include <ATen/TensorOperators.h>
#include <ATen/ops/conv1d.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/index_select.h>
#include <ATen/ops/leaky_relu.h>
#include <ATen/ops/linear.h>
#include <ATen/ops/mm.h>
#include <ATen/ops/relu.h>
#include <ATen/ops/zeros.h>
#include <c10/core/InferenceMode.h>

#include "core/errors.h"
#include "models/analysis/coref_clusters.h"
#include "models/analysis/coref_model.h"
#include "models/analysis/coref_windows.h"
#include "models/shared/torch_errors.h"

namespace corvane {
namespace {

// The score of "no antecedent" (and of "not a singleton" against the singleton score).
constexpr float kDummyScore = 1e-7f;
constexpr double kLeakySlope = 0.01;
constexpr std::int64_t kDistanceBuckets = 9;
// Pairs scored at once (a bound on the pair tensors' memory, small enough for the cache).
constexpr std::int64_t kPairRowBudget = 2048;
// Rows of the span predictor's pair input built at once (a bound on its memory).
constexpr std::int64_t kSpanRowBudget = std::int64_t{1} << 15;

// Wraps the vector's values without copying and then clones them, so the returned tensor owns its
// memory and stays valid after `values` goes away; the const_cast only meets from_blob's
// signature, since the clone means nothing is written through that pointer.
at::Tensor int64_tensor(const std::vector<std::int64_t>& values) {
  return at::from_blob(const_cast<std::int64_t*>(values.data()),
                       {static_cast<std::int64_t>(values.size())},
                       at::TensorOptions().dtype(at::kLong))
      .clone();
}

}  // namespace

// Maps each word to subword ids, from the cached map or by tokenizing the word alone, and records
// word_bounds as running totals, so word i owns subwords [bounds[i], bounds[i+1]). For example,
// words of 1 and 2 subwords give bounds {0, 1, 3}. Every subword is tagged with its word's
// sentence so that the windows can follow sentence limits.
CorefSubwords CorefPlan::Impl::encode_subwords(const std::vector<std::string>& words,
                                               const std::vector<std::uint64_t>& sentence_ids,
                                               const WordPlaces& place_of_word) const {
  std::vector<std::int64_t> ids;
  std::vector<std::uint64_t> subword_sentences;
  CorefSubwords encoded;
  encoded.word_bounds.reserve(words.size() + 1);
  encoded.word_bounds.push_back(0);
  std::vector<std::string> one_word(1);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::size_t before = ids.size();
    if (const auto found = tokenizer_map_ids.find(words[i]); found != tokenizer_map_ids.end()) {
      ids.insert(ids.end(), found->second.begin(), found->second.end());
    } else {
      one_word[0] = words[i];
      const WordPieceEncoding encoding = transformer->tokenize(one_word, false);
      ids.insert(ids.end(), encoding.input_ids.begin(), encoding.input_ids.end());
    }
    // Every word must own at least one subword, because word_embeddings pools each word only from
    // its own range; an empty range would leave that word without any subword rows.
    if (ids.size() == before) {
      CorefModelError error("coref tokenizer produced a blank word at index " + std::to_string(i));
      if (place_of_word) error.add_note(place_of_word(i));
      throw error;
    }
    // Only the entries this word just added get its sentence id. For example, with 3 ids before
    // and 5 after, entries 3 and 4 are tagged.
    subword_sentences.resize(ids.size(), sentence_ids[i]);
    encoded.word_bounds.push_back(static_cast<std::int64_t>(ids.size()));
  }

  // A negative id means the tokenizer has no such special token, so the end-of-sequence id opens
  // or closes the window in its place.
  const std::int64_t opening = cls_id >= 0 ? cls_id : eos_id;
  const std::int64_t closing = sep_id >= 0 ? sep_id : eos_id;
  // Each window's rows go straight to their place, so that a long document holds its subword
  // rows once, not once more as the windows' outputs.
  encoded.rows = at::empty({static_cast<std::int64_t>(ids.size()), hidden_size},
                           at::TensorOptions().dtype(at::kFloat));
  std::vector<std::int64_t> window;
  // Two places of the window are kept free for the opening and closing ids, so each window's
  // content plus those two fits the transformer's window size.
  for (const auto& [begin, end] : coref_windows(subword_sentences, bert_window_size - 2)) {
    window.assign(1, opening);
    window.insert(window.end(), ids.begin() + begin, ids.begin() + end);
    // The encoder's row 0 belongs to the opening id and its last row to the closing id. Narrowing
    // from row 1 for end - begin rows keeps only the subwords' own rows.
    window.push_back(closing);
    encoded.rows.narrow(0, begin, end - begin)
        .copy_(transformer->encode_ids(window, {}).narrow(0, 1, end - begin));
  }
  return encoded;
}

// Each subword gets a scalar attention score from one linear layer. Within each word's range the
// scores go through a softmax, and the word's vector is the weighted sum of its subword rows. For
// example, scores 0 and ln 3 give weights 1/4 and 3/4.
at::Tensor CorefPlan::Impl::word_embeddings(const CorefSubwords& subwords) const {
  const at::Tensor scores =
      at::linear(subwords.rows, tensor("we.attn.weight"), tensor("we.attn.bias")).contiguous();
  const float* score = scores.const_data_ptr<float>();
  const float* rows = subwords.rows.const_data_ptr<float>();
  const std::int64_t h = hidden_size;
  const auto n = static_cast<std::int64_t>(subwords.word_bounds.size()) - 1;
  at::Tensor words = at::zeros({n, h}, at::TensorOptions().dtype(at::kFloat));
  float* out = words.mutable_data_ptr<float>();
  std::vector<float> weights;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t begin = subwords.word_bounds[static_cast<std::size_t>(i)];
    const std::int64_t end = subwords.word_bounds[static_cast<std::size_t>(i) + 1];
    // Softmax over the word's subword scores, then the weighted sum of their rows.
    float largest = -std::numeric_limits<float>::infinity();
    // The largest score is subtracted before exp so no exponent is positive. The largest subword
    // then has weight 1, which keeps total at least 1 and prevents overflow to infinity.
    for (std::int64_t t = begin; t < end; ++t) largest = std::max(largest, score[t]);
    weights.assign(static_cast<std::size_t>(end - begin), 0.0f);
    float total = 0.0f;
    for (std::int64_t t = begin; t < end; ++t) total += weights[t - begin] = std::exp(score[t] - largest);
    float* word = out + i * h;
    for (std::int64_t t = begin; t < end; ++t) {
      const float weight = weights[t - begin] / total;
      const float* row = rows + t * h;
      for (std::int64_t d = 0; d < h; ++d) word[d] += weight * row[d];
    }
  }
  return words;
}

// Projects the word vectors through the rough scorer's bilinear weight and bias and compares the
// result with the plain word vectors. The per-word count is rough_k, capped at the word count
// inside coref_rough_candidates.
CorefCandidates CorefPlan::Impl::rough_candidates(const at::Tensor& words) const {
  return coref_rough_candidates(
      at::linear(words, tensor("rough_scorer.bilinear.weight"), tensor("rough_scorer.bilinear.bias")), words,
      rough_k);
}

// Writes for each word the column c of its winning candidate, not the word index, or -1 for no
// antecedent; predict maps the column back to a word. singleton is filled only when singletons is
// set and is left empty otherwise.
void CorefPlan::Impl::choose_antecedents(const at::Tensor& words, const CorefCandidates& candidates,
                                         const std::vector<std::string>& speakers,
                                         std::vector<std::int64_t>& antecedents,
                                         std::vector<bool>& singleton) const {
  const std::int64_t n = words.size(0);
  const std::int64_t k = candidates.indices.size(1);
  const std::int64_t h = hidden_size;
  const std::int64_t* candidate = candidates.indices.const_data_ptr<std::int64_t>();
  const float* rough = candidates.scores.const_data_ptr<float>();

  // Row of every pair in pair_feature_rows.
  const at::Tensor feature_rows = at::empty({n * k}, at::TensorOptions().dtype(at::kLong));
  std::int64_t* feature = feature_rows.mutable_data_ptr<std::int64_t>();
  // Each pair's feature row is its distance bucket. Under full_pairwise, a pair sharing a speaker
  // moves kDistanceBuckets rows further, into the same-speaker half of pair_feature_rows.
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t c = 0; c < k; ++c) {
      const std::int64_t j = candidate[i * k + c];
      std::int64_t row = coref_distance_bucket(i, j);
      if (full_pairwise && speakers[static_cast<std::size_t>(i)] == speakers[static_cast<std::size_t>(j)])
        row += kDistanceBuckets;
      feature[i * k + c] = row;
    }
  }
  // These first-layer blocks depend on one word only, so they are computed once per word here and
  // gathered per pair inside the batch loop.
  const at::Tensor word_part = at::linear(words, pair_first_word);
  const at::Tensor candidate_part = at::linear(words, pair_first_candidate);
  // Only the first k columns are used, since k can be below rough_k when there are fewer words
  // than that.
  const at::Tensor start_map =
      singletons ? tensor("a_scorer.start_map.weight").narrow(1, 0, k) : at::Tensor();

  antecedents.assign(static_cast<std::size_t>(n), -1);
  singleton.assign(singletons ? static_cast<std::size_t>(n) : 0, false);
  // Rows per batch: the configured batch bounds the pairs held at once; fewer rows keep a
  // batch's pair tensors in cache.
  const std::int64_t batch = std::min(a_scoring_batch_size, std::max<std::int64_t>(1, kPairRowBudget / k));
  for (std::int64_t b = 0; b < n; b += std::min(batch, n - b)) {
    const std::int64_t rows = std::min(batch, n - b);
    // The candidate indices of this batch's rows, flattened in row-major order. Pair r * k + c is
    // row r's candidate in column c.
    const at::Tensor pairs = candidates.indices.narrow(0, b, rows).reshape({rows * k});
    const at::Tensor others = words.index_select(0, pairs).view({rows, k, h});
    const at::Tensor product = (words.narrow(0, b, rows).unsqueeze(1) * others).view({rows * k, h});
    // x is a fresh tensor of this batch (never a bundle view), so the other blocks are added
    // into it in place.
    at::Tensor x = at::linear(product, pair_first_product);
    const std::int64_t width = x.size(1);
    x = x.view({rows, k, width});
    x.add_(word_part.narrow(0, b, rows).unsqueeze(1));
    x.add_(candidate_part.index_select(0, pairs).view({rows, k, width}));
    // This batch's pairs sit at flat rows b * k through (b + rows) * k of feature_rows, in the
    // same order as `pairs`.
    x.add_(pair_feature_rows.index_select(0, feature_rows.narrow(0, b * k, rows * k)).view({rows, k, width}));
    at::Tensor scores;
    // Without hidden layers the summed first layer is the score itself, which the view to [rows,
    // k] needs to have width 1.
    if (n_hidden_layers == 0) {
      scores = x.view({rows, k});
    } else {
      x = at::leaky_relu_(x, kLeakySlope);
      for (std::int64_t l = 1; l < n_hidden_layers; ++l) {
        // The bundle numbers the later hidden layers 3, 6, 9, ... by l; layer 0 is the split first
        // layer summed above.
        const std::string prefix = "a_scorer.hidden." + std::to_string(3 * l) + ".";
        x = at::leaky_relu(at::linear(x, tensor(prefix + "weight"), tensor(prefix + "bias")), kLeakySlope);
      }
      scores = at::linear(x, tensor("a_scorer.out.weight"), tensor("a_scorer.out.bias")).view({rows, k});
    }
    scores = scores.contiguous();
    at::Tensor singleton_scores;
    // Each row's k pair scores are mapped through start_map, and one value per row is read below
    // and compared with kDummyScore.
    if (singletons) singleton_scores = at::mm(scores, start_map.t()).contiguous();
    const float* f = scores.const_data_ptr<float>();
    for (std::int64_t r = 0; r < rows; ++r) {
      const std::int64_t i = b + r;
      // The first of the largest scores wins, the dummy column first; NaN never does.
      float best = kDummyScore;
      for (std::int64_t c = 0; c < k; ++c) {
        // A masked candidate has a rough score of minus infinity, so its sum is minus infinity
        // whenever the pair score is finite and cannot beat the dummy.
        const float score = f[r * k + c] + rough[i * k + c];
        if (score > best) {
          best = score;
          antecedents[static_cast<std::size_t>(i)] = c;
        }
      }
      if (singletons)
        singleton[static_cast<std::size_t>(i)] = singleton_scores.const_data_ptr<float>()[r] >= kDummyScore;
    }
  }
}

// Groups the clustered heads by sentence, in ascending sentence id, and collects each such
// sentence's words in order. For each chunk of heads it scores every (head, sentence word) pair
// through the split first layer, the feed-forward layers and two convolutions along the sentence.
// coref_mention_span then turns each head's start and end scores into its span.
std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> CorefPlan::Impl::predict_spans(
    const at::Tensor& words, const std::vector<std::uint64_t>& sentence_ids,
    const std::vector<std::vector<std::int64_t>>& clusters) const {
  std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> spans(clusters.size());
  // The words of each sentence that holds a clustered word, and those heads, by sentence.
  struct Head {
    std::size_t cluster;
    std::size_t position;
    std::int64_t word;
  };
  std::map<std::uint64_t, std::vector<Head>> heads;
  for (std::size_t c = 0; c < clusters.size(); ++c) {
    spans[c].resize(clusters[c].size());
    for (std::size_t p = 0; p < clusters[c].size(); ++p)
      heads[sentence_ids[static_cast<std::size_t>(clusters[c][p])]].push_back({c, p, clusters[c][p]});
  }
  // With no clustered word every cluster is empty, and no tensor work is needed.
  if (heads.empty()) return spans;
  std::map<std::uint64_t, std::vector<std::int64_t>> sentences;
  for (std::size_t i = 0; i < sentence_ids.size(); ++i)
    if (heads.contains(sentence_ids[i])) sentences[sentence_ids[i]].push_back(static_cast<std::int64_t>(i));

  const at::Tensor word_part = at::linear(words, span_first_word);
  std::vector<std::int64_t> head_words;
  // head_words follows the same map order as the loop below, so head_row counting up through every
  // chunk and sentence always names the right row of head_part.
  for (const auto& [sentence, group] : heads)
    for (const Head& head : group) head_words.push_back(head.word);
  const at::Tensor head_part = at::linear(words.index_select(0, int64_tensor(head_words)), span_first_head);

  std::int64_t head_row = 0;
  std::vector<std::int64_t> head_rows, word_rows, position_rows;
  for (const auto& [sentence, group] : heads) {
    const std::vector<std::int64_t>& members = sentences[sentence];
    const auto m = static_cast<std::int64_t>(members.size());
    // Heads per chunk keep about kSpanRowBudget pair rows. For example, m = 100 gives 327 heads,
    // or 32700 rows; a sentence longer than the budget still takes one head at a time, with m
    // rows.
    const std::int64_t chunk = std::max<std::int64_t>(1, kSpanRowBudget / m);
    for (std::size_t first = 0; first < group.size(); first += static_cast<std::size_t>(chunk)) {
      const std::size_t last = std::min(group.size(), first + static_cast<std::size_t>(chunk));
      const auto q = static_cast<std::int64_t>(last - first);
      head_rows.clear();
      word_rows.clear();
      position_rows.clear();
      for (std::size_t g = first; g < last; ++g, ++head_row) {
        for (const std::int64_t word : members) {
          head_rows.push_back(head_row);
          word_rows.push_back(word);
          position_rows.push_back(coref_relative_position(group[g].word, word));
        }
      }
      at::Tensor x = head_part.index_select(0, int64_tensor(head_rows));
      x.add_(word_part.index_select(0, int64_tensor(word_rows)));
      x.add_(span_position_rows.index_select(0, int64_tensor(position_rows)));
      at::relu_(x);
      x = at::relu(at::linear(x, tensor("sp.ffnn.3.weight"), tensor("sp.ffnn.3.bias")));
      x = at::linear(x, tensor("sp.ffnn.6.weight"), tensor("sp.ffnn.6.bias"));
      // [q heads, channels, m words]: each head's sentence is one sequence of the convolutions.
      x = x.view({q, m, x.size(1)}).transpose(1, 2);
      const std::int64_t stride = 1;
      const std::int64_t padding = 1;
      x = at::conv1d(x, tensor("sp.conv.0.weight"), tensor("sp.conv.0.bias"), stride, padding);
      x = at::conv1d(x, tensor("sp.conv.1.weight"), tensor("sp.conv.1.bias"), stride, padding)
              .contiguous();
      // The output is read as two channels per head, start scores then end scores over the
      // sentence's m words. That is why head j starts at j * 2 * m and its end scores at that
      // offset plus m.
      const float* scores = x.const_data_ptr<float>();
      for (std::int64_t j = 0; j < q; ++j) {
        const Head& head = group[first + static_cast<std::size_t>(j)];
        const float* starts = scores + j * 2 * m;
        spans[head.cluster][head.position] = coref_mention_span(
            members, head.word, std::span(starts, static_cast<std::size_t>(m)),
            std::span(starts + m, static_cast<std::size_t>(m)));
      }
    }
  }
  return spans;
}

// A two-layer classifier scores every clustered word, and a positive logit marks a zero mention
// before that word. The words are flattened in cluster order, so `next` walks the logits in the
// same order.
std::vector<std::vector<std::int64_t>> CorefPlan::Impl::predict_zero_words(
    const at::Tensor& words, const std::vector<std::vector<std::int64_t>>& clusters) const {
  std::vector<std::vector<std::int64_t>> zeros(clusters.size());
  // Even when nothing is predicted, zeros keeps one empty list per cluster so it stays parallel to
  // the clusters.
  if (!use_zeros || clusters.empty()) return zeros;
  std::vector<std::int64_t> clustered;
  for (const auto& cluster : clusters) clustered.insert(clustered.end(), cluster.begin(), cluster.end());
  const at::Tensor hidden = at::relu(at::linear(words.index_select(0, int64_tensor(clustered)),
                                                tensor("zeros_predictor.0.weight"),
                                                tensor("zeros_predictor.0.bias")));
  const at::Tensor logits =
      at::linear(hidden, tensor("zeros_predictor.2.weight"), tensor("zeros_predictor.2.bias")).contiguous();
  const float* logit = logits.const_data_ptr<float>();
  std::size_t next = 0;
  for (std::size_t c = 0; c < clusters.size(); ++c)
    for (const std::int64_t word : clusters[c])
      if (logit[next++] > 0.0f) zeros[c].push_back(word);
  return zeros;
}

// Runs the stages in order: subwords, word vectors, rough candidates, antecedents, clusters, then
// spans and zero words. InferenceMode turns off autograd tracking, and torch failures come out as
// CorefModelError. An empty word list returns before any torch work.
CorefPrediction CorefPlan::Impl::predict(const std::vector<std::string>& words,
                                         const std::vector<std::uint64_t>& sentence_ids,
                                         const std::vector<std::string>& speakers,
                                         const WordPlaces& place_of_word) const {
  CorefPrediction prediction;
  if (words.empty()) return prediction;
  c10::InferenceMode guard;
  return with_torch_errors_as<CorefModelError>([&] {
    const at::Tensor vectors = word_embeddings(encode_subwords(words, sentence_ids, place_of_word));
    const CorefCandidates candidates = rough_candidates(vectors);
    std::vector<std::int64_t> antecedents;
    std::vector<bool> singleton;
    choose_antecedents(vectors, candidates, speakers, antecedents, singleton);
    std::vector<std::pair<std::int64_t, std::int64_t>> links;
    const std::int64_t k = candidates.indices.size(1);
    const std::int64_t* candidate = candidates.indices.const_data_ptr<std::int64_t>();
    // Each chosen column becomes a link from word i to the candidate's word index, read from row i
    // of the candidate table.
    for (std::size_t i = 0; i < antecedents.size(); ++i)
      if (antecedents[i] >= 0)
        links.emplace_back(static_cast<std::int64_t>(i), candidate[static_cast<std::int64_t>(i) * k + antecedents[i]]);
    const auto clusters = coref_clusters(vectors.size(0), links, singleton);

    // The three outputs stay parallel, since each is built from `clusters` in its order. The
    // copies convert the int64 word indices to the prediction's unsigned element type.
    prediction.span_clusters = predict_spans(vectors, sentence_ids, clusters);
    for (const auto& cluster : predict_zero_words(vectors, clusters))
      prediction.zero_words.emplace_back(cluster.begin(), cluster.end());
    for (const auto& cluster : clusters) prediction.word_clusters.emplace_back(cluster.begin(), cluster.end());
    return prediction;
  });
}

}  // namespace corvane
