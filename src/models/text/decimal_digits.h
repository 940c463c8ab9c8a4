#pragma once

namespace corvane {

// True for the code points of Unicode 15 general category Nd (decimal digits of every script):
// the tokenizer's "numeric" feature.
bool is_decimal_digit(char32_t code_point);

}  // namespace corvane
