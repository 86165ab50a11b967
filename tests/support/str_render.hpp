// A tree rendered the way write_string renders it, for the tests: in one pass by
// render_units into a UnitStore of the tests' own (TestUnitStore), and given back as
// UTF-8. The store hands its room out in small steps and moves its buffer each time
// it grows, so that a rendering asks for room, and finds its units moved, at many
// points of the output. No interpreter.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/text_units.hpp"
#include "common/utf8_encode.hpp"
#include "write/str_sinks.hpp"
#include "write/xml_writer.hpp"

namespace vorlane {

// Units in memory owned by the store, `step` of them handed out past the length
// at a time (at least what is asked), in a buffer exactly as long as the room asked
// for (plus guard bytes after it, which must stay untouched).
class TestUnitStore final : public UnitStore {
public:
    static constexpr unsigned char kGuard = 0xA5;
    static constexpr std::size_t kGuardBytes = 64;

    explicit TestUnitStore(std::size_t step) : step_(step) { reallocate(0, 127, 0); }
    TestUnitStore(const TestUnitStore&) = delete;
    TestUnitStore& operator=(const TestUnitStore&) = delete;
    ~TestUnitStore() = default;

    UnitBlock first_block() noexcept { return {bytes_.data(), 0}; }

    UnitBlock extend(std::size_t length, std::size_t count) override {
        check_guard();
        if (count > kMaxOutputUnits - length) throw std::bad_alloc();
        const std::size_t limit = length + std::max(count, step_);
        if (limit > capacity_) reallocate(length, max_char_, limit);
        return {bytes_.data(), limit};
    }

    UnitBlock widen(std::size_t length, std::uint32_t max_char, std::size_t count) override {
        check_guard();
        if (max_char <= max_char_) throw std::logic_error("widened to a class no wider");
        widenings_.push_back(Widening{length, max_char});
        reallocate(length, max_char, length + std::max(count, step_));
        return {bytes_.data(), capacity_};
    }

    // The first `length` units as UTF-8.
    [[nodiscard]] std::string utf8(std::size_t length) const {
        check_guard();
        const CodeUnits units{bytes_.data(), length, width_};
        std::string text(utf8_length_bound(units) + 16, '\0');
        text.resize(encode_utf8_units(units, text.data()));
        return text;
    }

    struct Widening {
        std::size_t length;
        std::uint32_t max_char;
    };
    [[nodiscard]] const std::vector<Widening>& widenings() const noexcept { return widenings_; }
    [[nodiscard]] std::uint32_t max_char() const noexcept { return max_char_; }

private:
    static unsigned width_of(std::uint32_t max_char) noexcept { return max_char <= 0xFF ? 1 : max_char <= 0xFFFF ? 2 : 4; }

    // A new buffer of `capacity` units of the class `max_char`, holding the first
    // `length` units of the old one, converted.
    void reallocate(std::size_t length, std::uint32_t max_char, std::size_t capacity) {
        const unsigned width = width_of(max_char);
        std::vector<unsigned char> bytes(capacity * width + kGuardBytes, kGuard);
        for (std::size_t index = 0; index < length; ++index) {
            std::uint32_t unit = 0;
            if (width_ == 1) unit = bytes_[index];
            if (width_ == 2) unit = reinterpret_cast<const std::uint16_t*>(bytes_.data())[index];
            if (width_ == 4) unit = reinterpret_cast<const std::uint32_t*>(bytes_.data())[index];
            if (width == 1) bytes[index] = static_cast<unsigned char>(unit);
            if (width == 2) reinterpret_cast<std::uint16_t*>(bytes.data())[index] = static_cast<std::uint16_t>(unit);
            if (width == 4) reinterpret_cast<std::uint32_t*>(bytes.data())[index] = unit;
        }
        bytes_ = std::move(bytes);
        capacity_ = capacity;
        width_ = width;
        max_char_ = max_char;
    }

    void check_guard() const {
        for (std::size_t index = capacity_ * width_; index < bytes_.size(); ++index) {
            if (bytes_[index] != kGuard) throw std::logic_error("a unit was written past the store's capacity");
        }
    }

    std::size_t step_;
    std::vector<unsigned char> bytes_;
    std::size_t capacity_ = 0;
    unsigned width_ = 1;
    std::uint32_t max_char_ = 127;
    std::vector<Widening> widenings_;
};

// The outcome of the rendering and its text: `written` is its error, if any;
// `max_char` the class of the units.
struct StrRendering {
    Result<void, WriteError> written;
    std::string text;
    std::uint32_t max_char = 127;
    std::vector<TestUnitStore::Widening> widenings;
};

// Renders `root` as write_string does, the store handing out `step` units at a time.
template <typename Tree>
[[nodiscard]] StrRendering render_as_str(const typename Tree::Record& root, std::uint32_t indent, bool declaration,
                                         std::size_t step = 4096) {
    StrRendering out;
    TestUnitStore store(step);
    Result<RenderedUnits, WriteError> rendered =
        render_units<Tree>(store, store.first_block(), root, indent, declaration);
    out.widenings = store.widenings();
    if (!rendered) {
        out.written = std::move(rendered).error();
        return out;
    }
    if (rendered.value().max_char != store.max_char()) throw std::logic_error("the class rendered is not the store's");
    out.max_char = rendered.value().max_char;
    out.text = store.utf8(rendered.value().length);
    return out;
}

}  // namespace vorlane
