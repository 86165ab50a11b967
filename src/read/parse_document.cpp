// Tree assembly and root selection over the structural index. No interpreter.
// The walk keeps the open elements of the root on an explicit stack and only the names
// of the elements around the root on a second one: nothing recurses per level.
#include "read/parse_document.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "common/block16.hpp"
#include "common/byte_builder.hpp"
#include "common/latin1.hpp"
#include "common/utf8.hpp"
#include "index/structural_index.hpp"
#include "read/decode.hpp"
#include "read/element_text.hpp"
#include "read/tokenizer.hpp"
#include "storage/attr_map.hpp"

namespace vorlane {

namespace {

// Room for exactly two on the first append; when full, twice the capacity, at least four.
template <typename Items>
void grow_if_full(Items& items) {
    if (items.size() < items.capacity()) return;
    items.reserve(items.capacity() == 0 ? 2 : std::max<std::size_t>(4, items.capacity() * 2));
}

struct OpenElement {
    // Provided, so that a new record on the stack gets its members' own initial
    // values rather than a zero fill of the whole record first (which the compiler
    // does with a slow block store, once per start tag).
    OpenElement() noexcept {}
    OpenElement(OpenElement&&) noexcept = default;
    OpenElement& operator=(OpenElement&&) noexcept = default;

    ParsedElement element;
    TextAccumulator text;
    std::size_t child_count = 0;  // children already handed to the receiver
    std::string_view document_name;  // the name as the document holds it, for its end tag
};

// The state of one call: all of it is released when the walk returns, which gives
// back every buffer reference not held by the returned tree. The index comes in
// windows, taken up one after another; the open elements carry over between them.
class DocumentWalk {
public:
    // `root_tag` is in the document's form (latin-1 units for a latin-1 document);
    // `root_tag_matchable` false when the tag has no such form, so no element matches.
    DocumentWalk(DocumentBuffer* buffer, HashKeys keys, std::string_view root_tag, bool root_tag_matchable,
                 ElementReceiver& receiver)
        : input_(buffer->bytes()),
          keys_(keys),
          root_tag_(root_tag),
          root_tag_matchable_(root_tag_matchable),
          latin1_(buffer->is_latin1()),
          receiver_(receiver),
          spans_(buffer) {}

    // Takes up every entry of `window`. Yields true once the root is finished (the
    // rest of the window is left alone then).
    Result<bool, ReaderError> walk_window(const StructuralIndex& window) {
        index_ = &window;
        text_cursor_ = 0;
        const std::size_t entry_count = window.size();
        for (std::size_t i = 0; i < entry_count; ++i) {
            const std::uint64_t start = index().tag_starts[i];
            if (auto taken = take_text_before(start); !taken) return std::move(taken.error());
            switch (index().tag_kinds[i]) {
                case TagKind::Open: {
                    if (stack_.empty() && !is_root_tag(name_of(i))) {
                        // Outside the root only the empty-name error of the tag matters.
                        auto parts = element_name_and_region(input_, index(), i);
                        if (!parts) return std::move(parts.error());
                        outer_names_.push_back(parts->name);
                        break;
                    }
                    // Built in place on the stack: a failed tag is released with the walk.
                    grow_if_full(stack_);
                    OpenElement& open = stack_.emplace_back();
                    open.document_name = name_of(i);
                    ParsedElement& element = open.element;
                    auto filled = tokenize_start_tag_into(element, input_, index(), i, spans_, keys_);
                    if (!filled) return std::move(filled.error());
                    break;
                }
                case TagKind::SelfClosing: {
                    ParsedElement element;
                    auto filled = tokenize_start_tag_into(element, input_, index(), i, spans_, keys_);
                    if (!filled) return std::move(filled.error());
                    if (!stack_.empty()) {
                        receiver_.finish(std::move(element), 0);
                        ++stack_.back().child_count;
                        break;
                    }
                    if (is_root_tag(name_of(i))) {
                        receiver_.finish(std::move(element), 0);
                        return true;
                    }
                    break;
                }
                case TagKind::Close: {
                    auto closed = close_element(i);
                    if (!closed) return std::move(closed.error());
                    if (closed.value()) return true;
                    break;
                }
                case TagKind::Comment: {
                    if (auto checked = check_comment(input_, index(), i); !checked) {
                        return std::move(checked.error());
                    }
                    break;
                }
                case TagKind::CData: {
                    auto body = check_cdata(input_, index(), i);
                    if (!body) return std::move(body.error());
                    if (!stack_.empty()) {
                        add_piece(to_size(body->start), to_size(body->end));
                    }
                    // The section's own body range is part of the construct, not text.
                    const std::uint64_t end = index().tag_ends[i];
                    const auto& ranges = index().text_ranges;
                    while (text_cursor_ < ranges.size() && ranges[text_cursor_].start < end) {
                        ++text_cursor_;
                    }
                    break;
                }
                case TagKind::ProcessingInstruction: {
                    if (auto checked = check_processing_instruction(input_, index(), i); !checked) {
                        return std::move(checked.error());
                    }
                    break;
                }
            }
        }
        return false;
    }

    // The error of a document whose entries all went by without finishing the root.
    [[nodiscard]] ReaderError root_unfinished() const {
        if (!stack_.empty()) return ReaderError::unclosed_at_end(stack_.back().document_name);
        return ReaderError::root_not_found(root_tag_);
    }

private:
    [[nodiscard]] const StructuralIndex& index() const noexcept { return *index_; }

    [[nodiscard]] bool is_root_tag(std::string_view name) const noexcept {
        return root_tag_matchable_ && name == root_tag_;
    }

    // Adds the document bytes [start, end), which need no decoding, as a piece of the
    // innermost element's text. Latin-1 beyond ASCII goes in as its UTF-8 form: the
    // element's text is UTF-8 like every string of the tree.
    void add_piece(std::size_t start, std::size_t end) {
        if (latin1_) {
            const std::string_view piece = input_.substr(start, end - start);
            if (!is_ascii(piece)) {
                stack_.back().text.add_latin1(input_, piece, text_stack_);
                return;
            }
        }
        stack_.back().text.add_view(input_, start, end, text_stack_);
    }

    std::string_view name_of(std::size_t i) const noexcept {
        const NameRef& name = index().tag_names[i];
        return input_.substr(to_size(name.offset), name.length);
    }

    // Consumes the text ranges that start before `tag_start`. Outside the root they
    // are passed over unread; inside, each becomes a piece of the innermost element.
    Result<void, ReaderError> take_text_before(std::uint64_t tag_start) {
        const auto& ranges = index().text_ranges;
        while (text_cursor_ < ranges.size() && ranges[text_cursor_].start < tag_start) {
            const TextRange range = ranges[text_cursor_++];
            if (stack_.empty()) continue;
            const std::size_t start = to_size(range.start);
            const std::size_t end = to_size(range.end);
            const std::string_view bytes = input_.substr(start, end - start);
            // Most pieces hold neither '<' nor a reference: one search settles them.
            if (plain_text(bytes.data(), bytes.size(), input_.size() - start)) {
                add_piece(start, end);
                continue;
            }
            if (std::size_t less_than = find_byte(bytes, '<'); less_than != bytes.size()) {
                return ReaderError::malformed(MalformedKind::UnexpectedLessThan,
                                              range.start + less_than);
            }
            auto decoded =
                decode_value(bytes, range.start, DecodeMode::Text, latin1_ ? InputForm::Latin1 : InputForm::Utf8);
            if (!decoded) return std::move(decoded.error());
            if (decoded->is_unchanged()) {
                add_piece(start, end);
            } else {
                stack_.back().text.add_decoded(input_, decoded->output().view(), text_stack_);
            }
        }
        return reader_success();
    }

    // The end-tag steps for Close entry `i`. Yields true when this tag closes the root.
    Result<bool, ReaderError> close_element(std::size_t i) {
        const std::uint64_t tag_offset = index().tag_starts[i];
        const std::string_view name = name_of(i);
        const std::size_t after_name = to_size(tag_offset) + 2 + name.size();
        const std::size_t tag_end = std::max(after_name, to_size(index().tag_ends[i]));
        const std::string_view after = input_.substr(after_name, tag_end - after_name);
        if (!(latin1_ ? all_latin1_white_space(after) : all_white_space(after))) {
            return ReaderError::malformed(MalformedKind::MalformedEndTag, tag_offset, name);
        }
        std::string_view expected;
        if (!stack_.empty()) {
            expected = stack_.back().document_name;
        } else if (!outer_names_.empty()) {
            expected = outer_names_.back();
        } else {
            return ReaderError::malformed(MalformedKind::UnexpectedEndTag, tag_offset, name);
        }
        if (expected != name) {
            return ReaderError::malformed(MalformedKind::MismatchedEndTag, tag_offset, expected, name);
        }
        if (stack_.empty()) {
            outer_names_.pop_back();
            return false;
        }
        OpenElement& top = stack_.back();
        top.element.text = top.text.finish(input_, spans_, text_stack_);
        const std::size_t child_count = top.child_count;
        ParsedElement finished = std::move(top.element);
        stack_.pop_back();
        receiver_.finish(std::move(finished), child_count);
        if (stack_.empty()) return true;
        ++stack_.back().child_count;
        return false;
    }

    std::string_view input_;
    const StructuralIndex* index_ = nullptr;
    HashKeys keys_;
    std::string_view root_tag_;
    bool root_tag_matchable_;
    bool latin1_;  // the input is latin-1 units, not UTF-8
    ElementReceiver& receiver_;
    // Declared before the trees so that it is destroyed after them: the references it
    // still holds in reserve are then given back last.
    SpanSource spans_;
    std::vector<OpenElement> stack_;
    std::vector<std::string_view> outer_names_;
    std::size_t text_cursor_ = 0;
    ByteBuilder text_stack_;  // the joined texts of the open elements, innermost on top
};

}  // namespace

bool is_unicode_white_space(char32_t code_point) noexcept {
    if (code_point <= 0x20) return code_point == 0x20 || (code_point >= 0x09 && code_point <= 0x0D);
    if (code_point < 0x85) return false;
    return code_point == 0x85 || code_point == 0xA0 || code_point == 0x1680 ||
           (code_point >= 0x2000 && code_point <= 0x200A) || code_point == 0x2028 ||
           code_point == 0x2029 || code_point == 0x202F || code_point == 0x205F ||
           code_point == 0x3000;
}

TrimBounds trim_white_space_by_characters(std::string_view bytes) noexcept {
    std::size_t first = 0;
    while (first < bytes.size()) {
        DecodedChar next = decode_char(bytes, first);
        if (next.length == 0 || !is_unicode_white_space(next.code_point)) break;
        first += next.length;
    }
    std::size_t second = bytes.size();
    while (second > first) {
        // Step back to the lead byte of the last character (at most three continuation bytes).
        std::size_t lead = second - 1;
        while (lead > first && second - lead < 4 &&
               is_continuation_byte(static_cast<unsigned char>(bytes[lead]))) {
            --lead;
        }
        DecodedChar last = decode_char(bytes, lead);
        if (last.length == 0 || lead + last.length != second ||
            !is_unicode_white_space(last.code_point)) {
            break;
        }
        second = lead;
    }
    return {first, second};
}

namespace {

// Walks the windows of `stream` in order. Any index error decides the outcome, as it
// would with the whole index built before the walk: after the root is finished or the
// walk has failed, the rest of the document is still indexed, only not walked.
template <typename Stream>
Result<void, ReaderError> walk_windows(Stream& stream, DocumentWalk& walk, std::size_t input_size) {
    std::optional<ReaderError> walk_error;
    bool root_finished = false;
    while (true) {
        auto more = stream.next();
        if (!more) return ReaderError::from_scan(more.error(), input_size);
        if (!more.value()) break;
        if (root_finished || walk_error) continue;
        auto finished = walk.walk_window(stream.window());
        if (!finished) {
            walk_error.emplace(std::move(finished.error()));
        } else if (finished.value()) {
            root_finished = true;
        }
    }
    if (walk_error) return std::move(*walk_error);
    if (root_finished) return reader_success();
    return walk.root_unfinished();
}

}  // namespace

namespace {

// The walk over the document in `buffer`, with `root_tag` in the document's form.
Result<void, ReaderError> walk_document(DocumentBuffer* buffer, std::string_view root_tag, bool root_tag_matchable,
                                        ElementReceiver& receiver) {
    const std::string_view input = buffer->bytes();
    DocumentWalk walk(buffer, buffer->hash_keys(), root_tag, root_tag_matchable, receiver);
    const InputForm form = buffer->is_latin1() ? InputForm::Latin1 : InputForm::Utf8;
    // The index comes a window at a time, each taken up while its part of the
    // document is still in the cache, instead of an index as large as the document.
    if (prefers_bitmap_builder(input)) {
        BitmapIndexStream stream(input, kWindowEntries, form);
        return walk_windows(stream, walk, input.size());
    }
    SequentialIndexStream stream(input, kWindowEntries, form);
    return walk_windows(stream, walk, input.size());
}

}  // namespace

Result<void, ReaderError> parse_document(DocumentBuffer* buffer, std::string_view root_tag,
                                         ElementReceiver& receiver) {
    if (!buffer->is_latin1()) return walk_document(buffer, root_tag, true, receiver);
    // Latin-1 units are scanned as they are: all markup is ASCII, and a unit of 0x80
    // or above is a whole character, never markup. Names are compared in that form,
    // and an error is restated for the UTF-8 form that its message speaks of.
    std::string latin1_root_tag;
    const bool matchable = utf8_to_latin1(root_tag, latin1_root_tag);
    auto walked = walk_document(buffer, latin1_root_tag, matchable, receiver);
    if (walked) return walked;
    ReaderError error = std::move(walked.error());
    if (error.kind() == ReaderError::Kind::RootNotFound) return ReaderError::root_not_found(root_tag);
    error.restate_for_latin1(buffer->bytes());
    return error;
}

}  // namespace vorlane
