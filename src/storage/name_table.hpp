// NameTable: the distinct element names and attribute keys of one document, each
// given a small number (its id) the first time it is met, so that nodes hold the
// number and searches compare numbers. No interpreter; filled by the one thread that
// assembles the document (without the lock), read afterwards under the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/open_table.hpp"

namespace vorlane {

// The id of a name that has none: a node built outside any document's table, or a
// name the table did not keep. Such a name is compared by its bytes.
inline constexpr std::uint32_t kNoNameId = UINT32_MAX;

class NameTable {
public:
    // How many slots a search looks at. The hash is not keyed: names chosen to
    // collide cost at most this many comparisons each and are then not kept (their
    // nodes get kNoNameId), so no document makes the table slow.
    static constexpr std::size_t kProbes = 16;

    NameTable() = default;
    NameTable(const NameTable&) = delete;
    NameTable& operator=(const NameTable&) = delete;

    // The id of `bytes`, given on its first request; kNoNameId when the table does not
    // keep it (its search gave up, or every id is taken). The bytes must stay where they
    // are while the table lives (the document's own bytes, or its arena's). Throws
    // std::bad_alloc.
    [[nodiscard]] std::uint32_t intern(std::string_view bytes);

    // What `find` knows of a name.
    enum class Outcome : std::uint8_t {
        Found,    // `id` is its id: a kept name of this document has that id and no other
        Absent,   // no name of this document kept in the table has these bytes
        Unknown,  // the search gave up: compare bytes
    };
    struct Lookup {
        Outcome outcome;
        std::uint32_t id;
    };
    // The id of `bytes`, without adding it.
    [[nodiscard]] Lookup find(std::string_view bytes) const noexcept;

    // The bytes of name `id` (below size()).
    [[nodiscard]] std::string_view bytes_of(std::uint32_t id) const noexcept { return names_[id]; }
    // The number of ids given.
    [[nodiscard]] std::size_t size() const noexcept { return names_.size(); }

private:
    struct Slot {
        BytesKey key;
        std::uint32_t id;  // kNoNameId in a free slot
    };
    struct Traits {
        using Slot = NameTable::Slot;
        static Slot empty() noexcept { return {BytesKey{}, kNoNameId}; }
        static bool is_empty(const Slot& slot) noexcept { return slot.id == kNoNameId; }
        static std::size_t hash_of(const Slot& slot) noexcept { return slot.key.hash(); }
    };
    // True when `slot` holds the name `bytes` of key `key`.
    [[nodiscard]] bool holds(const Slot& slot, const BytesKey& key, std::string_view bytes) const noexcept;

    mutable OpenTable<Traits> table_{64, kProbes, true};
    std::vector<std::string_view> names_;  // by id
};

}  // namespace vorlane
