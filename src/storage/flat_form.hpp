// The flat form of a node tree: one byte string holding a subtree's names,
// attributes, texts and shape, which is what a pickled Node carries. Writing it and
// checking it need no interpreter; the checked form is then turned into nodes by the
// module surface.
//
// Layout (every number an unsigned LEB128 varint of at most 64 bits):
//   "VLN" 0x01                       magic and version
//   string_count record_count strings_bytes
//   string_count lengths             summing to strings_bytes
//   strings_bytes bytes              the strings one after another, valid UTF-8, each
//                                    starting and ending on a character boundary
//   record_count records, a node's children before the node (post-order):
//     head                           child_count * 2 + (1 for a reference)
//     a full record:                 name_id, text (0 for none, else id + 1),
//                                    attr_count, then attr_count (key_id, value_id)
//     a reference (no children):     the number of an earlier full record, counted
//                                    from 0: the same node again
// A record's children are the child_count nodes finished just before it that no
// record has taken yet, in order; the last record is the root and takes the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vorlane {

inline constexpr std::string_view kFlatFormMagic{"VLN\x01", 4};

// A growing byte buffer that varints are written into; throws std::bad_alloc.
class VarintBuffer {
public:
    VarintBuffer() noexcept = default;
    VarintBuffer(const VarintBuffer&) = delete;
    VarintBuffer& operator=(const VarintBuffer&) = delete;
    ~VarintBuffer();

    void put(std::uint64_t value) {
        if (capacity_ - size_ < kMaxVarintBytes) grow(kMaxVarintBytes);
        char* out = data_ + size_;
        while (value >= 0x80) {
            *out++ = static_cast<char>((value & 0x7F) | 0x80);
            value >>= 7;
        }
        *out++ = static_cast<char>(value);
        size_ = static_cast<std::size_t>(out - data_);
    }
    void append(std::string_view bytes) {
        if (capacity_ - size_ < bytes.size()) grow(bytes.size());
        if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
        size_ += bytes.size();
    }
    [[nodiscard]] const char* data() const noexcept { return data_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }

    static constexpr std::size_t kMaxVarintBytes = 10;

private:
    void grow(std::size_t more);
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Builds a flat form: strings are added and get ids, records are added in post-order.
// Throws std::bad_alloc.
class FlatFormWriter {
public:
    // A new string's id.
    [[nodiscard]] std::uint64_t add_string(std::string_view bytes) {
        lengths_.put(bytes.size());
        strings_.append(bytes);
        return string_count_++;
    }
    // The id of a string equal to `bytes` added this way before, or a new one: names
    // and keys repeat, and are stored once each. A bounded number of probes keeps any
    // set of names from making this slow; a name that does not fit is stored again.
    [[nodiscard]] std::uint64_t add_shared_string(std::string_view bytes);

    // A full record: its children are the `child_count` nodes written before it that
    // no record has taken yet; `attr_count` add_attribute calls follow.
    void add_record(std::uint64_t child_count, std::uint64_t name_id, std::optional<std::uint64_t> text_id,
                    std::uint64_t attr_count) {
        records_.put(child_count * 2);
        records_.put(name_id);
        records_.put(text_id ? *text_id + 1 : 0);
        records_.put(attr_count);
        ++record_count_;
    }
    void add_attribute(std::uint64_t key_id, std::uint64_t value_id) {
        records_.put(key_id);
        records_.put(value_id);
    }
    // The node of the earlier full record `record_number` again.
    void add_reference(std::uint64_t record_number) {
        records_.put(1);
        records_.put(record_number);
        ++record_count_;
    }

    // The length of the finished form, and the form written to `out` (that long).
    [[nodiscard]] std::size_t size() const noexcept;
    void write_to(char* out) const noexcept;

private:
    struct SharedSlot {
        std::uint64_t head;  // the string's sample words (see shared_sample)
        std::uint64_t tail;
        std::size_t length;
        std::size_t offset;  // of its bytes in strings_
        std::uint64_t id;    // UINT64_MAX: the slot is free
    };
    static constexpr std::size_t kSharedProbes = 8;
    void grow_shared();

    VarintBuffer lengths_;
    VarintBuffer strings_;
    VarintBuffer records_;
    std::uint64_t string_count_ = 0;
    std::uint64_t record_count_ = 0;
    std::vector<SharedSlot> shared_;  // open addressing, at most half full
    std::size_t shared_count_ = 0;
};

// Why a flat form was refused.
struct FlatFormError {
    const char* reason;
};

// A flat form that has been checked whole: every number in range, every id naming a
// string, every child count covered by the nodes before it, exactly one root, the
// strings valid UTF-8, nothing after the last record. Views the bytes it was made
// from, which must outlive it.
class FlatForm {
public:
    [[nodiscard]] static Result<FlatForm, FlatFormError> check(std::string_view bytes);

    [[nodiscard]] std::uint64_t record_count() const noexcept { return record_count_; }
    [[nodiscard]] std::uint64_t full_record_count() const noexcept { return full_record_count_; }
    // The most nodes waiting for a parent at any point of the walk.
    [[nodiscard]] std::uint64_t most_pending() const noexcept { return most_pending_; }
    // The offset of string `id` in the bytes the form was made from, and its length.
    [[nodiscard]] std::size_t string_offset(std::uint64_t id) const noexcept {
        return string_offsets_[static_cast<std::size_t>(id)];
    }
    [[nodiscard]] std::size_t string_length(std::uint64_t id) const noexcept {
        return string_offsets_[static_cast<std::size_t>(id) + 1] - string_offsets_[static_cast<std::size_t>(id)];
    }
    [[nodiscard]] std::string_view string(std::uint64_t id) const noexcept {
        return bytes_.substr(string_offset(id), string_length(id));
    }

    // One record, as the walk meets it.
    struct Record {
        std::uint64_t child_count = 0;
        bool is_reference = false;
        std::uint64_t reference = 0;  // for a reference
        std::uint64_t name_id = 0;
        std::optional<std::uint64_t> text_id;
        std::uint64_t attr_count = 0;
    };
    // Reads the records in order, after check: next() gives each record, and
    // attribute() each of its attr_count attributes before the next record.
    class Walk {
    public:
        explicit Walk(const FlatForm& form) noexcept;
        [[nodiscard]] Record next() noexcept;
        // The next attribute's key and value ids.
        void attribute(std::uint64_t& key_id, std::uint64_t& value_id) noexcept;

    private:
        const unsigned char* position_;
    };

private:
    FlatForm() = default;
    std::string_view bytes_;
    std::vector<std::size_t> string_offsets_;  // where each string starts in bytes_, then where the last ends
    std::size_t records_offset_ = 0;
    std::uint64_t record_count_ = 0;
    std::uint64_t full_record_count_ = 0;
    std::uint64_t most_pending_ = 0;
};

}  // namespace vorlane
