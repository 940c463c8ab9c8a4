/*
 * Tests the two helpers behind the hint for a package that picks no bundle. choosable_package
 * returns, from the packages an index lists for a processor, the first one a name would select by
 * itself, or nothing. package_choice_hint writes the package= mapping a caller could pass, keeping
 * every processor's asked package in run order.
 */
#include "core/package_choice_hint.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane {
namespace {

TEST(PackageChoiceHint, TheChoosablePackageIsTheFirstThatANamePicksAlone) {
  struct Case {
    const char* what;
    std::vector<std::string> listed;
    std::optional<std::string> chosen;
  };
  // A name is passed over when it is listed more than once, is not a valid identifier, or is
  // 'default' alongside other packages. 'default' on its own is chosen.
  const Case cases[] = {
      {"the first of two", {"tagged", "plain"}, "tagged"},
      {"'default' among others is passed over", {"default", "plain", "tagged"}, "plain"},
      {"'default' alone picks it", {"default"}, "default"},
      {"a name listed twice is passed over", {"fast", "slow", "fast"}, "slow"},
      {"a name that is no identifier is passed over", {"a b", "x\n", "", "tagged"}, "tagged"},
      {"a long name", {std::string(80, 'x')}, std::string(80, 'x')},
      {"nothing listed", {}, std::nullopt},
      {"'default' twice", {"default", "default"}, std::nullopt},
      {"one name twice", {"fast", "fast"}, std::nullopt},
      {"'default' and a name that is no identifier", {"default", "a/b"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choosable_package(c.listed), c.chosen) << c.what;
}

TEST(PackageChoiceHint, WritesTheCallInTheMappingFormInRunOrder) {
  struct Case {
    const char* what;
    std::string processor;
    AskedPackages chosen;
    std::string hint;
  };
  // Entries asking for 'default' are left out of the mapping. When none remain the hint says to
  // leave out package=, and when no call loads the processor the hint is empty. Bytes that do not
  // print are escaped, as in 'a\\x1b'.
  const Case cases[] = {
      {"one processor chosen for", "lemma",
       {{"tokenize", "default"}, {"pos", "default"}, {"lemma", "tagged"}},
       "choose one with package={'lemma': 'tagged'}"},
      {"the others keep what they asked for", "pos",
       {{"tokenize", "plain"}, {"pos", "fast"}, {"lemma", "plain"}},
       "choose one with package={'tokenize': 'plain', 'pos': 'fast', 'lemma': 'plain'}"},
      {"a long name is written whole", "lemma", {{"lemma", std::string(80, 'x')}},
       "choose one with package={'lemma': '" + std::string(80, 'x') + "'}"},
      {"another processor's bad name is quoted as input", "lemma",
       {{"tokenize", "a\x1b"}, {"lemma", "tagged"}},
       "choose one with package={'tokenize': 'a\\x1b', 'lemma': 'tagged'}"},
      {"its one package is 'default': it is left out", "pos",
       {{"tokenize", "plain"}, {"pos", "default"}},
       "choose it with package={'tokenize': 'plain'}"},
      {"nothing else asked for", "pos", {{"tokenize", "default"}, {"pos", "default"}},
       "choose it by leaving out package="},
      {"no call loads it", "pos", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(package_choice_hint(c.processor, c.chosen), c.hint) << c.what;
}

}  // namespace
}  // namespace corvane
