#pragma once

// The road of the models that batch across sentences: gather the items of the documents (their
// sentences, or their words) with the handles that results are written back through, run the
// items in batches, store each item's result, and finish each document once all of its items
// are stored.
//
// A model names one of the rules below for each of its entry points; the rule says what a
// failure leaves behind, and so what the model's callers can rely on. Whatever the rule:
// - A stop (`CallInterrupted`) is never retried and never swallowed: it ends the call at once,
//   and what was stored before it stays stored.
// - An item that cannot be gathered (a sentence without what the model reads) fails as if it
//   had failed to run: nothing after it is gathered, and its failure is thrown once the items
//   before it have been dealt with as the rule says.
// - The results are the same whatever batch computed them, so an item that runs again gives
//   what it gave the first time.

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/call_interruption.h"
#include "core/document.h"
#include "core/error_notes.h"

namespace corvane {

enum class DocumentFailureRule {
  // The items of all documents run together, and nothing is stored until all of them have run:
  // a failure leaves every document as it was.
  kStoreNothing,
  // Documents are stored whole, in order: a failure leaves the documents before the failing one
  // annotated and finished, that one and the ones after it as they were. Should the shared run
  // fail, the documents run again one at a time (a lone document is not run twice), so that the
  // failure is found in its document.
  kStoreDocumentsBefore,
  // What running and storing the items one at a time leaves: the items before the failing one
  // stored, each document they complete finished, the failing item and the ones after it as they
  // were. Should the shared run fail, each document runs again as a batch of its own, and a
  // document that fails again runs item by item, each item stored as soon as it has run.
  kStoreItemsBefore,
};

// What a rule does with the items, told by their places in gathering order.
struct DocumentRoadSteps {
  // Runs the items [first, end) as one batch and keeps their results.
  std::function<void(std::size_t first, std::size_t end)> run;
  // Writes the kept results of the items [first, end), in order.
  std::function<void(std::size_t first, std::size_t end)> store;
  // Called once every item of the document at that place has been stored.
  std::function<void(std::size_t document)> finish;
  // Whether a failure in one document names its place in the list ("in documents[2]"): so for
  // a list the caller gave, not for a lone document.
  bool name_documents = false;
};

// Runs `work` for the document at `index`; an error escaping it names the document when `steps`
// say so.
template <typename Work>
void for_road_document(const DocumentRoadSteps& steps, std::size_t index, Work&& work) {
  if (steps.name_documents)
    for_listed_document(index, std::forward<Work>(work));
  else
    std::forward<Work>(work)();
}

// Runs and stores the gathered items as `rule` says. `document_ends` holds, for each document
// gathering reached, one past its last item; when `gather_failure` is set, the last of them was
// gathered only up to the item that failed.
void follow_failure_rule(DocumentFailureRule rule, std::span<const std::size_t> document_ends,
                         const std::exception_ptr& gather_failure, const DocumentRoadSteps& steps);

// One model's road. `Handle` is what a result is written through (a sentence, its words, a
// word), `Input` what the model reads of an item, `Result` what it gives for it.
template <typename Handle, typename Input, typename Result>
struct DocumentRoad {
  // The items gathered so far, in order, each with its handle.
  class Items {
   public:
    void add(Handle handle, Input input) {
      handles_.push_back(std::move(handle));
      inputs_.push_back(std::move(input));
    }

   private:
    friend struct DocumentRoad;
    std::vector<Handle> handles_;
    std::vector<Input> inputs_;
  };

  // Adds the items of a document, in order. It may throw part way: the items added before stay.
  std::function<void(const Document&, Items&)> gather;
  // One result per input, in order, for any run of consecutive items.
  std::function<std::vector<Result>(std::span<const Input>)> run;
  // Writes one item's result.
  std::function<void(Handle&, Result&&)> store;
  // Optional: what follows once a document's items are all stored.
  std::function<void(Document&)> finish;

  // A list's failure names the document it happened in.
  std::vector<Document> annotate(std::vector<Document> documents, DocumentFailureRule rule) const {
    return annotate(std::move(documents), rule, true);
  }

  Document annotate(Document document, DocumentFailureRule rule) const {
    std::vector<Document> one;
    one.push_back(std::move(document));
    return std::move(annotate(std::move(one), rule, false).front());
  }

 private:
  std::vector<Document> annotate(std::vector<Document> documents, DocumentFailureRule rule,
                                 bool name_documents) const {
    Items items;
    std::vector<std::size_t> document_ends;
    std::exception_ptr gather_failure;
    DocumentRoadSteps steps;
    steps.name_documents = name_documents;
    for (std::size_t d = 0; d < documents.size(); ++d) {
      try {
        for_road_document(steps, d, [&] { gather(documents[d], items); });
      } catch (const CallInterrupted&) {
        throw;
      } catch (...) {
        gather_failure = std::current_exception();
      }
      // An item whose input could not be kept is no item.
      items.handles_.erase(
          items.handles_.begin() + static_cast<std::ptrdiff_t>(items.inputs_.size()),
          items.handles_.end());
      document_ends.push_back(items.inputs_.size());
      if (gather_failure) break;
    }

    std::vector<std::optional<Result>> results(items.inputs_.size());
    const std::span<const Input> inputs(items.inputs_);
    steps.run = [&](std::size_t first, std::size_t end) {
      if (first == end) return;  // nothing to run
      std::vector<Result> batch = run(inputs.subspan(first, end - first));
      if (batch.size() != end - first)
        throw std::logic_error("a batch gave a result count other than its item count");
      for (std::size_t i = first; i < end; ++i) results[i] = std::move(batch[i - first]);
    };
    steps.store = [&](std::size_t first, std::size_t end) {
      for (std::size_t i = first; i < end; ++i) {
        store(items.handles_[i], std::move(*results[i]));
        results[i].reset();
      }
    };
    steps.finish = [&](std::size_t document) {
      if (finish) finish(documents[document]);
    };
    follow_failure_rule(rule, document_ends, gather_failure, steps);
    return documents;
  }
};

}  // namespace corvane
