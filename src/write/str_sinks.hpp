// write_string's rendering in one pass: the code units of its result are written
// straight into a buffer that grows with the output (a UnitStore, which for the
// module is the character data of the result str itself), at the narrowest width
// that has held every character so far. UnitSink writes the units of one width;
// when a character needs a wider one, it pauses the rendering, the store converts
// what was written, and render_units goes on with a sink of the wider units. No
// interpreter: runs with the lock released and knows nothing of Python objects
// (the store does what needs them).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string_view>

#include "common/block16.hpp"
#include "common/io_error.hpp"
#include "common/result.hpp"
#include "common/text_units.hpp"
#include "common/utf8.hpp"
#include "write/escape.hpp"
#include "write/xml_writer.hpp"

namespace vorlane {

// The most code points an output may have: the largest length any str can have.
// Whether a str of that length can be made for the output's code-unit width is the
// interpreter's to say when the str grows (it refuses with MemoryError).
inline constexpr std::uint64_t kMaxOutputUnits = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());

// The units of a rendering as its store holds them: `units`, of the width of the
// store's class, of which the sink may fill the first `limit` before it asks the
// store again.
struct UnitBlock {
    void* units = nullptr;
    std::size_t limit = 0;
};

// Where a one-pass rendering keeps its code units: one buffer of one class (127,
// 255, 65535 or 1114111, as TextShape; 127 to begin with), which its owner grows
// and widens on request. The sink asks again each time it reaches the limit the
// store gave, so a store may also hand out its room a step at a time, to keep track
// of the rendering (to map in the pages it is about to write, say). Both requests
// throw std::bad_alloc when memory runs out or no str could be that long.
class UnitStore {
public:
    // The buffer, perhaps moved, holding the `length` units written so far, with a
    // limit of at least `length` + `count`.
    [[nodiscard]] virtual UnitBlock extend(std::size_t length, std::size_t count) = 0;
    // The buffer changed to the wider class `max_char`, holding the first `length`
    // units converted, with a limit of at least `length` + `count`.
    [[nodiscard]] virtual UnitBlock widen(std::size_t length, std::uint32_t max_char, std::size_t count) = 0;

protected:
    ~UnitStore() = default;
};

namespace str_sinks_detail {

// The largest code point of the class that units of type Unit hold (an Ascii sink
// holds 127).
template <typename Unit, bool Ascii>
inline constexpr std::uint32_t kClassOf = Ascii ? 127 : sizeof(Unit) == 1 ? 255 : sizeof(Unit) == 2 ? 0xFFFF : 0x10FFFF;

// The units a piece takes beyond its own length when a sink stores whole blocks: a
// block of sixteen may be stored from the piece's last unit on.
inline constexpr std::size_t kBlockSlack = 16;

}  // namespace str_sinks_detail

// Writes everything appended as code units of type Unit into a UnitStore, growing
// it as needed. Ascii says the units are a compact ASCII str's, so ASCII bytes are
// copied as they are; otherwise each piece is converted from UTF-8. A piece that
// holds a character wider than the units pauses the sink (see Pausable): from the
// renderer's last mark on nothing is kept, nothing more is written, and the caller
// widens the store to wanted_class() and renders the step again with a wider sink. A
// piece that is not well-formed UTF-8 pauses it for good (ill_formed()). Appending
// returns no error; memory running out throws std::bad_alloc (from the store).
template <typename Unit, bool Ascii = false>
class UnitSink {
public:
    // Writes on from unit `length` of `block`, which the store just gave.
    UnitSink(UnitStore& store, UnitBlock block, std::size_t length) noexcept
        : store_(&store), base_(static_cast<Unit*>(block.units)), next_(base_ + length), end_(base_ + block.limit),
          mark_(next_) {}
    UnitSink(const UnitSink&) = delete;
    UnitSink& operator=(const UnitSink&) = delete;

    Result<void, IoError> append(std::string_view bytes) {
        const std::size_t size = bytes.size();
        if (!reserve(size + str_sinks_detail::kBlockSlack)) return {};
        // A short piece is read as one block: ASCII is stored (widened) whole.
        if (size <= 16) {
            const Block16 block = Block16::load_short(bytes.data(), size);
            if (!block.any()) {
                block.store_widened(next_);
                next_ += size;
                return {};
            }
            if constexpr (Ascii) {
                pause(bytes);
                return {};
            }
        }
        if constexpr (Ascii) {
            if (!copy_ascii(bytes)) pause(bytes);
        } else {
            const std::size_t written = utf8_to_units_checked(bytes, next_, static_cast<std::size_t>(end_ - next_));
            if (written == kConversionFailed) {
                pause(bytes);
            } else {
                next_ += written;
            }
        }
        return {};
    }

    // The coarse steps below are what the renderer asks of a sink that offers them
    // (see xml_writer.hpp), each the same as its pieces appended one by one. Their
    // common case, short ASCII strings with nothing to escape, is tested and written
    // a block at a time: each string is read as one sixteen-byte block and stored as
    // sixteen units, the units past its end to be overwritten by what follows. Every
    // other case appends the pieces.

    // `head`, `middle` and `tail`; head and tail are short ASCII literals.
    Result<void, IoError> append_joined(std::string_view head, std::string_view middle, std::string_view tail) {
        if (middle.size() <= 16 && head.size() <= 2 && tail.size() <= 2) {
            const Block16 block = escape_detail::short_block(middle);
            if (!block.any()) {
                if (!reserve(20)) return {};
                Unit* out = put_literal(next_, head);
                block.store_widened(out);
                next_ = put_literal(out + middle.size(), tail);
                return {};
            }
        }
        (void)append(head);
        (void)append(middle);
        return append(tail);
    }

    // One attribute: " " key "=\"" value "\"", the value escaped.
    Result<void, IoError> append_attribute(std::string_view key, std::string_view value) {
        if (key.size() <= 16 && value.size() <= 16) {
            const Block16 key_block = escape_detail::short_block(key);
            const Block16 value_block = escape_detail::short_block(value);
            if (((key_block | value_block).bits() | escape_detail::escape_hits<EscapeMode::Attribute>(value_block)) ==
                0) {
                if (!reserve(36)) return {};
                Unit* out = next_;
                out[0] = static_cast<Unit>(' ');
                key_block.store_widened(out + 1);
                out += 1 + key.size();
                out[0] = static_cast<Unit>('=');
                out[1] = static_cast<Unit>('"');
                value_block.store_widened(out + 2);
                out += 2 + value.size();
                out[0] = static_cast<Unit>('"');
                next_ = out + 1;
                return {};
            }
        }
        (void)append_joined(" ", key, "=\"");
        (void)write_escaped<EscapeMode::Attribute>(*this, value);
        return append("\"");
    }

    // The first `count` bytes of `block`, ASCII (write_escaped's blocks).
    Result<void, IoError> append_block(Block16 block, std::size_t count) {
        if (!reserve(16)) return {};
        block.store_widened(next_);
        next_ += count;
        return {};
    }

    // A line feed and `spaces` spaces.
    Result<void, IoError> append_line_break(std::uint64_t spaces) {
        if (spaces < 16) {
            if (!reserve(16)) return {};
            alignas(16) static constexpr char kLineBreak[16] = {'\n', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                                                 ' ',  ' ', ' ', ' ', ' ', ' ', ' ', ' '};
            Block16::load_aligned(kLineBreak).store_widened(next_);
            next_ += spaces + 1;
            return {};
        }
        if (!reserve(1)) return {};
        *next_++ = static_cast<Unit>('\n');
        return append_spaces(spaces);
    }

    // `count` spaces, a block of sixteen at a time.
    Result<void, IoError> append_spaces(std::uint64_t count) {
        if (count > kMaxOutputUnits) throw std::bad_alloc();
        const auto spaces = static_cast<std::size_t>(count);
        if (!reserve(spaces + str_sinks_detail::kBlockSlack)) return {};
        const Block16 block = Block16::splat(' ');
        for (Unit* out = next_; out < next_ + spaces; out += 16) block.store_widened(out);
        next_ += spaces;
        return {};
    }

    // The renderer's side of Pausable.
    void mark() noexcept { mark_ = next_; }
    [[nodiscard]] bool paused() const noexcept { return wanted_class_ != 0 || ill_formed_; }

    // The number of units written (kept, once paused: those before the mark).
    [[nodiscard]] std::size_t length() const noexcept {
        return static_cast<std::size_t>((paused() ? mark_ : next_) - base_);
    }
    // Once paused for a wider character: the class the store must widen to.
    [[nodiscard]] std::uint32_t wanted_class() const noexcept { return wanted_class_; }
    // True once a piece was not well-formed UTF-8: the output is refused.
    [[nodiscard]] bool ill_formed() const noexcept { return ill_formed_; }

private:
    // Room for `count` more units: false once paused, when nothing is written.
    bool reserve(std::size_t count) {
        return static_cast<std::size_t>(end_ - next_) >= count || refill(count);
    }

    [[gnu::noinline]] bool refill(std::size_t count) {
        if (paused()) return false;
        const std::size_t length = static_cast<std::size_t>(next_ - base_);
        const std::size_t marked = static_cast<std::size_t>(mark_ - base_);
        const UnitBlock block = store_->extend(length, count);
        base_ = static_cast<Unit*>(block.units);
        next_ = base_ + length;
        mark_ = base_ + marked;
        end_ = base_ + block.limit;
        return true;
    }

    // Copies an ASCII piece a block at a time; false, with part of it written, when
    // the piece holds a byte above 0x7F. The room holds the piece and a block more.
    bool copy_ascii(std::string_view bytes) noexcept {
        const char* from = bytes.data();
        const std::size_t size = bytes.size();
        std::size_t offset = 0;
        for (; size - offset >= 16; offset += 16) {
            const Block16 block = Block16::load(from + offset);
            if (block.any()) return false;
            block.store(next_ + offset);
        }
        const Block16 rest = Block16::load_short(from + offset, size - offset);
        if (rest.any()) return false;
        rest.store(next_ + offset);
        next_ += size;
        return true;
    }

    // The piece that paused the sink: the class of its widest character, or
    // ill-formed. A piece of the sink's own class that still failed is ill-formed
    // too (the checked conversion and text_shape judge by the same rules).
    [[gnu::noinline, gnu::cold]] void pause(std::string_view piece) noexcept {
        const std::optional<TextShape> shape = text_shape(piece);
        if (shape && shape->max_char > str_sinks_detail::kClassOf<Unit, Ascii>) {
            wanted_class_ = shape->max_char;
        } else {
            ill_formed_ = true;
        }
        end_ = next_;
    }

    // Writes the characters of a short ASCII literal at `out` and returns the end.
    static Unit* put_literal(Unit* out, std::string_view literal) noexcept {
        for (char byte : literal) *out++ = static_cast<Unit>(byte);
        return out;
    }

    UnitStore* store_;
    Unit* base_;
    Unit* next_;
    Unit* end_;
    Unit* mark_;
    std::uint32_t wanted_class_ = 0;
    bool ill_formed_ = false;
};

// What render_units wrote into its store: the number of units and their class.
struct RenderedUnits {
    std::size_t length;
    std::uint32_t max_char;
};

namespace str_sinks_detail {

// One stretch of a rendering at one unit width: from unit `length` of `block` until
// the tree is done or a character needs wider units.
struct Stretch {
    Result<bool, WriteError> finished;
    std::size_t length;  // units kept
    std::uint32_t wanted_class = 0;
    bool ill_formed = false;
};

template <typename Tree, typename Unit, bool Ascii>
Stretch render_stretch(Renderer<Tree>& renderer, UnitStore& store, UnitBlock block, std::size_t length,
                       std::uint32_t indent, std::string_view prologue, std::uint32_t& depth,
                       bool& newline_pending) {
    UnitSink<Unit, Ascii> sink(store, block, length);
    (void)sink.append(prologue);
    XmlWriter<UnitSink<Unit, Ascii>> writer{sink, indent, depth, newline_pending};
    Result<bool, WriteError> finished = renderer.resume(writer);
    depth = writer.depth;
    newline_pending = writer.newline_pending;
    return Stretch{std::move(finished), sink.length(), sink.wanted_class(), sink.ill_formed()};
}

}  // namespace str_sinks_detail

// Renders `root` (after the XML declaration when `declaration`) into `store`, whose
// buffer `block` holds nothing yet and is of class 127, in one pass: a stretch at a
// time, each at the width of the widest character before it, the store widened in
// between. Returns the number and class of the units written, the InvariantViolation
// of a bad span or of a text that is not well-formed UTF-8, or the renderer's other
// errors. Throws std::bad_alloc when memory runs out.
template <typename Tree>
[[nodiscard]] Result<RenderedUnits, WriteError> render_units(UnitStore& store, UnitBlock block,
                                                             const typename Tree::Record& root, std::uint32_t indent,
                                                             bool declaration) {
    using namespace str_sinks_detail;
    Renderer<Tree> renderer(root);
    std::uint32_t depth = 0;
    bool newline_pending = false;
    std::uint32_t max_char = 127;
    std::size_t length = 0;
    std::string_view prologue = declaration ? XML_DECLARATION : std::string_view();
    while (true) {
        Stretch stretch = [&] {
            switch (max_char) {
                case 127:
                    return render_stretch<Tree, std::uint8_t, true>(renderer, store, block, length, indent, prologue,
                                                                   depth, newline_pending);
                case 255:
                    return render_stretch<Tree, std::uint8_t, false>(renderer, store, block, length, indent, prologue,
                                                                    depth, newline_pending);
                case 0xFFFF:
                    return render_stretch<Tree, std::uint16_t, false>(renderer, store, block, length, indent,
                                                                     prologue, depth, newline_pending);
                default:
                    return render_stretch<Tree, std::uint32_t, false>(renderer, store, block, length, indent,
                                                                     prologue, depth, newline_pending);
            }
        }();
        prologue = std::string_view();
        if (!stretch.finished) return std::move(stretch.finished).error();
        if (stretch.ill_formed) return WriteError(InvariantViolation{"the XML writer only emits valid UTF-8"});
        if (stretch.finished.value()) return RenderedUnits{stretch.length, max_char};
        length = stretch.length;
        max_char = stretch.wanted_class;
        block = store.widen(length, max_char, 0);
    }
}

}  // namespace vorlane
