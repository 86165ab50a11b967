// Writing and checking the flat form of a node tree. No interpreter.
#include "storage/flat_form.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/utf8.hpp"
#include "storage/flat_form_walk.hpp"

namespace vorlane {

namespace {

// Writes `value` as an unsigned LEB128 varint, seven bits per byte from the low end, with the high
// bit set on every byte but the last, and returns the end; for example, 300 becomes 0xAC 0x02.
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
    // Forces the continuation bit on nine bytes so the tenth always ends the number; for example,
    // 5 becomes 0x85, eight 0x80 bytes, then 0x00, filling the header room exactly.
    for (int byte = 0; byte < 9; ++byte) {
        *out++ = static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    *out++ = static_cast<char>(value);
    return out;
}



}  // namespace

VarintBuffer::~VarintBuffer() { std::free(data_); }

void VarintBuffer::grow(std::size_t more) {
    // Keeps size_ + more under half of SIZE_MAX, so the growth below cannot overflow.
    if (more > SIZE_MAX / 2 - size_) throw std::bad_alloc();
    // Grows by half, to at least 4096 bytes and at least enough for `more`; for example, 8192
    // grows to 12288.
    std::size_t capacity = std::max<std::size_t>(capacity_ + capacity_ / 2, std::size_t{4096});
    capacity = std::max(capacity, size_ + more);
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
}

void FlatFormWriter::grow(std::size_t more) {
    // Measured from strings_end_, which includes the header room in front of the strings.
    if (more > SIZE_MAX / 2 - strings_end_) throw std::bad_alloc();
    std::size_t capacity = std::max<std::size_t>(capacity_ + capacity_ / 2, std::size_t{4096});
    capacity = std::max(capacity, strings_end_ + more);
    // The block may move, so data_ is taken again and any pointer into the old block becomes
    // invalid.
    data_ = block_.resize(capacity);
    capacity_ = capacity;
}

std::uint64_t FlatFormWriter::put_shared(std::string_view bytes) {
    const BytesKey key = BytesKey::of(bytes);
    // A slot matches on an equal key, confirmed byte by byte against the stored copy unless the
    // key alone covers all the bytes.
    SharedSlot* slot = shared_.find_or_free(key.hash(), [&](const SharedSlot& entry) {
        return entry.key == key &&
               (key.covers_all() || std::memcmp(string_at(entry.offset), bytes.data(), bytes.size()) == 0);
    });
    // No match and no free slot within the bounded probes, so the bytes are stored once.
    if (slot == nullptr) {
        put_once(bytes);
        return kNotShared;
    }
    // A free slot: the string gets the next shared number, a tag-1 record with its length, and its
    // bytes.
    if (SharedTraits::is_empty(*slot)) {
        const std::uint64_t number = shared_.size();
        *slot = SharedSlot{key, strings_size(), number};
        // Comes after the slot is written, because added() may move the slots; `slot` is not used
        // after this.
        shared_.added();  // may move the slots
        shared_strings_.push_back(FlatString{strings_size(), bytes.size()});
        records_.put(std::uint64_t{bytes.size()} << 2 | kNewShared);
        append_string(bytes);
        return number;
    }
    // Seen before, so only a tag-2 field with its number goes out.
    records_.put(slot->number << 2 | kSharedAgain);
    return slot->number;
}

std::size_t FlatFormWriter::finish() {
    // An empty form still needs the header room.
    if (data_ == nullptr) grow(0);
    const std::size_t strings = strings_size();
    std::size_t strings_start = kHeaderRoom;
    char* out = data_ + kFlatFormMagic.size();
    // A small form's short numbers leave a gap that its strings are moved down to close; for
    // example, 3 records and 10 string bytes give a 6-byte header, so the strings move from 24 to
    // 6.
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
    // Grows the block to fit the records, then trims it so that its length is the form's.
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
    // The writer kept string offsets relative to the strings; these are shifted by where finish
    // put them.
    form.records_offset_ = strings_start_ + strings_size();
    form.record_count_ = record_count_;
    form.full_record_count_ = full_record_count_;
    form.shared_.reserve(shared_strings_.size());
    for (const FlatString& shared : shared_strings_) {
        form.shared_.push_back(FlatString{strings_start_ + shared.offset, shared.length});
    }
    return form;
}

Result<FlatForm, FlatFormError> FlatForm::open(std::string_view bytes) {
    // Bytes shorter than the magic give a shorter substring and are refused here.
    if (bytes.substr(0, kFlatFormMagic.size()) != kFlatFormMagic) {
        return FlatFormError{"the state is not the flat form of a node tree"};
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    VarintReader reader(data + kFlatFormMagic.size(), data + bytes.size());
    std::uint64_t record_count = 0;
    std::uint64_t strings_bytes = 0;
    // A varint that runs past the end fails to read.
    if (!reader.read(record_count) || !reader.read(strings_bytes)) return kFlatFormTruncated;
    // Every record takes two bytes at least: a larger count cannot be right.
    if (strings_bytes > reader.remaining() || record_count > (reader.remaining() - strings_bytes) / 2) {
        return kFlatFormTruncated;
    }
    FlatForm form;
    form.bytes_ = bytes;
    form.strings_offset_ = static_cast<std::size_t>(reader.position() - data);
    const auto strings_size = static_cast<std::size_t>(strings_bytes);
    // The strings are checked as UTF-8 once as a whole; records only take spans from inside them.
    if (first_invalid_utf8(std::string_view(bytes.data() + form.strings_offset_, strings_size)) != kUtf8Valid) {
        return FlatFormError{"a string is not valid UTF-8"};
    }
    form.records_offset_ = form.strings_offset_ + strings_size;
    form.record_count_ = record_count;
    return form;
}

Result<FlatForm, FlatFormError> FlatForm::check(std::string_view bytes) {
    auto opened = open(bytes);
    if (!opened) return opened;
    FlatForm& form = opened.value();
    CheckedWalk walk(form);
    Record record;
    // Each record is read before its own attributes, matching the layout; a repeated node has no
    // attributes.
    for (std::uint64_t index = 0; index < form.record_count_; ++index) {
        if (!walk.next(record)) return FlatFormError{walk.reason()};
        if (record.is_reference) continue;
        for (std::uint64_t attr = 0; attr < record.attr_count; ++attr) {
            FlatString key{};
            FlatString value{};
            if (!walk.attribute(key, value)) return FlatFormError{walk.reason()};
        }
    }
    if (!walk.finish()) return FlatFormError{walk.reason()};
    form.full_record_count_ = walk.full_record_count();
    // Walk needs these places to resolve a shared string that is named again.
    form.shared_ = std::move(walk.shared());
    return opened;
}

}  // namespace vorlane
