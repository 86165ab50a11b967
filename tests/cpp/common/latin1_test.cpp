// Latin-1 units beside their UTF-8 form: conversion both ways and offsets, against the
// one-character-at-a-time UTF-8 encoder, for texts of every length across the
// sixteen-unit blocks with a unit beyond ASCII at every position.
#include <gtest/gtest.h>

#include <string>

#include "common/latin1.hpp"
#include "common/utf8.hpp"

namespace vorlane {
namespace {

// Encodes one unit at a time. encode_utf8 fills `bytes` and returns how many it wrote. The
// unsigned char cast keeps 0xE9 at 233 rather than a negative char.
std::string reference_utf8(const std::string& latin1) {
    std::string out;
    for (const char unit : latin1) {
        char bytes[4];
        out.append(bytes, encode_utf8(static_cast<unsigned char>(unit), bytes));
    }
    return out;
}

TEST(Latin1, ConversionAndOffsetsAtEveryPositionAcrossBlocks) {
    for (std::size_t length = 0; length <= 50; ++length) {
        // high == length places no unit beyond ASCII, which covers the all-ASCII text.
        for (std::size_t high = 0; high <= length; ++high) {
            for (const unsigned char unit : {0x80, 0xA0, 0xBF, 0xC0, 0xFF}) {
                std::string latin1(length, 'a');
                if (high < length) latin1[high] = static_cast<char>(unit);
                // A second unit beyond ASCII near the end of longer texts, so a block after the
                // first such unit is checked as well.
                if (length > 20) latin1[length - 3] = static_cast<char>(0xE9);
                const std::string expected = reference_utf8(latin1);
                ByteBuilder out;
                // The builder already holds a byte, so the conversion must append after it rather
                // than overwrite; the comparison skips it.
                out.append("<", 1);
                append_latin1_as_utf8(out, latin1);
                EXPECT_EQ(out.view().substr(1), expected) << length << " " << high;
                EXPECT_EQ(utf8_offset_of_latin1(latin1, latin1.size()), expected.size());
                for (std::size_t offset = 0; offset <= length; ++offset) {
                    const std::uint64_t utf8_offset = utf8_offset_of_latin1(latin1, offset);
                    EXPECT_EQ(utf8_offset, reference_utf8(latin1.substr(0, offset)).size());
                    // Mapping each UTF-8 offset back must return the Latin-1 position it came
                    // from.
                    EXPECT_EQ(latin1_unit_at_utf8_offset(latin1, utf8_offset), offset);
                }
                std::string back;
                ASSERT_TRUE(utf8_to_latin1(expected, back));
                EXPECT_EQ(back, latin1);
            }
        }
    }
}

TEST(Latin1, Utf8BeyondLatin1HasNoLatin1Form) {
    std::string out;
    EXPECT_TRUE(utf8_to_latin1("\xC3\xBF" "a", out));
    EXPECT_EQ(out, "\xFF" "a");
    EXPECT_FALSE(utf8_to_latin1("a\xC4\x80", out));     // U+0100
    EXPECT_FALSE(utf8_to_latin1("\xE6\x9D\xB1", out));  // U+6771
    EXPECT_FALSE(utf8_to_latin1("\xC3", out));          // cut short
}

}  // namespace
}  // namespace vorlane
