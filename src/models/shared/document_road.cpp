#include "models/shared/document_road.h"

namespace corvane {
namespace {

// After the shared run failed: one document's items [first, end) run again as a batch of their
// own (unless they were the whole shared run, which would only fail again) and, should that fail
// too and the rule store items, one at a time, each stored as soon as it has run.
void run_again(DocumentFailureRule rule, std::size_t first, std::size_t end,
               bool whole_shared_run, const std::exception_ptr& shared_failure,
               const DocumentRoadSteps& steps) {
  if (whole_shared_run) {
    if (rule == DocumentFailureRule::kStoreDocumentsBefore) std::rethrow_exception(shared_failure);
  } else {
    bool ran = false;
    try {
      steps.run(first, end);
      ran = true;
    } catch (const CallInterrupted&) {
      throw;
    } catch (...) {
      if (rule == DocumentFailureRule::kStoreDocumentsBefore) throw;
    }
    if (ran) {
      steps.store(first, end);
      return;
    }
  }
  for (std::size_t i = first; i < end; ++i) {
    steps.run(i, i + 1);
    steps.store(i, i + 1);
  }
}

}  // namespace

void follow_failure_rule(DocumentFailureRule rule, std::span<const std::size_t> document_ends,
                         const std::exception_ptr& gather_failure, const DocumentRoadSteps& steps) {
  if (gather_failure && rule == DocumentFailureRule::kStoreNothing)
    std::rethrow_exception(gather_failure);
  // The documents whose every item was gathered. Whole documents are stored or not at all, so
  // under that rule a document gathered in part does not run.
  const std::size_t complete = document_ends.size() - (gather_failure ? 1 : 0);
  const std::size_t documents =
      rule == DocumentFailureRule::kStoreDocumentsBefore ? complete : document_ends.size();
  const std::size_t items = documents == 0 ? 0 : document_ends[documents - 1];

  std::exception_ptr shared_failure;
  try {
    steps.run(0, items);
  } catch (const CallInterrupted&) {
    throw;
  } catch (...) {
    if (rule == DocumentFailureRule::kStoreNothing) throw;
    shared_failure = std::current_exception();
  }
  for (std::size_t d = 0; d < documents; ++d) {
    const std::size_t first = d == 0 ? 0 : document_ends[d - 1];
    const std::size_t end = document_ends[d];
    for_road_document(steps, d, [&] {
      if (shared_failure)
        run_again(rule, first, end, first == 0 && end == items, shared_failure, steps);
      else
        steps.store(first, end);
      if (d < complete) steps.finish(d);
    });
  }
  if (gather_failure) std::rethrow_exception(gather_failure);
}

}  // namespace corvane
