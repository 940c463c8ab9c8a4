/*
 * Tests the JSON reader from core/json.h end to end: parse_json on literal text, the typed
 * accessor helpers over a parsed tree, and the file readers over real files in a per-process
 * temporary directory. Rejections are compared as whole what() strings, which pair a message with
 * " at JSON byte N", so both the wording and the reported offset are pinned. Value tests check how
 * numbers split between the integer and number types, how escapes become UTF-8 bytes, the byte
 * order in which object members iterate, and that very deep trees copy and destroy. One test
 * switches the process locale and restores it before returning, also when the parse throws.
 */
#include "core/json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

// glibc keeps the LOCPATH directory list that setlocale parsed for the rest of the process;
// LeakSanitizer would report it after the locale test.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace corvane::json {
namespace {

using namespace std::string_literals;

// Runs parse_json and returns the thrown JsonError's message, or the sentinel "(accepted)" when
// parsing succeeds. No error message in these tests equals the sentinel, so callers compare
// against it to tell acceptance from rejection. Only JsonError is caught, so any other exception
// fails the calling test.
std::string parse_error(std::string_view text) {
  try {
    parse_json(text);
  } catch (const JsonError& e) {
    return e.what();
  }
  return "(accepted)";
}

// One expected rejection: the input, the message, and the byte offset that follows " at JSON byte
// ".
struct ParseFailure {
  std::string text;
  std::string message;
  std::size_t offset;
};

TEST(JsonParse, FailuresNameTheMessageAndByteOffset) {
  // Numbers too large for a double report the end of the number text: 5 for "1e400", 7 for
  // "[-1e400]". A leading zero reports the digit after the zero: 1 for "01", 2 for "-01".
  const ParseFailure cases[] = {
      {"", "unexpected end of JSON", 0},
      {"  ", "unexpected end of JSON", 2},
      {"[1,", "unexpected end of JSON", 3},
      {"{} x", "unexpected trailing data", 3},
      {"[1]]", "unexpected trailing data", 3},
      {"[1,]", "unexpected JSON token", 3},
      {"[1", "expected ','", 2},
      {"[1 2]", "expected ','", 3},
      {"{\"a\":1 \"b\":2}", "expected ','", 7},
      {"{\"a\":1", "expected ','", 6},
      {"{\"a\":1,}", "expected object key", 7},
      {"{1:2}", "expected object key", 1},
      {"{\"a\"", "expected ':'", 4},
      {"{\"a\" 1}", "expected ':'", 5},
      {"{\"a\":1,\"a\":22 }", "duplicate object key", 13},
      {"{\"b\":{},\"a\":0,\"b\":[1]}", "duplicate object key", 21},
      {"{\"\\u0061\":1,\"a\":2}", "duplicate object key", 17},
      {"tru", "invalid JSON literal", 0},
      {"nul", "invalid JSON literal", 0},
      {"[fals]", "invalid JSON literal", 1},
      {"nulL", "invalid JSON literal", 0},
      {"+1", "unexpected JSON token", 0},
      {".5", "unexpected JSON token", 0},
      {"\xEF\xBB\xBF{}", "unexpected JSON token", 0},
      {"01", "leading zero in number", 1},
      {"-01", "leading zero in number", 2},
      {"-", "truncated number", 1},
      {"-a", "invalid number", 1},
      {"[-]", "invalid number", 2},
      {"1.", "missing fractional digits", 2},
      {"1.e3", "missing fractional digits", 2},
      {"1e", "missing exponent digits", 2},
      {"1e+", "missing exponent digits", 3},
      {"1E-x", "missing exponent digits", 3},
      {"1e400", "invalid floating-point number", 5},
      {"[-1e400]", "invalid floating-point number", 7},
      {"\"abc", "unterminated string", 4},
      {"\"a\tb\"", "unescaped control character in string", 3},
      {"\"\\", "truncated string escape", 2},
      {"\"\\x\"", "invalid string escape", 3},
      {"\"\\u12x4\"", "invalid Unicode escape", 6},
      {"\"\\u12", "truncated Unicode escape", 3},
      {"\"\\uG000\"", "invalid Unicode escape", 4},
      {"\"\\ud83d\"", "missing low surrogate", 7},
      {"\"\\ud83dx\\ude00\"", "missing low surrogate", 7},
      {"\"\\ude00\"", "unpaired low surrogate", 7},
      {"\"\\ud83d\\u0041\"", "invalid low surrogate", 13},
      {"\"\\ud83d\\ud83d\"", "invalid low surrogate", 13},
      {"\"\\ud83d\\u00G1\"", "invalid Unicode escape", 12},
  };
  // The expected string is rebuilt as message, " at JSON byte " and the decimal offset, so an
  // offset off by one fails even when the message matches. The streamed text names the failing
  // input.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.message + " at JSON byte " + std::to_string(c.offset))
        << "text: " << c.text;
  }
}

// Whether a conformance case must parse or must throw.
enum class Verdict { accept, reject };

// name labels the case in failure output. text is a std::string so inputs with embedded NUL bytes,
// built with the s suffix, keep their full length.
struct SuiteCase {
  const char* name;
  std::string text;
  Verdict verdict;
};

// Cases in the manner of the public JSON conformance suites: what every strict parser accepts
// and rejects, and the implementation-defined cases this reader decides.
TEST(JsonParse, ConformanceCasesAreAcceptedOrRejected) {
  // Short aliases keep the long table in the y/n notation of the suites.
  const auto y = Verdict::accept;
  const auto n = Verdict::reject;
  // The i_ cases settle what the standard leaves open. Integers too long for int64 parse as
  // doubles and underflow gives zero. Overflow, and lone or doubled surrogates, are rejected. Raw
  // bytes that are not UTF-8 are copied into strings. A byte order mark or UTF-16 text is
  // rejected. The 500-deep nesting stays under the depth limit tested further down.
  const SuiteCase cases[] = {
      {"array_arrays_with_spaces", "[[]   ]", y},
      {"array_empty_string", "[\"\"]", y},
      {"array_heterogeneous", "[null, 1, \"1\", {}]", y},
      {"array_with_leading_space", " [1]", y},
      {"array_with_trailing_newline", "[1\n]", y},
      {"array_several_null", "[1,null,null,null,2]", y},
      {"number_0e+1", "[0e+1]", y},
      {"number_int_with_exp", "[20e1]", y},
      {"number_negative_zero", "[-0]", y},
      {"number_real_capital_e_neg_exp", "[1E-2]", y},
      {"number_real_fraction_exponent", "[123.456e78]", y},
      {"number_simple_real", "[123.456789]", y},
      {"number_very_small", "[-0.000000000000000000000000000000000000000000000000000000000001]", y},
      {"object_basic", "{\"asd\":\"sdf\", \"dfg\":\"fgh\"}", y},
      {"object_empty_key", "{\"\":0}", y},
      {"object_escaped_null_in_key", "{\"foo\\u0000bar\": 42}", y},
      {"object_extreme_numbers", "{ \"min\": -1.0e+28, \"max\": 1.0e+28 }", y},
      {"object_duplicated_key_only_after_unescaping_differs", "{\"a\":1,\"\\u0062\":2}", y},
      {"string_allowed_escapes", "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]", y},
      {"string_escaped_noncharacter", "[\"\\uFFFF\"]", y},
      {"string_last_surrogates", "[\"\\uDBFF\\uDFFF\"]", y},
      {"string_raw_del", "[\"a\x7f\"]", y},
      {"string_utf8", "[\"\xe2\x82\xac\xf0\x9d\x84\x9e\"]", y},
      {"string_comments_are_text", "[\"a/*b*/c/*d//e\"]", y},
      {"structure_lonely_false", "false", y},
      {"structure_lonely_int", "42", y},
      {"structure_lonely_string", "\"asd\"", y},
      {"structure_whitespace_array", " [] ", y},
      {"structure_trailing_cr_lf_tab", "{}\r\n\t", y},

      {"array_1_true_without_comma", "[1 true]", n},
      {"array_colon_instead_of_comma", "[\"\": 1]", n},
      {"array_comma_after_close", "[\"\"],", n},
      {"array_double_comma", "[1,,2]", n},
      {"array_extra_close", "[\"x\"]]", n},
      {"array_inner_array_no_comma", "[3[4]]", n},
      {"array_just_comma", "[,]", n},
      {"array_unclosed", "[\"a\"", n},
      {"array_unclosed_with_object", "[{}", n},
      {"number_plus_plus", "[++1234]", n},
      {"number_infinity", "[Infinity]", n},
      {"number_nan", "[NaN]", n},
      {"number_hex", "[0x42]", n},
      {"number_2.e3", "[2.e3]", n},
      {"number_1_000", "[1 000.0]", n},
      {"number_1eE2", "[1eE2]", n},
      {"number_fullwidth_digit", "[\xef\xbc\x91]", n},
      {"object_single_quotes", "{'a':0}", n},
      {"object_unquoted_key", "{a: \"b\"}", n},
      {"object_trailing_comment", "{\"a\":\"b\"}/**/", n},
      {"object_double_colon", "{\"x\"::\"b\"}", n},
      {"object_missing_value", "{\"a\":", n},
      {"object_repeated_null_null", "{null:null,null:null}", n},
      {"string_single_quote", "['single quote']", n},
      {"string_escape_x", "[\"\\x00\"]", n},
      {"string_unescaped_newline", "[\"new\nline\"]", n},
      {"string_unescaped_nul", "[\"a\x00\"]"s, n},
      {"string_backslash_nul", "[\"\\\x00\"]"s, n},
      {"string_incomplete_surrogate_escape", "[\"\\uD800\\u1\"]", n},
      {"structure_formfeed_is_no_whitespace", "[\f]", n},
      {"structure_nbsp_is_no_whitespace", "[\xc2\xa0]", n},
      {"structure_trailing_nul", "[1]\x00"s, n},
      {"structure_two_values", "[][]", n},
      {"structure_capitalized_true", "[True]", n},
      {"structure_lone_close", "]", n},
      {"structure_only_space", " ", n},

      // Implementation-defined: decided here.
      {"i_big_integer_is_a_double", "[123456789012345678901234567890]", y},
      {"i_big_negative_integer_is_a_double", "[-123123123123123123123123123123]", y},
      {"i_underflow_to_zero", "[123e-10000000]", y},
      {"i_huge_exponent_overflows", "[1.5e+9999]", n},
      {"i_long_overflowing_exponent", "[0.4e0066999999999999999999999999999999999999999]", n},
      {"i_lone_high_surrogate", "[\"\\uDADA\"]", n},
      {"i_lone_low_surrogate", "[\"\\uDFAA\"]", n},
      {"i_two_high_surrogates", "[\"\\uD800\\uD800\"]", n},
      {"i_raw_invalid_utf8_is_copied", "[\"\xe9\xff\xc0\xaf\"]", y},
      {"i_utf16_text", "\xff\xfe[\x00]\x00"s, n},
      {"i_bom_before_object", "\xEF\xBB\xBF{}", n},
      {"i_500_nested_arrays", std::string(500, '[') + std::string(500, ']'), y},
  };
  // Here a rejection only has to throw some JsonError; the exact messages are pinned by the
  // previous test.
  for (const auto& c : cases) {
    const std::string outcome = parse_error(c.text);
    if (c.verdict == Verdict::accept) {
      EXPECT_EQ(outcome, "(accepted)") << c.name;
    } else {
      EXPECT_NE(outcome, "(accepted)") << c.name;
    }
  }
}

TEST(JsonParse, ImplementationDefinedValues) {
  // A 30-digit integer exceeds int64 and so becomes a number, equal to the double the compiler
  // gives for the same literal.
  const JsonValue big = parse_json("123456789012345678901234567890");
  ASSERT_EQ(big.type(), JsonType::number);
  EXPECT_EQ(*big.if_number(), 123456789012345678901234567890.0);
  // Each of these lies below the smallest subnormal double and rounds to positive zero. The sign
  // bit check separates +0 from -0, which compare equal.
  for (const char* text : {"123e-10000000", "1e-400", "0.0000001e-320"}) {
    const JsonValue zero = parse_json(text);
    ASSERT_EQ(zero.type(), JsonType::number) << text;
    EXPECT_EQ(*zero.if_number(), 0.0) << text;
    EXPECT_FALSE(std::signbit(*zero.if_number())) << text;
  }
  // A negative underflow keeps its sign and yields -0.0.
  const JsonValue negative_zero = parse_json("-1e-400");
  EXPECT_TRUE(std::signbit(*negative_zero.if_number()));
  // The smallest subnormal and the largest finite double come back exactly from their shortest
  // decimal forms.
  EXPECT_EQ(*parse_json("4.9e-324").if_number(), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(*parse_json("1.7976931348623157e308").if_number(),
            std::numeric_limits<double>::max());
  // 1.8e308 exceeds the largest finite double and is rejected at byte 7, the end of its text,
  // rather than read as infinity.
  EXPECT_EQ(parse_error("1.8e308"), "invalid floating-point number at JSON byte 7");
  // String bytes that are not valid UTF-8 are copied through unchanged.
  EXPECT_EQ(*parse_json("\"\xe9\xff\"").if_string(), "\xe9\xff");
}

// A literal is an integer only when it has no fraction or exponent and fits in int64. The int64
// limits stay integers, and one step beyond either becomes a number. "1.0", "1e2" and "-0.0" are
// numbers even though their values are whole.
TEST(JsonParse, IntegersAndNumbersSplitAsWritten) {
  struct Case {
    const char* text;
    JsonType type;
  };
  const Case cases[] = {
      {"0", JsonType::integer},          {"-0", JsonType::integer},
      {"9223372036854775807", JsonType::integer}, {"-9223372036854775808", JsonType::integer},
      {"9223372036854775808", JsonType::number},  {"-9223372036854775809", JsonType::number},
      {"1.0", JsonType::number},        {"1e2", JsonType::number},
      {"-0.0", JsonType::number},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json(c.text).type(), c.type) << c.text;
  EXPECT_EQ(*parse_json("9223372036854775807").if_integer(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(*parse_json("-9223372036854775808").if_integer(), std::numeric_limits<std::int64_t>::min());
  // As an integer, "-0" loses its sign because int64 has no negative zero; "-0.0" below keeps the
  // sign bit as a double.
  EXPECT_EQ(*parse_json("-0").if_integer(), 0);
  EXPECT_EQ(*parse_json("9223372036854775808").if_number(), 9223372036854775808.0);
  EXPECT_TRUE(std::signbit(*parse_json("-0.0").if_number()));
  EXPECT_EQ(*parse_json("1e2").if_number(), 100.0);
  // Surrounding whitespace is skipped. -12.5E-1 gives -1.25, which is exact in binary, so exact
  // equality holds.
  EXPECT_EQ(*parse_json(" -12.5E-1 ").if_number(), -1.25);
}

TEST(JsonParse, StringsResolveEscapesAndSurrogatePairs) {
  EXPECT_EQ(*parse_json(R"("\ud83d\ude00")").if_string(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(*parse_json(R"("\u00e9\u20AC\u0041")").if_string(), "\xC3\xA9\xE2\x82\xAC" "A");
  EXPECT_EQ(*parse_json(R"("a\"\\\/\b\f\n\r\tz")").if_string(), "a\"\\/\b\f\n\r\tz");
  EXPECT_EQ(*parse_json(R"("x\u0000y")").if_string(), "x\0y"s);
  EXPECT_EQ(*parse_json("\"\xC3\xA9\"").if_string(), "\xC3\xA9");
}

TEST(JsonParse, ObjectsIterateInKeyByteOrderAndFindByKey) {
  const JsonValue value = parse_json(R"({"b":1,"a":2,"\u00e9":3,"B":4,"ab":5})");
  const JsonObject& object = *value.if_object();
  std::vector<std::string> keys;
  for (const auto& [key, member] : object) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "b", "\xC3\xA9"}));
  EXPECT_EQ(*object.find("ab")->second.if_integer(), 5);
  // find on an absent key returns end(), as a standard map does.
  EXPECT_EQ(object.find("c"), object.end());
  EXPECT_TRUE(parse_json("  {}  ").if_object()->empty());
}

TEST(JsonParse, DuplicateKeysAreFoundInLargeUnorderedObjects) {
  // Past a few members the duplicate check switches to a table; keys arrive out of order.
  std::string text = "{";
  // 7919 shares no factor with 1000, so (i * 7919) % 1000 visits each of 0..999 exactly once. The
  // 1000 keys are therefore unique but arrive scrambled. Each entry ends with a comma so the text
  // can be closed in either of the two ways below.
  for (int i = 0; i < 1000; ++i) text += "\"k" + std::to_string((i * 7919) % 1000) + "\":" + std::to_string(i) + ",";
  // Dropping the final comma and closing the brace gives the valid object.
  const std::string unique = text.substr(0, text.size() - 1) + "}";
  const JsonValue value = parse_json(unique);
  const JsonObject& object = *value.if_object();
  ASSERT_EQ(object.size(), 1000u);
  EXPECT_EQ(*object.find("k919")->second.if_integer(), 1);  // 7919 % 1000
  // The empty string sorts below every key, so the loop checks strictly ascending order from the
  // first member on.
  std::string last_key;
  for (const auto& [key, member] : object) {
    EXPECT_LT(last_key, key);
    last_key = key;
  }
  // Some i already produced "k500", so this appended member is the duplicate. Its error offset is
  // repeated.size() - 1, the closing brace right after its value.
  const std::string repeated = text + "\"k500\":1}";
  EXPECT_EQ(parse_error(repeated),
            "duplicate object key at JSON byte " + std::to_string(repeated.size() - 1));
}

TEST(JsonParse, NestingDepthIsLimited) {
  // Arrays nested exactly max_json_depth deep parse. One more bracket around them fails at byte
  // 512, the 513th '['.
  const std::string deepest = std::string(max_json_depth, '[') + std::string(max_json_depth, ']');
  EXPECT_EQ(parse_json(deepest).type(), JsonType::array);
  const std::string too_deep = "[" + deepest + "]";
  EXPECT_EQ(parse_error(too_deep), "JSON nesting deeper than 512 levels at JSON byte 512");
  std::string objects;
  // The loop runs max_json_depth + 1 times, and each "{\"a\": " is 6 bytes. The brace that exceeds
  // the limit therefore starts at 512 * 6 = 3072, and the input's missing end is never reached.
  for (std::size_t i = 0; i <= max_json_depth; ++i) objects += "{\"a\": ";
  EXPECT_EQ(parse_error(objects), "JSON nesting deeper than 512 levels at JSON byte " +
                                      std::to_string(max_json_depth * 6));
  // An unterminated run of brackets fails on depth before reaching end of input, at the same byte
  // as above. A run of braces instead fails at byte 1, because an object needs a key and the
  // second brace is not one.
  EXPECT_EQ(parse_error(std::string(100000, '[')),
            "JSON nesting deeper than 512 levels at JSON byte 512");
  EXPECT_EQ(parse_error(std::string(100000, '{')), "expected object key at JSON byte 1");
}

TEST(JsonValueTree, DeepValuesCopyAndDestroyWithoutRecursion) {
  // Far deeper than any machine stack would allow a recursive copy or destructor to go.
  constexpr int depth = 300000;
  // Each even step wraps the value in an array [previous, "leaf"] and each odd step in an object
  // {"z": previous, "a": true}, giving a 300000-level chain.
  JsonValue value = JsonValue(std::int64_t{7});
  for (int i = 0; i < depth; ++i) {
    if (i % 2 == 0) {
      JsonArray array;
      array.push_back(std::move(value));
      array.emplace_back("leaf");
      value = JsonValue(std::move(array));
    } else {
      JsonObject object;
      object.insert("z", std::move(value));
      object.insert("a", JsonValue(true));
      value = JsonValue(std::move(object));
    }
  }
  // Copying the whole chain, then dropping the original by assignment, must both finish without
  // running out of stack.
  JsonValue copy = value;
  value = JsonValue();  // destroys the original
  // Walks the copy back down to the integer 7 in a loop, counting one level per container.
  int levels = 0;
  const JsonValue* at = &copy;
  while (!at->is_integer()) {
    if (const JsonArray* array = at->if_array()) {
      ASSERT_EQ(array->size(), 2u);
      EXPECT_EQ(*(*array)[1].if_string(), "leaf");
      at = &(*array)[0];
    } else {
      const JsonObject& object = *at->if_object();
      ASSERT_EQ(object.size(), 2u);
      // begin() is the "a" member, since members iterate in key byte order and "a" sorts before
      // "z".
      EXPECT_TRUE(*object.begin()->second.if_bool());
      at = &object.find("z")->second;
    }
    ++levels;
  }
  EXPECT_EQ(levels, depth);
  EXPECT_EQ(*at->if_integer(), 7);
  // Assigning a value its own descendant keeps the descendant intact.
  copy = copy.if_object()->find("z")->second;
  // The outermost level comes from the last loop step, i = 299999, which is odd, so copy was an
  // object. Its "z" member is the array built one step earlier.
  ASSERT_EQ(copy.type(), JsonType::array);
  EXPECT_EQ(*(*copy.if_array())[1].if_string(), "leaf");
}

TEST(JsonAccess, TypedAccessorsNameTheTypeAndContext) {
  // Each accessor takes the pointer that find_member returns, plus a context path used in
  // messages.
  const JsonValue value = parse_json(R"({"i":3,"d":3.0,"s":"x","b":true,"a":[1],"o":{},"n":null})");
  // Returns the JsonError message thrown by access, or "(no error)".
  const auto error_of = [](auto&& access) -> std::string {
    try {
      access();
    } catch (const JsonError& e) {
      return e.what();
    }
    return "(no error)";
  };
  // as_number accepts an integer and widens it from 3 to 3.0, while as_integer below rejects 3.0.
  EXPECT_EQ(as_number(find_member(&value, "i"), "x"), 3.0);
  EXPECT_EQ(as_integer(find_member(&value, "i"), "x"), 3);
  EXPECT_EQ(as_string(find_member(&value, "s"), "x"), "x");
  EXPECT_TRUE(as_bool(find_member(&value, "b"), "x"));
  EXPECT_EQ(as_array(find_member(&value, "a"), "x").size(), 1u);
  EXPECT_TRUE(as_object(find_member(&value, "o"), "x").empty());
  EXPECT_EQ(error_of([&] { as_integer(find_member(&value, "d"), "assets.config.d"); }),
            "expected JSON integer at assets.config.d");
  // An empty context drops the " at ..." suffix from the message.
  EXPECT_EQ(error_of([&] { as_integer(find_member(&value, "d"), ""); }), "expected JSON integer");
  EXPECT_EQ(error_of([&] { as_number(find_member(&value, "s"), "c"); }), "expected JSON number at c");
  EXPECT_EQ(error_of([&] { as_bool(find_member(&value, "i"), "c"); }), "expected JSON boolean at c");
  EXPECT_EQ(error_of([&] { as_array(find_member(&value, "o"), "c"); }), "expected JSON array at c");
  EXPECT_EQ(error_of([&] { as_object(find_member(&value, "n"), "c"); }), "expected JSON object at c");
  // A null pointer fails with the same "expected JSON string" message as a value of the wrong
  // type.
  EXPECT_EQ(error_of([&] { as_string(nullptr, "c"); }), "expected JSON string at c");
  // member throws with the key name when the key is absent. It throws "expected JSON object" when
  // the parent is not an object or is null. On success it returns a reference to the same value
  // find_member points at.
  EXPECT_EQ(error_of([&] { member(&value, "dtype", "manifest.tensors[3]"); }),
            "missing JSON key 'dtype' at manifest.tensors[3]");
  EXPECT_EQ(error_of([&] { member(find_member(&value, "a"), "k", "index"); }),
            "expected JSON object at index");
  EXPECT_EQ(error_of([&] { member(nullptr, "k", ""); }), "expected JSON object");
  EXPECT_EQ(&member(&value, "s", "c"), find_member(&value, "s"));
  // find_member returns nullptr for a null parent, a non-object parent and an absent key. A member
  // that is present and null is a real value.
  EXPECT_EQ(find_member(nullptr, "s"), nullptr);
  EXPECT_EQ(find_member(find_member(&value, "a"), "s"), nullptr);
  EXPECT_EQ(find_member(&value, "missing"), nullptr);
  EXPECT_TRUE(find_member(&value, "n")->is_null());
}

// Gives each test a fresh directory under the system temporary path, named by process id so test
// processes running at the same time do not share it. TearDown removes it with everything written
// into it.
class JsonFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("corvane_json_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Writes in binary mode, so there is no newline translation. The stream closes at the end of the
  // statement, before the path is returned.
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
  std::filesystem::path dir_;
};

TEST_F(JsonFile, ReadsBytesUnchangedAndNamesThePathOnFailure) {
  // read_json_file_text returns the bytes exactly as stored, including a leading byte order mark
  // and CR LF line ends.
  const std::string bytes = "\xEF\xBB\xBF{\r\n\"a\": [1]\r\n}";
  EXPECT_EQ(read_json_file_text(write("crlf.json", bytes)), bytes);
  const JsonValue parsed = parse_json_file(write("ok.json", "{\"a\":[2]}"));
  EXPECT_EQ(*as_array(find_member(&parsed, "a"), "")[0].if_integer(), 2);
  try {
    // An empty file reaches the parser and fails there with the parser's message, not a file
    // message.
    parse_json_file(write("empty.json", ""));
    ADD_FAILURE();
  } catch (const JsonError& e) {
    EXPECT_STREQ(e.what(), "unexpected end of JSON at JSON byte 0");
  }
  // A file that does not exist fails at opening, which is reported with a different message from
  // the read failures below.
  const auto missing = dir_ / "missing.json";
  try {
    parse_json_file(missing);
    ADD_FAILURE();
  } catch (const JsonError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open JSON file: " + missing.string());
  }
  // Only regular files are read: a directory, a named pipe (whose open would wait for a
  // writer) and an endless device all fail at once.
  const auto pipe = dir_ / "pipe.json";
  // The pipe case needs mkfifo to succeed; ASSERT stops the test otherwise.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const std::filesystem::path& path : {dir_, pipe, std::filesystem::path("/dev/zero")}) {
    try {
      read_json_file_text(path);
      ADD_FAILURE() << path;
    } catch (const JsonError& e) {
      EXPECT_EQ(std::string(e.what()), "cannot read JSON file: " + path.string());
    }
  }
}

// Finds or makes a locale whose decimal separator is a comma. Debian images often carry only
// C and C.UTF-8; then one is compiled from the system's locale sources into a private
// directory that LOCPATH points at.
std::string comma_decimal_locale(const std::filesystem::path& scratch) {
  // Each name is only probed. A non-null setlocale result means the locale exists, and LC_NUMERIC
  // is set back to "C" at once so the probe leaves the process unchanged.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"}) {
    if (std::setlocale(LC_NUMERIC, name)) {
      std::setlocale(LC_NUMERIC, "C");
      return name;
    }
  }
  // Otherwise a German locale is compiled into the scratch directory. The result counts as usable
  // when localedef exits with 0 or when the LC_NUMERIC file was written anyway. An empty return
  // means neither way worked.
  const auto target = scratch / "de_DE.UTF-8";
  const std::string command =
      "localedef -i de_DE -f UTF-8 '" + target.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0 && !std::filesystem::exists(target / "LC_NUMERIC"))
    return {};
  ::setenv("LOCPATH", scratch.c_str(), 1);
  // LOCPATH makes later setlocale calls look names up in the scratch directory; the caller unsets
  // it afterwards.
  return "de_DE.UTF-8";
}

TEST_F(JsonFile, NumbersIgnoreACommaDecimalProcessLocale) {
  const std::string name = comma_decimal_locale(dir_);
  // Without a comma-decimal locale the test is skipped rather than failed.
  if (name.empty()) GTEST_SKIP() << "no comma-decimal locale can be found or compiled here";
  // Both the C locale and the C++ global locale are switched. The asserts confirm the C decimal
  // separator is now a comma, so a parser that used either locale would misread "0.5".
  ASSERT_NE(std::setlocale(LC_ALL, name.c_str()), nullptr) << name;
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  const std::locale previous = std::locale::global(std::locale(name));
  double values[3] = {};
  // The catch restores both locales before rethrowing, so a failing parse does not leave later
  // tests in the comma locale. The values are checked only after both locales are back.
  try {
    const JsonValue value = parse_json("[0.5, 1.25e3, -2.5E-1]");
    for (int i = 0; i < 3; ++i) values[i] = *(*value.if_array())[i].if_number();
  } catch (...) {
    std::locale::global(previous);
    std::setlocale(LC_ALL, "C");
    throw;
  }
  std::locale::global(previous);
  std::setlocale(LC_ALL, "C");
  ::unsetenv("LOCPATH");
  // 1.25e3 is 1250 and -2.5E-1 is -0.25, both exact in binary.
  EXPECT_EQ(values[0], 0.5);
  EXPECT_EQ(values[1], 1250.0);
  EXPECT_EQ(values[2], -0.25);
}

TEST(JsonParse, NumbersAreReadOnlyWithinTheirText) {
  // A number at the very end of an unterminated buffer, followed in memory by more digits.
  const std::string memory = "[1.5]2.5e10";
  // substr(1, 3) is "1.5" with "]" next in memory. substr(5, 1) is "2" with ".5e10" next, and must
  // stay the integer 2. substr(5, 3) is "2.5" with "e10" next, and must not become 2.5e10.
  EXPECT_EQ(*parse_json(std::string_view(memory).substr(1, 3)).if_number(), 1.5);
  EXPECT_EQ(*parse_json(std::string_view(memory).substr(5, 1)).if_integer(), 2);
  EXPECT_EQ(*parse_json(std::string_view(memory).substr(5, 3)).if_number(), 2.5);
}

}  // namespace
}  // namespace corvane::json
