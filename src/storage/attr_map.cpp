// AttrMap: entries in one block in insertion order; above kFlatLimit entries an
// open-addressing index of 32-bit slot numbers (linear probing, load at most 1/2)
// keyed by SipHash-1-3 follows them. No interpreter.
#include "storage/attr_map.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "common/open_table.hpp"

namespace vorlane {

namespace {

// Only an empty map's capacity is 0 and a block holds at most kMaxCapacity (2^29 - 1) entries, so
// no real slot number ever equals this marker.
constexpr std::size_t kMinCapacity = 4;
constexpr std::uint32_t kNoSlot = UINT32_MAX;

// A span of a compact entry: offsets into the block's document, borrowed.
StrRef compact_span(DocumentBuffer* buffer, std::uint32_t start, std::uint32_t length) noexcept {
    // The end is computed in size_t, so a span ending past 4 GiB does not wrap around.
    return StrRef::borrowed_span(buffer, start, std::size_t{start} + length);
}

// The capacity a block grows to from `current` to hold `min_capacity` entries.
std::size_t grown_capacity(std::size_t current, std::size_t min_capacity) {
    // The search starts from at least kMinCapacity and doubles. For example, current 4 and min 5
    // gives 8, and current 16 and min 17 gives 32, which is the first size that gets an index.
    std::size_t capacity = std::max<std::size_t>(current, kMinCapacity);
    while (capacity < min_capacity) {
        // This stops before doubling could pass kMaxCapacity, so the 29-bit capacity field never
        // overflows.
        if (capacity > AttrMap::kMaxCapacity / 2) throw std::bad_alloc();
        capacity *= 2;
    }
    return capacity;
}

}  // namespace

AttrMap::Slot* AttrMap::mutable_slots() noexcept { return reinterpret_cast<Slot*>(table_ + 1); }

namespace {

std::size_t slot_bytes(bool compact) noexcept {
    // A compact slot is four 32-bit numbers (16 bytes); a general slot is a key and a value
    // StrRef.
    return compact ? 4 * sizeof(std::uint32_t) : 2 * sizeof(StrRef);
}

}  // namespace

std::uint32_t* AttrMap::index_of(Table* table) noexcept {
    // The index starts right after the capacity slots, and the slot size depends on the layout.
    // Both overloads must agree with table_bytes, or the index would overlap the slots.
    return reinterpret_cast<std::uint32_t*>(reinterpret_cast<char*>(table + 1) +
                                            table->capacity * slot_bytes((table->flags & kCompact) != 0));
}

const std::uint32_t* AttrMap::index_of(const Table* table) noexcept {
    return reinterpret_cast<const std::uint32_t*>(reinterpret_cast<const char*>(table + 1) +
                                                  table->capacity * slot_bytes((table->flags & kCompact) != 0));
}

std::string_view AttrMap::key_at(const Table* table, std::uint32_t i) noexcept {
    if ((table->flags & kCompact) != 0) {
        const CompactSlot& slot = reinterpret_cast<const CompactSlot*>(table + 1)[i];
        // The kHeldValue bit is masked off, because that flag shares the key_length word.
        return {table->buffer->data() + slot.key_start, slot.key_length & ~kHeldValue};
    }
    return reinterpret_cast<const Slot*>(table + 1)[i].key.raw();
}

std::size_t AttrMap::key_size_at(const Table* table, std::uint32_t i) noexcept {
    if ((table->flags & kCompact) != 0) {
        return reinterpret_cast<const CompactSlot*>(table + 1)[i].key_length & ~kHeldValue;
    }
    return reinterpret_cast<const Slot*>(table + 1)[i].key.size();
}

namespace {

// The index size for a block of `capacity` entries: none up to kFlatLimit, else a
// power of two at least twice the capacity, so the load stays at most 1/2.
std::size_t index_capacity_for(std::size_t capacity) noexcept {
    if (capacity <= AttrMap::kFlatLimit) return 0;
    // The index size is the next power of two at or above twice the capacity. For example, 17
    // gives bit_ceil(34) = 64 and 32 gives 64. The count is at most the capacity, so at most half
    // the positions are used.
    return std::bit_ceil(2 * capacity);
}

}  // namespace

namespace {

// The bytes of a block of `capacity` slots of `slot_bytes` each, with its index; SIZE_MAX
// (which no allocation can have) above AttrMap::kMaxCapacity or where the sum would
// wrap around (the 32-bit target). An index has at most four positions per entry.
std::size_t table_bytes(std::size_t header_bytes, std::size_t slot_bytes, std::size_t capacity) noexcept {
    // Each entry is charged its slot plus four index positions. bit_ceil(2c) is at most 4c, so the
    // division bounds the real sum and the final addition cannot wrap.
    if (capacity > AttrMap::kMaxCapacity ||
        capacity > (SIZE_MAX - header_bytes) / (slot_bytes + 4 * sizeof(std::uint32_t))) {
        return SIZE_MAX;
    }
    // The header is followed by the slots, then the index, which is 0 bytes when the capacity is
    // at most kFlatLimit.
    return header_bytes + capacity * slot_bytes + index_capacity_for(capacity) * sizeof(std::uint32_t);
}

}  // namespace

std::size_t AttrMap::block_bytes(std::size_t capacity) noexcept {
    return table_bytes(sizeof(Table), sizeof(Slot), capacity);
}

std::size_t AttrMap::compact_block_bytes(std::size_t capacity) noexcept {
    return table_bytes(sizeof(Table), sizeof(CompactSlot), capacity);
}

AttrMap::Table* AttrMap::initialise(void* storage, HashKeys keys, std::size_t capacity,
                                    DocumentBuffer* compact_buffer) noexcept {
    auto* table = static_cast<Table*>(storage);
    // Every field is written, because the storage may be raw memory from operator new or an arena.
    table->count = 0;
    table->capacity = static_cast<std::uint32_t>(capacity);
    table->flags = compact_buffer != nullptr ? kCompact : 0;
    table->key_bits = 0;
    // Only one member of the union is set. A compact table hashes with its buffer's keys, so it
    // needs no HashKeys of its own.
    if (compact_buffer != nullptr) {
        table->buffer = compact_buffer;
    } else {
        table->keys = keys;
    }
    if (const std::size_t index_capacity = index_capacity_for(capacity); index_capacity != 0) {
        // Zeroing marks every index position empty, since a stored value is slot number + 1.
        std::memset(index_of(table), 0, index_capacity * sizeof(std::uint32_t));
    }
    return table;
}

AttrMap::Table* AttrMap::allocate(HashKeys keys, std::size_t capacity) {
    // The header size must be a multiple of the slot alignment, so that the slots right after it
    // are aligned.
    static_assert(sizeof(Table) % alignof(Slot) == 0);
    const std::size_t bytes = block_bytes(capacity);
    // SIZE_MAX is the signal from table_bytes for an oversized or wrapping request.
    if (bytes == SIZE_MAX) throw std::bad_alloc();
    return initialise(::operator new(bytes), keys, capacity);
}

void AttrMap::destroy(Table* table) noexcept {
    if (table == nullptr) return;
    // Destructors run only for general slots that may own storage. Compact slots are plain
    // numbers, and borrowed spans need no release.
    if ((table->flags & (kOwnsStrings | kCompact)) == kOwnsStrings) {
        Slot* slots = reinterpret_cast<Slot*>(table + 1);
        for (std::uint32_t i = 0; i < table->count; ++i) slots[i].~Slot();
    }
    // A placed block belongs to its arena and is only abandoned here.
    if ((table->flags & kPlacedBlock) == 0) ::operator delete(table);
}

// Enters every entry of `table` into its (empty) index.
void AttrMap::index_all(Table* table) noexcept {
    // The caller passes a zeroed index, and keys are unique, so each probe ends at an empty
    // position.
    std::uint32_t* index = index_of(table);
    for (std::uint32_t i = 0; i < table->count; ++i) {
        const std::string_view key = key_at(table, i);
        index[probe(table, key, hash_attr_key(keys_of(table), key))] = i + 1;
    }
}

// The index position holding the slot of `key`, or the empty position where it would go.
std::size_t AttrMap::probe(const Table* table, std::string_view key, std::uint64_t hash) noexcept {
    // The index is at most half full, so the search always ends.
    return open_table::probe(
        index_of(table), index_capacity_for(table->capacity) - 1, static_cast<std::size_t>(hash), open_table::kUnbounded,
        [](std::uint32_t stored) { return stored == 0; },
        [&](std::uint32_t stored) { return key_at(table, stored - 1) == key; });
}

// The slot number holding `key`, or kNoSlot.
std::uint32_t AttrMap::locate(std::string_view key) const noexcept {
    // A clear filter bit proves the key absent without touching any slot. This also covers a map
    // with no table.
    if (table_ == nullptr || (table_->key_bits & key_bit(key)) == 0) return kNoSlot;
    if (table_->capacity <= kFlatLimit) {
        // Length, then first byte, then the rest: most keys of one element differ early.
        if (key.empty()) {
            for (std::uint32_t i = 0; i < table_->count; ++i) {
                if (key_size_at(table_, i) == 0) return i;
            }
            return kNoSlot;
        }
        for (std::uint32_t i = 0; i < table_->count; ++i) {
            // The length needs no look at the bytes, so most candidates cost one compare.
            if (key_size_at(table_, i) != key.size()) continue;
            const std::string_view candidate = key_at(table_, i);
            // Sizes are equal here and the key is not empty. The first byte is checked first, then
            // the other key.size() - 1 bytes.
            if (candidate[0] == key[0] && std::memcmp(candidate.data() + 1, key.data() + 1, key.size() - 1) == 0) {
                return i;
            }
        }
        return kNoSlot;
    }
    const std::size_t position = probe(table_, key, hash_attr_key(keys_of(table_), key));
    // The index stores slot + 1, so 0 means the key is absent.
    const std::uint32_t stored = index_of(static_cast<const Table*>(table_))[position];
    return stored == 0 ? kNoSlot : stored - 1;
}

// A test build starts from a lower limit.
#if defined(VORLANE_TEST_COMPACT_OFFSET_LIMIT)
static_assert(VORLANE_TEST_COMPACT_OFFSET_LIMIT <= AttrMap::kMostCompactOffsets);
std::atomic<std::size_t> AttrMap::compact_offset_limit_{VORLANE_TEST_COMPACT_OFFSET_LIMIT};
#else
// The limit is read and written with relaxed order: it is one independent number, and nothing else
// is published with it.
std::atomic<std::size_t> AttrMap::compact_offset_limit_{AttrMap::kMostCompactOffsets};
#endif

std::size_t AttrMap::set_compact_offset_limit(std::uint64_t limit) noexcept {
    // For example, a limit of 2^40 is stored as UINT32_MAX.
    const auto capped = static_cast<std::size_t>(std::min<std::uint64_t>(limit, kMostCompactOffsets));
    return compact_offset_limit_.exchange(capped, std::memory_order_relaxed);
}

AttrMap::AttrMap(HashKeys keys, std::size_t expected_count) {
    // A count of 0 leaves table_ null, which is an empty map with nothing allocated.
    if (expected_count > 0) table_ = allocate(keys, expected_count);
}


void AttrMap::reserve(HashKeys keys, std::size_t expected_count) {
    if (table_ == nullptr) {
        // Exactly the room asked for: a parsed tag counts its attributes first.
        table_ = allocate(keys, std::max<std::size_t>(expected_count, 1));
        return;
    }
    // An existing table only ever grows, and its keys stay as they were.
    if (table_->capacity < expected_count) grow(expected_count);
}

void AttrMap::reserve_in(HashKeys keys, std::size_t expected_count, void* storage) noexcept {
    // Any earlier block is released first. A placed one is only abandoned, not freed.
    destroy(table_);
    table_ = initialise(storage, keys, expected_count);
    // Plain assignment leaves kPlacedBlock as the only flag, so the block is general.
    table_->flags = kPlacedBlock;
}

void AttrMap::reserve_in_compact(std::size_t expected_count, void* storage, DocumentBuffer* buffer) noexcept {
    destroy(table_);
    table_ = initialise(storage, HashKeys{}, expected_count, buffer);
    // This uses |=, so the kCompact flag set by initialise stays.
    table_->flags |= kPlacedBlock;
}

bool AttrMap::insert(StrRef&& key, StrRef&& value) {
    // The duplicate check comes before any move, so on false both arguments are untouched.
    if (locate(key.raw()) != kNoSlot) return false;
    if ((table_->flags & kCompact) != 0) {
        DocumentBuffer* buffer = table_->buffer;
        const auto held_as_offsets = [buffer](const StrRef& text) {
            // A span is held as offsets only if it lies in this block's own document and ends
            // within 32 bits.
            return text.is_span() && text.buffer() == buffer && text.span_end() <= UINT32_MAX;
        };
        // The key length must stay below kHeldValue, so its top bit remains free for the
        // held-value flag.
        if (table_->count < table_->capacity && held_as_offsets(key) && key.size() < kHeldValue &&
            held_as_offsets(value)) {
            append_compact(key.raw(), CompactSlot{static_cast<std::uint32_t>(key.span_start()),
                                                  static_cast<std::uint32_t>(key.size()),
                                                  static_cast<std::uint32_t>(value.span_start()),
                                                  static_cast<std::uint32_t>(value.size())});
            // The spans were borrowed; the offsets now stand for them.
            key = StrRef();
            value = StrRef();
            return true;
        }
        // Any entry that cannot be held as offsets turns the whole block general. If the block is
        // full, this also makes room for one more entry; otherwise the capacity is kept.
        widen(table_->count == table_->capacity ? static_cast<std::size_t>(table_->count) + 1 : table_->capacity);
    }
    // widen already made room for a compact block, so only a full general block grows here.
    if (table_->count == table_->capacity) grow(static_cast<std::size_t>(table_->count) + 1);
    const std::uint32_t slot = table_->count;
    // Setting kOwnsStrings once is enough for destroy to visit every slot.
    if (key.owns_storage() || value.owns_storage()) table_->flags |= kOwnsStrings;
    table_->key_bits |= key_bit(key.raw());
    new (&mutable_slots()[slot]) Slot{std::move(key), std::move(value)};
    ++table_->count;
    if (table_->capacity > kFlatLimit) {
        const std::string_view stored = mutable_slots()[slot].key.raw();
        // The index is keyed by the key stored in the slot, because `key` itself has been moved
        // from.
        index_of(table_)[probe(table_, stored, hash_attr_key(keys_of(table_), stored))] = slot + 1;
    }
    return true;
}

void AttrMap::assign(std::string_view key, StrRef&& value) {
    // A compact entry holds no value of its own to replace.
    if ((table_->flags & kCompact) != 0) widen(table_->capacity);
    // The key must be present. The slot is used without checking for kNoSlot.
    const std::uint32_t slot = locate(key);
    if (value.owns_storage()) table_->flags |= kOwnsStrings;
    mutable_slots()[slot].value = std::move(value);
}

bool AttrMap::insert_spans_searching(std::size_t key_start, std::size_t key_length, std::size_t value_start,
                                     std::size_t value_length) {
    DocumentBuffer* buffer = table_->buffer;
    const std::string_view key(buffer->data() + key_start, key_length);
    // Any case the compact layout cannot take goes through insert, which widens the block. The
    // ends are summed in size_t before the 32-bit check.
    if (table_->count == table_->capacity || key_length >= kHeldValue || key_start + key_length > UINT32_MAX ||
        value_start + value_length > UINT32_MAX) {
        return insert(StrRef::borrowed_span(buffer, key_start, key_start + key_length),
                      StrRef::borrowed_span(buffer, value_start, value_start + value_length));
    }
    if (locate(key) != kNoSlot) return false;
    append_compact(key, CompactSlot{static_cast<std::uint32_t>(key_start), static_cast<std::uint32_t>(key_length),
                                    static_cast<std::uint32_t>(value_start), static_cast<std::uint32_t>(value_length)});
    return true;
}

void AttrMap::append_compact(std::string_view key, const CompactSlot& entry) noexcept {
    const std::uint32_t slot = table_->count;
    table_->key_bits |= key_bit(key);
    // The slot at count is free, because callers check for room first.
    reinterpret_cast<CompactSlot*>(table_ + 1)[slot] = entry;
    ++table_->count;
    if (table_->capacity > kFlatLimit) {
        // The key was checked absent, so probe returns an empty position for it.
        index_of(table_)[probe(table_, key, hash_attr_key(keys_of(table_), key))] = slot + 1;
    }
}

bool AttrMap::insert_span_and_held(std::size_t key_start, std::size_t key_length, const void* held) {
    const char* const bytes = static_cast<const char*>(held) + sizeof(std::uint32_t);
    std::uint32_t value_length;
    // memcpy reads the 32-bit length without assuming the held memory is aligned.
    std::memcpy(&value_length, held, sizeof value_length);
    DocumentBuffer* buffer = table_->buffer;
    const std::string_view key(buffer->data() + key_start, key_length);
    // The value's length needs no 32-bit check here: the held bytes are reached by address, not by
    // offset.
    if (table_->count == table_->capacity || key_length >= kHeldValue || key_start + key_length > UINT32_MAX) {
        return insert(StrRef::borrowed_span(buffer, key_start, key_start + key_length),
                      StrRef::borrowed_bytes(bytes, value_length));
    }
    if (locate(key) != kNoSlot) return false;
    const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(held));
    // The address is split across the two value fields. For example, 0x00007F0012345678 stores
    // 0x12345678 as value_start and 0x7F00 as value_length. held_address joins them back.
    append_compact(key, CompactSlot{static_cast<std::uint32_t>(key_start),
                                    static_cast<std::uint32_t>(key_length) | kHeldValue,
                                    static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(address >> 32)});
    return true;
}

void AttrMap::copy_compact_entries(const Table* from, Table* to) noexcept {
    const auto* entries = reinterpret_cast<const CompactSlot*>(from + 1);
    Slot* slots = reinterpret_cast<Slot*>(to + 1);
    for (std::uint32_t i = 0; i < from->count; ++i) {
        const CompactSlot& entry = entries[i];
        // Both key and value become borrowed spans, so `to` keeps flags 0 and its destruction
        // visits no slot.
        new (&slots[i]) Slot{compact_span(from->buffer, entry.key_start, entry.key_length & ~kHeldValue),
                             compact_value(from, entry)};
        // The count rises one entry at a time, so the count matches the built slots.
        ++to->count;
    }
    // The keys are the same, so the filter bits carry over unchanged.
    to->key_bits = from->key_bits;
    if (to->capacity > kFlatLimit) index_all(to);
}

void AttrMap::widen(std::size_t min_capacity) {
    Table* old = table_;
    // The new block is allocated before anything changes, so if std::bad_alloc is thrown the
    // compact map stays intact. keys_of gives the buffer's hash keys, so the new index hashes the
    // same way.
    Table* wide = allocate(keys_of(old), grown_capacity(old->capacity, min_capacity));
    copy_compact_entries(old, wide);
    table_ = wide;
    // The old block is destroyed last. A placed compact block is only abandoned.
    destroy(old);
}

void AttrMap::grow(std::size_t min_capacity) {
    if ((table_->flags & kCompact) != 0) {
        widen(min_capacity);
        return;
    }
    Table* old = table_;
    Table* grown = allocate(keys_of(old), grown_capacity(old->capacity, min_capacity));
    Slot* from = reinterpret_cast<Slot*>(old + 1);
    Slot* to = reinterpret_cast<Slot*>(grown + 1);
    for (std::uint32_t i = 0; i < old->count; ++i) {
        // Each pair is moved, so the old slots are left as moved-from StrRefs, which destroy(old)
        // can then handle.
        new (&to[i]) Slot{std::move(from[i].key), std::move(from[i].value)};
        ++grown->count;
    }
    // kPlacedBlock is dropped, because the grown block comes from operator new and must be freed
    // with the map.
    grown->flags = old->flags & kOwnsStrings;
    grown->key_bits = old->key_bits;
    if (grown->capacity > kFlatLimit) index_all(grown);
    table_ = grown;
    destroy(old);
}

AttrMap::Found AttrMap::find(std::string_view key) const noexcept {
    const std::uint32_t slot = locate(key);
    if (slot == kNoSlot) return Found();
    if ((table_->flags & kCompact) != 0) {
        // A compact value is built for this lookup and kept inside the Found. Found's move
        // constructor re-points to it.
        return Found(compact_value(table_, reinterpret_cast<const CompactSlot*>(table_ + 1)[slot]));
    }
    return Found(&slots()[slot].value);
}

std::size_t AttrMap::placed_bytes() const noexcept {
    // The size is a general block's, even for a compact map, because place_into turns compact
    // entries into spans.
    return table_ == nullptr || table_->count == 0 ? 0 : block_bytes(table_->count);
}

AttrMap AttrMap::place_into(void* storage) noexcept {
    AttrMap placed;
    if (table_ == nullptr || table_->count == 0) return placed;
    // The capacity is exactly the count, so the placed block has no spare room. Its next insert
    // grows it into a block of its own.
    Table* table = initialise(storage, keys_of(table_), table_->count);
    if ((table_->flags & kCompact) != 0) {
        // The entries become spans over the same document; the compact block stays
        // with whoever owns its memory.
        copy_compact_entries(table_, table);
        // copy_compact_entries leaves flags 0, so the placed block is marked placed and nothing
        // else.
        table->flags = kPlacedBlock;
        // The compact block is freed unless it was itself placed.
        destroy(table_);
        table_ = nullptr;
        placed.table_ = table;
        return placed;
    }
    // General entries are moved slot by slot into the new block, so they keep their order.
    Slot* from = mutable_slots();
    Slot* to = reinterpret_cast<Slot*>(table + 1);
    for (std::uint32_t i = 0; i < table_->count; ++i) {
        new (&to[i]) Slot{std::move(from[i].key), std::move(from[i].value)};
        ++table->count;
    }
    // Ownership travels with the moved strings, so the placed block must visit them when it is
    // destroyed.
    table->flags = kPlacedBlock | (table_->flags & kOwnsStrings);
    table->key_bits = table_->key_bits;
    if (table->capacity > kFlatLimit) index_all(table);
    // The moved-from entries own nothing any more.
    table_->flags &= ~kOwnsStrings;
    placed.table_ = table;
    return placed;
}

std::size_t AttrMap::capacity() const noexcept { return table_ == nullptr ? 0 : table_->capacity; }
// Indexing depends on the capacity, not the count. A block of capacity 32 holding 3 entries still
// probes its index.
bool AttrMap::is_indexed() const noexcept { return table_ != nullptr && table_->capacity > kFlatLimit; }
// A compact table reports its buffer's hash keys.
HashKeys AttrMap::keys() const noexcept { return table_ == nullptr ? HashKeys{} : keys_of(table_); }


}  // namespace vorlane
