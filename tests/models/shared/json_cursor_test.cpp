/*
 * Tests JsonCursor, which pairs a parsed JSON value with the path that leads to it from a named
 * root. Reading through member, element, find and the for_each visitors extends the path, and the
 * type and key errors thrown give that path. ContextStep, unlocated and with_context let a message
 * name less than the path, and a note then carries the full path. A root given a file adds a file
 * note under every error below it, and copies made during a visit keep their path and context.
 */
#include "models/shared/json_cursor.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "reader_errors.h"

namespace corvane {
namespace {

using json::JsonValue;
using json::parse_json;

// The value is parsed once and kept static, so each cursor reads from a value that outlives every
// test. It holds one value of each JSON kind the failures below need.
const JsonValue& assets_value() {
  static const JsonValue value = parse_json(
      R"({"config": {"dim": 4, "rate": 0.5, "flag": null, "name": "x"},
          "table": [{"kind": "open", "labels": ["NP", 7]}, [1, "two"], "three"],
          "vocab": {"_unit2id": {"a": 0, "b": "1"}, "deep": {"x": {"y": [true, [false]]}}}})");
  return value;
}

TEST(JsonCursor, EveryMessageNamesThePathOfItsValue) {
  const JsonCursor assets(assets_value(), "assets");
  const JsonCursor config = assets.member("config");
  const JsonCursor table = assets.member("table");
  const JsonCursor deep = assets.member("vocab").member("deep");
  // Each read is paired with the exact message it must throw. Asking a non-object for a member or
  // a non-array for an element reports the path of the value asked, and an index shows as [n]
  // after its parent.
  const std::pair<std::function<void()>, std::string> failures[] = {
      {[&] { assets.member("absent"); }, "missing JSON key 'absent' at assets"},
      {[&] { config.member("dim").as_bool(); }, "expected JSON boolean at assets.config.dim"},
      {[&] { config.member("rate").as_integer(); }, "expected JSON integer at assets.config.rate"},
      {[&] { config.member("name").as_number(); }, "expected JSON number at assets.config.name"},
      {[&] { config.member("flag").as_string(); }, "expected JSON string at assets.config.flag"},
      {[&] { config.member("dim").member("x"); }, "expected JSON object at assets.config.dim"},
      {[&] { config.as_array(); }, "expected JSON array at assets.config"},
      {[&] { table.element(0).member("labels").element(1).as_string(); },
       "expected JSON string at assets.table[0].labels[1]"},
      {[&] { table.element(1).element(0).as_string(); },
       "expected JSON string at assets.table[1][0]"},
      {[&] { table.element(2).as_object(); }, "expected JSON object at assets.table[2]"},
      {[&] { table.element(2).member("kind"); }, "expected JSON object at assets.table[2]"},
      {[&] { deep.member("x").member("y").element(1).element(0).as_integer(); },
       "expected JSON integer at assets.vocab.deep.x.y[1][0]"},
      {[&] { JsonCursor(assets_value(), "charlm assets").member("vocab").member("_id2unit"); },
       "missing JSON key '_id2unit' at charlm assets.vocab"},
  };
  for (const auto& [read, message] : failures) EXPECT_EQ(reader_error_of(read), message);

  // The integer 4 reads both as an integer and as a number, while 0.5 above is refused as an
  // integer.
  EXPECT_EQ(config.member("dim").as_integer(), 4);
  EXPECT_EQ(config.member("dim").as_number(), 4.0);
  EXPECT_EQ(table.element(1).element(1).as_string(), "two");
  // An index past the end throws std::out_of_range, not a JSON error that gives the path.
  EXPECT_THROW(table.element(3), std::out_of_range);
}

TEST(JsonCursor, OptionalMembersTellNullFromAbsent) {
  const JsonCursor config = JsonCursor(assets_value(), "assets").member("config");
  ASSERT_TRUE(config.find("flag").has_value());
  // find returns a JSON null as a present value with its own path, while find_not_null treats null
  // like an absent key.
  EXPECT_TRUE(config.find("flag")->is_null());
  EXPECT_EQ(config.find("flag")->path(), "assets.config.flag");
  EXPECT_FALSE(config.find_not_null("flag").has_value());
  EXPECT_FALSE(config.find("absent").has_value());
  EXPECT_EQ(config.find_not_null("dim")->as_integer(), 4);
  // A value that is no object has no members to find, and says so only when one is required.
  const JsonCursor dim = config.member("dim");
  // On a non-object, find and find_not_null return no value instead of throwing.
  EXPECT_FALSE(dim.find("x").has_value());
  EXPECT_FALSE(dim.find_not_null("x").has_value());
}

TEST(JsonCursor, VisitedValuesNameTheirPathsAndCopiesOutliveTheVisit) {
  const JsonCursor assets(assets_value(), "assets");
  std::vector<std::string> visited;
  std::optional<JsonCursor> kept;
  // Elements are visited in array order, and a nested visit adds its index after the outer one, as
  // in assets.table[1][0].
  assets.member("table").for_each_element([&](const JsonCursor& row) {
    visited.push_back(row.path());
    // Only the second row is an array, so only that row is visited one level deeper.
    if (row.value().if_array() == nullptr) return;
    row.for_each_element([&](const JsonCursor& item) {
      visited.push_back(item.path());
      if (!kept) kept = item;  // a copy, kept after both visits end
    });
  });
  EXPECT_EQ(visited, (std::vector<std::string>{"assets.table[0]", "assets.table[1]",
                                               "assets.table[1][0]", "assets.table[1][1]",
                                               "assets.table[2]"}));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->path(), "assets.table[1][0]");
  // The copy refers to nothing of the visit: its parent may change or go.
  JsonCursor parent = assets.member("table");
  std::optional<JsonCursor> first_row;
  parent.for_each_element([&](const JsonCursor& row) {
    if (!first_row) first_row = row;
  });
  parent = assets.member("config");
  EXPECT_EQ(first_row->path(), "assets.table[0]");
  EXPECT_EQ(reader_error_of([&] { kept->as_string(); }), "expected JSON string at assets.table[1][0]");

  std::vector<std::pair<std::string, std::string>> members;
  const JsonCursor units = assets.member("vocab").member("_unit2id");
  // A member visit passes each key along with a cursor whose path ends in that key.
  units.for_each_member([&](const std::string& key, const JsonCursor& id) {
    members.emplace_back(key, id.path());
  });
  EXPECT_EQ(members, (std::vector<std::pair<std::string, std::string>>{
                         {"a", "assets.vocab._unit2id.a"}, {"b", "assets.vocab._unit2id.b"}}));
  // The error comes from "b", whose value is the string "1".
  EXPECT_EQ(reader_error_of([&] {
              units.for_each_member(
                  [](const std::string&, const JsonCursor& id) { id.as_integer(); });
            }),
            "expected JSON integer at assets.vocab._unit2id.b");
  // A member of a visited value, and an assignment from one, spell the whole path.
  JsonCursor assigned = assets;
  assets.member("table").for_each_element([&](const JsonCursor& row) {
    if (row.value().if_object() != nullptr) assigned = row.member("labels");
  });
  EXPECT_EQ(assigned.path(), "assets.table[0].labels");
  // strings() reports its first non-string element by index, here the 7 at labels[1].
  EXPECT_EQ(reader_error_of([&] { assigned.strings(); }),
            "expected JSON string at assets.table[0].labels[1]");
  // Visiting the elements of an object, or the members of an array, is refused with the kind the
  // visit needs.
  EXPECT_EQ(reader_error_of([&] { assets.member("vocab").for_each_element([](const JsonCursor&) {}); }),
            "expected JSON array at assets.vocab");
  EXPECT_EQ(reader_error_of([&] {
              assets.member("table").for_each_member([](const std::string&, const JsonCursor&) {});
            }),
            "expected JSON object at assets.table");
}

// Some messages are fixed texts that name less than the path: an element without its index, a
// map's value by the map, or no place at all. The full path then rides along in a note.
TEST(JsonCursor, MessagesNameTheirContextAndNotesTheFullPath) {
  const JsonCursor assets(assets_value(), "assets");
  const JsonCursor table = assets.member("table");
  const JsonCursor units = assets.member("vocab").member("_unit2id");
  struct Case {
    std::function<void()> read;
    std::string message;
    std::string notes;
  };
  // With ContextStep::brackets, the index in the message becomes "[]". ContextStep::parent names
  // the map instead of its member, and ContextStep::none names no place for the visited value or
  // anything read below it.
  const Case cases[] = {
      // Named as the path: no note.
      {[&] { table.element(0).member("labels").element(1).as_string(); },
       "expected JSON string at assets.table[0].labels[1]", ""},
      {[&] {
         table.element(0).member("labels").for_each_element(
             [](const JsonCursor& label) { label.as_string(); }, ContextStep::brackets);
       },
       "expected JSON string at assets.table[0].labels[]", "JSON path: assets.table[0].labels[1]"},
      {[&] { table.element(1, ContextStep::brackets).element(1).as_integer(); },
       "expected JSON integer at assets.table[][1]", "JSON path: assets.table[1][1]"},
      {[&] { table.element(0).member("labels").strings(ContextStep::brackets); },
       "expected JSON string at assets.table[0].labels[]", "JSON path: assets.table[0].labels[1]"},
      {[&] {
         units.for_each_member([](const std::string&, const JsonCursor& id) { id.as_integer(); },
                               ContextStep::parent);
       },
       "expected JSON integer at assets.vocab._unit2id", "JSON path: assets.vocab._unit2id.b"},
      // Named nowhere, and nothing below it either.
      {[&] {
         table.element(1).for_each_element([](const JsonCursor& item) { item.as_integer(); },
                                           ContextStep::none);
       },
       "expected JSON integer", "JSON path: assets.table[1][1]"},
      {[&] { assets.member("config").member("name").unlocated().as_integer(); },
       "expected JSON integer", "JSON path: assets.config.name"},
      {[&] { assets.member("vocab").unlocated().member("deep").member("x").member("z"); },
       "missing JSON key 'z'", "JSON path: assets.vocab.deep.x"},
      // Named by a context of the loader's own; members follow from it.
      {[&] { assets.member("config").with_context("assets.config").member("rate").as_bool(); },
       "expected JSON boolean at assets.config.rate", ""},
      {[&] { assets.member("config").member("rate").with_context("assets.config").as_bool(); },
       "expected JSON boolean at assets.config", "JSON path: assets.config.rate"},
  };
  // unlocated() drops the place from the messages of that value and of every value read from it,
  // down to the missing key three levels below. with_context names a place that later member reads
  // extend, but it stays fixed for the value it was set on. Whenever the message names less than
  // the path, the note gives the full path; an empty expected string means no note.
  for (const Case& c : cases) {
    EXPECT_EQ(reader_error_of(c.read), c.message);
    EXPECT_EQ(reader_notes_of(c.read), c.notes) << c.message;
  }
  // A root read from a file names it under every error below it, visited or copied.
  const JsonCursor in_file(assets_value(), "assets", "/bundle/assets.json");
  EXPECT_EQ(reader_notes_of([&] { in_file.member("config").member("dim").as_bool(); }),
            "file: /bundle/assets.json");
  // When a path note is also present, it comes first and the file note follows on the next line. A
  // cursor copied inside a visit still carries the file.
  EXPECT_EQ(reader_notes_of([&] {
              in_file.member("vocab").member("_unit2id").for_each_member(
                  [](const std::string&, const JsonCursor& id) { JsonCursor(id).as_integer(); },
                  ContextStep::parent);
            }),
            "JSON path: assets.vocab._unit2id.b\nfile: /bundle/assets.json");
  // A copy of a visited value keeps both its path and its context.
  std::optional<JsonCursor> kept;
  units.for_each_member(
      [&](const std::string&, const JsonCursor& id) {
        if (!kept) kept = id;
      },
      ContextStep::parent);
  // The copy's path names the member, while its context stays the map, as ContextStep::parent set
  // it during the visit.
  EXPECT_EQ(kept->path(), "assets.vocab._unit2id.a");
  EXPECT_EQ(kept->context(), "assets.vocab._unit2id");
}

TEST(JsonCursor, StringArraysAreReadWhole) {
  const JsonValue value =
      parse_json(R"({"units": ["a", "é", ""], "none": [], "mixed": ["a", null]})");
  const JsonCursor node(value, "assets.vocab");
  // strings() returns the whole array in order and keeps multi-byte UTF-8 and the empty string as
  // they are. An empty array gives an empty vector.
  EXPECT_EQ(node.member("units").strings(), (std::vector<std::string>{"a", "\xC3\xA9", ""}));
  EXPECT_TRUE(node.member("none").strings().empty());
  // A single null element fails the whole read, and the message gives its index.
  EXPECT_EQ(reader_error_of([&] { node.member("mixed").strings(); }),
            "expected JSON string at assets.vocab.mixed[1]");
}

}  // namespace
}  // namespace corvane
