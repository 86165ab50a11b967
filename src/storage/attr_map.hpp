// AttrMap: the attributes of one element, a map from StrRef key to StrRef value with
// keys unique by value. No interpreter.
// An empty map allocates nothing and is one pointer wide. The entries lie in one block
// in insertion order, which is the map's one iteration order; a block with room for
// more than kFlatLimit entries also keeps an open-addressing index keyed by SipHash-1-3
// (common/siphash.hpp),
// so that no input can make its lookups quadratic.
// A map of a parsed element whose keys and values all lie in its document, as they
// nearly always do, keeps each entry as four 32-bit numbers (the offsets and lengths
// of key and value) instead of two StrRef values: a third of the memory. It turns into
// the general layout on its first entry that cannot be held so (a decoded value, an
// offset past 4 GiB) and when it outgrows its block. Maps of documents larger than
// compact_offset_limit() (4 GiB) take the general layout from the start. A compact
// entry may also hold its value as the address of UTF-8 bytes that live as long as the
// block (a latin-1 document's value beyond ASCII, converted into the document's arena):
// such bytes follow their length, a 32-bit number (see place_held_value).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/siphash.hpp"
#include "storage/str_ref.hpp"

namespace vorlane {

class AttrMap {
public:
    // Blocks with room for at most this many entries are searched linearly; larger
    // ones get an index.
    static constexpr std::size_t kFlatLimit = 16;

    AttrMap() noexcept = default;
    // A map using `keys`, with room for `expected_count` entries before it grows
    // (nothing is allocated when it is 0). Throws std::bad_alloc.
    AttrMap(HashKeys keys, std::size_t expected_count);
    AttrMap(AttrMap&& other) noexcept : table_(other.table_) { other.table_ = nullptr; }
    AttrMap& operator=(AttrMap&& other) noexcept {
        if (this != &other) {
            if (table_ != nullptr) destroy(table_);
            table_ = other.table_;
            other.table_ = nullptr;
        }
        return *this;
    }
    AttrMap(const AttrMap&) = delete;
    AttrMap& operator=(const AttrMap&) = delete;
    // Inline: most maps that go are empty (moved from, or of elements without
    // attributes), and those need no call.
    ~AttrMap() {
        if (table_ != nullptr) destroy(table_);
    }

    // Makes sure the map has a table using `keys` (when it has none yet) with room
    // for `expected_count` entries. Throws std::bad_alloc.
    void reserve(HashKeys keys, std::size_t expected_count);

    // As reserve for a map without a block, building the block in `storage`, of
    // block_bytes(expected_count) bytes aligned like a pointer, which the map never
    // frees (it belongs to an arena). Should the map outgrow it, it moves to a block
    // of its own.
    void reserve_in(HashKeys keys, std::size_t expected_count, void* storage) noexcept;
    // As reserve_in, for a map whose entries will mostly be spans over `buffer` (which
    // the map's owner keeps alive, like the storage): the block, of
    // compact_block_bytes(expected_count) bytes, holds entries as offsets, and its
    // index, if any, hashes with the buffer's keys. Only for a buffer whose size passes
    // fits_compact_offsets.
    void reserve_in_compact(std::size_t expected_count, void* storage, DocumentBuffer* buffer) noexcept;
    // The largest limit below: every offset into a buffer of this size fits 32 bits.
    static constexpr std::size_t kMostCompactOffsets = UINT32_MAX;
    // The largest buffer, in bytes, whose parsed maps take the compact layout. It is
    // kMostCompactOffsets unless the build lowers it (VORLANE_TEST_COMPACT_OFFSET_LIMIT,
    // for test builds only), so that small documents take the general layout too.
    [[nodiscard]] static std::size_t compact_offset_limit() noexcept {
        return compact_offset_limit_.load(std::memory_order_relaxed);
    }
    // Sets the limit, capped at kMostCompactOffsets, and returns the one it replaces.
    // For the core tests, which run the parse path under both layouts. Each map of a
    // parse reads the limit when it is made: a change during a parse only mixes the
    // layouts of that parse's maps.
    static std::size_t set_compact_offset_limit(std::uint64_t limit) noexcept;
    // True when a parsed map over a buffer of `buffer_size` bytes takes the compact layout.
    [[nodiscard]] static bool fits_compact_offsets(std::uint64_t buffer_size) noexcept {
        return buffer_size <= compact_offset_limit();
    }
    // The alignment a block needs.
    static constexpr std::size_t kBlockAlignment = 8;
    // The most entries a block holds.
    static constexpr std::size_t kMaxCapacity = (std::size_t{1} << 29) - 1;
    // The bytes of a block for `capacity` entries; SIZE_MAX, more than any allocation
    // can have (so that it fails), when `capacity` is above kMaxCapacity or the size
    // would not fit a size_t.
    [[nodiscard]] static std::size_t block_bytes(std::size_t capacity) noexcept;
    // The bytes of a compact block for `capacity` entries, as block_bytes.
    [[nodiscard]] static std::size_t compact_block_bytes(std::size_t capacity) noexcept;

    // Inserts a pair whose key is not present yet, moving both in. Returns false, and
    // leaves both arguments as they were, when an equal key is already there. The map
    // must have a table (constructor with a count above 0, or reserve). Throws std::bad_alloc.
    [[nodiscard]] bool insert(StrRef&& key, StrRef&& value);
    // Gives the entry of `key`, which is present, the value `value` (moved in); the
    // entry keeps its place. Throws std::bad_alloc.
    void assign(std::string_view key, StrRef&& value);

    // The value found by `find`: compares equal to nullptr when the key is absent. A
    // value from a compact block is a span made for the lookup.
    class Found {
    public:
        Found(Found&& other) noexcept
            : pointer_(other.pointer_ == &other.local_ ? &local_ : other.pointer_), local_(std::move(other.local_)) {}
        Found(const Found&) = delete;
        Found& operator=(const Found&) = delete;
        explicit operator bool() const noexcept { return pointer_ != nullptr; }
        friend bool operator==(const Found& found, std::nullptr_t) noexcept { return found.pointer_ == nullptr; }
        const StrRef& operator*() const noexcept { return *pointer_; }
        const StrRef* operator->() const noexcept { return pointer_; }

    private:
        friend class AttrMap;
        Found() noexcept = default;
        explicit Found(const StrRef* pointer) noexcept : pointer_(pointer) {}
        explicit Found(StrRef&& local) noexcept : pointer_(&local_), local_(std::move(local)) {}
        const StrRef* pointer_ = nullptr;
        StrRef local_;
    };
    // For a compact map: as insert for the key and value spans [key_start, key_start +
    // key_length) and [value_start, value_start + value_length) of its document.
    // Inline for the common case, a key whose filter bit shows it absent from a flat
    // block with room: one store, no search.
    [[nodiscard]] bool insert_spans(std::size_t key_start, std::size_t key_length, std::size_t value_start,
                                    std::size_t value_length) {
        Table* const table = table_;
        const std::uint64_t bit = key_bit(std::string_view(table->buffer->data() + key_start, key_length));
        if ((table->key_bits & bit) == 0 && table->count != table->capacity && table->capacity <= kFlatLimit &&
            key_length < kHeldValue && key_start + key_length <= UINT32_MAX && value_start + value_length <= UINT32_MAX) {
            reinterpret_cast<CompactSlot*>(table + 1)[table->count] =
                CompactSlot{static_cast<std::uint32_t>(key_start), static_cast<std::uint32_t>(key_length),
                            static_cast<std::uint32_t>(value_start), static_cast<std::uint32_t>(value_length)};
            ++table->count;
            table->key_bits |= bit;
            return true;
        }
        return insert_spans_searching(key_start, key_length, value_start, value_length);
    }
    // The longest value a compact block holds by address.
    static constexpr std::size_t kMostHeldBytes = UINT32_MAX;
    // The bytes a held value of `size` bytes (at most kMostHeldBytes) takes, its length
    // first, aligned like a 32-bit number.
    [[nodiscard]] static std::size_t held_value_bytes(std::size_t size) noexcept {
        return sizeof(std::uint32_t) + size;
    }
    // Writes the length of a held value of `size` bytes at `storage`
    // (held_value_bytes(size) bytes, aligned like a 32-bit number) and returns where its
    // bytes go. The caller writes them before the value is read.
    [[nodiscard]] static char* place_held_value(void* storage, std::size_t size) noexcept {
        const auto length = static_cast<std::uint32_t>(size);
        std::memcpy(storage, &length, sizeof length);
        return static_cast<char*>(storage) + sizeof length;
    }
    // For a compact map: as insert for the key span [key_start, key_start + key_length)
    // of its document and the value placed by place_held_value at `held`, memory that
    // lives as long as the map's block (its arena). `held` is the start of that memory,
    // not the bytes.
    [[nodiscard]] bool insert_span_and_held(std::size_t key_start, std::size_t key_length, const void* held);
    // The value stored under `key`, or a Found equal to nullptr.
    [[nodiscard]] Found find(std::string_view key) const noexcept;

    // The key and value bytes of entry `index` (below size()), checked as
    // StrRef::view checks them: false when either fails, and the entry's values
    // (through the iterator) then give the error. For the writer, which reads every
    // entry of every map: a compact entry is read from its offsets, with no spans
    // made for it.
    [[nodiscard]] bool view_at(std::size_t index, std::string_view& key, std::string_view& value) const noexcept;

    [[nodiscard]] std::size_t size() const noexcept { return table_ == nullptr ? 0 : table_->count; }
    // Asks for the block's first bytes, ahead of a walk over the entries.
    void prefetch() const noexcept {
        if (table_ != nullptr) __builtin_prefetch(table_);
    }
    [[nodiscard]] bool empty() const noexcept { return size() == 0; }
    // Entries the block holds before it grows.
    [[nodiscard]] std::size_t capacity() const noexcept;
    // True when the map's block lies in memory the map does not own (reserve_in, place_into).
    [[nodiscard]] bool is_placed() const noexcept {
        return table_ != nullptr && (table_->flags & kPlacedBlock) != 0;
    }
    // True when the map keeps its hash index (room for more than kFlatLimit entries).
    [[nodiscard]] bool is_indexed() const noexcept;
    // True when the entries are held as offsets into a document.
    [[nodiscard]] bool is_compact() const noexcept {
        return table_ != nullptr && (table_->flags & kCompact) != 0;
    }
    // The key pair of the table; zero keys when nothing was allocated.
    [[nodiscard]] HashKeys keys() const noexcept;

    // The bytes of a block holding exactly this map's entries (and its index when there
    // are more than kFlatLimit), for placing the map inside another allocation; 0 when empty.
    [[nodiscard]] std::size_t placed_bytes() const noexcept;
    // Moves the entries, in order, into a block built at `storage` (placed_bytes() bytes,
    // aligned like a pointer) and returns the map over it; this map is left empty. The
    // returned map never frees `storage`: whoever owns it frees it after the map is gone.
    [[nodiscard]] AttrMap place_into(void* storage) noexcept;

    struct Entry {
        const StrRef& key;
        const StrRef& value;
    };

private:
    struct Slot {
        StrRef key;
        StrRef value;
    };
    struct CompactSlot {
        std::uint32_t key_start;
        std::uint32_t key_length;  // with kHeldValue set for a held value
        std::uint32_t value_start;  // a held value: the low half of its address
        std::uint32_t value_length;  // a held value: the high half (0 on 32-bit targets)
    };
    // Marks a compact entry whose value is held bytes, not a span; no compact key is
    // this long.
    static constexpr std::uint32_t kHeldValue = std::uint32_t{1} << 31;
    // The address of a held value's length, from its entry.
    [[nodiscard]] static const char* held_address(const CompactSlot& slot) noexcept {
        const std::uint64_t address = (std::uint64_t{slot.value_length} << 32) | slot.value_start;
        return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(address));
    }
    struct Table;
    // The value of a compact entry: a borrowed span of the document, or of held bytes.
    [[nodiscard]] static StrRef compact_value(const Table* table, const CompactSlot& slot) noexcept;

public:
    // Iteration in insertion order, which every consumer of attributes uses.
    // An entry of a compact block is handed out as two spans made by the iterator,
    // valid until it moves on; every consumer reads an entry inside its loop.
    class Iterator {
    public:
        Iterator(const Iterator& other) noexcept : table_(other.table_), position_(other.position_) {}
        Iterator& operator=(const Iterator& other) noexcept {
            table_ = other.table_;
            position_ = other.position_;
            return *this;
        }
        Entry operator*() const noexcept;
        Iterator& operator++() noexcept {
            ++position_;
            return *this;
        }
        bool operator!=(const Iterator& other) const noexcept { return position_ != other.position_; }
        bool operator==(const Iterator& other) const noexcept { return position_ == other.position_; }

    private:
        friend class AttrMap;
        Iterator(const Table* table, std::uint32_t position) noexcept : table_(table), position_(position) {}
        const Table* table_;
        std::uint32_t position_;
        mutable StrRef key_;
        mutable StrRef value_;
    };
    [[nodiscard]] Iterator begin() const noexcept { return Iterator(table_, 0); }
    [[nodiscard]] Iterator end() const noexcept { return Iterator(table_, table_ == nullptr ? 0 : table_->count); }

private:
    // The block: this header, then `capacity` slots (the first `count` in use), then,
    // for an indexed map (capacity above kFlatLimit), a power of two at least twice
    // `capacity` of 32-bit index entries (slot number + 1, 0 empty).
    struct Table {
        std::uint32_t count;
        std::uint32_t capacity : 29;  // at most kMaxCapacity
        std::uint32_t flags : 3;      // kPlacedBlock, kOwnsStrings, kCompact
        // One bit per key, chosen by its length and its first and last bytes: a key whose
        // bit is clear is certainly absent, so most inserts and misses skip the search.
        std::uint64_t key_bits;
        union {
            // The general layout's: the keys of its index's hash.
            HashKeys keys;
            // The compact layout's: the document of its offsets, whose hash keys its
            // index uses.
            DocumentBuffer* buffer;
        };
    };
    // The hash keys of the index of `table`.
    [[nodiscard]] static HashKeys keys_of(const Table* table) noexcept {
        return (table->flags & kCompact) != 0 ? table->buffer->hash_keys() : table->keys;
    }
    [[nodiscard]] static std::uint64_t key_bit(std::string_view key) noexcept {
        if (key.empty()) return 1;
        const std::uint32_t first = static_cast<unsigned char>(key.front());
        const std::uint32_t last = static_cast<unsigned char>(key.back());
        // Mixed so that keys of one letter, or sharing their length, still spread
        // over the 64 bits: the top six bits of the sum pick the bit.
        const std::uint32_t mixed = first * 0x9E3779B1u + last * 0x85EBCA77u +
                                    static_cast<std::uint32_t>(key.size()) * 0xC2B2AE3Du;
        return std::uint64_t{1} << (mixed >> 26);
    }
    // The block lies inside another allocation and is not freed with the map.
    static constexpr std::uint32_t kPlacedBlock = 1;
    // Some key or value owns storage or a buffer reference, so destruction must visit
    // the entries; a map of borrowed spans only is freed without touching them.
    static constexpr std::uint32_t kOwnsStrings = 2;
    // Entries are CompactSlot offsets into `buffer`.
    static constexpr std::uint32_t kCompact = 4;
    // The bytes of the key of entry `i`, and their number.
    [[nodiscard]] static std::string_view key_at(const Table* table, std::uint32_t i) noexcept;
    [[nodiscard]] static std::size_t key_size_at(const Table* table, std::uint32_t i) noexcept;
    // Turns a compact block into a general one with room for `min_capacity` entries.
    void widen(std::size_t min_capacity);
    // Fills the empty general block `to` (room for all) with spans for the entries of
    // the compact block `from`, and indexes them.
    static void copy_compact_entries(const Table* from, Table* to) noexcept;
    // Appends `entry`, whose key `key` is absent, to the compact block, which has room,
    // and enters it into the index if there is one.
    void append_compact(std::string_view key, const CompactSlot& entry) noexcept;
    // insert_spans when the key may be present, the block is full or indexed, or an
    // offset does not fit 32 bits.
    [[nodiscard]] bool insert_spans_searching(std::size_t key_start, std::size_t key_length,
                                              std::size_t value_start, std::size_t value_length);
    [[nodiscard]] const Slot* slots() const noexcept {
        return table_ == nullptr ? nullptr : reinterpret_cast<const Slot*>(table_ + 1);
    }
    [[nodiscard]] Slot* mutable_slots() noexcept;
    [[nodiscard]] static std::uint32_t* index_of(Table* table) noexcept;
    [[nodiscard]] static const std::uint32_t* index_of(const Table* table) noexcept;
    [[nodiscard]] static Table* allocate(HashKeys keys, std::size_t capacity);
    [[nodiscard]] static Table* initialise(void* storage, HashKeys keys, std::size_t capacity,
                                           DocumentBuffer* compact_buffer = nullptr) noexcept;
    static void index_all(Table* table) noexcept;
    static void destroy(Table* table) noexcept;
    [[nodiscard]] static std::size_t probe(const Table* table, std::string_view key,
                                           std::uint64_t hash) noexcept;
    [[nodiscard]] std::uint32_t locate(std::string_view key) const noexcept;
    void grow(std::size_t min_capacity);
    static std::atomic<std::size_t> compact_offset_limit_;
    Table* table_ = nullptr;
};

// Inline: the writer, the getters and to_dict visit every entry through it, and a
// compact entry's two borrowed spans then cost no call and no release.
inline AttrMap::Entry AttrMap::Iterator::operator*() const noexcept {
    if ((table_->flags & kCompact) == 0) {
        const Slot& slot = reinterpret_cast<const Slot*>(table_ + 1)[position_];
        return Entry{slot.key, slot.value};
    }
    const CompactSlot& slot = reinterpret_cast<const CompactSlot*>(table_ + 1)[position_];
    key_ = StrRef::borrowed_span(table_->buffer, slot.key_start,
                                 std::size_t{slot.key_start} + (slot.key_length & ~kHeldValue));
    value_ = compact_value(table_, slot);
    return Entry{key_, value_};
}

inline StrRef AttrMap::compact_value(const Table* table, const CompactSlot& slot) noexcept {
    if ((slot.key_length & kHeldValue) == 0) [[likely]] {
        return StrRef::borrowed_span(table->buffer, slot.value_start,
                                     std::size_t{slot.value_start} + slot.value_length);
    }
    const char* const held = held_address(slot);
    std::uint32_t length;
    std::memcpy(&length, held, sizeof length);
    return StrRef::borrowed_bytes(held + sizeof length, length);
}

inline bool AttrMap::view_at(std::size_t index, std::string_view& key, std::string_view& value) const noexcept {
    if ((table_->flags & kCompact) == 0) {
        const Slot& slot = reinterpret_cast<const Slot*>(table_ + 1)[index];
        return slot.key.view(key) && slot.value.view(value);
    }
    const CompactSlot& slot = reinterpret_cast<const CompactSlot*>(table_ + 1)[index];
    const char* const data = table_->buffer->data();
    const std::size_t length = table_->buffer->size();
    if ((slot.key_length & kHeldValue) != 0) {
        const StrRef held = compact_value(table_, slot);
        value = held.raw();
        return StrRef::view(data, length, slot.key_start,
                            std::size_t{slot.key_start} + (slot.key_length & ~kHeldValue), key);
    }
    return StrRef::view(data, length, slot.key_start, std::size_t{slot.key_start} + slot.key_length, key) &&
           StrRef::view(data, length, slot.value_start, std::size_t{slot.value_start} + slot.value_length,
                             value);
}

}  // namespace vorlane
