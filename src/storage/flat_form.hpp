// The flat form of a node tree: one byte string holding a subtree's names,
// attributes, texts and shape, which is what a pickled Node carries. Writing it and
// checking it need no interpreter; the checked form is then turned into nodes by the
// module surface.
//
// Layout (every number an unsigned LEB128 varint of at most 64 bits):
//   "VLN" 0x01                       magic and version
//   record_count strings_bytes       (a large form writes both in the ten-byte form,
//                                    with zero bits in the bytes they do not need)
//   strings_bytes bytes              every string once, in the order the records first
//                                    use them: valid UTF-8, each string starting and
//                                    ending on a character boundary
//   record_count records, a node's children before the node (post-order):
//     head                           child_count * 2 + (1 for a repeated node)
//     a repeated node (no children): the number of an earlier full record, from 0
//     a full record:                 name, text, attr_count, attr_count (key, value)
// Each string field is one number whose low two bits say what follows: 0, the next
// `number >> 2` bytes of the strings (a string used once: texts and values); 1, the
// same, and the string becomes shared string number s, counted from 0 (names and
// keys); 2, shared string `number >> 2` again; 3, no string (a text only).
// A record's children are the child_count nodes finished just before it that no
// record has taken yet, in order; the last record is the root and takes the rest,
// and the records use up the strings exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "common/block16.hpp"
#include "common/open_table.hpp"
#include "common/result.hpp"

namespace vorlane {

inline constexpr std::string_view kFlatFormMagic{"VLN\x01", 4};

// A growing byte buffer that varints are written into; throws std::bad_alloc.
class VarintBuffer {
public:
    static constexpr std::size_t kMaxVarintBytes = 10;

    VarintBuffer() noexcept = default;
    VarintBuffer(const VarintBuffer&) = delete;
    VarintBuffer& operator=(const VarintBuffer&) = delete;
    ~VarintBuffer();

    void put(std::uint64_t value) {
        if (capacity_ - size_ < kMaxVarintBytes) grow(kMaxVarintBytes);
        // The bytes are stored through a local end: a char store may alias the
        // members, which would otherwise be read again after each byte.
        char* const start = data_ + size_;
        char* out = start;
        while (value >= 0x80) {
            *out++ = static_cast<char>((value & 0x7F) | 0x80);
            value >>= 7;
        }
        *out++ = static_cast<char>(value);
        size_ += static_cast<std::size_t>(out - start);
    }
    void append(std::string_view bytes) {
        if (capacity_ - size_ < bytes.size()) grow(bytes.size());
        if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
        size_ += bytes.size();
    }
    [[nodiscard]] const char* data() const noexcept { return data_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }

private:
    void grow(std::size_t more);
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The bytes a flat form is written into: one block the caller owns, so that the
// strings go straight to where the form ends up.
class FlatFormBlock {
public:
    virtual ~FlatFormBlock() = default;
    // Makes the block `size` bytes long, keeping the bytes it holds up to that size,
    // and returns where it now starts. Throws std::bad_alloc.
    virtual char* resize(std::size_t size) = 0;
};

// Where a string of a checked form lies in the bytes the form was made from.
struct FlatString {
    std::size_t offset = 0;
    std::size_t length = 0;
};

class FlatForm;

// Builds a flat form from records added in post-order, its strings written into the
// block as they come and its records gathered apart, joined by finish. Throws
// std::bad_alloc.
class FlatFormWriter {
public:
    explicit FlatFormWriter(FlatFormBlock& block) : block_(block) {}

    // The number of a shared string that has none: it was stored once instead.
    static constexpr std::uint64_t kNotShared = UINT64_MAX;

    // A full record: its children are the `child_count` nodes written before it that
    // no record has taken yet; `attr_count` add_attribute calls follow. Returns the
    // name's shared number (kNotShared when it was stored once), which a record with
    // the same name may give add_record_named instead of the bytes.
    std::uint64_t add_record(std::uint64_t child_count, std::string_view name, const std::string_view* text,
                             std::uint64_t attr_count) {
        records_.put(child_count * 2);
        const std::uint64_t number = put_shared(name);
        finish_record(text, attr_count);
        return number;
    }
    // The same, for a name that add_record has given the shared number `name_number`.
    void add_record_named(std::uint64_t child_count, std::uint64_t name_number, const std::string_view* text,
                          std::uint64_t attr_count) {
        records_.put(child_count * 2);
        records_.put(name_number << 2 | kSharedAgain);
        finish_record(text, attr_count);
    }
    // The `position`th attribute of its record (from 0).
    void add_attribute(std::string_view key, std::string_view value, std::size_t position = kRecentKeys) {
        put_key(key, position);
        put_once(value);
    }
    // The node of the earlier full record `record_number` again.
    void add_reference(std::uint64_t record_number) {
        records_.put(1);
        records_.put(record_number);
        ++record_count_;
    }

    // Makes room for `strings_bytes` bytes of strings before the first record, so that
    // a form whose size is known roughly is not grown step by step; returns where that
    // room starts in the block. Throws std::bad_alloc.
    char* reserve_strings(std::size_t strings_bytes) {
        if (capacity_ < strings_end_ + strings_bytes) grow(strings_bytes);
        return data_ + strings_end_;
    }

    // Completes the form in the block, which is then exactly its length; returns that
    // length. Once, after the last record.
    std::size_t finish();

    // The form just finished, as FlatForm::check would find it, without checking it:
    // `bytes` are the block's finish() bytes, which nothing has touched since. The
    // records were added by this writer from a tree, so they hold everything the check
    // asks for (the tree's strings are valid UTF-8 spans, the counts are its shape).
    [[nodiscard]] FlatForm written_form(std::string_view bytes) const;

private:
    static constexpr std::uint64_t kOnce = 0;
    static constexpr std::uint64_t kNewShared = 1;
    static constexpr std::uint64_t kSharedAgain = 2;
    static constexpr std::uint64_t kNoString = 3;
    // The strings start after room for the magic and two numbers of the longest form;
    // finish moves the strings of a small form down to its header, and fills the room
    // of a large one with its numbers written long (a varint may carry zero bits).
    static constexpr std::size_t kHeaderRoom = kFlatFormMagic.size() + 2 * VarintBuffer::kMaxVarintBytes;
    static constexpr std::size_t kLongestMovedStrings = std::size_t{64} << 10;

    [[nodiscard]] std::size_t strings_size() const noexcept { return strings_end_ - kHeaderRoom; }
    [[nodiscard]] const char* string_at(std::size_t offset) const noexcept { return data_ + kHeaderRoom + offset; }
    void finish_record(const std::string_view* text, std::uint64_t attr_count) {
        ++full_record_count_;
        if (text == nullptr) {
            records_.put(kNoString);
        } else {
            put_once(*text);
        }
        records_.put(attr_count);
        ++record_count_;
    }
    void put_once(std::string_view bytes) {
        records_.put(std::uint64_t{bytes.size()} << 2 | kOnce);
        append_string(bytes);
    }
    // Most names, keys and values are short: one block store each, into the room that
    // grow keeps past the strings, costs less than a call to copy them.
    void append_string(std::string_view bytes) {
        if (capacity_ < strings_end_ + bytes.size() + kShortString) grow(bytes.size() + kShortString);
        if (bytes.size() <= kShortString) {
            Block16::load_short(bytes.data(), bytes.size()).store(data_ + strings_end_);
        } else {
            std::memcpy(data_ + strings_end_, bytes.data(), bytes.size());
        }
        strings_end_ += bytes.size();
    }
    static constexpr std::size_t kShortString = 16;
    void grow(std::size_t more);
    // A name or key: stored once and named by number after that; returns that number,
    // or kNotShared. A bounded number of probes keeps any set of names from making
    // this slow; a name that does not fit the table is simply stored again.
    std::uint64_t put_shared(std::string_view bytes);
    // A key, which is put_shared's: the elements of a document mostly repeat their
    // keys in one order, so a short key the same as the last one at its position is
    // named by that one's number without a lookup.
    void put_key(std::string_view bytes, std::size_t position) {
        if (position >= kRecentKeys || bytes.size() > kShortString) {
            put_shared(bytes);
            return;
        }
        const BytesKey key = BytesKey::of(bytes);
        RecentKey& recent = recent_keys_[position];
        if (recent.key == key && recent.number != kNotShared) {
            records_.put(recent.number << 2 | kSharedAgain);
            return;
        }
        recent = RecentKey{key, put_shared(bytes)};
    }
    static constexpr std::size_t kRecentKeys = 16;
    struct RecentKey {
        BytesKey key;  // equal keys of at most sixteen bytes mean equal bytes
        std::uint64_t number = kNotShared;
    };
    RecentKey recent_keys_[kRecentKeys];

    struct SharedSlot {
        BytesKey key;
        std::size_t offset;    // of its bytes among the strings
        std::uint64_t number;  // UINT64_MAX: the slot is free
    };
    struct SharedTraits {
        using Slot = SharedSlot;
        static Slot empty() noexcept { return {BytesKey{}, 0, UINT64_MAX}; }
        static bool is_empty(const Slot& slot) noexcept { return slot.number == UINT64_MAX; }
        static std::size_t hash_of(const Slot& slot) noexcept { return slot.key.hash(); }
    };
    static constexpr std::size_t kSharedProbes = 8;

    FlatFormBlock& block_;
    char* data_ = nullptr;  // the block; the strings start at kHeaderRoom
    std::size_t capacity_ = 0;
    std::size_t strings_end_ = kHeaderRoom;
    VarintBuffer records_;
    std::uint64_t record_count_ = 0;
    std::uint64_t full_record_count_ = 0;
    OpenTable<SharedTraits> shared_{64, kSharedProbes};
    // Each shared string's place among the strings, by number.
    std::vector<FlatString> shared_strings_;
    // Where finish put the strings in the block.
    std::size_t strings_start_ = 0;
};

// Why a flat form was refused.
struct FlatFormError {
    const char* reason;
};

// A flat form that has been checked whole: every number in range, every string
// inside the strings and valid UTF-8, every shared string named after it was given,
// every child count covered by the nodes before it, exactly one root, the strings
// used up and nothing after the last record. Views the bytes it was made from,
// which must outlive it.
class FlatForm {
public:
    [[nodiscard]] static Result<FlatForm, FlatFormError> check(std::string_view bytes);
    // The form's header and strings checked, its records not yet: for a CheckedWalk,
    // which checks each record as it reads it. full_record_count() and the shared
    // strings are not known before that walk.
    [[nodiscard]] static Result<FlatForm, FlatFormError> open(std::string_view bytes);
    class CheckedWalk;

    [[nodiscard]] std::uint64_t record_count() const noexcept { return record_count_; }
    [[nodiscard]] std::uint64_t full_record_count() const noexcept { return full_record_count_; }
    [[nodiscard]] std::string_view string(FlatString string) const noexcept {
        return bytes_.substr(string.offset, string.length);
    }

    // One record, as the walk meets it.
    struct Record {
        std::uint64_t child_count = 0;
        bool is_reference = false;
        std::uint64_t reference = 0;  // for a repeated node
        FlatString name{};
        // The name's shared number, or FlatFormWriter::kNotShared for a name stored once.
        std::uint64_t name_number = 0;
        std::optional<FlatString> text;
        std::uint64_t attr_count = 0;
    };
    // Reads the records of a checked form in order: next() gives each record, and
    // attribute() each of its attr_count attributes before the next record.
    // Inline: it runs once per record and attribute of a restore.
    class Walk {
    public:
        explicit Walk(const FlatForm& form) noexcept
            : form_(form),
              position_(reinterpret_cast<const unsigned char*>(form.bytes_.data()) + form.records_offset_),
              next_string_(form.strings_offset_) {}

        [[nodiscard]] Record next() noexcept {
            Record record;
            const std::uint64_t head = number();
            record.child_count = head >> 1;
            if ((head & 1) != 0) {
                record.is_reference = true;
                record.reference = number();
                return record;
            }
            const std::uint64_t name = number();
            record.name_number = (name & 3) == 0 ? FlatFormWriter::kNotShared
                                 : (name & 3) == 2 ? name >> 2
                                                   : shared_count_;
            record.name = string_field(name);
            const std::uint64_t text = number();
            if ((text & 3) != 3) record.text = string_field(text);
            record.attr_count = number();
            return record;
        }
        void attribute(FlatString& key, FlatString& value) noexcept {
            key = string_field(number());
            value = string_field(number());
        }

    private:
        // The next number, which the check found there.
        std::uint64_t number() noexcept {
            if (*position_ < 0x80) return *position_++;
            std::uint64_t value = 0;
            unsigned shift = 0;
            while (true) {
                const unsigned char byte = *position_++;
                value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
                if ((byte & 0x80) == 0) return value;
                shift += 7;
            }
        }
        FlatString string_field(std::uint64_t field) noexcept {
            const auto value = static_cast<std::size_t>(field >> 2);
            if ((field & 3) == 2) return form_.shared_[value];
            if ((field & 3) == 1) ++shared_count_;
            const FlatString string{next_string_, value};
            next_string_ += value;
            return string;
        }

        const FlatForm& form_;
        const unsigned char* position_;
        std::size_t next_string_;
        std::uint64_t shared_count_ = 0;  // shared strings given so far
    };
    // The number of shared strings (names and keys stored once and named after).
    [[nodiscard]] std::size_t shared_count() const noexcept { return shared_.size(); }

private:
    friend class FlatFormWriter;
    friend class CheckedWalk;
    FlatForm() = default;
    std::string_view bytes_;
    std::size_t strings_offset_ = 0;
    std::size_t records_offset_ = 0;
    std::uint64_t record_count_ = 0;
    std::uint64_t full_record_count_ = 0;
    std::vector<FlatString> shared_;  // the shared strings, by number
};

}  // namespace vorlane
