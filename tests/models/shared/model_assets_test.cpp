/*
 * Tests the readers that turn a model's JSON assets into configuration values, vocabularies and
 * checked UTF-8 text. Each test builds its JSON with parse_json, wraps a node in a JsonCursor
 * whose path starts every message, and checks both the values read and, for bad input, the exact
 * message that reader_error_of gives. The path in a failure message is the cursor's path plus the
 * steps taken, and reader_notes_of shows the fuller path when the message names less. The UTF-8
 * readers take the error type to throw as a template argument, which keeps their errors apart from
 * the JSON shape errors.
 */
#include "models/shared/model_assets.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"
#include "reader_errors.h"

namespace corvane {
namespace {

using json::JsonValue;
using json::parse_json;

// For optional keys, an absent key and a null value both give the default, but a value of the
// wrong JSON type is refused rather than defaulted.
TEST(ModelAssets, ConfigurationValuesWithDefaults) {
  const JsonValue config = parse_json(
      R"({"dim": 64, "dim_float": 64.0, "flag": true, "one": 1, "rate": 0.25, "three": 3,
          "none": null, "name": "tagger", "word": "x"})");
  // The path given here is the prefix of every message below, e.g. "assets.config.dim_float".
  const JsonCursor c(config, "assets.config");
  EXPECT_EQ(read_config_int(c, "dim", 7), 64);
  EXPECT_EQ(read_config_int(c, "absent", 7), 7);
  EXPECT_EQ(read_config_int(c, "none", 7), 7);
  EXPECT_TRUE(read_config_bool(c, "flag", false));
  EXPECT_TRUE(read_config_bool(c, "none", true));
  EXPECT_EQ(read_config_double(c, "rate", 1.0), 0.25);
  // An integer is accepted where a double is read, so 3 gives 3.0, while the reverse is refused:
  // dim_float, 64.0, fails as an integer.
  EXPECT_EQ(read_config_double(c, "three", 1.0), 3.0);
  EXPECT_EQ(read_config_double(c, "absent", 1.5), 1.5);
  EXPECT_EQ(read_config_string(c, "name"), "tagger");

  // A configuration that is not an object holds no keys for the optional readers.
  const JsonValue list_value = parse_json("[1]");
  // A non-object configuration makes each optional reader return its default, but
  // read_config_string still fails on it with "expected JSON object".
  const JsonCursor list(list_value, "assets.config");
  const JsonValue null_value;
  EXPECT_EQ(read_config_int(list, "dim", 5), 5);
  EXPECT_FALSE(read_config_bool(JsonCursor(null_value, "assets.config"), "flag", false));
  EXPECT_EQ(read_config_double(list, "rate", 2.0), 2.0);

  // Each pair holds a read that must fail and the exact message it must give.
  const std::pair<std::function<void()>, std::string> failures[] = {
      {[&] { read_config_int(c, "dim_float", 0); }, "expected JSON integer at assets.config.dim_float"},
      {[&] { read_config_int(c, "flag", 0); }, "expected JSON integer at assets.config.flag"},
      {[&] { read_config_double(c, "word", 0); }, "expected JSON number at assets.config.word"},
      {[&] { read_config_bool(c, "one", false); }, "expected JSON boolean at assets.config.one"},
      {[&] { read_config_string(c, "absent"); }, "missing JSON key 'absent' at assets.config"},
      {[&] { read_config_string(c, "none"); }, "expected JSON string at assets.config.none"},
      {[&] { read_config_string(c, "dim"); }, "expected JSON string at assets.config.dim"},
      {[&] { read_config_string(list, "name"); }, "expected JSON object at assets.config"},
  };
  for (const auto& [read, message] : failures) EXPECT_EQ(reader_error_of(read), message);
}

// Both forms of a vocabulary live under one node: _unit2id, whose key order does not matter, and
// _id2unit, read in order.
TEST(ModelAssets, VocabulariesInBothForms) {
  const JsonValue node = parse_json(
      R"({"_unit2id": {"<PAD>": 0, "<UNK>": 1, "b": 3, "a": 2, "é": 4},
          "_id2unit": ["<PAD>", "<UNK>", "a", "b", "é"]})");
  const JsonCursor vocabulary(node, "assets.vocab.char");
  const UnitIdMap map = read_unit2id(vocabulary);
  EXPECT_EQ(map.size(), 5u);
  EXPECT_EQ(lookup_unit_id(map, "a"), 2);
  // The é in the JSON source is stored as these two UTF-8 bytes, so lookup matches raw bytes.
  EXPECT_EQ(lookup_unit_id(map, "\xC3\xA9"), 4);
  // An unknown unit gives 1, the <UNK> id here; even an empty map gives 1, so this value does not
  // come from the map's <UNK> entry.
  EXPECT_EQ(lookup_unit_id(map, "zz"), 1);
  EXPECT_EQ(lookup_unit_id(UnitIdMap{}, "a"), 1);
  EXPECT_EQ(read_id2unit(vocabulary),
            (std::vector<std::string>{"<PAD>", "<UNK>", "a", "b", "\xC3\xA9"}));

  const JsonValue broken = parse_json(
      R"({"units": {"_unit2id": {"a": "1"}, "_id2unit": ["a", 2]},
          "shapes": {"_unit2id": [], "_id2unit": {}}, "empty": {}, "list": [], "number": 3})");
  // Cursors on members of the broken node, each given its own path, so the messages name that path
  // rather than the member's key.
  const auto at = [&](const char* key, const char* path) {
    return JsonCursor(*json::find_member(&broken, key), path);
  };
  const std::pair<std::function<void()>, std::string> failures[] = {
      {[&] { read_unit2id(at("units", "assets.vocab.word")); },
       "expected JSON integer at assets.vocab.word._unit2id.a"},
      // An element is named without its index.
      {[&] { read_id2unit(at("units", "assets.vocab.word")); },
       "expected JSON string at assets.vocab.word._id2unit[]"},
      // Loaders whose messages name the map pass ContextStep::parent for its values.
      {[&] { read_unit2id(at("units", "assets.vocab.word"), ContextStep::parent); },
       "expected JSON integer at assets.vocab.word._unit2id"},
      {[&] { read_unit2id(at("shapes", "assets.pretrain_vocab")); },
       "expected JSON object at assets.pretrain_vocab._unit2id"},
      {[&] { read_id2unit(at("shapes", "assets.pretrain_vocab")); },
       "expected JSON array at assets.pretrain_vocab._id2unit"},
      {[&] { read_unit2id(at("empty", "assets.vocab.x")); }, "missing JSON key '_unit2id' at assets.vocab.x"},
      {[&] { read_id2unit(at("empty", "assets.vocab.x")); }, "missing JSON key '_id2unit' at assets.vocab.x"},
      {[&] { read_unit2id(at("list", "assets.vocab.x")); }, "expected JSON object at assets.vocab.x"},
      {[&] { read_id2unit(at("number", "assets.vocab.x")); }, "expected JSON object at assets.vocab.x"},
  };
  for (const auto& [read, message] : failures) EXPECT_EQ(reader_error_of(read), message);

  // Where the message names less than the path, the note gives the path.
  EXPECT_EQ(reader_notes_of([&] { read_id2unit(at("units", "assets.vocab.word")); }),
            "JSON path: assets.vocab.word._id2unit[1]");
  // read_unit_ids reads the object it is given as the map itself; with ContextStep::parent its
  // message names the map, and the note adds the key.
  EXPECT_EQ(reader_notes_of([&] { read_unit_ids(at("units", "assets.vocab.word").member("_unit2id"),
                                                ContextStep::parent); }),
            "JSON path: assets.vocab.word._unit2id.a");
  // When the message already names the full path, no note is added.
  EXPECT_EQ(reader_notes_of([&] { read_unit2id(at("units", "assets.vocab.word")); }), "");
}

// Unlike read_config_bool, read_lower_flag refuses a null flag; only an absent one means false.
TEST(ModelAssets, LowerFlagsAndPretrainedIds) {
  const JsonValue value = parse_json(
      R"({"cased": {"_unit2id": {"<PAD>": 0, "<UNK>": 1, "a": 2}},
          "lower": {"_unit2id": {"<PAD>": 0, "<UNK>": 1}, "lower": true},
          "null": {"_unit2id": {}, "lower": null}, "number": {"_unit2id": {}, "lower": 1},
          "broken": {"_unit2id": {"a": 1.5}, "lower": 1}, "swapped": {"<PAD>": 1, "<UNK>": 0},
          "no_pad": {"<UNK>": 1}})");
  // Each cursor's path is "assets." followed by the key.
  const auto at = [&](const char* key) { return JsonCursor(value, "assets").member(key); };
  EXPECT_FALSE(read_lower_flag(at("cased")));
  EXPECT_TRUE(read_lower_flag(at("lower")));
  const WordVocabulary cased = read_word_vocabulary(at("cased"));
  // The ids include <PAD> and <UNK>, so three entries.
  EXPECT_EQ(cased.ids.size(), 3u);
  EXPECT_FALSE(cased.lower);
  EXPECT_TRUE(read_word_vocabulary(at("lower")).lower);
  const std::pair<std::function<void()>, std::string> failures[] = {
      {[&] { read_lower_flag(at("null")); }, "expected JSON boolean at assets.null.lower"},
      {[&] { read_lower_flag(at("number")); }, "expected JSON boolean at assets.number.lower"},
      // The map is read before the flag.
      {[&] { read_word_vocabulary(at("broken")); },
       "expected JSON integer at assets.broken._unit2id.a"},
      {[&] { read_unit_ids(at("cased")); }, "expected JSON integer at assets.cased._unit2id"},
  };
  for (const auto& [read, message] : failures) EXPECT_EQ(reader_error_of(read), message);

  // True only when <PAD> maps to 0 and <UNK> to 1: swapped ids, a missing <PAD> and an empty map
  // all give false.
  EXPECT_TRUE(has_padding_and_unknown_ids(cased.ids));
  EXPECT_FALSE(has_padding_and_unknown_ids(read_unit_ids(at("swapped"))));
  EXPECT_FALSE(has_padding_and_unknown_ids(read_unit_ids(at("no_pad"))));
  EXPECT_FALSE(has_padding_and_unknown_ids(UnitIdMap{}));
}

// The error type the UTF-8 readers are told to throw here; model_error catches it on its own, so
// each expected message shows which kind of error was thrown.
struct TestModelError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(ModelAssets, StringsThatBecomeDocumentTextMustBeUtf8) {
  const JsonValue value = parse_json(
      "{\"tags\": [\"NOUN\", \"\xC3\xA9\", \"A\xFF\"], \"good\": [\"x\"], \"mixed\": [\"\xFF\", 3],"
      " \"sep\": \"\xC3\"}");
  const JsonCursor assets(value, "assets");
  // A TestModelError that leaves reader_error_of is caught here and given the "model error: "
  // prefix.
  const auto model_error = [](const std::function<void()>& read) {
    try {
      return reader_error_of(read);
    } catch (const TestModelError& e) {
      return std::string("model error: ") + e.what();
    }
  };
  EXPECT_EQ(read_utf8_strings<TestModelError>(assets.member("good"), "a tag"),
            std::vector<std::string>{"x"});
  // The valid two-byte é at index 1 passes; the element at index 2 fails, and its index is named.
  EXPECT_EQ(model_error([&] { read_utf8_strings<TestModelError>(assets.member("tags"), "a tag"); }),
            "model error: invalid UTF-8 in a tag at assets.tags[2]");
  // Each element is checked as it is read: the first fault in order is reported.
  EXPECT_EQ(model_error([&] {
              // The bad bytes at index 0 are reported before the non-string 3 is reached.
              read_utf8_strings<TestModelError>(assets.member("mixed"), "a tag");
            }),
            "model error: invalid UTF-8 in a tag at assets.mixed[0]");
  EXPECT_EQ(model_error([&] { read_utf8_string<TestModelError>(assets.member("sep"), "a tag"); }),
            "model error: invalid UTF-8 in a tag at assets.sep");
  // An array where a string is read is a JSON shape error, not a model error.
  EXPECT_EQ(model_error([&] { read_utf8_string<TestModelError>(assets.member("good"), "a tag"); }),
            "expected JSON string at assets.good");
  // An element that is no string may be named without its index; the UTF-8 message, the
  // loaders' own, always names the element's path.
  EXPECT_EQ(model_error([&] {
              read_utf8_strings<TestModelError>(assets.member("mixed"), "a tag",
                                                ContextStep::brackets);
            }),
            "model error: invalid UTF-8 in a tag at assets.mixed[0]");
  const JsonValue tail = parse_json(R"({"mixed": ["x", 3]})");
  EXPECT_EQ(model_error([&] {
              // With ContextStep::brackets a non-string element is named as "mixed[]", without its
              // index.
              read_utf8_strings<TestModelError>(JsonCursor(tail, "assets").member("mixed"), "a tag",
                                                ContextStep::brackets);
            }),
            "expected JSON string at assets.mixed[]");
  // This overlong two-byte form is refused, and the message names only the cursor's path.
  EXPECT_EQ(model_error([&] { utf8_text<TestModelError>("\xC0\xAF", assets, "a key"); }),
            "model error: invalid UTF-8 in a key at assets");
}

TEST(ModelAssets, VocabularyKeysAndCodePoints) {
  // Each space becomes U+00A0 (bytes C2 A0), and with the flag set the text is lower-cased.
  EXPECT_EQ(vocab_key("New York", true), "new\xC2\xA0york");
  // The literal is split so that B is not read as part of the hex escape before it.
  EXPECT_EQ(vocab_key("A  B", false), "A\xC2\xA0\xC2\xA0" "B");
  // Lower-casing reaches beyond ASCII: É becomes é.
  EXPECT_EQ(vocab_key("\xC3\x89T\xC3\x89 ", true), "\xC3\xA9t\xC3\xA9\xC2\xA0");
  EXPECT_EQ(vocab_key("\xFF ", false), "\xFF\xC2\xA0");  // only lower-casing validates
  EXPECT_EQ(reader_error_of([] { vocab_key("a\xFF", true); }),
            "invalid argument: invalid UTF-8 sequence at byte offset 1");

  // Splits into whole code points of one, two, three and four bytes.
  EXPECT_EQ(split_code_points("a\xC3\xB1\xE2\x82\xAC\xF0\x9F\x98\x80"),
            (std::vector<std::string>{"a", "\xC3\xB1", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}));
  EXPECT_TRUE(split_code_points("").empty());
  // The offset in the message is the byte where the bad sequence starts.
  EXPECT_EQ(reader_error_of([] { split_code_points("a\xFF"); }),
            "invalid argument: invalid UTF-8 sequence at byte offset 1");
}

}  // namespace
}  // namespace corvane
