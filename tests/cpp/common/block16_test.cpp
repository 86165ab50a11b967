// The sixteen-byte block against a byte-by-byte model, for each implementation the
// target can run (on x86 both, whichever one the build selected): every byte value
// in every lane through the comparisons, masks and sums; the short load at every
// length; the 8-, 16- and 32-bit lane operations; widening and narrowing.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "common/block16.hpp"

namespace vorlane {
namespace {

using Bytes = std::array<std::uint8_t, 16>;

// Stores the block's sixteen bytes into an array, so whole blocks compare with one EXPECT_EQ on
// std::array. The block is taken by value, and the same sixteen bytes are written whatever lane
// width built them.
template <typename Block>
Bytes lanes_of(Block block) {
    Bytes out;
    block.store(out.data());
    return out;
}

// The lanes a comparison true at the bytes `matches` must give.
template <typename Predicate>
Bytes model_lanes(const Bytes& bytes, Predicate matches) {
    Bytes out;
    // Every lane becomes 0xFF where the predicate holds and 0x00 elsewhere, the all-or-nothing
    // form the block's comparisons are expected to give.
    for (std::size_t lane = 0; lane < 16; ++lane) out[lane] = matches(bytes[lane]) ? 0xFF : 0x00;
    return out;
}

unsigned model_bits(const Bytes& bytes) {
    unsigned mask = 0;
    // The top bit of each byte goes to bit `lane`, with lane 0 as bit 0: bytes {0x80, 0x7F, 0xFF,
    // 0, ...} give 0b101, that is 5. For a comparison result the top bit is set exactly where the
    // lane is 0xFF, so the mask marks the matching lanes.
    for (std::size_t lane = 0; lane < 16; ++lane) mask |= static_cast<unsigned>(bytes[lane] >> 7) << lane;
    return mask;
}

// Sixteen consecutive byte values from `first` on, wrapping: over the 256 rotations
// every byte value stands in every lane.
Bytes rotation(unsigned first) {
    Bytes bytes;
    // The cast wraps, so first 250 gives 250 to 255 and then 0 to 9.
    for (unsigned lane = 0; lane < 16; ++lane) bytes[lane] = static_cast<std::uint8_t>(first + lane);
    return bytes;
}

// Empty fixture: each TYPED_TEST below runs once for every type in Implementations.
template <typename Block>
class Block16Test : public ::testing::Test {};

#if defined(__SSE2__)
using Implementations = ::testing::Types<block16::PortableBlock, block16::Sse2Block>;
#else
using Implementations = ::testing::Types<block16::PortableBlock>;
#endif
// Gives each instantiation a readable suffix in the test names. Any type other than PortableBlock
// is named Sse2, which is right while the list holds only these two.
struct ImplementationName {
    template <typename Block>
    static std::string GetName(int) {
        return std::is_same_v<Block, block16::PortableBlock> ? "Portable" : "Sse2";
    }
};
TYPED_TEST_SUITE(Block16Test, Implementations, ImplementationName);

// Low and High are template arguments because in_range takes them at compile time. With
// rotation(0) and the range 0x09 to 0x0D, lanes 9 to 13 are 0xFF and bits() must be 0x3E00.
template <typename Block, unsigned char Low, unsigned char High>
void expect_range(const Bytes& bytes) {
    // Printed as unsigned so that the bounds show as numbers, not characters.
    SCOPED_TRACE(::testing::Message() << "range " << unsigned{Low} << " to " << unsigned{High});
    const Bytes expected = model_lanes(bytes, [](std::uint8_t byte) { return byte >= Low && byte <= High; });
    const Block lanes = Block::load(bytes.data()).template in_range<Low, High>();
    EXPECT_EQ(lanes_of(lanes), expected);
    EXPECT_EQ(lanes.bits(), model_bits(expected));
}

TYPED_TEST(Block16Test, ComparisonsMasksAndSumsFollowTheBytes) {
    using Block = TypeParam;
    for (unsigned first = 0; first < 256; ++first) {
        SCOPED_TRACE(first);
        const Bytes bytes = rotation(first);
        const Block block = Block::load(bytes.data());
        EXPECT_EQ(lanes_of(block), bytes);
        // On a loaded block, bits() is the top-bit mask of the raw bytes: rotation(0x78) holds
        // 0x78 to 0x87, so lanes 8 to 15 set their bits and the mask is 0xFF00.
        EXPECT_EQ(block.bits(), model_bits(bytes));
        // any() is held to the top-bit mask, not to nonzero bytes: rotation(0) has nonzero bytes
        // yet must give false.
        EXPECT_EQ(block.any(), model_bits(bytes) != 0);
        unsigned total = 0;
        for (std::uint8_t byte : bytes) total += byte;
        // Sixteen bytes sum to at most 16 * 255 = 4080, so the model never overflows, and
        // sum_bytes must give the full total, not a value wrapped at 256.
        EXPECT_EQ(block.sum_bytes(), total);
        // Needles at zero, all ones and both sides of the 0x7F/0x80 boundary, where a signed byte
        // comparison would part from an unsigned one.
        for (unsigned needle : {0x00u, 0x09u, 0x3Cu, 0x7Fu, 0x80u, 0xC3u, 0xFFu}) {
            const Bytes expected = model_lanes(bytes, [&](std::uint8_t byte) { return byte == needle; });
            EXPECT_EQ(lanes_of(block.eq(static_cast<std::uint8_t>(needle))), expected) << needle;
            EXPECT_EQ(block.eq(static_cast<std::uint8_t>(needle)).bits(), model_bits(expected)) << needle;
        }
        const Bytes any_of = model_lanes(bytes, [](std::uint8_t byte) { return byte == '<' || byte == 0xE0; });
        // True where a lane equals either template byte: one ASCII value and one with its top bit
        // set.
        EXPECT_EQ(lanes_of(block16::eq_any<'<', 0xE0>(block)), any_of);
        // One range for each way the SSE2 implementation compares.
        expect_range<Block, 0x00, 0xFF>(bytes);
        expect_range<Block, 0x80, 0xFF>(bytes);
        expect_range<Block, 0x00, 0x0D>(bytes);
        expect_range<Block, 0x20, 0x7F>(bytes);
        expect_range<Block, 0x09, 0x0D>(bytes);
        expect_range<Block, 0x80, 0xBF>(bytes);
        expect_range<Block, 0xC2, 0xDF>(bytes);
        expect_range<Block, 0xF0, 0xFF>(bytes);
        // A range that straddles 0x7F/0x80.
        expect_range<Block, 0x41, 0x90>(bytes);
    }
}

// The bytes sit at the very end of their allocation, so that a read past them shows
// under the address sanitizer.
TYPED_TEST(Block16Test, ShortLoadHoldsExactlyItsBytes) {
    // Distinct nonzero bytes, so a lane taken from the wrong position, or left unzeroed, differs
    // from the expected value.
    static constexpr std::uint8_t kSource[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                                 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    for (std::size_t count = 0; count <= 16; ++count) {
        SCOPED_TRACE(count);
        const std::vector<std::uint8_t> bytes(kSource, kSource + count);
        const Bytes lanes = lanes_of(TypeParam::load_short(bytes.data(), count));
        for (std::size_t lane = 0; lane < 16; ++lane) {
            // Lanes past `count` must be zero, not whatever followed in memory.
            EXPECT_EQ(lanes[lane], lane < count ? bytes[lane] : 0) << "lane " << lane;
        }
    }
}

// The same loads from inside a longer buffer whose other bytes are all ones, at each
// length and at offsets of either alignment: no neighbouring byte may reach a lane.
TYPED_TEST(Block16Test, ShortLoadTakesNoNeighbouringByte) {
    for (std::size_t offset : {std::size_t{16}, std::size_t{21}}) {
        for (std::size_t count = 0; count <= 16; ++count) {
            SCOPED_TRACE(::testing::Message() << "offset " << offset << ", count " << count);
            std::array<std::uint8_t, 64> buffer;
            buffer.fill(0xFF);
            for (std::size_t index = 0; index < count; ++index) {
                // Values 1 to count are neither 0 nor 0xFF, so a lane holding a loaded byte cannot
                // be mistaken for padding or for a neighbour.
                buffer[offset + index] = static_cast<std::uint8_t>(index + 1);
            }
            const Bytes lanes = lanes_of(TypeParam::load_short(buffer.data() + offset, count));
            for (std::size_t lane = 0; lane < 16; ++lane) EXPECT_EQ(lanes[lane], lane < count ? lane + 1 : 0) << lane;
        }
    }
}

// Random lanes of one width, the edge values among them, through the lane
// operations: each lane on its own, nothing carried across.
template <typename Block, typename Lane, typename SignedLane>
void expect_lane_operations(std::mt19937& random) {
    // 16, 8 or 4 lanes for 8-, 16- or 32-bit lanes.
    constexpr std::size_t kLanes = 16 / sizeof(Lane);
    constexpr Lane kAllOnes = std::numeric_limits<Lane>::max();
    // The casts truncate for narrow lanes: for uint8_t, 0xD800 becomes 0. kAllOnes >> 1 is the
    // largest signed value of the width, such as 0x7FFF.
    const Lane picks[] = {0, 1, 0x7F, static_cast<Lane>(0x80), kAllOnes, kAllOnes >> 1, static_cast<Lane>(0xD800)};
    std::array<Lane, kLanes> left, right, equal, sum, difference;
    std::int64_t signed_total = 0;
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
        // Half the lanes take an edge value and the rest a truncated random word. Right equals
        // left about a third of the time, so eq sees both outcomes.
        left[lane] = random() % 2 ? picks[random() % 7] : static_cast<Lane>(random());
        right[lane] = random() % 3 == 0 ? left[lane] : picks[random() % 7];
        // Each lane is read as signed, so a 16-bit lane of 0xFFFF counts as -1. A 64-bit total
        // cannot overflow over eight or four lanes.
        signed_total += static_cast<SignedLane>(left[lane]);
    }
    const Block a = Block::load(left.data());
    const Block b = Block::load(right.data());
    a.template eq<Lane>(b).store(equal.data());
    a.template add<Lane>(b).store(sum.data());
    a.template sub<Lane>(b).store(difference.data());
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
        EXPECT_EQ(equal[lane], left[lane] == right[lane] ? kAllOnes : 0) << lane;
        // Operands promote to int, so the cast brings the model back to the lane width: for bytes,
        // 0xFF + 0x01 gives 0x00, with no carry into the next lane.
        EXPECT_EQ(sum[lane], static_cast<Lane>(left[lane] + right[lane])) << lane;
        EXPECT_EQ(difference[lane], static_cast<Lane>(left[lane] - right[lane])) << lane;
    }
    // A splat compared either way round must give the same lanes.
    EXPECT_EQ(lanes_of(Block::template splat<Lane>(right[0]).template eq<Lane>(b)),
              lanes_of(b.template eq<Lane>(Block::template splat<Lane>(right[0]))));
    // For byte lanes the call is discarded at compile time and never instantiated.
    if constexpr (sizeof(Lane) > 1) {
        EXPECT_EQ(a.template sum<SignedLane>(), signed_total);
    }
}

TYPED_TEST(Block16Test, LaneOperationsKeepToTheirLanes) {
    // A fixed seed makes failures reproducible. The three widths draw in turn from the one
    // generator.
    std::mt19937 random(5);
    for (int round = 0; round < 300; ++round) {
        expect_lane_operations<TypeParam, std::uint8_t, std::int8_t>(random);
        expect_lane_operations<TypeParam, std::uint16_t, std::int16_t>(random);
        expect_lane_operations<TypeParam, std::uint32_t, std::int32_t>(random);
    }
}

template <typename Block, typename Unit>
void expect_narrowed(const std::array<Unit, 16>& units) {
    // Units below 0x80 must arrive as the same byte. For other units only the mask is checked, not
    // the byte stored: 0x100 in lane 2 must set bit 2.
    const Block narrowed = Block::load_narrowed(units.data());
    const Bytes lanes = lanes_of(narrowed);
    unsigned non_ascii = 0;
    for (std::size_t lane = 0; lane < 16; ++lane) {
        if (units[lane] < 0x80) {
            EXPECT_EQ(lanes[lane], units[lane]) << lane;
        } else {
            non_ascii |= 1u << lane;
        }
    }
    EXPECT_EQ(narrowed.bits(), non_ascii);
}

TYPED_TEST(Block16Test, UnitsWidenAndNarrow) {
    using Block = TypeParam;
    // Steps of 15 give eighteen rotations, from 0 to 255.
    for (unsigned first = 0; first < 256; first += 15) {
        const Bytes bytes = rotation(first);
        std::array<std::uint16_t, 16> units16;
        std::array<std::uint32_t, 16> units32;
        // Each byte is zero-extended, so 0xFF must become 0x00FF or 0x000000FF, not a
        // sign-extended value.
        Block::load(bytes.data()).store_widened(units16.data());
        Block::load(bytes.data()).store_widened(units32.data());
        for (std::size_t lane = 0; lane < 16; ++lane) {
            EXPECT_EQ(units16[lane], bytes[lane]);
            EXPECT_EQ(units32[lane], bytes[lane]);
        }
        expect_narrowed<Block>(bytes);
    }
    // Values at and around 0x80, 0x100, 0x800, 0x8000 and 0x10000. Several, such as 0x100 and
    // 0x807F, have a low byte below 0x80, so narrowing by truncation would wrongly pass them as
    // ASCII.
    const std::uint32_t values[] = {0x00, 0x41, 0x7F, 0x80, 0xFF, 0x100, 0x17F, 0x7FF, 0x800,
                                    0x7FFF, 0x8000, 0x807F, 0xD800, 0xFFFF, 0x10000, 0x10FFFF};
    for (std::size_t shift = 0; shift < 16; ++shift) {
        std::array<std::uint16_t, 16> units16;
        std::array<std::uint32_t, 16> units32;
        for (std::size_t lane = 0; lane < 16; ++lane) {
            units32[lane] = values[(lane + shift) % 16];
            // Values beyond 0xFFFF are replaced by 0x41 for the 16-bit copy; truncated, 0x10000
            // would become 0.
            units16[lane] = static_cast<std::uint16_t>(units32[lane] > 0xFFFF ? 0x41 : units32[lane]);
        }
        expect_narrowed<Block>(units16);
        expect_narrowed<Block>(units32);
    }
}

}  // namespace
}  // namespace vorlane
