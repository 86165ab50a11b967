// The bitmap index builder: the markup bitmaps of the input (markup_bitmaps.cpp) are
// made first, then a second pass walks the marked '<' offsets and pairs each with the
// next marked '>', a window at a time. Chosen for quote-dense input, where skipping
// quoted values tag by tag would dominate. Runs without the interpreter lock.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "index/index_writer.hpp"
#include "index/markup_bitmaps.hpp"
#include "index/structural_index.hpp"

namespace vorlane {

namespace {

using index_build::Construct;
using index_build::IndexWriter;

// The first marked '>' after each '<', asked for '<' offsets in ascending order.
// The '>' found last is kept while the '<' offsets stay before it (it is still the
// first after them), so every word of the bitmap is searched at most once.
class CloseFinder {
public:
    explicit CloseFinder(const BitWords& close_bits) noexcept : bits_(close_bits) {}

    // The offset of the first marked '>' after `open`, or kNone.
    [[nodiscard]] std::size_t first_after(std::size_t open) noexcept {
        if (found_ != kNone && found_ > open) return found_;
        std::size_t word_index = (open + 1) / 64;
        if (word_index >= bits_.size()) return found_ = kNone;
        std::uint64_t word = bits_[word_index] & bits_from_offset((open + 1) % 64);
        while (word == 0) {
            if (++word_index == bits_.size()) return found_ = kNone;
            word = bits_[word_index];
        }
        return found_ = word_index * 64 + static_cast<std::size_t>(std::countr_zero(word));
    }

    static constexpr std::size_t kNone = ~std::size_t{0};

private:
    static constexpr std::uint64_t bits_from_offset(std::size_t from) noexcept { return ~std::uint64_t{0} << from; }

    const BitWords& bits_;
    std::size_t found_ = kNone;
};

}  // namespace

// The second pass, resumable: pairs the marked '<' offsets with their '>' in order,
// as many entries at a time as the caller asks for.
class BitmapPairing {
public:
    BitmapPairing(std::string_view input, InputForm form, const MarkupBitmaps& bitmaps) noexcept
        : input_(input), form_(form), bitmaps_(bitmaps), closes_(bitmaps.close_bits) {}

    // Adds entries to `writer` until it holds `max_entries` or the input is done;
    // true once it is done.
    Result<bool, ScanError> fill(IndexWriter& writer, std::size_t max_entries) {
        const std::string_view input = input_;
        const char* data = input.data();
        const std::size_t length = input.size();
        while (writer.size() < max_entries) {
            if (ended_) return true;
            while (word_ == 0) {
                if (word_index_ == bitmaps_.open_bits.size()) {
                    ended_ = true;
                    return true;
                }
                word_ = bitmaps_.open_bits[word_index_++];
            }
            const std::size_t open = (word_index_ - 1) * 64 + static_cast<std::size_t>(std::countr_zero(word_));
            word_ &= word_ - 1;
            if (open < next_open_allowed_) continue;

            writer.append_text_before(open);
            // A '<' in the last byte opens nothing: the index is complete.
            if (open + 1 >= length) {
                ended_ = true;
                return true;
            }
            if (data[open + 1] == '!') {
                // A document type declaration is skipped whole, the '<' and '>' of
                // its literals and internal subset included.
                const auto declaration = index_build::take_document_type(data, open, length, writer);
                if (!declaration) return declaration.error();
                if (declaration->kind == index_build::DeclarationEnd::Kind::Closed) {
                    next_open_allowed_ = declaration->end + 1;
                    continue;
                }
            }
            const std::size_t close = closes_.first_after(open);
            if (close == CloseFinder::kNone) return ScanError{ScanError::Kind::UnclosedTag, open};
            TagKind kind;
            std::size_t end;
            std::size_t name_offset = 0;
            std::size_t name_len = 0;
            switch (index_build::construct_at(input, open)) {
                case Construct::Comment:
                    kind = TagKind::Comment;
                    if (open + 6 < length) {
                        const std::size_t found = index_build::find_terminator<'-', '-'>(data, open + 6, length);
                        end = found < length ? found : length - 2;
                    } else {
                        end = open + 4;
                    }
                    break;
                case Construct::CData: {
                    kind = TagKind::CData;
                    const std::size_t body = open + 9;
                    if (body + 2 < length) {
                        const std::size_t found = index_build::find_terminator<']', ']'>(data, body + 2, length);
                        if (found < length) {
                            end = found;
                            writer.append_text(body, found - 2);
                        } else {
                            end = length - 2;
                        }
                    } else {
                        end = body;
                    }
                    break;
                }
                case Construct::Declaration:
                    // No entry: the declaration ends at the '>' paired with its '<'.
                    writer.skip_to(close);
                    continue;
                case Construct::EndTag:
                    kind = TagKind::Close;
                    name_offset = open + 2;
                    name_len = index_build::scan_name(data, name_offset, close, index_build::kStopWhitespace) -
                               name_offset;
                    end = close;
                    break;
                case Construct::Instruction: {
                    kind = TagKind::ProcessingInstruction;
                    name_offset = open + 2;
                    const std::size_t target_end =
                        index_build::scan_name(data, name_offset, length,
                                               index_build::kStopWhitespace | index_build::kStopGreater |
                                                   index_build::kStopQuestion);
                    name_len = target_end - name_offset;
                    end = index_build::processing_instruction_end(data, target_end, length);
                    break;
                }
                case Construct::StartTag:
                    name_offset = open + 1;
                    name_len = index_build::scan_name(data, name_offset, close,
                                                      index_build::kStopWhitespace | index_build::kStopSlash) -
                               name_offset;
                    kind = data[close - 1] == '/' ? TagKind::SelfClosing : TagKind::Open;
                    end = close;
                    break;
            }

            if (index_build::name_too_long(data, name_offset, name_len, form_)) {
                return ScanError{ScanError::Kind::NameTooLong, open};
            }
            writer.record(open, end, kind, name_offset, name_len);
            if (kind == TagKind::Comment || kind == TagKind::CData || kind == TagKind::ProcessingInstruction) {
                next_open_allowed_ = end + 1;
            }
        }
        return false;
    }

private:
    std::string_view input_;
    InputForm form_;
    const MarkupBitmaps& bitmaps_;
    CloseFinder closes_;
    std::size_t word_index_ = 0;  // the next word of the '<' bitmap to load
    std::uint64_t word_ = 0;      // the '<' bits of the loaded word not yet taken up
    // '<' offsets below this one lie inside the comment, CDATA section or
    // instruction recorded last and are passed over.
    std::size_t next_open_allowed_ = 0;
    bool ended_ = false;
};

struct BitmapIndexStream::State {
    State(std::string_view input, InputForm form)
        : bitmaps(scan_markup_bitmaps(input)), pairing(input, form, bitmaps) {}
    MarkupBitmaps bitmaps;
    BitmapPairing pairing;
};

BitmapIndexStream::BitmapIndexStream(std::string_view input, std::size_t window_entries, InputForm form)
    : window_entries_(window_entries == 0 ? 1 : window_entries), state_(std::make_unique<State>(input, form)) {
    window_.input = input;
    IndexWriter::reserve(window_, std::min(window_entries_, index_build::estimated_entry_count(input)) + 1);
}

BitmapIndexStream::~BitmapIndexStream() = default;

Result<bool, ScanError> BitmapIndexStream::next() {
    IndexWriter::clear(window_);
    if (done_) return false;
    IndexWriter writer(window_, last_end_);
    auto ended = state_->pairing.fill(writer, window_entries_);
    if (!ended) {
        done_ = true;
        return ended.error();
    }
    done_ = ended.value();
    last_end_ = writer.last_end();
    return window_.size() != 0 || !window_.text_ranges.empty();
}

}  // namespace vorlane
