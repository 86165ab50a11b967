// The attribute map of a new node from its converted pairs. No interpreter.
#include "node/attr_pairs.hpp"

namespace vorlane {

AttrMap attr_map_from(AttrPairs&& pairs) {
    if (pairs.empty()) return AttrMap();
    AttrMap map(draw_hash_keys(), pairs.size());
    for (auto& [key, value] : pairs) {
        // The map refuses a key it holds and leaves both values as they were.
        if (!map.insert(std::move(key), std::move(value))) map.assign(key.raw(), std::move(value));
    }
    return map;
}

}  // namespace vorlane
