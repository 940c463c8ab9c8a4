#include "core/error_notes.h"

#include <typeinfo>

namespace corvane {

const std::vector<std::string>& ErrorNotes::notes() const noexcept {
  static const std::vector<std::string> none;
  return notes_ ? *notes_ : none;
}

void ErrorNotes::add_note(std::string note) {
  if (note.empty()) return;
  if (!notes_) notes_ = std::make_shared<std::vector<std::string>>();
  notes_->push_back(std::move(note));
}

void ErrorNotes::add_notes_of(const ErrorNotes& other) {
  if (&other == this) return;
  for (const std::string& note : other.notes()) add_note(note);
}

std::string listed_document_note(std::size_t index) {
  std::string note = "in documents[";
  note += std::to_string(index);
  note += ']';
  return note;
}

const ErrorNotes* notes_of(const std::exception& error) noexcept {
  const auto* notes = dynamic_cast<const ErrorNotes*>(&error);
  return notes != nullptr && !notes->notes().empty() ? notes : nullptr;
}

namespace {

// `error` again as a NotedError of its own standard type, with the same message and `note`;
// false when it is of no plain standard type.
template <typename Standard>
bool throw_noted_if(const std::exception& error, std::string& note) {
  if (typeid(error) != typeid(Standard)) return false;
  throw NotedError<Standard>(error.what(), std::move(note));
}

}  // namespace

void rethrow_with_note(std::string note) {
  try {
    throw;
  } catch (ErrorNotes& error) {
    error.add_note(std::move(note));
    throw;
  } catch (const std::exception& error) {
    // Only the plain standard types become a NotedError, which callers catch as the same type;
    // any other class (a file-system error, a test's own failure) keeps its type, without the note.
    throw_noted_if<std::out_of_range>(error, note) ||
        throw_noted_if<std::invalid_argument>(error, note) ||
        throw_noted_if<std::domain_error>(error, note) ||
        throw_noted_if<std::length_error>(error, note) ||
        throw_noted_if<std::logic_error>(error, note) ||
        throw_noted_if<std::overflow_error>(error, note) ||
        throw_noted_if<std::range_error>(error, note) ||
        throw_noted_if<std::runtime_error>(error, note);
    throw;
  }
  // Anything else (a stopped call, a foreign exception) passes as it is.
}

}  // namespace corvane
