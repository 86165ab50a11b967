// Output as str code units: the measured length and width class, and the converted
// units, against the code points the UTF-8 was made from.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/block16_x86_decode.hpp"
#include "common/text_units.hpp"
#include "common/utf8.hpp"

namespace vorlane {
namespace {

std::string encode(const std::vector<std::uint32_t>& code_points) {
    std::string out;
    for (std::uint32_t point : code_points) {
        if (point < 0x80) {
            out += static_cast<char>(point);
        } else if (point < 0x800) {
            out += static_cast<char>(0xC0 | (point >> 6));
            out += static_cast<char>(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            out += static_cast<char>(0xE0 | (point >> 12));
            out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (point & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (point >> 18));
            out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (point & 0x3F));
        }
    }
    return out;
}

std::uint32_t class_of(const std::vector<std::uint32_t>& code_points) {
    std::uint32_t highest = 0;
    for (std::uint32_t point : code_points) highest = point > highest ? point : highest;
    if (highest < 0x80) return 127;
    if (highest < 0x100) return 255;
    if (highest < 0x10000) return 0xFFFF;
    return 0x10FFFF;
}

template <typename Unit>
std::vector<std::uint32_t> converted(const std::string& bytes, std::size_t length,
                                     std::size_t (*convert)(std::string_view, Unit*, std::size_t)) {
    // One guard unit past the end shows that nothing beyond `length` is written.
    std::vector<Unit> units(length + 1, static_cast<Unit>(0x5A));
    EXPECT_EQ(convert(bytes, units.data(), length), length);
    EXPECT_EQ(units[length], static_cast<Unit>(0x5A));
    return std::vector<std::uint32_t>(units.begin(), units.end() - 1);
}

struct ShapeCase {
    const char* label;
    std::uint32_t highest;  // code points are drawn up to this, with ASCII runs between
};

class TextUnitsTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(TextUnitsTest, ShapeAndUnitsMatchTheCodePoints) {
    std::mt19937 random(7);
    for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 100u, 1000u}) {
        for (int round = 0; round < 30; ++round) {
            std::vector<std::uint32_t> points;
            for (std::size_t index = 0; index < length; ++index) {
                std::uint32_t point = random() % 4 == 0 ? random() % (GetParam().highest + 1) : 0x20 + random() % 0x5F;
                if (point >= 0xD800 && point < 0xE000) point = 0x41;  // no surrogates in UTF-8
                points.push_back(point);
            }
            const std::string bytes = encode(points);
            SCOPED_TRACE(::testing::Message() << "length " << length << " round " << round);
            ASSERT_TRUE(text_shape(bytes).has_value());
            const TextShape shape = *text_shape(bytes);
            ASSERT_EQ(shape.length, points.size());
            ASSERT_EQ(shape.max_char, class_of(points));
            if (shape.max_char <= 0xFF) {
                EXPECT_EQ(converted<std::uint8_t>(bytes, shape.length, utf8_to_ucs1), points);
            } else if (shape.max_char <= 0xFFFF) {
                EXPECT_EQ(converted<std::uint16_t>(bytes, shape.length, utf8_to_ucs2), points);
            } else {
                EXPECT_EQ(converted<std::uint32_t>(bytes, shape.length, utf8_to_ucs4), points);
            }
            // The four-byte conversion takes text of any class.
            EXPECT_EQ(converted<std::uint32_t>(bytes, shape.length, utf8_to_ucs4), points);
            // The measuring two-byte conversion takes text up to U+FFFF, in a unit per byte.
            std::vector<std::uint16_t> units(bytes.size() + 1, 0x5A5A);
            const std::optional<TextShape> measured = utf8_to_ucs2_measured(bytes, units.data(), bytes.size());
            EXPECT_EQ(units[bytes.size()], 0x5A5A);
            ASSERT_EQ(measured.has_value(), shape.max_char <= 0xFFFF);
            if (!measured) continue;
            EXPECT_EQ(measured->length, shape.length);
            EXPECT_EQ(measured->max_char, shape.max_char);
            EXPECT_EQ(std::vector<std::uint32_t>(units.begin(), units.begin() + shape.length), points);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Classes, TextUnitsTest,
                         ::testing::Values(ShapeCase{"Ascii", 0x7F}, ShapeCase{"Latin1", 0xFF},
                                           ShapeCase{"TwoByteSequences", 0x7FF},
                                           ShapeCase{"BasicPlane", 0xFFFF}, ShapeCase{"AllPlanes", 0x10FFFF}),
                         [](const ::testing::TestParamInfo<ShapeCase>& info) { return info.param.label; });

// Too little room, or a sequence cut off by the end of the input, stops the
// conversion without writing past the room or reading past the input.
struct BoundCase {
    const char* label;
    std::string bytes;
    std::size_t room;
};

class ConversionBoundTest : public ::testing::TestWithParam<BoundCase> {};

TEST_P(ConversionBoundTest, FailsInsideItsRanges) {
    const BoundCase& c = GetParam();
    std::vector<std::uint16_t> units(c.room + 1, 0x5A5A);
    EXPECT_EQ(utf8_to_ucs2(c.bytes, units.data(), c.room), kConversionFailed);
    EXPECT_EQ(units[c.room], 0x5A5A);
    EXPECT_FALSE(utf8_to_ucs2_measured(c.bytes, units.data(), c.room).has_value());
    EXPECT_EQ(units[c.room], 0x5A5A);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, ConversionBoundTest,
    ::testing::Values(BoundCase{"AsciiOneShort", std::string(5, 'a'), 4},
                      BoundCase{"LongAsciiOneShort", std::string(40, 'a'), 39},
                      BoundCase{"SequenceOneShort", std::string(20, 'a') + "\xE2\x82\xAC", 20},
                      BoundCase{"CutOffTwoByte", std::string("ab\xC3"), 8},
                      BoundCase{"CutOffThreeByte", std::string(17, 'a') + "\xE2\x82", 30},
                      BoundCase{"CutOffFourByte", std::string("\xF0\x90\x80"), 8},
                      BoundCase{"LongSequenceOneShort", std::string(40, 'a') + "\xE2\x82\xAC" + std::string(10, 'b'), 50},
                      BoundCase{"LongCutOffThreeByte", std::string(40, 'a') + "\xE2\x82", 60}),
    [](const ::testing::TestParamInfo<BoundCase>& info) { return info.param.label; });

// A long ASCII run, which moves a block at a time, that reaches the end of the text
// and of an exact room, after or before a character of each class, through every
// conversion that takes the class, the checked ones included.
TEST(TextUnitsTest, LongAsciiRunsFillTheRoomExactly) {
    for (std::uint32_t wide : {0x41u, 0xE9u, 0x20ACu, 0x1F600u}) {
        for (std::size_t run = 60; run <= 140; ++run) {
            for (bool wide_first : {true, false}) {
                std::vector<std::uint32_t> points(run, 0x61);
                points.insert(wide_first ? points.begin() : points.end(), wide);
                const std::string bytes = encode(points);
                SCOPED_TRACE(::testing::Message() << "run " << run << " wide " << wide << " first " << wide_first);
                if (wide <= 0xFF) {
                    EXPECT_EQ(converted<std::uint8_t>(bytes, points.size(), utf8_to_ucs1), points);
                    EXPECT_EQ(converted<std::uint8_t>(bytes, points.size(), utf8_to_units_checked), points);
                }
                if (wide <= 0xFFFF) {
                    EXPECT_EQ(converted<std::uint16_t>(bytes, points.size(), utf8_to_ucs2), points);
                    EXPECT_EQ(converted<std::uint16_t>(bytes, points.size(), utf8_to_units_checked), points);
                }
                EXPECT_EQ(converted<std::uint32_t>(bytes, points.size(), utf8_to_ucs4), points);
                EXPECT_EQ(converted<std::uint32_t>(bytes, points.size(), utf8_to_units_checked), points);
            }
        }
    }
}

// The checked conversions stop at a code point wider than their units and at every
// ill-formed sequence, wherever it stands in a long text, and never write past the
// room.
TEST(TextUnitsTest, CheckedConversionsStopAtWhatTheirUnitsCannotHold) {
    struct Stop {
        const char* bytes;
        unsigned widest_refusing;  // the widest unit (in bytes) that refuses it
    };
    const Stop stops[] = {{"\xC4\x80", 1},      {"\xE2\x82\xAC", 1}, {"\xF0\x9F\x98\x80", 2},
                          {"\xC3", 4},           {"\xC3(", 4},         {"\xC0\xAF", 4},
                          {"\xED\xA0\x80", 4}, {"\xF4\x90\x80\x80", 4}};
    for (const Stop& stop : stops) {
        for (std::size_t before : {0u, 5u, 16u, 70u}) {
            const std::string bytes = std::string(before, 'a') + stop.bytes + std::string(20, 'z');
            SCOPED_TRACE(::testing::Message() << "stop " << stop.bytes << " after " << before);
            auto refuses = [&](auto unit) {
                using Unit = decltype(unit);
                std::vector<Unit> units(bytes.size() + 1, static_cast<Unit>(0x5A));
                const bool refused = utf8_to_units_checked(bytes, units.data(), bytes.size()) == kConversionFailed;
                EXPECT_EQ(units[bytes.size()], static_cast<Unit>(0x5A));
                return refused;
            };
            EXPECT_TRUE(refuses(std::uint8_t{}));
            EXPECT_EQ(refuses(std::uint16_t{}), stop.widest_refusing >= 2);
            EXPECT_EQ(refuses(std::uint32_t{}), stop.widest_refusing >= 4);
        }
    }
}

TEST(TextUnitsTest, ClassBoundaries) {
    EXPECT_EQ(text_shape("\x7F")->max_char, 127u);
    EXPECT_EQ(text_shape("\xC2\x80")->max_char, 255u);
    EXPECT_EQ(text_shape("\xC3\xBF")->max_char, 255u);
    EXPECT_EQ(text_shape("\xC4\x80")->max_char, 0xFFFFu);
    EXPECT_EQ(text_shape("\xEF\xBF\xBF")->max_char, 0xFFFFu);
    EXPECT_EQ(text_shape("\xF0\x90\x80\x80")->max_char, 0x10FFFFu);
    EXPECT_EQ(text_shape(std::string(40, 'a') + "\xC3\xA9")->length, 41u);
}

// The measuring pass refuses exactly what the UTF-8 validator refuses, on random
// bytes biased towards the edges of the well-formed ranges, at every offset of a
// block.
TEST(TextUnitsTest, RefusesExactlyTheIllFormedInputs) {
    std::mt19937 random(11);
    const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                         0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    std::size_t refused = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string bytes(random() % 40, 'a');
        for (char& byte : bytes) {
            if (random() % 3 == 0) byte = static_cast<char>(interesting[random() % sizeof interesting]);
        }
        const bool valid = first_invalid_utf8(bytes) == kUtf8Valid;
        ASSERT_EQ(text_shape(bytes).has_value(), valid) << round;
        if (!valid) ++refused;
    }
    EXPECT_GT(refused, 1000u);
}

// The shape of well-formed `bytes` by the byte-wise rules: one code point per byte
// that is not a continuation, and the class of the highest lead.
TextShape byte_wise_shape(const std::string& bytes) {
    std::size_t continuations = 0;
    unsigned char highest_lead = 0;
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        if ((value & 0xC0) == 0x80) ++continuations;
        if (value >= 0xC0 && value > highest_lead) highest_lead = value;
    }
    const std::uint32_t max_char = highest_lead >= 0xF0   ? 0x10FFFF
                                   : highest_lead >= 0xC4 ? 0xFFFF
                                   : highest_lead != 0    ? 0xFF
                                                          : 127;
    return TextShape{bytes.size() - continuations, max_char};
}

// Measures `bytes`, by text_shape and by the measuring two-byte conversion, and
// checks the results against the byte-wise rules: refused exactly when the validator
// refuses them (the conversion also when they hold a code point above U+FFFF), and
// otherwise their length and class. Returns whether they were well-formed.
bool measured_by_byte_wise_rules(const std::string& bytes) {
    const bool valid = first_invalid_utf8(bytes) == kUtf8Valid;
    const std::optional<TextShape> shape = text_shape(bytes);
    std::vector<std::uint16_t> units(bytes.size());
    const std::optional<TextShape> converted = utf8_to_ucs2_measured(bytes, units.data(), units.size());
    EXPECT_EQ(shape.has_value(), valid);
    if (!valid || !shape) {
        EXPECT_FALSE(converted.has_value());
        return valid;
    }
    const TextShape expected = byte_wise_shape(bytes);
    EXPECT_EQ(shape->length, expected.length);
    EXPECT_EQ(shape->max_char, expected.max_char);
    EXPECT_EQ(converted.has_value(), expected.max_char <= 0xFFFF);
    if (converted) {
        EXPECT_EQ(converted->length, expected.length);
        EXPECT_EQ(converted->max_char, expected.max_char);
        // The units are those of the character-by-character conversion.
        std::vector<std::uint16_t> one_by_one(bytes.size());
        EXPECT_EQ(utf8_to_units_checked(bytes, one_by_one.data(), one_by_one.size()), expected.length);
        units.resize(expected.length);
        one_by_one.resize(expected.length);
        EXPECT_EQ(units, one_by_one);
    }
    return true;
}

// Latin text is ASCII with two-byte sequences, which the measuring pass takes a
// block at a time: its length and class must match the byte-wise rules, and one
// bad byte anywhere (a stray or missing continuation, an overlong or three-byte
// lead) must send it back to them, at every offset of a block.
TEST(TextUnitsTest, TwoByteBlocksMatchTheByteWiseRules) {
    std::mt19937 random(7);
    const char* const units[] = {"a", " ", "\xC3\xA9", "\xC2\x80", "\xC5\x93", "\xDF\xBF"};
    const unsigned char bad[] = {0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE9, 0xF0, 'a'};
    std::size_t refused = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string bytes;
        const std::size_t target = 16 + random() % 50;
        const int wide_odds = round % 2 == 0 ? 6 : 4;  // half the rounds stay below U+0100
        while (bytes.size() < target) bytes += units[random() % wide_odds];
        if (round % 2 == 1) bytes[random() % bytes.size()] = static_cast<char>(bad[random() % sizeof bad]);
        SCOPED_TRACE(round);
        if (!measured_by_byte_wise_rules(bytes)) ++refused;
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(refused, 3000u);
}

// Text in any script mixes sequences of every length, so blocks of two-byte text
// meet three- and four-byte sequences at every offset: the same check with those at
// the edges of their ranges, and bad bytes that break the second-byte ranges (0xE0
// then 0x80, 0xED then 0xA0, 0xF0 then 0x80, 0xF4 then 0x90) or the leads.
TEST(TextUnitsTest, MixedSequenceLengthsMatchTheByteWiseRules) {
    std::mt19937 random(13);
    const char* const units[] = {"a",
                                 " ",
                                 "\xC3\xA9",
                                 "\xDF\xBF",
                                 "\xE0\xA0\x80",
                                 "\xE4\xB8\xAD",
                                 "\xED\x9F\xBF",
                                 "\xEE\x80\x80",
                                 "\xEF\xBF\xBF",
                                 "\xF0\x90\x80\x80",
                                 "\xF0\x9F\x98\x80",
                                 "\xF4\x8F\xBF\xBF"};
    const unsigned char bad[] = {0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 'a'};
    std::size_t refused = 0;
    for (int round = 0; round < 30000; ++round) {
        std::string bytes;
        const std::size_t target = 16 + random() % 60;
        const std::size_t widest = round % 3 == 0 ? 9 : 12;  // a third of the rounds stay in the basic plane
        while (bytes.size() < target) bytes += units[random() % widest];
        if (round % 2 == 1) bytes[random() % bytes.size()] = static_cast<char>(bad[random() % sizeof bad]);
        SCOPED_TRACE(round);
        if (!measured_by_byte_wise_rules(bytes)) ++refused;
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(refused, 5000u);
}

#if defined(VORLANE_BLOCK16_HAS_SSSE3_KERNEL)
// The block decoders that the measuring two-byte conversion picks from, each against
// the character-by-character conversion, whichever of them this processor would pick.
struct BlockDecoder {
    const char* label;
    bool (*available)();
    std::size_t (*decode)(const unsigned char*, std::size_t, std::uint16_t*, std::size_t, unsigned char&);
    friend void PrintTo(const BlockDecoder& decoder, std::ostream* out) { *out << decoder.label; }
};

class BlockDecoderTest : public ::testing::TestWithParam<BlockDecoder> {
protected:
    void SetUp() override {
        if (!GetParam().available()) GTEST_SKIP() << "the processor lacks " << GetParam().label;
    }
    // Accepted exactly when the checked conversion accepts the bytes, with its units,
    // and the widest lead of the byte-wise rules; nothing written past the room.
    void expect_checked_result(const std::string& bytes) const {
        std::vector<std::uint16_t> expected(bytes.size());
        const std::size_t length = utf8_to_units_checked(bytes, expected.data(), expected.size());
        std::vector<std::uint16_t> units(bytes.size() + 1, 0x5A5A);
        unsigned char highest = 0x5A;
        const std::size_t written = GetParam().decode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                      bytes.size(), units.data(), bytes.size(), highest);
        EXPECT_EQ(units[bytes.size()], 0x5A5A);
        if (length == kConversionFailed) {
            EXPECT_EQ(written, SIZE_MAX);
            return;
        }
        ASSERT_EQ(written, length);
        expected.resize(length);
        units.resize(length);
        EXPECT_EQ(units, expected);
        unsigned char widest_lead = 0;
        for (const char byte : bytes) {
            const auto value = static_cast<unsigned char>(byte);
            if (value >= 0xC0 && value > widest_lead) widest_lead = value;
        }
        EXPECT_EQ(highest, widest_lead);
    }
};

// Every ill-formed kind and characters of two to four bytes, at every offset across
// the 16- and 32-byte block edges and the last bytes, in ASCII and in letters of two
// and of three bytes.
TEST_P(BlockDecoderTest, EachSequenceAtEveryOffsetMatchesTheCheckedConversion) {
    const std::string insertions[] = {"\xC0\xAF",     "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                      "\x80",         "\xBF\xBF",     "\xFF",         "\xC3",
                                      "\xE2\x82",     "\xE2\x41",     "\xC2\x80",     "\xDF\xBF",
                                      "\xE0\xA0\x80", "\xEF\xBF\xBF", "\xF0\x90\x80\x80"};
    const char* const letters[] = {"a", "\xC3\xA9", "\xE4\xB8\xAD"};
    for (const char* letter : letters) {
        auto filler = [&](std::size_t count) {
            std::string out;
            while (out.size() + std::strlen(letter) <= count) out += letter;
            return out + std::string(count - out.size(), 'b');
        };
        for (std::size_t position = 0; position <= 72; ++position) {
            for (std::size_t after : {0, 1, 2, 3, 17, 40}) {
                for (const std::string& insertion : insertions) {
                    SCOPED_TRACE(::testing::Message() << "position " << position << " after " << after);
                    expect_checked_result(filler(position) + insertion + filler(after));
                    if (::testing::Test::HasFailure()) return;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, BlockDecoderTest,
                         ::testing::Values(BlockDecoder{"Ssse3", block16::ssse3::available,
                                                        block16::ssse3::decode_basic_plane},
                                           BlockDecoder{"Avx2", block16::avx2::available,
                                                        block16::avx2::decode_basic_plane}),
                         [](const ::testing::TestParamInfo<BlockDecoder>& info) { return info.param.label; });
#endif

}  // namespace
}  // namespace vorlane
