#pragma once

// The way out of a package that could not be chosen. When a pipeline finds no single bundle for
// a processor under the package it asked for, its error notes end with the `package` argument
// that loads one: the failed call with only the packages changed that picked no bundle, written
// in the mapping form, since one name for every processor would change the others' too.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// The processors of a pipeline, in run order, each with its package ("default" where the call
// named none).
using AskedPackages = std::vector<std::pair<std::string, std::string>>;

// The name that picks exactly one of the packages an index lists for a processor: the first
// that is listed once, is a valid identifier and is not "default" (which asks for a processor's
// only package, so it picks one only where it is the one package listed). None when no name
// picks one (nothing listed, or only names listed twice or unusable).
std::optional<std::string> choosable_package(const std::vector<std::string>& listed);

// The note for `processor`, whose package picked no bundle, given the packages of a call that
// picks one for it (`chosen`): "choose one with package={'tokenize': 'plain', 'lemma':
// 'tagged'}". Where the processor's one package is "default", which the mapping gives every
// processor it leaves out: "choose it with package={...}" without the processor, or "choose it
// by leaving out package=" when nothing else is asked for. Empty when `chosen` is.
std::string package_choice_hint(std::string_view processor, const AskedPackages& chosen);

}  // namespace corvane
