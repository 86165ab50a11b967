// UTF-8 encoding of 1-, 2- and 4-byte code units: the measured length and the bytes
// against a one-code-point-at-a-time reference, for ASCII runs that cross the 8- and
// 16-unit steps, outputs of every length, and surrogates wherever they stand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "common/utf8_encode.hpp"
#include "stored_units.hpp"

namespace vorlane {
namespace {

// Encodes into a buffer of exactly the measured length followed by guard bytes, and
// checks the guard bytes stayed untouched.
std::string encode_checked(CodeUnits units) {
    // The measuring pass runs first and alone sets the exact buffer size. Units holding a
    // surrogate give the kUtf8HasSurrogate sentinel instead of a byte count.
    const std::size_t length = utf8_encoded_length(units);
    EXPECT_NE(length, kUtf8HasSurrogate);
    // Returning here keeps the sentinel from being used as a buffer size below. The empty result
    // then fails the caller's comparison with the reference.
    if (length == kUtf8HasSurrogate) return {};
    constexpr std::size_t kGuardBytes = 32;
    // Every byte past the measured length starts as 0x5A, so a write beyond the end shows up as a
    // changed guard byte.
    std::string buffer(length + kGuardBytes, '\x5A');
    // The exact-size encoder must report the same count that the measuring pass gave.
    EXPECT_EQ(encode_utf8_units(units, buffer.data()), length);
    EXPECT_EQ(buffer.substr(length), std::string(kGuardBytes, '\x5A'));
    // Dropping the guards leaves only the encoded bytes for the caller to compare with the
    // reference.
    buffer.resize(length);

    // The one-pass form writes the same bytes into room for the longest form, and
    // nothing past them.
    const std::size_t bound = utf8_length_bound(units);
    // The bound must cover the real length, or the one-pass encoder could be handed too small a
    // buffer.
    EXPECT_GE(bound, length);
    std::string roomy(bound + kGuardBytes, '\x5A');
    EXPECT_EQ(encode_utf8_units_checked(units, roomy.data()), length);
    // This covers the slack between the real length and the bound as well as the 32 guard bytes:
    // the one-pass form may need that room but must leave it unchanged.
    EXPECT_EQ(roomy.substr(length), std::string(bound + kGuardBytes - length, '\x5A'));
    // Both encoders must write identical bytes.
    EXPECT_EQ(roomy.substr(0, length), buffer);
    return buffer;
}

// The one-pass form's verdict on units holding a surrogate.
std::size_t encode_in_one_pass(CodeUnits units) {
    // The buffer is sized to the bound with no guard bytes, since only the returned verdict is
    // checked.
    std::string roomy(utf8_length_bound(units), '\0');
    return encode_utf8_units_checked(units, roomy.data());
}

// Stores the code points as units of the given width (1, 2 or 4 bytes) and compares their checked
// encoding with the reference's bytes.
void expect_encodes(unsigned width, const std::vector<char32_t>& code_points) {
    const StoredUnits stored(width, code_points);
    EXPECT_EQ(encode_checked(stored.units()), reference_utf8(code_points));
}

std::vector<char32_t> ascii_run(std::size_t count) {
    std::vector<char32_t> out;
    // Cycles through 'a' to 'z', so every unit is one UTF-8 byte; ascii_run(28) ends "...yzab".
    for (std::size_t index = 0; index < count; ++index) out.push_back(U'a' + static_cast<char32_t>(index % 26));
    return out;
}

// One table row: the label becomes the test name, width is the bytes per stored unit, and every
// code point must fit that width.
struct EncodeCase {
    const char* label;
    unsigned width;
    std::vector<char32_t> code_points;
};

class Utf8EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Utf8EncodeTest, MatchesTheReference) { expect_encodes(GetParam().width, GetParam().code_points); }

// Labels must therefore be unique and usable as test names.
std::string encode_case_name(const ::testing::TestParamInfo<EncodeCase>& info) { return info.param.label; }

// first is taken by value so it can be extended and returned without touching the caller's vector.
std::vector<char32_t> concat(std::vector<char32_t> first, const std::vector<char32_t>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Rows cover empty input per width, 100-unit ASCII runs, the byte-count boundaries 0x7F/0x80,
// 0x7FF/0x800 and 0xFFFF/0x10000, and 0xD7FF and 0xE000 on either side of the surrogates. In
// HighUnitsAtBlockEdges, 0xE9 lands at index 15, the last unit of the first sixteen, and 0x20AC
// lands at index 32, the first of the third sixteen. Latin1ValueThatSaturates puts 0x100 and
// 0x17F, just past the one-byte-unit range, right after sixteen ASCII units.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8EncodeTest,
    ::testing::Values(
        EncodeCase{"EmptyLatin1", 1, {}},
        EncodeCase{"EmptyBasicPlane", 2, {}},
        EncodeCase{"EmptyAllPlanes", 4, {}},
        EncodeCase{"AsciiLatin1", 1, ascii_run(100)},
        EncodeCase{"AsciiBasicPlane", 2, ascii_run(100)},
        EncodeCase{"AsciiAllPlanes", 4, ascii_run(100)},
        EncodeCase{"Latin1TwoByte", 1, {0x80, 0xE9, 0xFF, U'x', 0xC0, 0xA0}},
        EncodeCase{"Latin1LongRunOfHighBytes", 1, std::vector<char32_t>(70, 0xE9)},
        EncodeCase{"BasicPlaneTwoAndThreeByte", 2, {0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0x4E2D}},
        EncodeCase{"BasicPlaneCjkRun", 2, concat(ascii_run(13), std::vector<char32_t>(40, 0x6771))},
        EncodeCase{"AllPlanesFourByte", 4, {0x10000, 0x1F600, 0x10FFFF, U'a', 0xE9, 0x800}},
        EncodeCase{"AllPlanesAstralRun", 4, concat(std::vector<char32_t>(33, 0x1F600), ascii_run(17))},
        EncodeCase{"HighUnitsAtBlockEdges", 2,
                   concat(concat(ascii_run(15), {0xE9}), concat(ascii_run(16), {0x20AC}))},
        EncodeCase{"Latin1ValueThatSaturates", 2, concat(ascii_run(16), {0x100, 0x17F, U'b'})}),
    encode_case_name);

class Utf8EncodeWidthTest : public ::testing::TestWithParam<unsigned> {};

// The largest code point each width stores that is not ASCII.
char32_t wide_unit(unsigned width) {
    // These encode to two, three and four UTF-8 bytes, each the longest form its width can reach.
    return width == 1 ? 0xFC : width == 2 ? 0x20AC : 0x1F600;
}

TEST_P(Utf8EncodeWidthTest, AsciiRunsOfEveryLengthAcrossTheBlockSteps) {
    // Every length from 0 to 72 = 4 × 16 + 8 is tried, so runs end at, before and after several 8-
    // and 16-unit steps.
    for (std::size_t count = 0; count <= 72; ++count) {
        SCOPED_TRACE(count);
        expect_encodes(GetParam(), ascii_run(count));
    }
}

TEST_P(Utf8EncodeWidthTest, OneNonAsciiUnitAtEveryPosition) {
    // One unit is replaced at every position of every length up to 48: 1,176 cases per width.
    for (std::size_t count = 1; count <= 48; ++count) {
        for (std::size_t at = 0; at < count; ++at) {
            SCOPED_TRACE(testing::Message() << count << " units, non-ASCII at " << at);
            std::vector<char32_t> code_points = ascii_run(count);
            code_points[at] = wide_unit(GetParam());
            expect_encodes(GetParam(), code_points);
        }
    }
}

TEST_P(Utf8EncodeWidthTest, RandomMixesOfAsciiRunsAndOtherUnits) {
    // A fixed seed per width keeps rounds reproducible while giving each width different text.
    std::mt19937 random(20240601 + GetParam());
    // The largest code point each width stores.
    const char32_t limit = GetParam() == 1 ? 0xFF : GetParam() == 2 ? 0xFFFF : 0x10FFFF;
    for (int round = 0; round < 200; ++round) {
        std::vector<char32_t> code_points;
        // This is a target below 300. A whole run is appended even if it overshoots, since the
        // size is checked only before each addition.
        const std::size_t count = random() % 300;
        while (code_points.size() < count) {
            // Three picks in four append an ASCII run of 0 to 39 units; the rest add one non-ASCII
            // unit.
            if (random() % 4 != 0) {
                const auto run = ascii_run(random() % 40);
                code_points.insert(code_points.end(), run.begin(), run.end());
            } else {
                // random() % (limit − 0x7F) spans 0 … limit − 0x80, so value lies in 0x80 … limit.
                char32_t value = 0x80 + static_cast<char32_t>(random() % (limit - 0x7F));
                // A surrogate is moved 0x800 down into 0xD000 … 0xD7FF, e.g. 0xDABC becomes
                // 0xD2BC, so random text never holds one. At width 1 the limit 0xFF keeps this
                // from firing.
                if (value >= 0xD800 && value <= 0xDFFF) value -= 0x800;
                code_points.push_back(value);
            }
        }
        SCOPED_TRACE(round);
        expect_encodes(GetParam(), code_points);
    }
}

// Instances are named Width1, Width2 and Width4.
INSTANTIATE_TEST_SUITE_P(Widths, Utf8EncodeWidthTest, ::testing::Values(1u, 2u, 4u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return "Width" + std::to_string(info.param);
                         });

struct SurrogateCase {
    const char* label;
    unsigned width;
    char32_t surrogate;
};

class Utf8SurrogateTest : public ::testing::TestWithParam<SurrogateCase> {};

TEST_P(Utf8SurrogateTest, FoundAtStartMiddleAndEnd) {
    // Lengths sit at and around the 8- and 16-unit steps. With count 1 the three positions are all
    // 0, which only repeats the case.
    for (const std::size_t count : {1u, 7u, 8u, 15u, 16u, 17u, 31u, 33u, 64u, 100u}) {
        for (const std::size_t at : {std::size_t{0}, count / 2, count - 1}) {
            SCOPED_TRACE(testing::Message() << count << " units, surrogate at " << at);
            std::vector<char32_t> code_points = ascii_run(count);
            code_points[at] = GetParam().surrogate;
            const StoredUnits stored(GetParam().width, code_points);
            // Both the measuring pass and the one-pass encoder must report the sentinel rather
            // than a length.
            EXPECT_EQ(utf8_encoded_length(stored.units()), kUtf8HasSurrogate);
            EXPECT_EQ(encode_in_one_pass(stored.units()), kUtf8HasSurrogate);
        }
    }
}

TEST_P(Utf8SurrogateTest, FoundAmongOtherNonAsciiUnits) {
    // The surrogate sits at index 22, after a two-byte and a three-byte unit and before another
    // three-byte one, with 30 ASCII units following.
    std::vector<char32_t> code_points = concat(ascii_run(20), {0xE9, 0x20AC, GetParam().surrogate, 0x4E2D});
    const StoredUnits stored(GetParam().width, concat(code_points, ascii_run(30)));
    EXPECT_EQ(utf8_encoded_length(stored.units()), kUtf8HasSurrogate);
    EXPECT_EQ(encode_in_one_pass(stored.units()), kUtf8HasSurrogate);
}

// Only widths 2 and 4 appear, since a one-byte unit cannot hold 0xD800 or more. At width 4 a
// surrogate stored in a 32-bit unit must be found too.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8SurrogateTest,
    ::testing::Values(SurrogateCase{"BasicPlaneLowest", 2, 0xD800}, SurrogateCase{"BasicPlaneTrail", 2, 0xDC80},
                      SurrogateCase{"BasicPlaneHighest", 2, 0xDFFF}, SurrogateCase{"AllPlanesLead", 4, 0xD83D},
                      SurrogateCase{"AllPlanesHighest", 4, 0xDFFF}),
    [](const ::testing::TestParamInfo<SurrogateCase>& info) { return std::string(info.param.label); });

#if defined(VORLANE_BLOCK16_SSSE3)
// Basic-plane units of every class in runs of random length, so that the eight-unit
// steps see every mix of one-, two- and three-byte units and every alignment.
std::vector<char32_t> random_basic_plane(std::mt19937& random, std::size_t count) {
    // Four picks encode to one byte, four to two and five to three, and each class includes its
    // boundary values.
    static constexpr char32_t kPicks[] = {U'a', U' ', U'<', 0x7F, 0x80, 0xE9, 0x3B1, 0x7FF, 0x800, 0x4E2D, 0xD7FF, 0xE000, 0xFFFF};
    std::vector<char32_t> code_points;
    while (code_points.size() < count) {
        const char32_t pick = kPicks[random() % std::size(kPicks)];
        // Runs of 1 to 12 copies, cut short at count, mix long same-class stretches with frequent
        // class changes.
        const std::size_t run = 1 + random() % 12;
        for (std::size_t index = 0; index < run && code_points.size() < count; ++index) code_points.push_back(pick);
    }
    return code_points;
}

// The loops over the same units (block, SSSE3 and, where the processor has it, AVX2): the same bytes, in exact and in roomy buffers,
// with nothing written past the end.
void expect_loops_agree(const std::vector<char32_t>& code_points) {
    // Width 2 is used so the stored units can be read as 16-bit values by the loops below.
    const StoredUnits stored(2, code_points);
    const auto* units = static_cast<const std::uint16_t*>(stored.units().data);
    const std::string expected = reference_utf8(code_points);
    constexpr std::size_t kGuardBytes = 32;
    std::string exact(expected.size() + kGuardBytes, '\x5A');
    // The <false> instantiations get a buffer of exactly the expected size plus guards, and must
    // fill it with exactly the reference bytes.
    EXPECT_EQ(utf8_encode_detail::encode_ascii_blocks<false>(units, code_points.size(), exact.data()), expected.size());
    EXPECT_EQ(exact, expected + std::string(kGuardBytes, '\x5A'));
    // Guards are reset before each loop so one loop's bytes cannot hide another's missing or stray
    // writes.
    std::fill(exact.begin(), exact.end(), '\x5A');
    EXPECT_EQ(utf8_encode_detail::encode_basic_plane_ssse3<false>(units, code_points.size(), exact.data()),
              expected.size());
    EXPECT_EQ(exact, expected + std::string(kGuardBytes, '\x5A'));
    // Three bytes per unit is the longest a basic-plane unit encodes to, so the <true> forms
    // always have room.
    std::string roomy(3 * code_points.size() + kGuardBytes, '\x5A');
    EXPECT_EQ(utf8_encode_detail::encode_basic_plane_ssse3<true>(units, code_points.size(), roomy.data()),
              expected.size());
    EXPECT_EQ(roomy.substr(0, expected.size()), expected);
    // No byte after the encoded text may change, slack included.
    EXPECT_EQ(roomy.find_first_not_of('\x5A', expected.size()), std::string::npos);
    // The AVX2 loop is checked only where the processor has it; the SSSE3 checks above have
    // already run.
    if (!block16::avx2::available()) return;
    std::fill(exact.begin(), exact.end(), '\x5A');
    EXPECT_EQ(utf8_encode_detail::encode_basic_plane_avx2<false>(units, code_points.size(), exact.data()),
              expected.size());
    EXPECT_EQ(exact, expected + std::string(kGuardBytes, '\x5A'));
    std::fill(roomy.begin(), roomy.end(), '\x5A');
    EXPECT_EQ(utf8_encode_detail::encode_basic_plane_avx2<true>(units, code_points.size(), roomy.data()),
              expected.size());
    EXPECT_EQ(roomy.substr(0, expected.size()), expected);
    EXPECT_EQ(roomy.find_first_not_of('\x5A', expected.size()), std::string::npos);
}

TEST(Utf8EncodeShuffleTest, RandomBasicPlaneTextMatchesTheBlockLoop) {
    if (!block16::ssse3::available()) GTEST_SKIP() << "no SSSE3 on this processor";
    // Fixed seed; each round takes a length below 200, empty included.
    std::mt19937 random(7);
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        expect_loops_agree(random_basic_plane(random, random() % 200));
    }
}

TEST(Utf8EncodeShuffleTest, OneUnitBeyondAsciiAtEveryPositionOfTheSteps) {
    if (!block16::ssse3::available()) GTEST_SKIP() << "no SSSE3 on this processor";
    // Units of two and of three bytes at every place of the sixteen-unit steps, in
    // texts whose ends fall on and around the steps' limits (16, 24, 32 units).
    for (const char32_t other : {char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFF}}) {
        // 0x80 and 0x7FF are the smallest and largest two-byte units, and 0x800 and 0xFFFF are the
        // same for three bytes.
        for (const std::size_t count : {16u, 23u, 24u, 25u, 32u, 40u, 47u, 48u, 49u}) {
            for (std::size_t at = 0; at < count; ++at) {
                SCOPED_TRACE(testing::Message() << count << " units, U+" << std::hex
                                                << static_cast<std::uint32_t>(other) << " at " << std::dec << at);
                std::vector<char32_t> code_points = ascii_run(count);
                code_points[at] = other;
                expect_loops_agree(code_points);
            }
        }
    }
}

TEST(Utf8EncodeShuffleTest, SurrogateAtEveryPositionOfDenseText) {
    if (!block16::ssse3::available()) GTEST_SKIP() << "no SSSE3 on this processor";
    std::mt19937 random(11);
    for (std::size_t at = 0; at < 64; ++at) {
        SCOPED_TRACE(at);
        std::vector<char32_t> code_points = random_basic_plane(random, 64);
        // Any value in 0xD800 … 0xDFFF, lead or trail.
        code_points[at] = 0xD800 + static_cast<char32_t>(random() % 0x800);
        const StoredUnits stored(2, code_points);
        // No guard bytes here, because only each loop's verdict is compared.
        std::string roomy(3 * code_points.size(), '\0');
        // Every loop's <true> form, and the public one-pass encoder below, must report the
        // sentinel wherever the surrogate stands.
        EXPECT_EQ(utf8_encode_detail::encode_basic_plane_ssse3<true>(
                      static_cast<const std::uint16_t*>(stored.units().data), code_points.size(), roomy.data()),
                  kUtf8HasSurrogate);
        EXPECT_EQ(utf8_encode_detail::encode_ascii_blocks<true>(
                      static_cast<const std::uint16_t*>(stored.units().data), code_points.size(), roomy.data()),
                  kUtf8HasSurrogate);
        if (block16::avx2::available()) {
            EXPECT_EQ(utf8_encode_detail::encode_basic_plane_avx2<true>(
                          static_cast<const std::uint16_t*>(stored.units().data), code_points.size(), roomy.data()),
                      kUtf8HasSurrogate);
        }
        EXPECT_EQ(encode_in_one_pass(stored.units()), kUtf8HasSurrogate);
    }
}
#endif

TEST(Utf8EncodeLimitsTest, UnitsNextToTheSurrogatesAreEncoded) {
    // 0xD7FF and 0xE000 border the surrogate range and come after a full sixteen-unit ASCII block.
    // At width 4 the first four-byte code point follows them.
    expect_encodes(2, concat(ascii_run(16), {0xD7FF, 0xE000}));
    expect_encodes(4, concat(ascii_run(16), {0xD7FF, 0xE000, 0x10000}));
}

}  // namespace
}  // namespace vorlane
