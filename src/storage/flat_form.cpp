// Writing and checking the flat form of a node tree. No interpreter.
#include "storage/flat_form.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/utf8.hpp"

namespace vorlane {

namespace {

char* write_varint(char* out, std::uint64_t value) noexcept {
    while (value >= 0x80) {
        *out++ = static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    *out++ = static_cast<char>(value);
    return out;
}

// `value` in the varint's longest form, ten bytes, whatever its size.
char* write_long_varint(char* out, std::uint64_t value) noexcept {
    for (int byte = 0; byte < 9; ++byte) {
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

    [[nodiscard]] [[gnu::always_inline]] bool read(std::uint64_t& value) noexcept {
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

constexpr FlatFormError kTruncated{"the state ends too early"};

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

void FlatFormWriter::grow(std::size_t more) {
    if (more > SIZE_MAX / 2 - strings_end_) throw std::bad_alloc();
    std::size_t capacity = std::max<std::size_t>(capacity_ + capacity_ / 2, std::size_t{4096});
    capacity = std::max(capacity, strings_end_ + more);
    data_ = block_.resize(capacity);
    capacity_ = capacity;
}

std::uint64_t FlatFormWriter::put_shared(std::string_view bytes) {
    const BytesKey key = BytesKey::of(bytes);
    SharedSlot* slot = shared_.find_or_free(key.hash(), [&](const SharedSlot& entry) {
        return entry.key == key &&
               (key.covers_all() || std::memcmp(string_at(entry.offset), bytes.data(), bytes.size()) == 0);
    });
    if (slot == nullptr) {
        put_once(bytes);
        return kNotShared;
    }
    if (SharedTraits::is_empty(*slot)) {
        const std::uint64_t number = shared_.size();
        *slot = SharedSlot{key, strings_size(), number};
        shared_.added();  // may move the slots
        shared_strings_.push_back(FlatString{strings_size(), bytes.size()});
        records_.put(std::uint64_t{bytes.size()} << 2 | kNewShared);
        append_string(bytes);
        return number;
    }
    records_.put(slot->number << 2 | kSharedAgain);
    return slot->number;
}

std::size_t FlatFormWriter::finish() {
    if (data_ == nullptr) grow(0);
    const std::size_t strings = strings_size();
    std::size_t strings_start = kHeaderRoom;
    char* out = data_ + kFlatFormMagic.size();
    if (strings <= kLongestMovedStrings) {
        out = write_varint(out, record_count_);
        out = write_varint(out, strings);
        strings_start = static_cast<std::size_t>(out - data_);
        if (strings != 0) std::memmove(out, data_ + kHeaderRoom, strings);
    } else {
        out = write_long_varint(out, record_count_);
        out = write_long_varint(out, strings);
    }
    std::memcpy(data_, kFlatFormMagic.data(), kFlatFormMagic.size());
    const std::size_t records_start = strings_start + strings;
    const std::size_t size = records_start + records_.size();
    if (size > capacity_) {
        data_ = block_.resize(size);
        capacity_ = size;
    }
    if (records_.size() != 0) std::memcpy(data_ + records_start, records_.data(), records_.size());
    if (size != capacity_) {
        data_ = block_.resize(size);
        capacity_ = size;
    }
    strings_start_ = strings_start;
    return size;
}

FlatForm FlatFormWriter::written_form(std::string_view bytes) const {
    FlatForm form;
    form.bytes_ = bytes;
    form.strings_offset_ = strings_start_;
    form.records_offset_ = strings_start_ + strings_size();
    form.record_count_ = record_count_;
    form.full_record_count_ = full_record_count_;
    form.shared_.reserve(shared_strings_.size());
    for (const FlatString& shared : shared_strings_) {
        form.shared_.push_back(FlatString{strings_start_ + shared.offset, shared.length});
    }
    return form;
}

Result<FlatForm, FlatFormError> FlatForm::check(std::string_view bytes) {
    if (bytes.substr(0, kFlatFormMagic.size()) != kFlatFormMagic) {
        return FlatFormError{"the state is not the flat form of a node tree"};
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    VarintReader reader(data + kFlatFormMagic.size(), data + bytes.size());
    std::uint64_t record_count = 0;
    std::uint64_t strings_bytes = 0;
    if (!reader.read(record_count) || !reader.read(strings_bytes)) return kTruncated;
    // Every record takes two bytes at least: a larger count cannot be right.
    if (strings_bytes > reader.remaining() || record_count > (reader.remaining() - strings_bytes) / 2) {
        return kTruncated;
    }
    FlatForm form;
    form.bytes_ = bytes;
    form.strings_offset_ = static_cast<std::size_t>(reader.position() - data);
    const auto strings_size = static_cast<std::size_t>(strings_bytes);
    const unsigned char* strings = reader.position();
    if (first_invalid_utf8(std::string_view(bytes.data() + form.strings_offset_, strings_size)) != kUtf8Valid) {
        return FlatFormError{"a string is not valid UTF-8"};
    }
    reader.skip(strings_size);
    form.records_offset_ = static_cast<std::size_t>(reader.position() - data);

    // The strings are used in order; each starts where the one before ended.
    std::size_t used = 0;
    auto check_string = [&](std::uint64_t field, bool may_be_absent) __attribute__((always_inline)) -> const char* {
        const std::uint64_t tag = field & 3;
        const std::uint64_t value = field >> 2;
        if (tag == 3) return may_be_absent ? nullptr : "a name or key is missing";
        if (tag == 2) return value < form.shared_.size() ? nullptr : "a string number is out of range";
        if (value > strings_size - used) return "a string lies outside the strings";
        if (used < strings_size && is_continuation_byte(strings[used])) return "a string is not valid UTF-8";
        if (tag == 1) form.shared_.push_back(FlatString{form.strings_offset_ + used, static_cast<std::size_t>(value)});
        used += static_cast<std::size_t>(value);
        return nullptr;
    };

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
            std::uint64_t name = 0;
            std::uint64_t text = 0;
            std::uint64_t attr_count = 0;
            if (!reader.read(name)) return kTruncated;
            if (const char* refused = check_string(name, false)) return FlatFormError{refused};
            if (!reader.read(text)) return kTruncated;
            if (const char* refused = check_string(text, true)) return FlatFormError{refused};
            if (!reader.read(attr_count)) return kTruncated;
            if (attr_count > reader.remaining() / 2) return kTruncated;
            for (std::uint64_t attr = 0; attr < attr_count; ++attr) {
                std::uint64_t key = 0;
                std::uint64_t value = 0;
                if (!reader.read(key)) return kTruncated;
                if (const char* refused = check_string(key, false)) return FlatFormError{refused};
                if (!reader.read(value)) return kTruncated;
                if (const char* refused = check_string(value, false)) return FlatFormError{refused};
            }
            ++full;
        }
        pending = pending - child_count + 1;
    }
    if (pending != 1) return FlatFormError{"the nodes do not make one tree"};
    if (used != strings_size) return FlatFormError{"the records do not use up the strings"};
    if (reader.remaining() != 0) return FlatFormError{"the state goes on after its last node"};
    form.record_count_ = record_count;
    form.full_record_count_ = full;
    return form;
}

}  // namespace vorlane
