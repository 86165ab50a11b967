// StringSink: a byte sink in memory for the tests, over a ByteBuilder, for code that
// writes into any sink (the escaping routine, the renderer) and for outputs a test
// reads back, partial ones included. Appending never fails; running out of memory
// throws std::bad_alloc. No interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>

#include "common/byte_builder.hpp"
#include "common/io_error.hpp"
#include "common/result.hpp"

namespace vorlane {

class StringSink {
public:
    Result<void, IoError> append(std::string_view bytes) {
        bytes_.append(bytes);
        return {};
    }

    // Appends `count` spaces; a count that cannot be held in memory throws std::bad_alloc.
    Result<void, IoError> append_spaces(std::uint64_t count) {
        // No object is larger than PTRDIFF_MAX bytes, so no larger count can be held.
        if (count > static_cast<std::uint64_t>(PTRDIFF_MAX)) throw std::bad_alloc();
        bytes_.append_repeated(' ', static_cast<std::size_t>(count));
        return {};
    }

    // The bytes collected so far.
    [[nodiscard]] std::string_view view() const noexcept { return bytes_.view(); }
    [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
    [[nodiscard]] std::size_t capacity() const noexcept { return bytes_.capacity(); }

private:
    ByteBuilder bytes_;
};

}  // namespace vorlane
