// The attributes of a new node given as Python values: the pairs converted from a
// dict, and the attribute map made from them. No interpreter.
#pragma once

#include <utility>
#include <vector>

#include "storage/attr_map.hpp"
#include "storage/str_ref.hpp"

namespace vorlane {

// The attribute pairs converted from a dict of str to str, in the dict's order. Two
// keys may have equal values: a str subclass may compare equal to another key.
using AttrPairs = std::vector<std::pair<StrRef, StrRef>>;

// The attribute map of a new node (a new random key pair). Pairs whose keys have
// equal values keep the first one's place and the last one's value, as a dict does.
[[nodiscard]] AttrMap attr_map_from(AttrPairs&& pairs);

}  // namespace vorlane
