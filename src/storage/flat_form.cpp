// Writing and checking the flat form of a node tree. No interpreter.
#include "storage/flat_form.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/utf8.hpp"

namespace vorlane {

namespace {

std::size_t varint_size(std::uint64_t value) noexcept {
    std::size_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

char* write_varint(char* out, std::uint64_t value) noexcept {
    while (value >= 0x80) {
        *out++ = static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    *out++ = static_cast<char>(value);
    return out;
}

// Reads varints from [position, end), refusing to read past the end or beyond 64 bits.
class VarintReader {
public:
    VarintReader(const unsigned char* position, const unsigned char* end) noexcept : position_(position), end_(end) {}

    [[nodiscard]] bool read(std::uint64_t& value) noexcept {
        if (position_ != end_ && *position_ < 0x80) {
            value = *position_++;
            return true;
        }
        return read_long(value);
    }
    [[nodiscard]] std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - position_); }
    [[nodiscard]] const unsigned char* position() const noexcept { return position_; }
    void skip(std::size_t count) noexcept { position_ += count; }

private:
    bool read_long(std::uint64_t& value) noexcept {
        value = 0;
        for (unsigned shift = 0; shift < 64; shift += 7) {
            if (position_ == end_) return false;
            const unsigned char byte = *position_++;
            const std::uint64_t bits = byte & 0x7F;
            if (shift == 63 && bits > 1) return false;
            value |= bits << shift;
            if ((byte & 0x80) == 0) return true;
        }
        return false;
    }

    const unsigned char* position_;
    const unsigned char* end_;
};

// Reads one varint that was checked to be there.
inline std::uint64_t read_checked(const unsigned char*& position) noexcept {
    if (*position < 0x80) return *position++;
    std::uint64_t value = 0;
    unsigned shift = 0;
    while (true) {
        const unsigned char byte = *position++;
        value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return value;
        shift += 7;
    }
}

constexpr FlatFormError kTruncated{"the state ends too early"};

// Two words sampled from `bytes`: the first and the last eight bytes (overlapping
// when there are fewer than sixteen), four and four below eight, and the first,
// middle and last byte below four. Up to sixteen bytes they cover every byte, so
// equal words and lengths mean equal bytes there.
void shared_sample(std::string_view bytes, std::uint64_t& head, std::uint64_t& tail) noexcept {
    const char* data = bytes.data();
    const std::size_t size = bytes.size();
    if (size >= 8) {
        std::memcpy(&head, data, 8);
        std::memcpy(&tail, data + size - 8, 8);
    } else if (size >= 4) {
        std::uint32_t first;
        std::uint32_t last;
        std::memcpy(&first, data, 4);
        std::memcpy(&last, data + size - 4, 4);
        head = first;
        tail = last;
    } else if (size > 0) {
        head = static_cast<unsigned char>(data[0]) | (std::uint64_t{static_cast<unsigned char>(data[size / 2])} << 8) |
               (std::uint64_t{static_cast<unsigned char>(data[size - 1])} << 16);
        tail = 0;
    } else {
        head = 0;
        tail = 0;
    }
}

std::size_t shared_hash(std::uint64_t head, std::uint64_t tail, std::size_t size) noexcept {
    std::uint64_t hash = (head ^ (std::uint64_t{size} << 56)) * 0x9E3779B97F4A7C15ULL;
    hash ^= (tail + 0x632BE59BD9B4E019ULL) * 0xC2B2AE3D27D4EB4FULL;
    return static_cast<std::size_t>(hash ^ (hash >> 29) ^ (hash >> 47));
}

}  // namespace

VarintBuffer::~VarintBuffer() { std::free(data_); }

void VarintBuffer::grow(std::size_t more) {
    if (more > SIZE_MAX / 2 - size_) throw std::bad_alloc();
    std::size_t capacity = std::max<std::size_t>(capacity_ + capacity_ / 2, std::size_t{4096});
    capacity = std::max(capacity, size_ + more);
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
}

std::uint64_t FlatFormWriter::add_shared_string(std::string_view bytes) {
    if ((shared_count_ + 1) * 2 > shared_.size()) grow_shared();
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    shared_sample(bytes, head, tail);
    const bool words_cover_all = bytes.size() <= 16;
    const std::size_t mask = shared_.size() - 1;
    std::size_t slot = shared_hash(head, tail, bytes.size()) & mask;
    for (std::size_t probe = 0; probe < kSharedProbes; ++probe, slot = (slot + 1) & mask) {
        SharedSlot& entry = shared_[slot];
        if (entry.id == UINT64_MAX) {
            const std::size_t offset = strings_.size();
            const std::uint64_t id = add_string(bytes);
            entry = SharedSlot{head, tail, bytes.size(), offset, id};
            ++shared_count_;
            return id;
        }
        if (entry.length == bytes.size() && entry.head == head && entry.tail == tail &&
            (words_cover_all || std::memcmp(strings_.data() + entry.offset, bytes.data(), bytes.size()) == 0)) {
            return entry.id;
        }
    }
    return add_string(bytes);
}

void FlatFormWriter::grow_shared() {
    std::vector<SharedSlot> grown(shared_.empty() ? 64 : shared_.size() * 2, SharedSlot{0, 0, 0, 0, UINT64_MAX});
    const std::size_t mask = grown.size() - 1;
    for (const SharedSlot& entry : shared_) {
        if (entry.id == UINT64_MAX) continue;
        // Placed at the first free slot from its hash: a run may grow past the probe
        // bound here, and a later lookup then simply stores the string again.
        std::size_t slot = shared_hash(entry.head, entry.tail, entry.length) & mask;
        while (grown[slot].id != UINT64_MAX) slot = (slot + 1) & mask;
        grown[slot] = entry;
    }
    shared_.swap(grown);
}

std::size_t FlatFormWriter::size() const noexcept {
    return kFlatFormMagic.size() + varint_size(string_count_) + varint_size(record_count_) +
           varint_size(strings_.size()) + lengths_.size() + strings_.size() + records_.size();
}

void FlatFormWriter::write_to(char* out) const noexcept {
    std::memcpy(out, kFlatFormMagic.data(), kFlatFormMagic.size());
    out += kFlatFormMagic.size();
    out = write_varint(out, string_count_);
    out = write_varint(out, record_count_);
    out = write_varint(out, strings_.size());
    for (const VarintBuffer* part : {&lengths_, &strings_, &records_}) {
        if (part->size() != 0) std::memcpy(out, part->data(), part->size());
        out += part->size();
    }
}

Result<FlatForm, FlatFormError> FlatForm::check(std::string_view bytes) {
    if (bytes.substr(0, kFlatFormMagic.size()) != kFlatFormMagic) {
        return FlatFormError{"the state is not the flat form of a node tree"};
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    VarintReader reader(data + kFlatFormMagic.size(), data + bytes.size());
    std::uint64_t string_count = 0;
    std::uint64_t record_count = 0;
    std::uint64_t strings_bytes = 0;
    if (!reader.read(string_count) || !reader.read(record_count) || !reader.read(strings_bytes)) return kTruncated;
    // Every length takes a byte and every record two: counts beyond that cannot be
    // right, and bound what is allocated for them by the state's own size.
    if (string_count > reader.remaining() || record_count > reader.remaining() / 2) return kTruncated;

    FlatForm form;
    form.bytes_ = bytes;
    form.string_offsets_.resize(static_cast<std::size_t>(string_count) + 1);
    std::uint64_t total = 0;
    for (std::uint64_t id = 0; id < string_count; ++id) {
        std::uint64_t length = 0;
        if (!reader.read(length)) return kTruncated;
        if (length > strings_bytes - total) return FlatFormError{"the string lengths exceed the strings' bytes"};
        form.string_offsets_[static_cast<std::size_t>(id)] = static_cast<std::size_t>(total);
        total += length;
    }
    if (total != strings_bytes) return FlatFormError{"the string lengths do not add up to the strings' bytes"};
    if (strings_bytes > reader.remaining()) return kTruncated;
    const std::size_t strings_offset = static_cast<std::size_t>(reader.position() - data);
    for (std::size_t& offset : form.string_offsets_) offset += strings_offset;
    form.string_offsets_.back() = strings_offset + static_cast<std::size_t>(strings_bytes);
    const std::string_view strings = bytes.substr(strings_offset, static_cast<std::size_t>(strings_bytes));
    if (first_invalid_utf8(strings) != kUtf8Valid) return FlatFormError{"a string is not valid UTF-8"};
    // The strings together are valid, so each is exactly when it starts on a character.
    for (std::size_t id = 1; id < form.string_offsets_.size() - 1; ++id) {
        const std::size_t offset = form.string_offsets_[id];
        if (offset < form.string_offsets_.back() && utf8_detail::is_continuation(data[offset])) {
            return FlatFormError{"a string is not valid UTF-8"};
        }
    }
    reader.skip(static_cast<std::size_t>(strings_bytes));
    form.records_offset_ = static_cast<std::size_t>(reader.position() - data);

    std::uint64_t pending = 0;
    std::uint64_t full = 0;
    for (std::uint64_t index = 0; index < record_count; ++index) {
        std::uint64_t head = 0;
        if (!reader.read(head)) return kTruncated;
        const std::uint64_t child_count = head >> 1;
        if (child_count > pending) return FlatFormError{"a node has more children than there are nodes before it"};
        if ((head & 1) != 0) {
            std::uint64_t target = 0;
            if (child_count != 0) return FlatFormError{"a repeated node has children of its own"};
            if (!reader.read(target)) return kTruncated;
            if (target >= full) return FlatFormError{"a repeated node refers to no earlier node"};
        } else {
            std::uint64_t name_id = 0;
            std::uint64_t text = 0;
            std::uint64_t attr_count = 0;
            if (!reader.read(name_id) || !reader.read(text) || !reader.read(attr_count)) return kTruncated;
            if (name_id >= string_count || text > string_count) return FlatFormError{"a string number is out of range"};
            if (attr_count > reader.remaining() / 2) return kTruncated;
            for (std::uint64_t attr = 0; attr < attr_count; ++attr) {
                std::uint64_t key_id = 0;
                std::uint64_t value_id = 0;
                if (!reader.read(key_id) || !reader.read(value_id)) return kTruncated;
                if (key_id >= string_count || value_id >= string_count) {
                    return FlatFormError{"a string number is out of range"};
                }
            }
            ++full;
        }
        pending = pending - child_count + 1;
        form.most_pending_ = std::max(form.most_pending_, pending);
    }
    if (pending != 1) return FlatFormError{"the nodes do not make one tree"};
    if (reader.remaining() != 0) return FlatFormError{"the state goes on after its last node"};
    form.record_count_ = record_count;
    form.full_record_count_ = full;
    return form;
}

FlatForm::Walk::Walk(const FlatForm& form) noexcept
    : position_(reinterpret_cast<const unsigned char*>(form.bytes_.data()) + form.records_offset_) {}

FlatForm::Record FlatForm::Walk::next() noexcept {
    Record record;
    const std::uint64_t head = read_checked(position_);
    record.child_count = head >> 1;
    if ((head & 1) != 0) {
        record.is_reference = true;
        record.reference = read_checked(position_);
        return record;
    }
    record.name_id = read_checked(position_);
    const std::uint64_t text = read_checked(position_);
    if (text != 0) record.text_id = text - 1;
    record.attr_count = read_checked(position_);
    return record;
}

void FlatForm::Walk::attribute(std::uint64_t& key_id, std::uint64_t& value_id) noexcept {
    key_id = read_checked(position_);
    value_id = read_checked(position_);
}

}  // namespace vorlane
