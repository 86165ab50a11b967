// The whole index of an input, joined from the windows of a production stream.
#include "support/whole_index.hpp"

#include "index/index_writer.hpp"

namespace vorlane {

namespace {

template <typename Stream>
Result<StructuralIndex, ScanError> joined(std::string_view input) {
    Stream stream(input);
    StructuralIndex index;
    index.input = input;
    index_build::IndexWriter::reserve(index, index_build::estimated_entry_count(input));
    while (true) {
        auto more = stream.next();
        if (!more) return more.error();
        if (!more.value()) return index;
        const StructuralIndex& window = stream.window();
        const auto append = [](auto& into, const auto& from) { into.insert(into.end(), from.begin(), from.end()); };
        append(index.tag_starts, window.tag_starts);
        append(index.tag_ends, window.tag_ends);
        append(index.tag_kinds, window.tag_kinds);
        append(index.tag_names, window.tag_names);
        append(index.text_ranges, window.text_ranges);
    }
}

}  // namespace

Result<StructuralIndex, ScanError> build_index_sequential(std::string_view input) {
    return joined<SequentialIndexStream>(input);
}

Result<StructuralIndex, ScanError> build_index_bitmap(std::string_view input) {
    return joined<BitmapIndexStream>(input);
}

Result<StructuralIndex, ScanError> build_index(std::string_view input) {
    if (prefers_bitmap_builder(input)) return build_index_bitmap(input);
    return build_index_sequential(input);
}

}  // namespace vorlane
