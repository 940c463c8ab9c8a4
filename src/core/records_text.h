#pragma once

// The document text that build records describe on their own, for a document read without its
// text (the dict form read back without `text=`): every token's spaces_before, text and
// spaces_after in order, so that between two tokens stands the earlier one's spaces_after and
// then the later one's spaces_before, the same joining as a sentence's text rebuilt from its
// tokens (DocumentStorage::join_token_text). A document read from text gives its whole text
// back this way: its first token carries the whitespace before it and every token the gap after
// it, up to the end of the text.

#include <optional>
#include <string>
#include <vector>

#include "core/document_records.h"

namespace corvane {

// Absent when a token's character offset does not point at that token in the rebuilt text: the
// records were then made from another text (a token too long to keep its characters reads
// "<UNK>"), whose characters they do not carry, and no text would agree with their offsets.
// Absent too when the build would read other whitespace from this text than the records give:
// after a token with both offsets it takes everything up to the next token's start offset (to
// the end of the text when that token has none), so a next token without a start offset, or
// with spaces_before of its own, keeps the records' whitespace only without a text.
std::optional<std::string> text_of_records(const std::vector<SentenceSpec>& sentences);

}  // namespace corvane
