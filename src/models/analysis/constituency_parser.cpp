// The in-order transition parser. Each sentence keeps its own stacks and counters; the
// sentences of a batch advance together, one transition each per round, so that the scoring
// layers and the two stack LSTMs run once per round over all of them.
#include <algorithm>
#include <exception>
#include <utility>

#include <ATen/ops/amax.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/index_select.h>
#include <ATen/ops/linear.h>
#include <ATen/ops/relu.h>
#include <ATen/ops/stack.h>
#include <c10/core/InferenceMode.h>

#include "core/call_interruption.h"
#include "core/errors.h"
#include "models/analysis/constituency_model.h"
#include "models/shared/char_lm.h"
#include "models/shared/torch_errors.h"

namespace corvane {
namespace {

// Sentences parsed together in one batch.
constexpr std::size_t kBatchSentences = 64;
// A parse applies at most this many transitions per word row.
constexpr std::int64_t kTransitionsPerRow = 20;

struct Constituent {
  std::shared_ptr<const TreeNode> tree;          // null for an open marker
  at::Tensor value;                              // [hidden]
  const ConstituencyTransition* open = nullptr;  // set for an open marker: the open applied
};

struct StackEntry {
  std::optional<Constituent> constituent;  // absent on the constituent stack's first entry
  std::int64_t transition = -1;            // -1 on the transition stack's first entry
  at::Tensor h;                            // [layers, hidden]
  at::Tensor c;
  at::Tensor output;                       // [hidden]
};

struct SentenceState {
  std::size_t sentence = 0;  // position in the call
  std::int64_t words = 0;
  std::int64_t shifted = 0;
  std::int64_t open = 0;
  std::int64_t applied = 0;
  std::int64_t first_row = 0;  // where the sentence's word rows start in the batch table
  std::vector<StackEntry> transitions;
  std::vector<StackEntry> constituents;
};

class SentenceFailure : public std::exception {
 public:
  explicit SentenceFailure(const char* message) : message_(message) {}
  const char* what() const noexcept override { return message_; }

 private:
  const char* message_;
};

// One step of a stack LSTM for several stacks at once: row b of `input` continues from
// `previous[b]`. Returns the new entries' states and outputs. The shared kernel computes each
// stack's step from that stack alone, whatever others step with it.
struct StepResult {
  at::Tensor output;  // [rows, hidden]
  at::Tensor h;       // [layers, rows, hidden]
  at::Tensor c;
};

StepResult lstm_step(const ParserLstm& lstm, const at::Tensor& input,
                     const std::vector<const StackEntry*>& previous) {
  std::vector<at::Tensor> hs, cs;
  hs.reserve(previous.size());
  cs.reserve(previous.size());
  for (const StackEntry* entry : previous) {
    hs.push_back(entry->h);
    cs.push_back(entry->c);
  }
  const std::vector<std::int64_t> lengths(previous.size(), 1);
  const LstmRun run =
      lstm.run(input.unsqueeze(1), lengths, at::stack(hs, 1), at::stack(cs, 1));
  return {run.output.squeeze(1), run.h, run.c};
}

// The first entry of a stack: the LSTM's zero state, advanced once over the start input when
// the model has one.
StackEntry initial_entry(const ParserLstm& lstm, std::int64_t layers, const at::Tensor* start) {
  StackEntry entry;
  entry.h = lstm.h0.select(1, 0);
  entry.c = lstm.c0.select(1, 0);
  entry.output = entry.h.select(0, layers - 1);
  if (start == nullptr) return entry;
  const StepResult step = lstm_step(lstm, start->reshape({1, -1}), {&entry});
  return {std::nullopt, -1, step.h.select(1, 0), step.c.select(1, 0), step.output[0]};
}

const TreeNode* tree_of(const StackEntry& entry) {
  return entry.constituent ? entry.constituent->tree.get() : nullptr;
}

std::shared_ptr<const TreeNode> preterminal(const std::string& word, const std::string& tag) {
  auto leaf = std::make_shared<const TreeNode>(word, std::vector<std::shared_ptr<const TreeNode>>{});
  return std::make_shared<const TreeNode>(tag, std::vector<std::shared_ptr<const TreeNode>>{leaf});
}

// Pops the constituents that a close gathers (everything above the nearest open marker, the
// marker, and the marker's left child) and returns the marker's transition and the children,
// left child first.
const ConstituencyTransition* gather_close(SentenceState& state,
                                           std::vector<Constituent>& children) {
  auto& stack = state.constituents;
  while (stack.size() > 1 && !stack.back().constituent->open) {
    children.push_back(std::move(*stack.back().constituent));
    stack.pop_back();
  }
  if (stack.size() == 1) throw SentenceFailure("constituency Close has no matching Open");
  const ConstituencyTransition* open = stack.back().constituent->open;
  stack.pop_back();
  if (stack.size() == 1) throw SentenceFailure("in-order constituency Close has no left child");
  children.push_back(std::move(*stack.back().constituent));
  stack.pop_back();
  std::reverse(children.begin(), children.end());
  for (const Constituent& child : children)
    if (!child.tree) throw SentenceFailure("constituency child is a dummy marker");
  if (open->labels.empty()) throw SentenceFailure("cannot build a constituent without a label");
  return open;
}

// The parser's weights that every round reads, looked up once per call.
struct RoundWeights {
  const at::Tensor& transition_embedding;
  const at::Tensor& dummy_embedding;
  const at::Tensor& reduce_weight;
  const at::Tensor& reduce_bias;
};

// The first entries of the two stacks, the same for every sentence.
struct StackStarts {
  StackEntry transitions;
  StackEntry constituents;
};

// The transitions of one round: which parses applied one, and what the batched steps after them
// need.
struct Round {
  at::Tensor next_words;                 // [active, hidden]: each parse's next word row
  at::Tensor scores;                     // [active, transitions], doubles
  std::vector<SentenceState*> stepped;   // the parses that applied a transition, in order
  std::vector<std::size_t> closes;       // places in `stepped` of the parses that closed
  std::vector<at::Tensor> close_maxima;  // per close, the element-wise maximum of its children
};

// The sentences of one batch parsed in lockstep: each round scores the transitions of every
// unfinished parse at once, applies each parse's choice to its own stacks, and steps the two
// stack LSTMs once for all of them. A parse that fails leaves its failure in its result and
// drops out; failures that belong to the whole batch (libtorch refusing a tensor, a word id
// outside an embedding table) are thrown.
class LockstepParse {
 public:
  LockstepParse(const ConstituencyPlan::Impl& plan, const RoundWeights& weights,
                const std::vector<std::vector<std::string>>& words,
                const std::vector<std::vector<std::string>>& tags,
                std::vector<SentenceParse>& results)
      : plan_(plan), weights_(weights), words_(words), tags_(tags), results_(results) {}

  void run(std::span<const std::size_t> batch, const StackStarts& starts) {
    start(batch, starts);
    while (retire_finished()) {
      Round round;
      score(round);
      apply_choices(round);
      active_ = round.stepped;
      if (active_.empty()) break;
      compose_closes(round);
      step_stacks();
    }
  }

 private:
  // Encodes the batch's words into one table of rows and gives each sentence its stacks.
  void start(std::span<const std::size_t> batch, const StackStarts& starts) {
    const std::vector<at::Tensor> encoded = plan_.encode_words(words_, tags_, batch);
    std::vector<at::Tensor> rows;
    std::int64_t table_rows = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto count = static_cast<std::int64_t>(words_[batch[i]].size());
      if (encoded[i].size(0) != count + 2)
        throw ConstituencyModelError("constituency word encoder omitted sentence sentinels");
      SentenceState state;
      state.sentence = batch[i];
      state.words = count;
      state.first_row = table_rows;
      state.transitions.push_back(starts.transitions);
      state.constituents.push_back(starts.constituents);
      states_.push_back(std::move(state));
      rows.push_back(encoded[i]);
      table_rows += count + 2;
    }
    table_ = at::cat(rows, 0);  // every word row of the batch
    for (SentenceState& state : states_) active_.push_back(&state);
  }

  // Finished parses leave the batch with their trees: all words shifted, one constituent on the
  // stack, and it carries a root label. Returns whether any parse goes on.
  bool retire_finished() {
    std::erase_if(active_, [&](SentenceState* state) {
      const auto& stack = state->constituents;
      if (state->shifted != state->words || stack.size() != 2) return false;
      const TreeNode* tree = tree_of(stack.back());
      if (tree == nullptr || !plan_.root_labels.contains(tree->label)) return false;
      results_[state->sentence].tree = ConstituencyTree::from_node(stack.back().constituent->tree);
      return true;
    });
    return !active_.empty();
  }

  // Scores of every transition for every active parse, from the next word's row and the two
  // stack tops.
  void score(Round& round) {
    row_ids_.clear();
    std::vector<at::Tensor> transition_tops, constituent_tops;
    for (const SentenceState* state : active_) {
      row_ids_.push_back(state->first_row + state->shifted + 1);
      transition_tops.push_back(state->transitions.back().output);
      constituent_tops.push_back(state->constituents.back().output);
    }
    round.next_words = at::index_select(
        table_, 0,
        at::from_blob(row_ids_.data(), {static_cast<std::int64_t>(row_ids_.size())}, at::kLong));
    at::Tensor x =
        at::cat({round.next_words, at::stack(transition_tops), at::stack(constituent_tops)}, 1);
    for (const auto& [weight, bias] : plan_.output_layers) x = at::linear(at::relu(x), weight, bias);
    if (x.dim() != 2 || x.size(1) != static_cast<std::int64_t>(plan_.transitions.size()))
      throw ConstituencyModelError("constituency output layer has the wrong shape");
    round.scores = x.to(at::kDouble).contiguous();
  }

  // Each parse's best legal transition, applied to its stacks; closes compose their children
  // together afterwards. A parse that cannot go on keeps its failure.
  void apply_choices(Round& round) {
    const std::size_t transition_count = plan_.transitions.size();
    const double* score_rows = round.scores.const_data_ptr<double>();
    chosen_.clear();
    for (std::size_t b = 0; b < active_.size(); ++b) {
      SentenceState& state = *active_[b];
      try {
        const std::int64_t id =
            choose(state, std::span<const double>(score_rows + b * transition_count,
                                                  transition_count));
        Constituent constituent = apply(state, plan_.transitions[static_cast<std::size_t>(id)],
                                        static_cast<std::int64_t>(b), round);
        state.constituents.push_back(StackEntry{std::move(constituent), -1, {}, {}, {}});
        round.stepped.push_back(&state);
        chosen_.push_back(id);
      } catch (const SentenceFailure& failure) {
        results_[state.sentence].error =
            std::make_exception_ptr(ConstituencyModelError(failure.what()));
      }
    }
  }

  // The best-scoring transition that the in-order rules allow, within the transition limit.
  std::int64_t choose(const SentenceState& state, std::span<const double> scores) const {
    const auto& stack = state.constituents;
    TransitionContext context;
    context.words = state.words;
    context.shifted = state.shifted;
    context.open = state.open;
    context.stack_size = static_cast<std::int64_t>(stack.size());
    context.last_was_open =
        state.transitions.size() >= 2 &&
        plan_.transitions[static_cast<std::size_t>(state.transitions.back().transition)].kind ==
            TransitionKind::kOpen;
    context.top_tree = tree_of(stack.back());
    context.below_tree = stack.size() >= 2 ? tree_of(stack[stack.size() - 2]) : nullptr;
    context.unary_limit = plan_.unary_limit;
    const std::int64_t id = best_legal_transition(scores, [&](std::size_t t) {
      return transition_is_legal(plan_.transitions[t], context);
    });
    if (id < 0) throw SentenceFailure("constituency parser could not find a legal transition");
    if (state.applied >= kTransitionsPerRow * (state.words + 2))
      throw SentenceFailure("constituency parser exceeded its transition limit");
    return id;
  }

  // The constituent that `transition` pushes for the parse at row `b` of the round.
  Constituent apply(SentenceState& state, const ConstituencyTransition& transition,
                    std::int64_t b, Round& round) const {
    Constituent constituent;
    switch (transition.kind) {
      case TransitionKind::kShift: {
        const auto word = static_cast<std::size_t>(state.shifted);
        constituent.tree = preterminal(words_[state.sentence][word], tags_[state.sentence][word]);
        constituent.value = round.next_words[b];
        state.shifted += 1;
        break;
      }
      case TransitionKind::kOpen:
        if (transition.open_index >= weights_.dummy_embedding.size(0))
          throw SentenceFailure("constituency Open index is outside dummy embeddings");
        constituent.value = weights_.dummy_embedding[transition.open_index];
        constituent.open = &transition;
        state.open += 1;
        break;
      case TransitionKind::kClose: {
        std::vector<Constituent> children;
        const ConstituencyTransition* open = gather_close(state, children);
        std::vector<at::Tensor> values;
        for (const Constituent& child : children) values.push_back(child.value);
        round.close_maxima.push_back(at::amax(at::stack(values), 0));
        round.closes.push_back(round.stepped.size());
        std::vector<std::shared_ptr<const TreeNode>> trees;
        for (Constituent& child : children) trees.push_back(std::move(child.tree));
        constituent.tree = build_constituent_tree(open->labels, std::move(trees));
        state.open -= 1;
        break;
      }
    }
    return constituent;
  }

  // The values of this round's closed constituents, from their children's maxima at once.
  void compose_closes(const Round& round) {
    if (round.closes.empty()) return;
    const at::Tensor composed = at::relu(
        at::linear(at::stack(round.close_maxima), weights_.reduce_weight, weights_.reduce_bias));
    for (std::size_t j = 0; j < round.closes.size(); ++j)
      active_[round.closes[j]]->constituents.back().constituent->value =
          composed[static_cast<std::int64_t>(j)];
  }

  // Both stacks take one step: the constituent stack over the pushed constituents' values, the
  // transition stack over the applied transitions' embeddings.
  void step_stacks() {
    std::vector<at::Tensor> inputs;
    std::vector<const StackEntry*> previous;
    for (SentenceState* state : active_) {
      const auto& stack = state->constituents;
      inputs.push_back(stack.back().constituent->value);
      previous.push_back(&stack[stack.size() - 2]);
    }
    const StepResult constituent_step =
        lstm_step(plan_.constituent_lstm, at::stack(inputs), previous);
    previous.clear();
    for (SentenceState* state : active_) previous.push_back(&state->transitions.back());
    const at::Tensor transition_inputs = at::index_select(
        weights_.transition_embedding, 0,
        at::from_blob(chosen_.data(), {static_cast<std::int64_t>(chosen_.size())}, at::kLong));
    const StepResult transition_step = lstm_step(plan_.transition_lstm, transition_inputs, previous);
    for (std::size_t b = 0; b < active_.size(); ++b) {
      const auto row = static_cast<std::int64_t>(b);
      StackEntry& pushed = active_[b]->constituents.back();
      pushed.h = constituent_step.h.select(1, row);
      pushed.c = constituent_step.c.select(1, row);
      pushed.output = constituent_step.output[row];
      active_[b]->transitions.push_back(StackEntry{std::nullopt, chosen_[b],
                                                   transition_step.h.select(1, row),
                                                   transition_step.c.select(1, row),
                                                   transition_step.output[row]});
      active_[b]->applied += 1;
    }
  }

  const ConstituencyPlan::Impl& plan_;
  const RoundWeights& weights_;
  const std::vector<std::vector<std::string>>& words_;
  const std::vector<std::vector<std::string>>& tags_;
  std::vector<SentenceParse>& results_;
  std::vector<SentenceState> states_;
  std::vector<SentenceState*> active_;  // the parses still going, in batch order
  at::Tensor table_;                    // every word row of the batch
  std::vector<std::int64_t> row_ids_;   // per active parse, its next word's row in the table
  std::vector<std::int64_t> chosen_;    // per stepped parse, the transition it applied
};

// The sentences that can be parsed, longest first (a stable sort: equal lengths keep their
// order). An empty sentence, or one whose tags do not pair with its words, gets its failure.
std::vector<std::size_t> parseable_longest_first(const std::vector<std::vector<std::string>>& words,
                                                 const std::vector<std::vector<std::string>>& tags,
                                                 std::vector<SentenceParse>& results) {
  std::vector<std::size_t> order;
  for (std::size_t s = 0; s < words.size(); ++s) {
    if (words[s].empty())
      results[s].error = std::make_exception_ptr(
          ConstituencyModelError("constituency parser cannot parse an empty sentence"));
    else if (words[s].size() != tags[s].size())
      results[s].error = std::make_exception_ptr(
          ConstituencyModelError("constituency words and tags have different lengths"));
    else
      order.push_back(s);
  }
  // Sentences of similar lengths share a batch: less padding in the word LSTM, and their parses
  // tend to end in the same round.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return words[a].size() > words[b].size(); });
  return order;
}

}  // namespace

std::vector<SentenceParse> ConstituencyPlan::Impl::parse_sentences(
    const std::vector<std::vector<std::string>>& words,
    const std::vector<std::vector<std::string>>& tags) const {
  c10::InferenceMode guard;
  // The language models' rows that an earlier call left and no other model took go.
  for (const CharLMPtr* model : {&forward_charlm, &backward_charlm})
    if (*model) (*model)->drop_rows_left();
  std::vector<SentenceParse> results(words.size());
  const std::vector<std::size_t> order = parseable_longest_first(words, tags, results);

  const RoundWeights weights{tensor("transition_embedding.weight"),
                             tensor("dummy_embedding.weight"), tensor("reduce_linear.weight"),
                             tensor("reduce_linear.bias")};
  const StackStarts starts = with_torch_errors_as<ConstituencyModelError>([&] {
    return StackStarts{
        initial_entry(transition_lstm, num_lstm_layers,
                      sentence_boundaries ? &tensor("transition_stack.start_embedding") : nullptr),
        initial_entry(constituent_lstm, num_lstm_layers,
                      sentence_boundaries ? &tensor("constituent_stack.start_embedding")
                                          : nullptr)};
  });

  // Parses the sentences together; should that throw, each of them gets the failure.
  const auto try_parse = [&](std::span<const std::size_t> sentences) {
    try {
      with_torch_errors_as<ConstituencyModelError>(
          [&] { LockstepParse(*this, weights, words, tags, results).run(sentences, starts); });
    } catch (...) {
      for (std::size_t s : sentences) results[s] = {std::nullopt, std::current_exception()};
      return false;
    }
    return true;
  };
  for (std::size_t first = 0; first < order.size(); first += kBatchSentences) {
    interruption_point();
    const std::span<const std::size_t> batch(order.data() + first,
                                             std::min(kBatchSentences, order.size() - first));
    // A failure thrown for the batch may come from one sentence alone (one word, say): each
    // sentence is then parsed on its own, so that the others keep their trees and the failure
    // stays with the sentence that caused it, as when sentences are parsed one after another.
    if (!try_parse(batch) && batch.size() > 1)
      for (const std::size_t& s : batch) try_parse(std::span(&s, 1));
  }
  return results;
}

}  // namespace corvane
