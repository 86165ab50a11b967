// Output escaping: the replacement table and the run-copying scan. No interpreter.
#include "write/escape.hpp"

#include "write/str_sinks.hpp"

namespace vorlane {

// A byte is replaced only when its entry in kEscapeClasses has the bit of `mode`, so the switch is
// reached only for such bytes; any byte outside the switch still yields an empty view, meaning it
// is written unchanged.
std::string_view escape_replacement(unsigned char byte, EscapeMode mode) noexcept {
    const std::uint8_t bit = mode == EscapeMode::Text ? escape_detail::kTextBit : escape_detail::kAttributeBit;
    if ((escape_detail::kEscapeClasses.bits[byte] & bit) == 0) return {};
    switch (byte) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '"': return "&quot;";
        case '\'': return "&apos;";
        case '\t': return "&#9;";
        case '\r': return "&#13;";
        case '\n': return "&#10;";
        default: return {};
    }
}

namespace {

template <EscapeMode mode>
EscapeMeasure measure_escaped_in(std::string_view value) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
    const std::size_t size = value.size();
    std::uint64_t growth = 0;
    std::size_t offset = 0;
    Block16 any = Block16::zero();
    // The test is written as `size - offset` so it cannot overflow, since `offset` never passes
    // `size`; for example, with 20 bytes one full block is read and four bytes remain.
    for (; size - offset >= 16; offset += 16) {
        const Block16 block = Block16::load(bytes + offset);
        growth += escape_detail::block_growth<mode>(block);
        any = any | block;
    }
    // Only a tail shorter than 16 bytes gets here: the bytes from `offset` to `size`, loaded by
    // load_short.
    if (offset != size) {
        // The rest, padded with zero bytes, which never grow.
        const Block16 block = Block16::load_short(bytes + offset, size - offset);
        growth += escape_detail::block_growth<mode>(block);
        any = any | block;
    }
    // The first field is the summed growth over all blocks; the second is any() of every block
    // ORed together.
    return {growth, any.any()};
}

template <EscapeMode mode, typename Sink>
Result<void, IoError> write_escaped_in(Sink& sink, std::string_view value) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
    const std::size_t size = value.size();
    std::size_t run_start = 0;
    while (true) {
        // For "a<b": the hit is at 1, so "a" and then "&lt;" are appended and `run_start` becomes
        // 2; the next hit equals `size`, so "b" is appended and the loop returns.
        std::size_t hit = find_escaped_byte<mode>(bytes, run_start, size);
        if (hit > run_start) {
            Result<void, IoError> run = sink.append(value.substr(run_start, hit - run_start));
            if (!run) return run;
        }
        // The hit equals `size` only when no byte is left to replace, after the final run has been
        // appended.
        if (hit == size) return {};
        Result<void, IoError> replaced = sink.append(escape_replacement(bytes[hit], mode));
        if (!replaced) return replaced;
        run_start = hit + 1;
    }
}

}  // namespace

EscapeMeasure measure_escaped(std::string_view value, EscapeMode mode) noexcept {
    // Turns the runtime mode into one of the two compile-time instantiations.
    if (mode == EscapeMode::Text) return measure_escaped_in<EscapeMode::Text>(value);
    return measure_escaped_in<EscapeMode::Attribute>(value);
}

template <typename Sink>
Result<void, IoError> write_escaped(Sink& sink, std::string_view value, EscapeMode mode) {
    if (mode == EscapeMode::Text) return write_escaped_in<EscapeMode::Text>(sink, value);
    return write_escaped_in<EscapeMode::Attribute>(sink, value);
}

// Explicit instantiations let other units call write_escaped with these six sink types while its
// body stays in this file.
template Result<void, IoError> write_escaped<StringSink>(StringSink&, std::string_view, EscapeMode);
template Result<void, IoError> write_escaped<FileSink>(FileSink&, std::string_view, EscapeMode);
template Result<void, IoError> write_escaped<UnitSink<std::uint8_t, true>>(UnitSink<std::uint8_t, true>&,
                                                                         std::string_view, EscapeMode);
template Result<void, IoError> write_escaped<UnitSink<std::uint8_t>>(UnitSink<std::uint8_t>&, std::string_view,
                                                                   EscapeMode);
template Result<void, IoError> write_escaped<UnitSink<std::uint16_t>>(UnitSink<std::uint16_t>&, std::string_view,
                                                                    EscapeMode);
template Result<void, IoError> write_escaped<UnitSink<std::uint32_t>>(UnitSink<std::uint32_t>&, std::string_view,
                                                                    EscapeMode);

}  // namespace vorlane
