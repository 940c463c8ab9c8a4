#include "core/error_notes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json_value.h"

namespace corvane {
namespace {

using Notes = std::vector<std::string>;

struct Seen {
  std::string message;
  Notes notes;
};

// The message and notes of the error that `throw_it` throws, caught as `Caught` after passing
// two layers that add a note each.
template <typename Caught, typename Throw>
Seen through_two_layers(Throw&& throw_it) {
  try {
    with_error_note(
        [&] { with_error_note([&] { throw_it(); }, [] { return std::string("inner"); }); },
        [] { return std::string("outer"); });
  } catch (const Caught& error) {
    const ErrorNotes* notes = notes_of(error);
    return {error.what(), notes ? notes->notes() : Notes{}};
  }
  ADD_FAILURE() << "nothing of the expected type was thrown";
  return {};
}

TEST(ErrorNotes, LayersAddNotesInnermostFirstAndKeepMessageAndType) {
  const auto bundle = through_two_layers<POSModelError>([] {
    throw with_note<POSModelError>("missing POS tensor: 'x'", "JSON path: assets.x");
  });
  EXPECT_EQ(bundle.message, "missing POS tensor: 'x'");
  EXPECT_EQ(bundle.notes, (Notes{"JSON path: assets.x", "inner", "outer"}));

  // A plain standard exception becomes a NotedError of the same type.
  const auto invalid = through_two_layers<std::invalid_argument>(
      [] { throw std::invalid_argument("a pipeline language is required"); });
  EXPECT_EQ(invalid.message, "a pipeline language is required");
  EXPECT_EQ(invalid.notes, (Notes{"inner", "outer"}));
  const auto range = through_two_layers<std::out_of_range>(
      [] { throw std::out_of_range("index is outside the sequence"); });
  EXPECT_EQ(range.notes, (Notes{"inner", "outer"}));
}

TEST(ErrorNotes, OtherExceptionClassesPassUnchanged) {
  // A class of its own must stay catchable as itself: it passes without the notes.
  const auto file_error = through_two_layers<std::filesystem::filesystem_error>([] {
    throw std::filesystem::filesystem_error("status", std::make_error_code(std::errc::io_error));
  });
  EXPECT_TRUE(file_error.notes.empty());
  try {
    with_error_note([] { throw 7; }, [] { return std::string("note"); });
  } catch (int value) {
    EXPECT_EQ(value, 7);
  }
}

TEST(ErrorNotes, ARetypedErrorKeepsItsNotes) {
  json::JsonError reader("expected JSON integer");
  reader.add_note("JSON path: assets.config.hidden_dim");
  reader.add_note("");  // an empty note adds nothing
  try {
    throw_as<TokenizerModelError>(reader);
  } catch (const TokenizerModelError& error) {
    EXPECT_STREQ(error.what(), "expected JSON integer");
    EXPECT_EQ(error.notes(), (Notes{"JSON path: assets.config.hidden_dim"}));
  }
  // A copy has the notes made before it.
  ModelBundleError original("tensor file size mismatch");
  original.add_note("file: tensors.bin");
  const ModelBundleError copy = original;
  EXPECT_EQ(copy.notes(), (Notes{"file: tensors.bin"}));
}

}  // namespace
}  // namespace corvane
