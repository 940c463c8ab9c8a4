#pragma once

// What an error knows beyond its message. A message is a fixed text that callers compare word
// for word ("expected JSON integer", "bad cast"); the place where it happened (the full JSON
// path, the bundle and its file, the sentence and word), the valid choices and the way out ride
// along as notes. An error gathers them as it passes up through the layers that know more (the
// JSON reader knows the path, the bundle its directory, the pipeline the processor and package),
// and the Python module adds each one to the exception as a note (PEP 678): printed under the
// message in every traceback, never part of str(exc).

#include <cstddef>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

// The notes of an error. Every named error type of the engine carries them, and so does a
// standard exception thrown as NotedError. A copy shares the notes made before it, so that it is
// cheap and never throws, as an exception's copy must not.
class ErrorNotes {
 public:
  // In the order they were added: the innermost place first.
  const std::vector<std::string>& notes() const noexcept;

  // Appends `note`; an empty note is left out.
  void add_note(std::string note);

  // Appends the notes of `other`, in their order.
  void add_notes_of(const ErrorNotes& other);

 protected:
  ErrorNotes() = default;
  ErrorNotes(const ErrorNotes&) noexcept = default;
  ErrorNotes& operator=(const ErrorNotes&) noexcept = default;
  ~ErrorNotes() = default;

 private:
  std::shared_ptr<std::vector<std::string>> notes_;
};

// A standard exception (std::invalid_argument, std::runtime_error, ...) with notes: it is caught
// and translated as the standard type it derives from.
template <typename Standard>
class NotedError : public Standard, public ErrorNotes {
 public:
  explicit NotedError(const std::string& message) : Standard(message) {}
  explicit NotedError(const char* message) : Standard(message) {}
  NotedError(const std::string& message, std::string note) : Standard(message) {
    add_note(std::move(note));
  }
};

// An `Error` with `message` and one note.
template <typename Error>
Error with_note(const std::string& message, std::string note) {
  Error error(message);
  error.add_note(std::move(note));
  return error;
}

// The notes of `error`, or nullptr when it carries none.
const ErrorNotes* notes_of(const std::exception& error) noexcept;

// Throws an `Error` with the message and the notes of `error`: a reader's error rethrown as the
// error type of the component that reads (a JsonError as the plan's own error, say).
template <typename Error>
[[noreturn]] void throw_as(const std::exception& error) {
  Error converted(error.what());
  if (const ErrorNotes* notes = notes_of(error)) converted.add_notes_of(*notes);
  throw converted;
}

// Rethrows the exception in flight (call it inside a catch block) with `note` added: an error
// with notes gets it appended and is rethrown as itself; an exception of a plain standard type
// (std::invalid_argument, std::runtime_error, ... exactly) is rethrown as a NotedError of that
// type with the same message; any other exception passes unchanged, without the note.
[[noreturn]] void rethrow_with_note(std::string note);

// Runs `work` and returns what it returns; an error escaping it gets the note `make_note()` adds
// (made only then), as rethrow_with_note says.
template <typename Work, typename MakeNote>
decltype(auto) with_error_note(Work&& work, MakeNote&& make_note) {
  try {
    return std::forward<Work>(work)();
  } catch (...) {
    rethrow_with_note(make_note());
  }
}

// "in documents[2]": the note of a failure in one document of a list a call was given, by its
// place in that list, counted from 0.
std::string listed_document_note(std::size_t index);

// Runs `work` on the document at `index` of a list; an error escaping it names the document.
template <typename Work>
decltype(auto) for_listed_document(std::size_t index, Work&& work) {
  return with_error_note(std::forward<Work>(work), [index] { return listed_document_note(index); });
}

}  // namespace corvane
