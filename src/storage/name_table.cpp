// NameTable: ids given and looked up. No interpreter.
#include "storage/name_table.hpp"

#include <cstring>

namespace vorlane {

bool NameTable::holds(const Slot& slot, const BytesKey& key, std::string_view bytes) const noexcept {
    if (!(slot.key == key)) return false;
    return key.covers_all() || std::memcmp(names_[slot.id].data(), bytes.data(), bytes.size()) == 0;
}

std::uint32_t NameTable::intern(std::string_view bytes) {
    const BytesKey key = BytesKey::of(bytes);
    // Free slots hold kNoNameId, which `holds` never matches: names_ has no such index.
    Slot* slot = table_.find_or_free(key.hash(), [&](const Slot& entry) {
        return entry.id != kNoNameId && holds(entry, key, bytes);
    });
    if (slot == nullptr) return kNoNameId;
    if (slot->id != kNoNameId) return slot->id;
    if (names_.size() >= kNoNameId) return kNoNameId;
    const auto id = static_cast<std::uint32_t>(names_.size());
    names_.push_back(bytes);
    *slot = Slot{key, id};
    table_.added();
    return id;
}

NameTable::Lookup NameTable::find(std::string_view bytes) const noexcept {
    const BytesKey key = BytesKey::of(bytes);
    // A search that ends on a free slot has seen every slot the name could be in:
    // entries are never removed, so none lies past a free slot of its run.
    const std::size_t position = open_table::probe(
        table_.begin(), table_.capacity() - 1, key.hash(), kProbes, [](const Slot& slot) { return Traits::is_empty(slot); },
        [&](const Slot& slot) { return holds(slot, key, bytes); });
    if (position == open_table::kNotFound) return {Outcome::Unknown, kNoNameId};
    const Slot& slot = table_.begin()[position];
    if (Traits::is_empty(slot)) return {Outcome::Absent, kNoNameId};
    return {Outcome::Found, slot.id};
}

}  // namespace vorlane
