// Reading a flat form whose records are not checked yet, checking each as it is read:
// a restore builds its nodes in the same pass, and gives them up if a later record
// breaks a rule. FlatForm::check is this walk over every record. No interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/utf8.hpp"
#include "storage/flat_form.hpp"

namespace vorlane {

inline constexpr FlatFormError kFlatFormTruncated{"the state ends too early"};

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

// The records of an opened form (FlatForm::open), each checked as it is read: next()
// and attribute() as FlatForm::Walk's, returning false (reason() says why) where the
// form breaks a rule, and finish() after the record_count() records for the rules
// of the whole. Nothing read before a refusal lies outside the form's bytes. Throws
// std::bad_alloc (the shared strings).
class FlatForm::CheckedWalk {
public:
    explicit CheckedWalk(const FlatForm& form) noexcept
        : reader_(reinterpret_cast<const unsigned char*>(form.bytes_.data()) + form.records_offset_,
                  reinterpret_cast<const unsigned char*>(form.bytes_.data()) + form.bytes_.size()),
          strings_(reinterpret_cast<const unsigned char*>(form.bytes_.data()) + form.strings_offset_),
          strings_offset_(form.strings_offset_),
          strings_size_(form.records_offset_ - form.strings_offset_) {}

    [[nodiscard]] [[gnu::always_inline]] bool next(Record& record) {
        std::uint64_t head = 0;
        if (!reader_.read(head)) return refuse(kFlatFormTruncated.reason);
        record.child_count = head >> 1;
        if (record.child_count > pending_) return refuse("a node has more children than there are nodes before it");
        pending_ = pending_ - record.child_count + 1;
        record.is_reference = (head & 1) != 0;
        if (record.is_reference) {
            if (record.child_count != 0) return refuse("a repeated node has children of its own");
            if (!reader_.read(record.reference)) return refuse(kFlatFormTruncated.reason);
            if (record.reference >= full_) return refuse("a repeated node refers to no earlier node");
            return true;
        }
        std::uint64_t name = 0;
        std::uint64_t text = 0;
        if (!reader_.read(name)) return refuse(kFlatFormTruncated.reason);
        record.name_number = (name & 3) == 0 ? FlatFormWriter::kNotShared
                             : (name & 3) == 2 ? name >> 2
                                               : shared_.size();
        if (!string_field(name, false, record.name)) return false;
        if (!reader_.read(text)) return refuse(kFlatFormTruncated.reason);
        if ((text & 3) == 3) {
            record.text.reset();
        } else if (!string_field(text, true, record.text.emplace())) {
            return false;
        }
        if (!reader_.read(record.attr_count)) return refuse(kFlatFormTruncated.reason);
        if (record.attr_count > reader_.remaining() / 2) return refuse(kFlatFormTruncated.reason);
        ++full_;
        return true;
    }
    [[nodiscard]] [[gnu::always_inline]] bool attribute(FlatString& key, FlatString& value) {
        std::uint64_t field = 0;
        if (!reader_.read(field)) return refuse(kFlatFormTruncated.reason);
        if (!string_field(field, false, key)) return false;
        if (!reader_.read(field)) return refuse(kFlatFormTruncated.reason);
        return string_field(field, false, value);
    }
    [[nodiscard]] bool finish() noexcept {
        if (pending_ != 1) return refuse("the nodes do not make one tree");
        if (used_ != strings_size_) return refuse("the records do not use up the strings");
        if (reader_.remaining() != 0) return refuse("the state goes on after its last node");
        return true;
    }

    [[nodiscard]] const char* reason() const noexcept { return reason_; }
    [[nodiscard]] std::uint64_t full_record_count() const noexcept { return full_; }
    // The shared strings given so far, by number.
    [[nodiscard]] std::vector<FlatString>& shared() noexcept { return shared_; }

private:
    bool refuse(const char* reason) noexcept {
        reason_ = reason;
        return false;
    }
    // Each string field is checked against the strings it names: in range, and
    // starting on a character (the strings as a whole were found valid UTF-8 when
    // the form was opened, so each string that starts on one ends on one).
    [[gnu::always_inline]] bool string_field(std::uint64_t field, bool may_be_absent, FlatString& string) {
        const std::uint64_t tag = field & 3;
        const std::uint64_t value = field >> 2;
        if (tag == 3) return may_be_absent || refuse("a name or key is missing");
        if (tag == 2) {
            if (value >= shared_.size()) return refuse("a string number is out of range");
            string = shared_[static_cast<std::size_t>(value)];
            return true;
        }
        if (value > strings_size_ - used_) return refuse("a string lies outside the strings");
        if (used_ < strings_size_ && is_continuation_byte(strings_[used_])) return refuse("a string is not valid UTF-8");
        string = FlatString{strings_offset_ + used_, static_cast<std::size_t>(value)};
        if (tag == 1) shared_.push_back(string);
        used_ += static_cast<std::size_t>(value);
        return true;
    }

    VarintReader reader_;
    const unsigned char* strings_;
    std::size_t strings_offset_;
    std::size_t strings_size_;
    std::size_t used_ = 0;
    std::uint64_t pending_ = 0;
    std::uint64_t full_ = 0;
    std::vector<FlatString> shared_;
    const char* reason_ = nullptr;
};

}  // namespace vorlane
