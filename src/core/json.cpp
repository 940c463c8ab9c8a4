#include "core/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "core/utf8.h"

namespace corvane::json {
namespace {

using Member = JsonObject::value_type;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when a number token that the decimal conversion reported out of range is too small
// rather than too large: the decimal exponent of its first significant digit is negative
// (an overflow needs one of at least 308, an underflow one of at most -324).
bool underflows(std::string_view token) {
  const std::size_t begin = token.front() == '-' ? 1 : 0;
  std::size_t p = begin;
  while (p < token.size() && is_digit(token[p])) ++p;
  std::int64_t position = static_cast<std::int64_t>(p - begin) - 1;  // exponent of digit at p
  std::int64_t leading = 0;
  bool significant = false;
  for (p = begin; p < token.size() && token[p] != 'e' && token[p] != 'E'; ++p) {
    if (token[p] == '.') continue;
    if (token[p] != '0') {
      significant = true;
      leading = position;
      break;
    }
    --position;
  }
  while (p < token.size() && token[p] != 'e' && token[p] != 'E') ++p;
  std::int64_t exponent = 0;
  if (p < token.size()) {
    ++p;
    const bool negative = token[p] == '-';
    if (token[p] == '-' || token[p] == '+') ++p;
    // Saturates far beyond any double's range; only the sign of the sum matters.
    for (; p < token.size(); ++p)
      if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (token[p] - '0');
    if (negative) exponent = -exponent;
  }
  return !significant || leading + exponent < 0;
}

// Duplicate detection for the members of one object while it is parsed: keys that arrive in
// increasing order need one comparison each; otherwise a small object is scanned and a large
// one gets an open-addressing table of member positions, so hostile input stays linear.
class MemberList {
 public:
  // Appends the member; false when its key was already present.
  bool add(std::string key, JsonValue value) {
    members_.emplace_back(std::move(key), std::move(value));
    const std::size_t last = members_.size() - 1;
    if (sorted_) {
      if (last == 0 || members_[last - 1].first < members_[last].first) return true;
      sorted_ = false;
    }
    if (slots_.empty()) {
      if (last < kScanLimit) {
        for (std::size_t i = 0; i < last; ++i)
          if (members_[i].first == members_[last].first) return false;
        return true;
      }
      rehash(64);
      for (std::size_t i = 0; i < last; ++i) place(i);
    }
    return place(last);
  }

  JsonObject take() { return JsonObject::from_unique_members(std::move(members_)); }

 private:
  static constexpr std::size_t kScanLimit = 16;

  // Enters member `i` in the table; false when an equal key is there already. Each slot keeps
  // the key's hash beside the member position, so probing rarely touches the keys themselves.
  bool place(std::size_t i) {
    if ((count_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
    const std::string& key = members_[i].first;
    const auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
      Slot& slot = slots_[s];
      if (slot.position == 0) {
        slot = {i + 1, hash};
        ++count_;
        return true;
      }
      if (slot.hash == hash && members_[slot.position - 1].first == key) return false;
    }
  }

  void rehash(std::size_t size) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(size, Slot{});
    const std::size_t mask = size - 1;
    for (const Slot& entry : old) {
      if (entry.position == 0) continue;
      std::size_t s = entry.hash & mask;
      while (slots_[s].position != 0) s = (s + 1) & mask;
      slots_[s] = entry;
    }
  }

  struct Slot {
    std::size_t position = 0;  // member position + 1; 0 is free
    std::uint32_t hash = 0;
  };

  std::vector<Member> members_;
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
  bool sorted_ = true;
};

// One array or object still open.
struct Frame {
  explicit Frame(bool object) : is_object(object) {}
  bool is_object;
  JsonArray elements;
  MemberList members;
  std::string key;  // the key of the member whose value is being parsed
};

// The parse state of one text. Values are parsed with an explicit stack of open containers, so
// the depth of the input never reaches the machine stack.
class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : data_(text.data()), size_(text.size()) {}

  JsonValue parse_document() {
    skip_whitespace();
    JsonValue value = parse_value();
    skip_whitespace();
    if (pos_ != size_) fail("unexpected trailing data", pos_);
    return value;
  }

 private:
  [[noreturn]] void fail(std::string_view message, std::size_t offset) const {
    throw JsonError(std::string(message) + " at JSON byte " + std::to_string(offset));
  }

  bool at(char c) const { return pos_ < size_ && data_[pos_] == c; }

  void skip_whitespace() {
    while (pos_ < size_) {
      const char c = data_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  JsonValue parse_value() {
    std::deque<Frame> open;
    JsonValue value;
    for (;;) {
      // A value starts at pos_.
      if (pos_ == size_) fail("unexpected end of JSON", size_);
      const char c = data_[pos_];
      if (c == '[' || c == '{') {
        if (open.size() == max_json_depth)
          fail("JSON nesting deeper than " + std::to_string(max_json_depth) + " levels", pos_);
        ++pos_;
        skip_whitespace();
        if (c == '[' && at(']')) {
          ++pos_;
          value = JsonArray();
        } else if (c == '{' && at('}')) {
          ++pos_;
          value = JsonObject();
        } else {
          open.emplace_back(c == '{');
          if (c == '{') parse_key(open.back());
          continue;
        }
      } else if (c == '"') {
        value = parse_string();
      } else if (c == '-' || is_digit(c)) {
        value = parse_number();
      } else if (c == 't' || c == 'f' || c == 'n') {
        value = parse_literal(c);
      } else {
        fail("unexpected JSON token", pos_);
      }

      // The value is complete: hand it to its container, closing every container that ends.
      for (;;) {
        if (open.empty()) return value;
        Frame& top = open.back();
        if (top.is_object) {
          if (!top.members.add(std::move(top.key), std::move(value)))
            fail("duplicate object key", pos_);
          skip_whitespace();
          if (at(',')) {
            ++pos_;
            parse_key(top);
            break;
          }
          if (!at('}')) fail("expected ','", pos_);
          ++pos_;
          value = top.members.take();
        } else {
          top.elements.push_back(std::move(value));
          skip_whitespace();
          if (at(',')) {
            ++pos_;
            skip_whitespace();
            break;
          }
          if (!at(']')) fail("expected ','", pos_);
          ++pos_;
          value = std::move(top.elements);
        }
        open.pop_back();
      }
    }
  }

  // Reads `"key" :` and the whitespace before the member's value.
  void parse_key(Frame& frame) {
    skip_whitespace();
    if (!at('"')) fail("expected object key", pos_);
    frame.key = parse_string();
    skip_whitespace();
    if (!at(':')) fail("expected ':'", pos_);
    ++pos_;
    skip_whitespace();
  }

  JsonValue parse_literal(char first) {
    const std::string_view word = first == 't' ? "true" : first == 'f' ? "false" : "null";
    if (size_ - pos_ < word.size() || std::memcmp(data_ + pos_, word.data(), word.size()) != 0)
      fail("invalid JSON literal", pos_);
    pos_ += word.size();
    if (first == 'n') return JsonValue();
    return JsonValue(first == 't');
  }

  std::string parse_string() {
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
      // Copy the longest run of plain bytes at once; bytes from 0x80 up are copied unchecked.
      const std::size_t run = pos_;
      while (pos_ < size_) {
        const auto b = static_cast<unsigned char>(data_[pos_]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++pos_;
      }
      out.append(data_ + run, pos_ - run);
      if (pos_ == size_) fail("unterminated string", size_);
      const auto b = static_cast<unsigned char>(data_[pos_]);
      if (b == '"') {
        ++pos_;
        return out;
      }
      if (b < 0x20) fail("unescaped control character in string", pos_ + 1);
      if (pos_ + 1 == size_) fail("truncated string escape", size_);
      const char escape = data_[pos_ + 1];
      pos_ += 2;
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          out.push_back(escape);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u':
          append_utf8(parse_unicode_escape(), out);
          break;
        default:
          fail("invalid string escape", pos_);
      }
    }
  }

  // After "\u": the code point of the escape, or of a surrogate pair of escapes.
  char32_t parse_unicode_escape() {
    const char32_t value = parse_hex4();
    if (value >= 0xDC00 && value <= 0xDFFF) fail("unpaired low surrogate", pos_);
    if (value < 0xD800 || value > 0xDBFF) return value;
    if (size_ - pos_ < 6 || data_[pos_] != '\\' || data_[pos_ + 1] != 'u')
      fail("missing low surrogate", pos_);
    pos_ += 2;
    const char32_t low = parse_hex4();
    if (low < 0xDC00 || low > 0xDFFF) fail("invalid low surrogate", pos_);
    return 0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00);
  }

  char32_t parse_hex4() {
    if (size_ - pos_ < 4) fail("truncated Unicode escape", pos_);
    char32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int digit = hex_value(data_[pos_ + i]);
      if (digit < 0) fail("invalid Unicode escape", pos_ + i + 1);
      value = value * 16 + static_cast<char32_t>(digit);
    }
    pos_ += 4;
    return value;
  }

  JsonValue parse_number() {
    const std::size_t start = pos_;
    const bool negative = data_[pos_] == '-';
    if (negative && ++pos_ == size_) fail("truncated number", size_);
    if (data_[pos_] == '0') {
      ++pos_;
      if (pos_ < size_ && is_digit(data_[pos_])) fail("leading zero in number", pos_);
    } else if (is_digit(data_[pos_])) {
      while (pos_ < size_ && is_digit(data_[pos_])) ++pos_;
    } else {
      fail("invalid number", pos_);
    }
    const std::size_t integer_end = pos_;
    bool integral = true;
    if (at('.')) {
      integral = false;
      ++pos_;
      if (pos_ == size_ || !is_digit(data_[pos_])) fail("missing fractional digits", pos_);
      while (pos_ < size_ && is_digit(data_[pos_])) ++pos_;
    }
    if (at('e') || at('E')) {
      integral = false;
      ++pos_;
      if (at('+') || at('-')) ++pos_;
      if (pos_ == size_ || !is_digit(data_[pos_])) fail("missing exponent digits", pos_);
      while (pos_ < size_ && is_digit(data_[pos_])) ++pos_;
    }
    if (integral) {
      // Magnitudes up to 2^63 - 1, or 2^63 for a negative number, are integers.
      const std::uint64_t limit =
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
      std::uint64_t magnitude = 0;
      bool fits = true;
      for (std::size_t p = start + (negative ? 1 : 0); p < integer_end; ++p) {
        const auto digit = static_cast<std::uint64_t>(data_[p] - '0');
        if (magnitude > (limit - digit) / 10) {
          fits = false;
          break;
        }
        magnitude = magnitude * 10 + digit;
      }
      if (fits) {
        if (!negative) return JsonValue(static_cast<std::int64_t>(magnitude));
        return JsonValue(magnitude == 0 ? std::int64_t{0}
                                        : static_cast<std::int64_t>(0 - magnitude));
      }
    }
    return JsonValue(convert_double(std::string_view(data_ + start, pos_ - start)));
  }

  // The token's value; std::from_chars reads exactly the token's bytes and ignores the process
  // locale, which a host program may have set to one with a decimal comma.
  double convert_double(std::string_view token) const {
    double value = 0;
    const auto [end, error] =
        std::from_chars(token.data(), token.data() + token.size(), value, std::chars_format::general);
    if (error == std::errc::result_out_of_range && underflows(token))
      return token.front() == '-' ? -0.0 : 0.0;
    if (error != std::errc() || end != token.data() + token.size() || !std::isfinite(value))
      fail("invalid floating-point number", pos_);
    return value;
  }

  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

JsonValue parse_json(std::string_view text) { return JsonParser(text).parse_document(); }

JsonValue parse_json_file(const std::filesystem::path& path) {
  return parse_json(read_json_file_text(path));
}

std::string read_json_file_text(const std::filesystem::path& path) {
  // Only regular files are read: a named pipe would block the open, and a device such as
  // /dev/zero would never end.
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
    throw JsonError("cannot read JSON file: " + path.string());
  std::ifstream in(path, std::ios::binary);
  if (!in) throw JsonError("cannot open JSON file: " + path.string());
  std::string text;
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) throw JsonError("cannot read JSON file: " + path.string());
  return text;
}

std::string context_suffix(std::string_view context) {
  if (context.empty()) return {};
  return " at " + std::string(context);
}

void throw_type_error(std::string_view type_word, std::string_view context) {
  throw JsonError("expected JSON " + std::string(type_word) + context_suffix(context));
}

const JsonArray& as_array(const JsonValue* value, std::string_view context) {
  const JsonArray* array = value ? value->if_array() : nullptr;
  if (!array) throw_type_error("array", context);
  return *array;
}

bool as_bool(const JsonValue* value, std::string_view context) {
  const bool* flag = value ? value->if_bool() : nullptr;
  if (!flag) throw_type_error("boolean", context);
  return *flag;
}

std::int64_t as_integer(const JsonValue* value, std::string_view context) {
  const std::int64_t* integer = value ? value->if_integer() : nullptr;
  if (!integer) throw_type_error("integer", context);
  return *integer;
}

double as_number(const JsonValue* value, std::string_view context) {
  if (value) {
    if (const double* number = value->if_number()) return *number;
    if (const std::int64_t* integer = value->if_integer()) return static_cast<double>(*integer);
  }
  throw_type_error("number", context);
}

const JsonObject& as_object(const JsonValue* value, std::string_view context) {
  const JsonObject* object = value ? value->if_object() : nullptr;
  if (!object) throw_type_error("object", context);
  return *object;
}

const std::string& as_string(const JsonValue* value, std::string_view context) {
  const std::string* string = value ? value->if_string() : nullptr;
  if (!string) throw_type_error("string", context);
  return *string;
}

const JsonValue& member(const JsonValue* value, std::string_view key, std::string_view context) {
  const JsonObject& object = as_object(value, context);
  const auto found = object.find(key);
  if (found == object.end())
    throw JsonError("missing JSON key '" + std::string(key) + "'" + context_suffix(context));
  return found->second;
}

const JsonValue* find_member(const JsonValue* value, std::string_view key) noexcept {
  const JsonObject* object = value ? value->if_object() : nullptr;
  if (!object) return nullptr;
  const auto found = object->find(key);
  return found == object->end() ? nullptr : &found->second;
}

}  // namespace corvane::json
