// XmlWriter and write_element: render a tree of element records as indented XML
// into a sink. No interpreter: runs with the lock released and only reads the
// records it is given.
//
// The renderer is written once over a tree adaptor, so that the module renders the
// records inside Node objects in place while the core tests render plain trees:
//
//     struct Tree {
//         using Record = ...;  // members: name, text, attrs, children
//         static const Record& child(const Record& parent, std::size_t index);
//     };
//
// `name` is a StrRef; `text` is optional-like (has_value(), operator*) holding a
// StrRef; iterating `attrs` yields entries with StrRef `key` and `value` in the
// map's one order; `children` has size().
#pragma once

#include <cstddef>
#include <cstdint>
#include <concepts>
#include <cstring>
#include <string_view>
#include <variant>
#include <vector>

#include "common/block16.hpp"
#include "common/result.hpp"
#include "storage/str_ref.hpp"
#include "write/escape.hpp"
#include "write/sinks.hpp"

namespace vorlane {

// The declaration written before the root element by default: 39 bytes, ending in
// one line feed.
inline constexpr std::string_view XML_DECLARATION = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Why rendering stopped: the sink's I/O error, or a span of the tree that does not
// fit its DocumentBuffer (an internal failure).
using WriteError = std::variant<IoError, InvariantViolation>;

// The state of one rendering: the sink it appends to (borrowed), the spaces per
// nesting level, the current level, and whether the next start or end tag begins a
// new line. Create it with depth 0 and newline_pending false.
template <typename Sink>
struct XmlWriter {
    Sink& sink;
    std::uint32_t indent;
    std::uint32_t depth = 0;
    bool newline_pending = false;
};

namespace xml_writer_detail {

// The small steps below are forced inline: each runs once or more per tag, and a
// call for each would cost more than the step.
#if defined(__GNUC__)
#define VORLANE_WRITER_STEP inline __attribute__((always_inline))
#else
#define VORLANE_WRITER_STEP inline
#endif

template <typename Sink>
VORLANE_WRITER_STEP Result<void, WriteError> put(Sink& sink, std::string_view bytes) {
    Result<void, IoError> appended = sink.append(bytes);
    if (!appended) return WriteError(appended.error());
    return {};
}

// A sink may offer coarser steps than append (append_joined, append_attribute,
// append_escaped, append_line_break), each the same as the pieces it stands for;
// the steps below use them when it does.

// A sink of bytes that lends room in its buffer (room and commit) takes a short
// string with nothing to escape as one sixteen-byte block, stored whole: the bytes
// past the string's end lie in the room and are overwritten by what follows.
template <typename Sink>
concept LendsRoom = requires(Sink& sink) {
    { sink.room(std::size_t{}) } -> std::same_as<char*>;
    sink.commit(std::size_t{});
};

// Writes ` key="value"` that way and returns true when key and value have at most
// sixteen bytes, the value needs no escaping and the room is there; false, with
// nothing written, otherwise.
template <LendsRoom Sink>
VORLANE_WRITER_STEP bool put_short_attribute(Sink& sink, std::string_view key, std::string_view value) {
    if (key.size() > 16 || value.size() > 16) return false;
    const Block16 value_block = escape_detail::short_block(value);
    if (escape_detail::escape_hits<EscapeMode::Attribute>(value_block) != 0) return false;
    char* const out = sink.room(36);
    if (out == nullptr) return false;
    out[0] = ' ';
    escape_detail::short_block(key).store(out + 1);
    char* const after_key = out + 1 + key.size();
    after_key[0] = '=';
    after_key[1] = '"';
    value_block.store(after_key + 2);
    after_key[2 + value.size()] = '"';
    sink.commit(4 + key.size() + value.size());
    return true;
}

template <typename Sink>
VORLANE_WRITER_STEP Result<void, WriteError> put_escaped(Sink& sink, std::string_view value, EscapeMode mode) {
    Result<void, IoError> appended;
    if constexpr (requires { sink.append_escaped(value, mode); }) {
        appended = sink.append_escaped(value, mode);
    } else {
        appended = write_escaped(sink, value, mode);
    }
    if (!appended) return WriteError(appended.error());
    return {};
}

// Appends `head`, `middle` and `tail` (head and tail short literals): in one step
// when the sink offers room for all three, else piece by piece.
template <typename Sink>
VORLANE_WRITER_STEP Result<void, WriteError> put_joined(Sink& sink, std::string_view head, std::string_view middle,
                                                        std::string_view tail) {
    if constexpr (requires { sink.append_joined(head, middle, tail); }) {
        Result<void, IoError> appended = sink.append_joined(head, middle, tail);
        if (!appended) return WriteError(appended.error());
        return {};
    }
    if constexpr (requires { sink.room(std::size_t{}); }) {
        const std::size_t total = head.size() + middle.size() + tail.size();
        if (char* out = sink.room(total)) {
            std::memcpy(out, head.data(), head.size());
            std::memcpy(out + head.size(), middle.data(), middle.size());
            std::memcpy(out + head.size() + middle.size(), tail.data(), tail.size());
            sink.commit(total);
            return {};
        }
    }
    Result<void, WriteError> step = put(sink, head);
    if (!step) return step;
    step = put(sink, middle);
    if (!step || tail.empty()) return step;
    return put(sink, tail);
}

// The error of a value whose checked read (StrRef::view) failed.
[[gnu::cold]] inline WriteError bad_value(const StrRef& value) { return WriteError(value.view().error()); }

// The error of the attribute entry at `index` that AttrMap::view_at refused: its
// key's, or else its value's.
template <typename Map>
[[gnu::cold]] WriteError bad_entry(const Map& attrs, std::size_t index) {
    std::size_t position = 0;
    for (const auto& entry : attrs) {
        if (position++ != index) continue;
        std::string_view bytes;
        return entry.key.view(bytes) ? bad_value(entry.value) : bad_value(entry.key);
    }
    return WriteError(InvariantViolation{"attribute entry out of range"});
}

// A line feed and the indentation of the current depth. The product is taken in
// 64 bits, where two 32-bit factors cannot overflow.
template <typename Sink>
VORLANE_WRITER_STEP Result<void, WriteError> break_line(XmlWriter<Sink>& writer) {
    std::uint64_t spaces = std::uint64_t{writer.indent} * writer.depth;
    if constexpr (requires { writer.sink.append_line_break(spaces); }) {
        Result<void, IoError> appended = writer.sink.append_line_break(spaces);
        if (!appended) return WriteError(appended.error());
        return {};
    }
    if constexpr (requires { writer.sink.room(std::size_t{}); }) {
        if (spaces < kFileBufferBytes) {
            const auto count = static_cast<std::size_t>(spaces);
            if (char* out = writer.sink.room(count + 1)) {
                out[0] = '\n';
                std::memset(out + 1, ' ', count);
                writer.sink.commit(count + 1);
                return {};
            }
        }
    }
    Result<void, WriteError> line_feed = put(writer.sink, "\n");
    if (!line_feed) return line_feed;
    if (spaces == 0) return {};
    Result<void, IoError> indented = writer.sink.append_spaces(spaces);
    if (!indented) return WriteError(indented.error());
    return {};
}

// Writes the start tag, the attributes and the text of `record`, and sets `name` to
// its name for the end tag. Returns true when the element stays open (it has a
// text or children), false when it was self-closed.
template <typename Sink, typename Record>
Result<bool, WriteError> start_element(XmlWriter<Sink>& writer, const Record& record, std::string_view& name) {
    // The text's bytes are asked for before the tag is written, which hides their
    // first touch (a cache miss, mostly) behind the tag's work.
    if (record.text.has_value()) __builtin_prefetch((*record.text).raw().data());
    if (writer.newline_pending) {
        Result<void, WriteError> broken = break_line(writer);
        if (!broken) return broken.error();
    }
    writer.newline_pending = true;
    if (!record.name.view(name)) return bad_value(record.name);
    Result<void, WriteError> step = put_joined(writer.sink, "<", name, "");
    if (!step) return step.error();

    const std::size_t attribute_count = record.attrs.size();
    for (std::size_t index = 0; index < attribute_count; ++index) {
        std::string_view key;
        std::string_view value;
        if (!record.attrs.view_at(index, key, value)) return bad_entry(record.attrs, index);
        if constexpr (LendsRoom<Sink>) {
            if (put_short_attribute(writer.sink, key, value)) continue;
        }
        if constexpr (requires { writer.sink.append_attribute(key, value); }) {
            Result<void, IoError> appended = writer.sink.append_attribute(key, value);
            if (!appended) return WriteError(appended.error());
        } else {
            step = put_joined(writer.sink, " ", key, "=\"");
            if (!step) return step.error();
            step = put_escaped(writer.sink, value, EscapeMode::Attribute);
            if (!step) return step.error();
            step = put(writer.sink, "\"");
            if (!step) return step.error();
        }
    }

    if (!record.text.has_value() && record.children.size() == 0) {
        step = put(writer.sink, "/>");
        if (!step) return step.error();
        return false;
    }
    step = put(writer.sink, ">");
    if (!step) return step.error();
    ++writer.depth;
    if (record.text.has_value()) {
        std::string_view text;
        if (!(*record.text).view(text)) return bad_value(*record.text);
        step = put_escaped(writer.sink, text, EscapeMode::Text);
        if (!step) return step.error();
        writer.newline_pending = false;
    }
    return true;
}

// Writes the end tag of an element that start_element left open.
template <typename Sink>
Result<void, WriteError> end_element(XmlWriter<Sink>& writer, std::string_view name) {
    --writer.depth;
    if (writer.newline_pending) {
        Result<void, WriteError> broken = break_line(writer);
        if (!broken) return broken;
    }
    writer.newline_pending = true;
    return put_joined(writer.sink, "</", name, ">");
}

#undef VORLANE_WRITER_STEP

}  // namespace xml_writer_detail

// A sink that may pause a rendering (the sink of write_string, which stops when a
// character is wider than the code units it writes): before each step the renderer
// marks the sink, and a sink that paused during the step has dropped everything
// from the mark on, so that the step can be done again elsewhere.
template <typename Sink>
concept Pausable = requires(Sink& sink, const Sink& constant) {
    sink.mark();
    { constant.paused() } -> std::same_as<bool>;
};

// The rendering of one tree, which may stop between steps and go on later into
// another sink: its state is the elements open, the next element to start, and the
// writer's depth and pending line break, which the caller carries from one
// XmlWriter to the next. A step is one start tag with its attributes and text, or
// one end tag. Reads the records in place and changes none of them; uses an
// explicit stack, so any depth is fine. Borrows `root`, which must outlive it.
template <typename Tree>
class Renderer {
public:
    using Record = typename Tree::Record;

    explicit Renderer(const Record& root) noexcept : next_(&root) {}

    // Renders into writer.sink from where the rendering stopped. Returns true once
    // the whole tree is written, false when a Pausable sink paused: the step it
    // paused in is undone (writer.depth and writer.newline_pending are as before
    // it) and is the first one the next call does. Returns the sink's first error
    // unchanged or the InvariantViolation of a bad span; what was appended before an
    // error stays in the sink. Throws std::bad_alloc when memory runs out.
    template <typename Sink>
    [[nodiscard]] Result<bool, WriteError> resume(XmlWriter<Sink>& writer) {
        using namespace xml_writer_detail;
        while (true) {
            if (next_ != nullptr) {
                // The first child is the next record read: asked for now, it arrives
                // while this element's tag and text are written (records are separate
                // allocations, and the first touch of each is otherwise a cache miss
                // the rendering waits for).
                if (next_->children.size() != 0) prefetch_record(Tree::child(*next_, 0));
                const Checkpoint<Sink> before(writer);
                std::string_view name;
                Result<bool, WriteError> started = start_element(writer, *next_, name);
                if (!started) return started.error();
                if (before.undone(writer)) return false;
                if (started.value()) open_.push_back(OpenElement{next_, name, 0});
                next_ = nullptr;
            }
            // Close finished elements until one has a child left to start.
            while (true) {
                if (open_.empty()) return true;
                OpenElement& top = open_.back();
                if (top.next_child < top.record->children.size()) {
                    next_ = &Tree::child(*top.record, top.next_child);
                    ++top.next_child;
                    // Likewise the next sibling, read next when this child's
                    // subtree is small.
                    if (top.next_child < top.record->children.size()) {
                        prefetch_record(Tree::child(*top.record, top.next_child));
                    }
                    break;
                }
                const Checkpoint<Sink> before(writer);
                Result<void, WriteError> ended = end_element(writer, top.name);
                if (!ended) return ended.error();
                if (before.undone(writer)) return false;
                open_.pop_back();
            }
        }
    }

private:
    // Asks for the two cache lines a record's fields span.
    static void prefetch_record(const Record& record) noexcept {
        __builtin_prefetch(&record);
        __builtin_prefetch(reinterpret_cast<const char*>(&record) + 64);
    }

    // An element whose start tag is written and whose children before next_child
    // are written too.
    struct OpenElement {
        const Record* record;
        std::string_view name;  // read (and checked) once, for both tags
        std::size_t next_child;
    };

    // The writer's state before a step, for a sink that may pause (nothing for any
    // other): marks the sink, and tells after the step whether the sink paused,
    // putting the state back when it did.
    template <typename Sink>
    struct Checkpoint {
        explicit Checkpoint(XmlWriter<Sink>& writer) noexcept {
            if constexpr (Pausable<Sink>) {
                writer.sink.mark();
                depth = writer.depth;
                newline_pending = writer.newline_pending;
            }
        }
        [[nodiscard]] bool undone(XmlWriter<Sink>& writer) const noexcept {
            if constexpr (Pausable<Sink>) {
                if (!writer.sink.paused()) return false;
                writer.depth = depth;
                writer.newline_pending = newline_pending;
                return true;
            } else {
                return false;
            }
        }
        std::uint32_t depth = 0;
        bool newline_pending = false;
    };

    std::vector<OpenElement> open_;
    const Record* next_;  // the element to start next; null while closing
};

// Renders `root` and all its descendants into writer.sink (one that never pauses),
// reading the records in place and changing none of them. Uses an explicit stack,
// so any depth is fine. Returns the sink's first error unchanged (the str sinks
// never fail) or the InvariantViolation of a bad span; what was appended before an
// error stays in the sink. Throws std::bad_alloc when memory runs out (including
// an output too long for any str).
template <typename Tree, typename Sink>
[[nodiscard]] Result<void, WriteError> write_element(XmlWriter<Sink>& writer, const typename Tree::Record& root) {
    static_assert(!Pausable<Sink>, "a sink that pauses is driven through Renderer::resume");
    Renderer<Tree> renderer(root);
    Result<bool, WriteError> rendered = renderer.resume(writer);
    if (!rendered) return rendered.error();
    return {};
}

}  // namespace vorlane
