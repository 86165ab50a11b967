// SharedEncoder: the UTF-8 form of two- and four-byte units encoded by two threads
// is the one-thread form, whatever stands at the split (a multi-byte character, a
// surrogate), for tiny and empty inputs, and while the threads race.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/shared_encoder.hpp"
#include "stored_units.hpp"

namespace vorlane {
namespace {

std::vector<char32_t> random_text(std::mt19937& random, unsigned width, std::size_t count) {
    static constexpr char32_t kBasicPlane[] = {U'a', U'<', 0x7F, 0x80, 0xE9, 0x7FF, 0x800, 0x4E2D, 0xFFFF};
    static constexpr char32_t kAllPlanes[] = {U'a', 0xE9, 0x4E2D, 0x10000, 0x1F600, 0x10FFFF};
    std::vector<char32_t> code_points(count);
    for (char32_t& code_point : code_points) {
        code_point = width == 2 ? kBasicPlane[random() % std::size(kBasicPlane)]
                                : kAllPlanes[random() % std::size(kAllPlanes)];
    }
    return code_points;
}

// The first piece boundary at or past the middle, where a helper that measured
// unhindered takes over (none when that is the end).
std::size_t expected_split(std::size_t count, std::size_t piece_units) {
    const std::size_t split = (count / 2 + count % 2 + piece_units - 1) / piece_units * piece_units;
    return split < count ? split : count;
}

// Encodes with the helper's part fixed before this thread starts, into room for the
// longest form followed by guard bytes; checks that none past the form was written.
std::size_t encode_with_fixed_split(const StoredUnits& stored, std::size_t piece_units, std::string& out,
                                    std::size_t& helper_begin) {
    constexpr std::size_t kGuardBytes = 32;
    const std::size_t bound = utf8_length_bound(stored.units());
    std::string room(bound + kGuardBytes, '\x5A');
    SharedEncoder encoder(stored.units(), room.data(), piece_units);
    const bool started = encoder.start();
    EXPECT_EQ(started, stored.units().count > piece_units);
    encoder.join();
    const std::size_t length = encoder.run();
    helper_begin = encoder.helper_part_begin();
    if (length != kUtf8HasSurrogate) {
        EXPECT_EQ(room.find_first_not_of('\x5A', length), std::string::npos);
        out = room.substr(0, length);
    }
    return length;
}

class SharedEncoderTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(SharedEncoderTest, SplitAtEveryKindOfCharacterMatchesTheReference) {
    std::mt19937 random(GetParam());
    for (const std::size_t piece_units : {1u, 3u, 16u, 40u}) {
        for (const std::size_t count : {0u, 1u, 2u, 17u, 33u, 100u, 257u}) {
            const std::size_t split = expected_split(count, piece_units);
            for (const char32_t at_split : {U'a', char32_t{0xE9}, char32_t{0x4E2D}, char32_t{0x1F600}}) {
                if (GetParam() == 2 && at_split > 0xFFFF) continue;
                SCOPED_TRACE(testing::Message() << count << " units in pieces of " << piece_units << ", U+"
                                                << std::hex << static_cast<std::uint32_t>(at_split));
                std::vector<char32_t> code_points = random_text(random, GetParam(), count);
                // The characters on both sides of the split are the chosen one.
                if (split > 0 && split <= count) code_points[split - 1] = at_split;
                if (split < count) code_points[split] = at_split;
                const StoredUnits stored(GetParam(), code_points);
                std::string out;
                std::size_t helper_begin = 0;
                EXPECT_EQ(encode_with_fixed_split(stored, piece_units, out, helper_begin),
                          reference_utf8(code_points).size());
                EXPECT_EQ(out, reference_utf8(code_points));
                EXPECT_EQ(helper_begin, count > piece_units ? split : count);
            }
        }
    }
}

TEST_P(SharedEncoderTest, SurrogateOnEitherSideOfTheSplitIsFound) {
    std::mt19937 random(GetParam() + 100);
    constexpr std::size_t kCount = 101;
    for (const std::size_t piece_units : {1u, 8u, 25u}) {
        const std::size_t split = expected_split(kCount, piece_units);
        for (const std::size_t at : {std::size_t{0}, split - 2, split - 1, split, split + 1, kCount - 1}) {
            SCOPED_TRACE(testing::Message() << "pieces of " << piece_units << ", surrogate at " << at);
            std::vector<char32_t> code_points = random_text(random, GetParam(), kCount);
            code_points[at] = 0xD800 + static_cast<char32_t>(random() % 0x800);
            const StoredUnits stored(GetParam(), code_points);
            std::string out;
            std::size_t helper_begin = 0;
            EXPECT_EQ(encode_with_fixed_split(stored, piece_units, out, helper_begin), kUtf8HasSurrogate);
        }
    }
}

TEST_P(SharedEncoderTest, RacingThreadsWriteTheReference) {
    std::mt19937 random(GetParam() + 200);
    // Runs of ASCII between the other characters, as in markup; large enough that
    // the helper gets ahead in most rounds, and that this thread then often takes
    // over part of the helper's share.
    std::vector<char32_t> code_points = random_text(random, GetParam(), 1'000'000);
    for (std::size_t index = 0; index < code_points.size(); ++index) {
        if (index % 64 < 40) code_points[index] = U'a' + static_cast<char32_t>(index % 26);
    }
    const StoredUnits stored(GetParam(), code_points);
    const std::string expected = reference_utf8(code_points);
    std::string room(utf8_length_bound(stored.units()), '\0');
    for (int round = 0; round < 10; ++round) {
        std::fill(room.begin(), room.end(), '\0');
        SharedEncoder encoder(stored.units(), room.data(), 256);
        EXPECT_TRUE(encoder.start());
        ASSERT_EQ(encoder.run(), expected.size()) << round;
        ASSERT_EQ(room.compare(0, expected.size(), expected), 0) << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, SharedEncoderTest, ::testing::Values(2u, 4u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return info.param == 2 ? std::string("BasicPlane") : std::string("AllPlanes");
                         });

}  // namespace
}  // namespace vorlane
