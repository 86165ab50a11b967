// The text of an element as the walk gathers it: the tests that send a piece of character
// data down the fast path, and TextAccumulator, which keeps a single piece as a span and
// joins several on the walk's text stack. Header-only, no interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/block16.hpp"
#include "common/byte_builder.hpp"
#include "common/byte_search.hpp"
#include "common/latin1.hpp"
#include "common/utf8.hpp"
#include "read/parse_document.hpp"
#include "read/tokenizer.hpp"
#include "storage/str_ref.hpp"

namespace vorlane {

// True when the `size` bytes at `data` hold neither '<' nor '&', the bytes that make
// a text piece take the slow path. `readable` bytes from `data` on may be loaded (at
// least `size`: the document goes on after a piece), so that short pieces are read
// as one block, with the bytes past the piece masked off.
inline bool plain_text(const char* data, std::size_t size, std::size_t readable) noexcept {
    for (std::size_t pos = 0; pos < size; pos += 16) {
        if (readable - pos < 16) return byte_search::find_first_of<'<', '&'>(data, pos, size) == size;
        const unsigned stops = block16::eq_any<'<', '&'>(Block16::load(data + pos)).bits();
        if ((stops & block_bits_within(size - pos)) != 0) return false;
    }
    return true;
}

inline bool all_white_space(std::string_view bytes) noexcept;

// As all_white_space, for a text piece of the document: `readable` bytes from its
// start may be loaded (at least its size), so that a short piece of ASCII white space
// (an indentation) is settled by one block, with the bytes past the piece masked off.
inline bool all_white_space_in_document(std::string_view bytes, std::size_t readable) noexcept {
    if (bytes.size() <= 16 && readable >= 16) {
        const Block16 block = Block16::load(bytes.data());
        // TAB to CR are 0x09 to 0x0D.
        const unsigned spaces = (block.in_range<0x09, 0x0D>() | block.eq(' ')).bits();
        const unsigned inside = block_bits_within(bytes.size());
        if ((spaces & inside) == inside) return true;
        // Anything but ASCII may still be Unicode white space.
        if ((block.bits() & inside) == 0) return false;
    }
    return all_white_space(bytes);
}

inline bool all_white_space(std::string_view bytes) noexcept {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[pos]);
        if (byte < 0x80) {
            // The ASCII white space: TAB to CR and SPACE.
            if (byte != 0x20 && (byte < 0x09 || byte > 0x0D)) return false;
            ++pos;
            continue;
        }
        DecodedChar next = decode_char(bytes, pos);
        if (next.length == 0 || !is_unicode_white_space(next.code_point)) return false;
        pos += next.length;
    }
    return true;
}

// The text gathered for one open element: nothing yet, one piece still lying in the
// document, or pieces joined on the walk's text stack. Pieces of white space only that
// come before any other text are dropped at once: trimming would remove them anyway,
// and an element's indentation then costs no joining.
// The text stack is one byte buffer shared by all open elements: an element joins its
// pieces at the top of it, above its parent's, and gives its part back when it
// finishes, before the parent's next piece comes; so no element needs a buffer of its own.
class TextAccumulator {
public:
    // Adds the document bytes [start, end) as a piece.
    void add_view(std::string_view input, std::size_t start, std::size_t end, ByteBuilder& stack) {
        if (start == end) return;
        if (state_ == State::Empty &&
            all_white_space_in_document(input.substr(start, end - start), input.size() - start)) {
            return;
        }
        switch (state_) {
            case State::Empty:
                state_ = State::Span;
                span_start_ = start;
                span_end_ = end;
                return;
            case State::Span:
                to_stack(input, stack);
                break;
            case State::Joined:
                break;
        }
        stack.append(input.data() + start, end - start);
    }

    // Adds a decoded string as a piece.
    void add_decoded(std::string_view input, std::string_view piece, ByteBuilder& stack) {
        if (piece.empty()) return;
        if (state_ == State::Empty && all_white_space(piece)) return;
        join_on(input, stack);
        stack.append(piece);
    }

    // Adds `piece`, latin-1 units of the document that need no decoding, as its UTF-8
    // form, which is written straight onto the stack.
    void add_latin1(std::string_view input, std::string_view piece, ByteBuilder& stack) {
        if (piece.empty()) return;
        if (state_ == State::Empty && all_latin1_white_space(piece)) return;
        join_on(input, stack);
        append_latin1_as_utf8(stack, piece);
    }

    // The element's text: trimmed of Unicode White_Space, absent when nothing remains.
    // A single undecoded piece stays a span; joined pieces are copied into the
    // document's arena, which the element's buffer reference keeps alive. Gives the
    // element's part of the text stack back.
    std::optional<StrRef> finish(std::string_view input, SpanSource& spans, ByteBuilder& stack) {
        switch (state_) {
            case State::Empty:
                return std::nullopt;
            case State::Span: {
                TrimBounds kept = trim_white_space(input.substr(span_start_, span_end_ - span_start_));
                if (kept.first == kept.second) return std::nullopt;
                // The element's own buffer reference (taken with its name) covers the text.
                return spans.borrowed_span(span_start_ + kept.first, span_start_ + kept.second);
            }
            case State::Joined: {
                const std::string_view text = stack.view().substr(joined_from_);
                const TrimBounds kept = trim_white_space(text);
                std::optional<StrRef> result;
                if (kept.first != kept.second) {
                    const std::size_t size = kept.second - kept.first;
                    auto* bytes = static_cast<char*>(spans.buffer()->arena().allocate(size, 1));
                    std::memcpy(bytes, text.data() + kept.first, size);
                    result.emplace(StrRef::borrowed_bytes(bytes, size));
                }
                stack.truncate(joined_from_);
                return result;
            }
        }
        return std::nullopt;
    }

private:
    enum class State : std::uint8_t { Empty, Span, Joined };

    // Makes the stack's top the place where the next piece is joined.
    void join_on(std::string_view input, ByteBuilder& stack) {
        switch (state_) {
            case State::Empty:
                state_ = State::Joined;
                joined_from_ = stack.size();
                break;
            case State::Span:
                to_stack(input, stack);
                break;
            case State::Joined:
                break;
        }
    }

    // Moves the one piece so far onto the stack, where further pieces extend it.
    void to_stack(std::string_view input, ByteBuilder& stack) {
        joined_from_ = stack.size();
        stack.append(input.data() + span_start_, span_end_ - span_start_);
        state_ = State::Joined;
    }

    State state_ = State::Empty;
    std::size_t span_start_ = 0;
    std::size_t span_end_ = 0;
    std::size_t joined_from_ = 0;  // where this element's text starts on the stack
};

}  // namespace vorlane
