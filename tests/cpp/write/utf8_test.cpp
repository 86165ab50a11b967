// UTF-8 validation: a table of valid, invalid, truncated, overlong and surrogate
// sequences with the offset of the first bad byte, and agreement with a decoding
// reference at every position around the block-wise ASCII fast path, of
// first_invalid_utf8 and of each block validator it may use.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>

#include "common/utf8.hpp"

namespace vorlane {
namespace {

struct Utf8Case {
    const char* label;
    std::string bytes;
    std::size_t expected;  // kUtf8Valid or the offset of the first bad sequence
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, FindsTheFirstInvalidOffset) {
    EXPECT_EQ(first_invalid_utf8(GetParam().bytes), GetParam().expected);
    EXPECT_EQ(is_valid_utf8(GetParam().bytes), GetParam().expected == kUtf8Valid);
}

std::string utf8_case_name(const ::testing::TestParamInfo<Utf8Case>& info) { return info.param.label; }

INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Test,
    ::testing::Values(
        Utf8Case{"Empty", "", kUtf8Valid},
        Utf8Case{"Ascii", "plain <xml/> text", kUtf8Valid},
        Utf8Case{"NulIsValid", std::string("a\0b", 3), kUtf8Valid},
        Utf8Case{"TwoByte", "\xC2\x80\xDF\xBF", kUtf8Valid},
        Utf8Case{"ThreeByte", "\xE0\xA0\x80\xE2\x82\xAC\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", kUtf8Valid},
        Utf8Case{"FourByte", "\xF0\x90\x80\x80\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", kUtf8Valid},
        Utf8Case{"MixedLong", std::string(40, 'a') + "\xC3\xA9" + std::string(20, 'b') + "\xF0\x9F\x98\x80", kUtf8Valid},
        Utf8Case{"LoneContinuation", "ab\x80", 2},
        Utf8Case{"LeadC0Overlong", "\xC0\x80", 0},
        Utf8Case{"LeadC1Overlong", "x\xC1\xBF", 1},
        Utf8Case{"ThreeByteOverlong", "\xE0\x9F\xBF", 0},
        Utf8Case{"FourByteOverlong", "\xF0\x8F\xBF\xBF", 0},
        Utf8Case{"SurrogateLow", "ok\xED\xA0\x80", 2},
        Utf8Case{"SurrogateHigh", "\xED\xBF\xBF", 0},
        Utf8Case{"AboveMaximum", "\xF4\x90\x80\x80", 0},
        Utf8Case{"LeadF5", "\xF5\x80\x80\x80", 0},
        Utf8Case{"LeadFF", "abc\xFF", 3},
        Utf8Case{"TruncatedTwoByte", "abc\xC3", 3},
        Utf8Case{"TruncatedThreeByte", "\xE2\x82", 0},
        Utf8Case{"TruncatedFourByte", "a\xF0\x9F\x98", 1},
        Utf8Case{"ContinuationMissingMidSequence", "\xE2\x41\xAC", 0},
        Utf8Case{"ThirdByteNotContinuation", "\xE2\x82\x41", 0},
        Utf8Case{"FourthByteNotContinuation", "\xF0\x9F\x98\x41", 0},
        Utf8Case{"BadAfterValidMultibyte", "\xC3\xA9\xC3\xA9\xC3", 4},
        Utf8Case{"BadAfterSixteenAscii", std::string(16, 'q') + "\x80", 16},
        Utf8Case{"BadAfterTwentyFiveAscii", std::string(25, 'q') + "\xC3(", 25},
        Utf8Case{"BadDeepInLongInput", std::string(1000, 'z') + "\xC3\xA9" + std::string(7, 'z') + "\xED\xA0\x80",
                 1009}),
    utf8_case_name);

// Decodes code point by code point and checks the value ranges, independently of
// the byte-range table used by the validator.
std::size_t reference_first_invalid(const std::string& bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        auto lead = static_cast<unsigned char>(bytes[offset]);
        std::size_t length;
        std::uint32_t value;
        std::uint32_t minimum;
        if (lead < 0x80) {
            ++offset;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, value = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, value = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, value = lead & 0x07, minimum = 0x10000;
        } else {
            return offset;
        }
        if (bytes.size() - offset < length) return offset;
        for (std::size_t index = 1; index < length; ++index) {
            auto next = static_cast<unsigned char>(bytes[offset + index]);
            if ((next & 0xC0) != 0x80) return offset;
            value = (value << 6) | (next & 0x3F);
        }
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return offset;
        offset += length;
    }
    return kUtf8Valid;
}

TEST(Utf8SweepTest, EveryPositionAroundTheFastPathMatchesTheReference) {
    const std::string insertions[] = {"\x80", "\xC3", "\xC3\xA9", "\xE2\x82\xAC", "\xED\xA0\x80",
                                      "\xF0\x9F\x98\x80", "\xF4\x90\x80\x80", "\xC0\xAF", "\xFE"};
    for (std::size_t total = 0; total < 40; ++total) {
        for (std::size_t position = 0; position <= total; ++position) {
            for (const std::string& insertion : insertions) {
                std::string bytes(total, 'a');
                bytes.insert(position, insertion);
                ASSERT_EQ(first_invalid_utf8(bytes), reference_first_invalid(bytes))
                    << "length " << total << " position " << position;
            }
        }
    }
}

TEST(Utf8SweepTest, RandomInputsMatchTheReference) {
    std::mt19937 generator(20240611);
    std::uniform_int_distribution<int> length_of(0, 64);
    std::uniform_int_distribution<int> kind_of(0, 9);
    std::uniform_int_distribution<int> any_byte(0, 255);
    const std::string pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "<x/>"};
    for (int round = 0; round < 20000; ++round) {
        std::string bytes;
        int count = length_of(generator);
        for (int index = 0; index < count; ++index) {
            int kind = kind_of(generator);
            if (kind < 5) {
                bytes += pieces[kind];
            } else if (kind == 5) {
                bytes.push_back(static_cast<char>(any_byte(generator)));
            } else {
                bytes += std::string(8, 'b');
            }
        }
        ASSERT_EQ(first_invalid_utf8(bytes), reference_first_invalid(bytes)) << "round " << round;
    }
}

// Every lead and second byte, with third and fourth bytes that continue or stop the
// sequence, placed across the boundaries of the sixteen- and sixty-four-byte blocks.
TEST(Utf8SweepTest, EveryTwoBytePrefixAcrossBlockBoundariesMatchesTheReference) {
    const char thirds[] = {'\x80', '\xBF', 'a'};
    const char fourths[] = {'\x80', 'a'};
    for (std::size_t position : {13, 14, 15, 61, 62, 63, 78}) {
        for (unsigned pair = 0; pair < 0x10000; ++pair) {
            if ((pair >> 8) < 0x80) continue;
            for (char third : thirds) {
                for (char fourth : fourths) {
                    std::string bytes(80, 'x');
                    bytes[position] = static_cast<char>(pair >> 8);
                    if (position + 1 < bytes.size()) bytes[position + 1] = static_cast<char>(pair & 0xFF);
                    if (position + 2 < bytes.size()) bytes[position + 2] = third;
                    if (position + 3 < bytes.size()) bytes[position + 3] = fourth;
                    ASSERT_EQ(first_invalid_utf8(bytes), reference_first_invalid(bytes))
                        << "position " << position << " pair " << pair;
                }
            }
        }
    }
}

#if defined(VORLANE_BLOCK16_HAS_SSSE3_KERNEL)
// The block validators that first_invalid_utf8 picks from, each checked against the
// reference on its own, whichever of them this processor would pick.
struct BlockValidator {
    const char* label;
    bool (*available)();
    bool (*is_valid)(const char*, std::size_t);
    friend void PrintTo(const BlockValidator& validator, std::ostream* out) { *out << validator.label; }
};

class BlockValidatorTest : public ::testing::TestWithParam<BlockValidator> {
protected:
    void SetUp() override {
        if (!GetParam().available()) GTEST_SKIP() << "the processor lacks " << GetParam().label;
    }
    void expect_reference_verdict(const std::string& bytes, const std::string& context) const {
        ASSERT_EQ(GetParam().is_valid(bytes.data(), bytes.size()), reference_first_invalid(bytes) == kUtf8Valid)
            << context;
    }
};

// `count` bytes of well-formed filler: ASCII, or two-byte letters (one 'a' to make
// an odd count), so that the blocks around an insertion hold bytes beyond ASCII.
std::string filler(std::size_t count, bool ascii) {
    if (ascii) return std::string(count, 'a');
    std::string out;
    for (std::size_t index = 0; index + 1 < count; index += 2) out += "\xC3\xA9";
    if (count % 2 != 0) out += 'a';
    return out;
}

// Every ill-formed kind and valid characters of two to four bytes, at every offset
// across the 32-, 64-, 96- and 128-byte block edges, followed by nothing (the end
// of the input), a few bytes, or more than the 64 or 128 bytes an ASCII skip takes.
TEST_P(BlockValidatorTest, EachSequenceAtEveryOffsetAcrossBlockEdgesMatchesTheReference) {
    const std::string insertions[] = {
        "\xC0\xAF", "\xC1\xBF", "\xE0\x9F\xBF", "\xF0\x8F\xBF\xBF",           // overlong 2, 3, 4
        "\xED\xA0\x80", "\xED\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80",  // surrogate, above U+10FFFF
        "\x80", "\xBF\xBF", "\xFF",                                              // lone continuations, no lead
        "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xE2\x41", "\xF0\x9F\x41\x80",      // truncated leads
        "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEF\xBF\xBF",  // valid
        "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF"};
    for (bool ascii : {true, false}) {
        for (std::size_t position = 0; position <= 136; ++position) {
            for (std::size_t after : {0, 1, 2, 3, 140}) {
                for (const std::string& insertion : insertions) {
                    expect_reference_verdict(filler(position, ascii) + insertion + filler(after, ascii),
                                             "position " + std::to_string(position) + " after " +
                                                 std::to_string(after) + (ascii ? " ascii" : " letters"));
                }
            }
        }
    }
}

// Seeded random buffers of characters and ASCII runs long enough for the skip,
// half of them with one byte replaced by an arbitrary one.
TEST_P(BlockValidatorTest, RandomBuffersMatchTheReference) {
    std::mt19937 generator(20261213);
    const std::string pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "<x/>", std::string(64, 'b')};
    std::size_t valid_count = 0;
    const int rounds = 4000;
    for (int round = 0; round < rounds; ++round) {
        std::string bytes;
        const std::size_t piece_count = generator() % 120;
        for (std::size_t index = 0; index < piece_count; ++index) bytes += pieces[generator() % 6];
        if (!bytes.empty() && generator() % 2 == 0) bytes[generator() % bytes.size()] = static_cast<char>(generator());
        expect_reference_verdict(bytes, "round " + std::to_string(round));
        valid_count += reference_first_invalid(bytes) == kUtf8Valid;
    }
    EXPECT_GT(valid_count, rounds / 3u);
    EXPECT_LT(valid_count, rounds * 9u / 10u);
}

INSTANTIATE_TEST_SUITE_P(Kernels, BlockValidatorTest,
                         ::testing::Values(BlockValidator{"Ssse3", block16::ssse3::available,
                                                          block16::ssse3::is_valid_utf8},
                                           BlockValidator{"Avx2", block16::avx2::available,
                                                          block16::avx2::is_valid_utf8}),
                         [](const ::testing::TestParamInfo<BlockValidator>& info) { return info.param.label; });
#endif

}  // namespace
}  // namespace vorlane
