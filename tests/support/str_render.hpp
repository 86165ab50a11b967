// A tree rendered the way write_string renders it, for the tests: measured through a
// MeasureSink, then written through a UnitSink into code units of the measured width,
// and given back as UTF-8. No interpreter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/utf8_encode.hpp"
#include "write/str_sinks.hpp"
#include "write/xml_writer.hpp"

namespace vorlane {

// The outcome of both renders and the text of the second: `written` is the
// measuring render's error, or else the writing render's; `complete` says the units
// came out exactly as measured; `depth` and `newline_pending` are the writing
// render's state at its end.
struct StrRendering {
    Result<void, WriteError> written;
    bool complete = false;
    std::string text;
    std::uint32_t depth = 0;
    bool newline_pending = false;
};

namespace str_render_detail {

template <typename Tree, typename Unit, bool Ascii>
void fill(StrRendering& out, const typename Tree::Record& root, std::uint32_t indent, bool declaration,
          std::size_t unit_count) {
    std::vector<Unit> units(unit_count + 1);
    UnitSink<Unit, Ascii> sink(units.data(), unit_count);
    if (declaration) (void)sink.append(XML_DECLARATION);
    XmlWriter<UnitSink<Unit, Ascii>> writer{sink, indent};
    out.written = write_element<Tree>(writer, root);
    out.complete = out.written && sink.complete();
    out.depth = writer.depth;
    out.newline_pending = writer.newline_pending;
    std::string text(utf8_length_bound(CodeUnits{units.data(), unit_count, sizeof(Unit)}) + 16, '\0');
    text.resize(encode_utf8_units(CodeUnits{units.data(), unit_count, sizeof(Unit)}, text.data()));
    out.text = std::move(text);
}

}  // namespace str_render_detail

template <typename Tree>
[[nodiscard]] StrRendering render_as_str(const typename Tree::Record& root, std::uint32_t indent, bool declaration) {
    using namespace str_render_detail;
    StrRendering out;
    MeasureSink measure;
    if (declaration) (void)measure.append(XML_DECLARATION);
    XmlWriter<MeasureSink> measuring{measure, indent};
    out.written = write_element<Tree>(measuring, root);
    if (!out.written || !measure.well_formed()) return out;
    const std::size_t count = measure.unit_count();
    switch (measure.max_char()) {
        case 127: fill<Tree, std::uint8_t, true>(out, root, indent, declaration, count); break;
        case 255: fill<Tree, std::uint8_t, false>(out, root, indent, declaration, count); break;
        case 0xFFFF: fill<Tree, std::uint16_t, false>(out, root, indent, declaration, count); break;
        default: fill<Tree, std::uint32_t, false>(out, root, indent, declaration, count); break;
    }
    return out;
}

}  // namespace vorlane
