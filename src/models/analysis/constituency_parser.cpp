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

}  // namespace

std::vector<SentenceParse> ConstituencyPlan::Impl::parse_sentences(
    const std::vector<std::vector<std::string>>& words,
    const std::vector<std::vector<std::string>>& tags) const {
  c10::InferenceMode guard;
  // The language models' rows that an earlier call left and no other model took go.
  for (const CharLMPtr* model : {&forward_charlm, &backward_charlm})
    if (*model) (*model)->drop_rows_left();
  std::vector<SentenceParse> results(words.size());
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
  // Sentences of similar lengths share a batch: less padding in the word LSTM, and their
  // parses tend to end in the same round.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return words[a].size() > words[b].size(); });

  const auto transition_count = static_cast<std::int64_t>(transitions.size());
  const at::Tensor& transition_embedding = tensor("transition_embedding.weight");
  const at::Tensor& dummy_embedding = tensor("dummy_embedding.weight");
  const at::Tensor& reduce_weight = tensor("reduce_linear.weight");
  const at::Tensor& reduce_bias = tensor("reduce_linear.bias");

  const auto [transition_start, constituent_start] =
      with_torch_errors_as<ConstituencyModelError>([&] {
        return std::pair{
            initial_entry(transition_lstm, num_lstm_layers,
                          sentence_boundaries ? &tensor("transition_stack.start_embedding")
                                              : nullptr),
            initial_entry(constituent_lstm, num_lstm_layers,
                          sentence_boundaries ? &tensor("constituent_stack.start_embedding")
                                              : nullptr)};
      });

  // Parses the sentences of one batch in lockstep, each leaving its tree or its failure in
  // `results`. Failures that belong to the whole batch (libtorch refusing a tensor, a word id
  // outside an embedding table) are thrown.
  const auto parse_batch = [&](std::span<const std::size_t> batch) {
    const std::vector<at::Tensor> encoded = encode_words(words, tags, batch);

    std::vector<SentenceState> states;
    std::vector<at::Tensor> rows;
    std::int64_t table_rows = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto count = static_cast<std::int64_t>(words[batch[i]].size());
      if (encoded[i].size(0) != count + 2)
        throw ConstituencyModelError("constituency word encoder omitted sentence sentinels");
      SentenceState state;
      state.sentence = batch[i];
      state.words = count;
      state.first_row = table_rows;
      state.transitions.push_back(transition_start);
      state.constituents.push_back(constituent_start);
      states.push_back(std::move(state));
      rows.push_back(encoded[i]);
      table_rows += count + 2;
    }
    const at::Tensor table = at::cat(rows, 0);  // every word row of the batch

    std::vector<SentenceState*> active;
    for (SentenceState& state : states) active.push_back(&state);
    std::vector<std::int64_t> row_ids, chosen;
    std::vector<at::Tensor> inputs;
    while (true) {
      // Finished parses leave the batch: all words shifted, one constituent on the stack,
      // and it carries a root label.
      std::erase_if(active, [&](SentenceState* state) {
        const auto& stack = state->constituents;
        if (state->shifted != state->words || stack.size() != 2) return false;
        const TreeNode* tree = tree_of(stack.back());
        if (tree == nullptr || !root_labels.contains(tree->label)) return false;
        results[state->sentence].tree =
            ConstituencyTree::from_node(stack.back().constituent->tree);
        return true;
      });
      if (active.empty()) break;

      // Scores of every transition: the next word's row, the two stack tops.
      row_ids.clear();
      std::vector<at::Tensor> transition_tops, constituent_tops;
      for (const SentenceState* state : active) {
        row_ids.push_back(state->first_row + state->shifted + 1);
        transition_tops.push_back(state->transitions.back().output);
        constituent_tops.push_back(state->constituents.back().output);
      }
      const at::Tensor next_words = at::index_select(
          table, 0,
          at::from_blob(row_ids.data(), {static_cast<std::int64_t>(row_ids.size())}, at::kLong));
      at::Tensor x =
          at::cat({next_words, at::stack(transition_tops), at::stack(constituent_tops)}, 1);
      for (const auto& [weight, bias] : output_layers) x = at::linear(at::relu(x), weight, bias);
      if (x.dim() != 2 || x.size(1) != transition_count)
        throw ConstituencyModelError("constituency output layer has the wrong shape");
      const at::Tensor scores = x.to(at::kDouble).contiguous();
      const double* score_rows = scores.const_data_ptr<double>();

      // Each sentence's choice, applied to its stacks. Closes compose their children together
      // afterwards.
      std::vector<SentenceState*> stepped;
      chosen.clear();
      inputs.clear();
      std::vector<std::size_t> closes;
      std::vector<at::Tensor> close_maxima;
      std::vector<std::pair<const ConstituencyTransition*, std::vector<Constituent>>> closed;
      for (std::size_t b = 0; b < active.size(); ++b) {
        SentenceState& state = *active[b];
        try {
          const auto& stack = state.constituents;
          TransitionContext context;
          context.words = state.words;
          context.shifted = state.shifted;
          context.open = state.open;
          context.stack_size = static_cast<std::int64_t>(stack.size());
          context.last_was_open =
              state.transitions.size() >= 2 &&
              transitions[static_cast<std::size_t>(state.transitions.back().transition)].kind ==
                  TransitionKind::kOpen;
          context.top_tree = tree_of(stack.back());
          context.below_tree = stack.size() >= 2 ? tree_of(stack[stack.size() - 2]) : nullptr;
          context.unary_limit = unary_limit;
          const std::int64_t id = best_legal_transition(
              std::span<const double>(score_rows + b * transitions.size(), transitions.size()),
              [&](std::size_t t) { return transition_is_legal(transitions[t], context); });
          if (id < 0) throw SentenceFailure("constituency parser could not find a legal transition");
          if (state.applied >= kTransitionsPerRow * (state.words + 2))
            throw SentenceFailure("constituency parser exceeded its transition limit");
          const ConstituencyTransition& transition = transitions[static_cast<std::size_t>(id)];
          Constituent constituent;
          switch (transition.kind) {
            case TransitionKind::kShift: {
              const auto word = static_cast<std::size_t>(state.shifted);
              constituent.tree = preterminal(words[state.sentence][word], tags[state.sentence][word]);
              constituent.value = next_words[static_cast<std::int64_t>(b)];
              state.shifted += 1;
              break;
            }
            case TransitionKind::kOpen:
              if (transition.open_index >= dummy_embedding.size(0))
                throw SentenceFailure("constituency Open index is outside dummy embeddings");
              constituent.value = dummy_embedding[transition.open_index];
              constituent.open = &transition;
              state.open += 1;
              break;
            case TransitionKind::kClose: {
              std::vector<Constituent> children;
              const ConstituencyTransition* open = gather_close(state, children);
              std::vector<at::Tensor> values;
              for (const Constituent& child : children) values.push_back(child.value);
              close_maxima.push_back(at::amax(at::stack(values), 0));
              closes.push_back(stepped.size());
              std::vector<std::shared_ptr<const TreeNode>> trees;
              for (Constituent& child : children) trees.push_back(std::move(child.tree));
              constituent.tree = build_constituent_tree(open->labels, std::move(trees));
              state.open -= 1;
              break;
            }
          }
          state.constituents.push_back(StackEntry{std::move(constituent), -1, {}, {}, {}});
          stepped.push_back(&state);
          chosen.push_back(id);
        } catch (const SentenceFailure& failure) {
          results[state.sentence].error =
              std::make_exception_ptr(ConstituencyModelError(failure.what()));
        }
      }
      active = stepped;
      if (active.empty()) break;

      if (!closes.empty()) {
        const at::Tensor composed =
            at::relu(at::linear(at::stack(close_maxima), reduce_weight, reduce_bias));
        for (std::size_t j = 0; j < closes.size(); ++j)
          active[closes[j]]->constituents.back().constituent->value =
              composed[static_cast<std::int64_t>(j)];
      }

      // Both stacks take one step: the constituent stack over the pushed constituents'
      // values, the transition stack over the applied transitions' embeddings.
      std::vector<const StackEntry*> previous;
      for (SentenceState* state : active) {
        const auto& stack = state->constituents;
        inputs.push_back(stack.back().constituent->value);
        previous.push_back(&stack[stack.size() - 2]);
      }
      const StepResult constituent_step =
          lstm_step(constituent_lstm, at::stack(inputs), previous);
      previous.clear();
      for (SentenceState* state : active) previous.push_back(&state->transitions.back());
      const at::Tensor transition_inputs = at::index_select(
          transition_embedding, 0,
          at::from_blob(chosen.data(), {static_cast<std::int64_t>(chosen.size())}, at::kLong));
      const StepResult transition_step =
          lstm_step(transition_lstm, transition_inputs, previous);
      for (std::size_t b = 0; b < active.size(); ++b) {
        const auto row = static_cast<std::int64_t>(b);
        StackEntry& pushed = active[b]->constituents.back();
        pushed.h = constituent_step.h.select(1, row);
        pushed.c = constituent_step.c.select(1, row);
        pushed.output = constituent_step.output[row];
        active[b]->transitions.push_back(StackEntry{std::nullopt, chosen[b],
                                                    transition_step.h.select(1, row),
                                                    transition_step.c.select(1, row),
                                                    transition_step.output[row]});
        active[b]->applied += 1;
      }
    }
  };

  for (std::size_t first = 0; first < order.size(); first += kBatchSentences) {
    interruption_point();
    const std::span<const std::size_t> batch(order.data() + first,
                                             std::min(kBatchSentences, order.size() - first));
    const auto try_parse = [&](std::span<const std::size_t> sentences) {
      try {
        with_torch_errors_as<ConstituencyModelError>([&] { parse_batch(sentences); });
      } catch (...) {
        for (std::size_t s : sentences) results[s] = {std::nullopt, std::current_exception()};
        return false;
      }
      return true;
    };
    // A failure thrown for the batch may come from one sentence alone (one word, say): each
    // sentence is then parsed on its own, so that the others keep their trees and the failure
    // stays with the sentence that caused it, as when sentences are parsed one after another.
    if (!try_parse(batch) && batch.size() > 1)
      for (const std::size_t& s : batch) try_parse(std::span(&s, 1));
  }
  return results;
}

}  // namespace corvane
