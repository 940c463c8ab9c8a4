#include "core/conllu_writer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "core/column_cell.h"
#include "core/document.h"
#include "core/line_characters.h"
#include "core/misc_spacing.h"

namespace corvane {

using detail::cell;
using detail::kInvalidSentenceView;
using detail::kInvalidTokenView;
using detail::kInvalidWordView;

namespace {

template <typename Integer>
void append_decimal(Integer value, std::string& out) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// A comment is one line and a column one field of a line: a character that breaks the line
// (wherever a reader splits lines as Python's str.splitlines() does), or a TAB inside a column,
// would end it early and corrupt everything after it, so each is written as a space. Ordinary
// values contain none of them and are copied as they are.
bool ends_value(char32_t c, bool tab_too) { return breaks_lines(c) || (tab_too && c == U'\t'); }

// The bytes that may begin such a character: a byte below 0x20 (TAB, LF, VT, FF, CR,
// U+001C-001E) or the lead byte of U+0085 (C2) or of U+2028 and U+2029 (E2).
bool may_begin_line_break(unsigned char byte) {
  return byte < 0x20 || byte == 0xC2 || byte == 0xE2;
}

// True when some byte of `value` may begin such a character. Checks eight bytes at a time:
// values are copied far more often than they need a closer look.
bool may_break_line(std::string_view value) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  const auto has_zero_byte = [](std::uint64_t word) {
    return ((word - kOnes) & ~word & kHighBits) != 0;
  };
  std::size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, value.data() + i, 8);
    if (((word - kOnes * 0x20) & ~word & kHighBits) != 0 || has_zero_byte(word ^ (kOnes * 0xC2)) ||
        has_zero_byte(word ^ (kOnes * 0xE2)))
      return true;
  }
  for (; i < value.size(); ++i)
    if (may_begin_line_break(static_cast<unsigned char>(value[i]))) return true;
  return false;
}

void append_unbroken(std::string_view value, bool tab_too, std::string& out) {
  if (!may_break_line(value)) {
    out += value;
    return;
  }
  std::size_t copied = 0;  // the bytes before this are in `out`
  std::size_t i = 0;
  while (i < value.size()) {
    if (may_begin_line_break(static_cast<unsigned char>(value[i]))) {
      const CodePointAt at = code_point_at(value, i);
      if (at.length > 0 && ends_value(at.code_point, tab_too)) {
        out.append(value, copied, i - copied);
        out += ' ';
        i += at.length;
        copied = i;
        continue;
      }
    }
    ++i;
  }
  out.append(value, copied);
}

void append_comment_value(std::string_view value, std::string& out) {
  append_unbroken(value, false, out);
}

void append_field(std::string_view value, std::string& out) { append_unbroken(value, true, out); }

void append_column(const StringPool& pool, PoolId id, std::string& out) {
  if (id == kAbsentString || pool.at(id).empty())
    out += '_';
  else
    append_field(pool.at(id), out);
}

// A MISC value with the spacing entries of the given whitespace, as the dict form writes it;
// when that yields nothing, the stored value as it is.
std::string misc_with_spacing(const StringPool& pool, PoolId misc, std::string_view before,
                              std::string_view after) {
  std::optional<std::string> stored = pool.get(misc);
  std::optional<std::string> rebuilt = build_token_misc(stored, before, after);
  if (rebuilt) return std::move(*rebuilt);
  return stored ? std::move(*stored) : std::string();
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string format_decimal(std::uint64_t value) {
  std::string out;
  append_decimal(value, out);
  return out;
}

std::string conllu_misc_field(const DocumentStorage& s, std::uint32_t w) {
  const PoolId misc = cell(s.word_misc, w, kInvalidWordView);
  const std::uint32_t token = cell(s.word_token, w, kInvalidWordView);
  std::string value;
  if (token == kNoIndex) {
    value = s.pool.get(misc).value_or(std::string());
  } else if (cell(s.token_id_start, token, kInvalidTokenView) ==
             cell(s.token_id_end, token, kInvalidTokenView)) {
    // The word of a one-word token carries the token's whitespace.
    value = misc_with_spacing(s.pool, misc,
                              s.pool.at(cell(s.token_spaces_before, token, kInvalidTokenView)),
                              s.pool.at(cell(s.token_spaces_after, token, kInvalidTokenView)));
  } else {
    // The whitespace of a multi-word token sits on its range line.
    value = misc_with_spacing(s.pool, misc, "", " ");
  }
  const auto& morphemes = cell(s.word_morphemes, w, kInvalidWordView);
  if (!morphemes.empty()) {
    if (!value.empty()) value += '|';
    value += "Morphemes=";
    for (std::size_t i = 0; i < morphemes.size(); ++i) {
      if (i > 0) value += ',';
      value += s.pool.at(morphemes[i]);
    }
  }
  if (value.empty()) value.push_back('_');
  if (!may_break_line(value)) return value;
  std::string unbroken;
  unbroken.reserve(value.size());
  append_field(value, unbroken);
  return unbroken;
}

void write_conllu_word_line(const DocumentStorage& s, std::uint32_t w, std::string& out) {
  append_decimal(cell(s.word_id, w, kInvalidWordView), out);
  const std::int32_t empty_index = cell(s.word_empty_index, w, kInvalidWordView);
  if (empty_index != kAbsentInt) {
    out += '.';
    append_decimal(empty_index, out);
  }
  out += '\t';
  append_field(s.pool.at(cell(s.word_text, w, kInvalidWordView)), out);
  for (const auto* column : {&s.word_lemma, &s.word_upos, &s.word_xpos, &s.word_feats}) {
    out += '\t';
    append_column(s.pool, cell(*column, w, kInvalidWordView), out);
  }
  out += '\t';
  const std::int32_t head = cell(s.word_head, w, kInvalidWordView);
  if (head == kAbsentInt)
    out += '_';
  else
    append_decimal(head, out);
  for (const auto* column : {&s.word_deprel, &s.word_deps}) {
    out += '\t';
    append_column(s.pool, cell(*column, w, kInvalidWordView), out);
  }
  out += '\t';
  out += conllu_misc_field(s, w);
}

void write_conllu_range_line(const DocumentStorage& s, std::uint32_t t, std::string& out) {
  append_decimal(cell(s.token_id_start, t, kInvalidTokenView), out);
  out += '-';
  append_decimal(cell(s.token_id_end, t, kInvalidTokenView), out);
  out += '\t';
  append_field(s.pool.at(cell(s.token_text, t, kInvalidTokenView)), out);
  out += "\t_\t_\t_\t_\t_\t_\t_\t";
  const std::string misc =
      misc_with_spacing(s.pool, cell(s.token_misc, t, kInvalidTokenView),
                        s.pool.at(cell(s.token_spaces_before, t, kInvalidTokenView)),
                        s.pool.at(cell(s.token_spaces_after, t, kInvalidTokenView)));
  if (misc.empty())
    out += '_';
  else
    append_field(misc, out);
}

namespace {

// Appends the block of sentence `index`: its comment lines, each ending with a line feed, then
// its word lines joined by line feeds, without one after the last.
void append_sentence_block(const DocumentStorage& s, std::uint32_t index, std::string& out) {
  bool has_sent_id = false;
  bool has_text = false;
  for (PoolId id : cell(s.sentence_comments, index, kInvalidSentenceView)) {
    const std::string& comment = s.pool.at(id);
    has_sent_id = has_sent_id || starts_with(comment, "# sent_id");
    has_text = has_text || starts_with(comment, "# text");
    append_comment_value(comment, out);
    out += '\n';
  }
  if (!has_sent_id) {
    out += "# sent_id = ";
    const auto sent_id = s.pool.get(cell(s.sentence_sent_id, index, kInvalidSentenceView));
    if (sent_id)
      append_comment_value(*sent_id, out);
    else
      out += format_decimal(index);
    out += '\n';
  }
  const PoolId text = cell(s.sentence_text, index, kInvalidSentenceView);
  if (!has_text && text != kAbsentString && !s.pool.at(text).empty()) {
    out += "# text = ";
    append_comment_value(s.pool.at(text), out);
    out += '\n';
  }

  const std::uint32_t first = cell(s.sentence_first_token, index, kInvalidSentenceView);
  const std::uint32_t end =
      cell(s.sentence_first_token, std::uint64_t{index} + 1, kInvalidSentenceView);
  const auto& empty = cell(s.sentence_empty_words, index, kInvalidSentenceView);
  std::size_t cursor = 0;
  bool first_line = true;
  auto next_line = [&] {
    if (!first_line) out += '\n';
    first_line = false;
  };
  // The empty words that precede id `before`, in stored order; the first that does not precede
  // it holds back every later one.
  auto empty_words_before = [&](std::int32_t before) {
    while (cursor < empty.size() && cell(s.word_id, empty[cursor], kInvalidWordView) < before) {
      next_line();
      write_conllu_word_line(s, empty[cursor++], out);
    }
  };
  for (std::uint32_t t = first; t < end; ++t) {
    const std::int32_t id_start = cell(s.token_id_start, t, kInvalidTokenView);
    empty_words_before(id_start);
    if (cell(s.token_id_end, t, kInvalidTokenView) != id_start) {
      next_line();
      write_conllu_range_line(s, t, out);
    }
    const std::uint32_t first_word = cell(s.token_first_word, t, kInvalidTokenView);
    const std::uint32_t word_end = cell(s.token_word_end, t, kInvalidTokenView);
    for (std::uint32_t w = first_word; w < word_end; ++w) {
      // Inside a multi-word token too: an empty word following its first word comes before its
      // second (2-3, 2, 2.1, 3), since ids must ascend.
      if (w != first_word) empty_words_before(cell(s.word_id, w, kInvalidWordView));
      next_line();
      write_conllu_word_line(s, w, out);
    }
  }
  for (; cursor < empty.size(); ++cursor) {
    next_line();
    write_conllu_word_line(s, empty[cursor], out);
  }
}

}  // namespace

std::string Sentence::to_conll() const {
  std::string out;
  append_sentence_block(checked(), index_, out);
  return out;
}

std::string Document::to_conll() const {
  std::string out;
  // A lower bound of the size (every form, an id and nine columns of at least "\t_"), so the
  // text is copied at most once more while it grows.
  out.reserve(storage_->code_points.text().size() + 20 * storage_->word_count());
  const std::uint64_t sentences = storage_->sentence_count();
  for (std::uint64_t s = 0; s < sentences; ++s) {
    if (s > 0) out += "\n\n";
    append_sentence_block(*storage_, static_cast<std::uint32_t>(s), out);
  }
  return out;
}

}  // namespace corvane
