#pragma once

// Entity tags in the BIOES scheme ("B-", "I-", "E-", "S-" followed by a type, or a tag such as
// "O" outside entities). A tagger's decoder may produce sequences that are not well formed (an
// inside tag with nothing before it, a begin tag that is never closed); repair_bioes rewrites
// them so that every entity is opened and closed.

#include <string>
#include <vector>

namespace corvane {

// Two passes over the tags. First every I-X that does not continue into I-X or E-X becomes
// E-X, and every I-X not preceded by B-X or I-X becomes B-X (which wins over the E-X). Then
// every B-X that does not continue into I-X or E-X, and every E-X not preceded by B-X or I-X,
// becomes S-X. Tags without one of the four prefixes are never changed.
std::vector<std::string> repair_bioes(std::vector<std::string> tags);

}  // namespace corvane
