#include "core/package_choice_hint.h"

#include <algorithm>

#include "core/model_index.h"
#include "core/quoted_input.h"

namespace corvane {
namespace {

constexpr std::string_view kAnyPackage = "default";

// A name as a Python str literal. An identifier needs no escape and is written whole, so that
// the hint can be copied as it stands; anything else is quoted as notes quote input.
std::string name_literal(std::string_view name) {
  if (!is_model_identifier(name)) return quoted_input(name);
  std::string literal(1, '\'');
  literal.append(name).push_back('\'');
  return literal;
}

}  // namespace

std::optional<std::string> choosable_package(const std::vector<std::string>& listed) {
  if (listed.size() == 1 && listed.front() == kAnyPackage) return listed.front();
  for (const std::string& name : listed) {
    if (name != kAnyPackage && is_model_identifier(name) &&
        std::count(listed.begin(), listed.end(), name) == 1)
      return name;
  }
  return std::nullopt;
}

std::string package_choice_hint(std::string_view processor, const AskedPackages& chosen) {
  if (chosen.empty()) return "";
  bool only_default = false;
  // "default" is what the mapping gives a processor it does not name: such entries are left out.
  std::string mapping;
  for (const auto& [name, package] : chosen) {
    if (name == processor) only_default = package == kAnyPackage;
    if (package == kAnyPackage) continue;
    mapping += (mapping.empty() ? "{" : ", ") + name_literal(name) + ": " + name_literal(package);
  }
  if (!only_default) return "choose one with package=" + mapping + "}";
  if (mapping.empty()) return "choose it by leaving out package=";
  return "choose it with package=" + mapping + "}";
}

}  // namespace corvane
