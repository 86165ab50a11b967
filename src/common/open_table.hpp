// The one hash table of the module: open addressing with linear probing over a
// power-of-two array of slots. `probe` is the search; OpenTable owns its slots, grows
// at half full (or keeps a fixed size) and may bound its probes, so that keys chosen
// to collide cost a bounded search and are simply not kept. AttrMap's index probes
// its own block; the shared names of a document, of a flat form and of a to_dict
// call, the dicts on from_dict's path and the nodes a pickle has met are OpenTables.
// Also the keys such tables hash: addresses and short byte strings.
// Header-only, no interpreter; the tables are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "common/block16.hpp"

namespace vorlane {

namespace open_table {

inline constexpr std::size_t kNotFound = SIZE_MAX;
inline constexpr std::size_t kUnbounded = SIZE_MAX;

// The position among the `mask + 1` slots at `slots` (a power of two) of the first
// slot from `hash` on, wrapping around, that is empty or holds what `matches`
// accepts; kNotFound when `max_probes` slots held other keys first.
template <typename Slot, typename IsEmpty, typename Matches>
[[nodiscard]] [[gnu::always_inline]] inline std::size_t probe(const Slot* slots, std::size_t mask, std::size_t hash,
                                                              std::size_t max_probes, IsEmpty&& is_empty,
                                                              Matches&& matches) noexcept {
    std::size_t position = hash & mask;
    for (std::size_t probes = 0; probes < max_probes; ++probes, position = (position + 1) & mask) {
        const Slot& slot = slots[position];
        if (is_empty(slot) || matches(slot)) return position;
    }
    return kNotFound;
}

}  // namespace open_table

// A table whose slots it owns. Traits gives the slot type and its rules:
//   using Slot = ...;                               copyable
//   static Slot empty() noexcept;                   a free slot
//   static bool is_empty(const Slot&) noexcept;
//   static std::size_t hash_of(const Slot&) noexcept;   the hash of a slot's key
// A growing table doubles when an entry would fill more than half of it, placing
// every entry again (past the probe bound if need be: a later search for it may
// then give up, which a bounded table allows). Throws std::bad_alloc.
template <typename Traits>
class OpenTable {
public:
    using Slot = typename Traits::Slot;

    // `capacity`: the first size (rounded up to a power of two, at least 16);
    // `max_probes`: how many slots a search looks at; `grows`: whether it doubles.
    explicit OpenTable(std::size_t capacity = 16, std::size_t max_probes = open_table::kUnbounded, bool grows = true)
        : max_probes_(max_probes), grows_(grows) {
        std::size_t size = 16;
        while (size < capacity) size *= 2;
        slots_.assign(size, Traits::empty());
    }

    // The slot holding the entry `matches` accepts among those of `hash`, or null.
    template <typename Matches>
    [[nodiscard]] Slot* find(std::size_t hash, Matches&& matches) noexcept {
        Slot* slot = find_slot(hash, matches);
        return slot != nullptr && !Traits::is_empty(*slot) ? slot : nullptr;
    }

    // As find, or else the free slot where such an entry goes: the caller fills it
    // and calls added(). Null when the search gave up. A growing table makes room
    // first, so slots found earlier may have moved.
    template <typename Matches>
    [[nodiscard]] Slot* find_or_free(std::size_t hash, Matches&& matches) {
        if (grows_ && (count_ + 1) * 2 > slots_.size()) grow();
        return find_slot(hash, matches);
    }
    // Counts the entry written into a free slot that find_or_free gave.
    void added() noexcept { ++count_; }

    // Removes the entry at `slot` (from find), moving the entries after it in its
    // run back so that every other entry is still found.
    void erase(Slot* slot) noexcept {
        const std::size_t mask = slots_.size() - 1;
        std::size_t hole = static_cast<std::size_t>(slot - slots_.data());
        for (std::size_t next = (hole + 1) & mask; !Traits::is_empty(slots_[next]); next = (next + 1) & mask) {
            // An entry may fill the hole when the hole lies on its way from its home.
            const std::size_t home = Traits::hash_of(slots_[next]) & mask;
            if (((next - home) & mask) >= ((next - hole) & mask)) {
                slots_[hole] = slots_[next];
                hole = next;
            }
        }
        slots_[hole] = Traits::empty();
        --count_;
    }

    [[nodiscard]] std::size_t size() const noexcept { return count_; }
    [[nodiscard]] std::size_t capacity() const noexcept { return slots_.size(); }
    // Every slot, free ones included, for owners that release what the entries hold.
    [[nodiscard]] Slot* begin() noexcept { return slots_.data(); }
    [[nodiscard]] Slot* end() noexcept { return slots_.data() + slots_.size(); }

private:
    template <typename Matches>
    [[nodiscard]] Slot* find_slot(std::size_t hash, Matches& matches) noexcept {
        const std::size_t position = open_table::probe(
            slots_.data(), slots_.size() - 1, hash, max_probes_,
            [](const Slot& slot) { return Traits::is_empty(slot); }, matches);
        return position == open_table::kNotFound ? nullptr : &slots_[position];
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2, Traits::empty());
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (Traits::is_empty(slot)) continue;
            const std::size_t position = open_table::probe(
                slots_.data(), mask, Traits::hash_of(slot), open_table::kUnbounded,
                [](const Slot& candidate) { return Traits::is_empty(candidate); },
                [](const Slot&) { return false; });
            slots_[position] = slot;
        }
    }

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
    std::size_t max_probes_;
    bool grows_;
};

// The hash of an address: objects are aligned, so the low bits say little; the
// product spreads the rest over the high half, which is taken.
[[nodiscard]] inline std::size_t address_hash(const void* address) noexcept {
    const std::uint64_t mixed =
        (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address)) >> 4) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(mixed >> 32);
}

// A table key for a byte string: its size and two words sampled from it, all of it
// up to sixteen bytes (read as one short block), else its first and last eight.
// Equal keys of at most sixteen bytes mean equal bytes; longer ones need the bytes
// compared. The hash is cheap and not keyed: tables of keys from a document bound
// their probes instead, so that no input makes them slow.
struct BytesKey {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::size_t size = 0;

    [[nodiscard]] static BytesKey of(std::string_view bytes) noexcept {
        BytesKey key;
        key.size = bytes.size();
        if (bytes.size() <= 16) {
            char block[16];
            Block16::load_short(bytes.data(), bytes.size()).store(block);
            std::memcpy(&key.head, block, 8);
            std::memcpy(&key.tail, block + 8, 8);
        } else {
            std::memcpy(&key.head, bytes.data(), 8);
            std::memcpy(&key.tail, bytes.data() + bytes.size() - 8, 8);
        }
        return key;
    }
    // True when equal keys mean equal bytes, with no comparison of the bytes.
    [[nodiscard]] bool covers_all() const noexcept { return size <= 16; }
    [[nodiscard]] std::size_t hash() const noexcept {
        std::uint64_t hash = (head ^ (std::uint64_t{size} << 56)) * 0x9E3779B97F4A7C15ULL;
        hash ^= (tail + 0x632BE59BD9B4E019ULL) * 0xC2B2AE3D27D4EB4FULL;
        return static_cast<std::size_t>(hash ^ (hash >> 29) ^ (hash >> 47));
    }
    friend bool operator==(const BytesKey&, const BytesKey&) = default;
};

}  // namespace vorlane
