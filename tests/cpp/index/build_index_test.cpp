// build_index: the sample rule that picks a builder, names at and past the 16-bit
// limit, reserved capacity, and the 64-bit index fields.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "index/index_writer.hpp"
#include "index/structural_index.hpp"
#include "index_test_support.hpp"
#include "support/whole_index.hpp"

namespace vorlane::index_testing {
namespace {

// The index stores offsets and ends as 64-bit values, a name's length in 16 bits and a tag kind in
// one byte. The 16-bit length makes 65535 the longest name, which LongNames checks.
static_assert(std::is_same_v<decltype(StructuralIndex::tag_starts)::value_type, std::uint64_t>);
static_assert(std::is_same_v<decltype(StructuralIndex::tag_ends)::value_type, std::uint64_t>);
static_assert(std::is_same_v<decltype(NameRef::offset), std::uint64_t>);
static_assert(std::is_same_v<decltype(NameRef::length), std::uint16_t>);
static_assert(std::is_same_v<decltype(TextRange::start), std::uint64_t>);
static_assert(std::is_same_v<decltype(TextRange::end), std::uint64_t>);
static_assert(sizeof(TagKind) == 1);

std::string repeat(char byte, std::size_t count) { return std::string(count, byte); }

struct ChoiceCase {
    const char* label;
    std::string input;
    bool bitmap;
};

// Lets a failing case print its label instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const ChoiceCase& c) { return out << c.label; }

class BuilderChoice : public ::testing::TestWithParam<ChoiceCase> {};

// The expected choices follow one rule: bitmap only when the double quotes among the first 4096
// bytes exceed five per '<'. With no '<' at all, the threshold is the same as for one.
TEST_P(BuilderChoice, FollowsQuoteRatioOfSample) {
    EXPECT_EQ(prefers_bitmap_builder(GetParam().input), GetParam().bitmap);
}

// For example, "<<" plus 11 quotes gives 11 > 2 × 5 and picks the bitmap builder, while 10 does
// not. In QuotesInsideSampleCount the six quotes are bytes 4090 to 4095, the sample's last. In
// QuotesPastSampleDoNotCount the sample ends before any quote. AttributeHeavyTag has 12 quotes per
// two '<', and RecordTag has 4 per one.
INSTANTIATE_TEST_SUITE_P(
    Samples, BuilderChoice,
    ::testing::Values(
        ChoiceCase{"EmptyIsSequential", "", false},
        ChoiceCase{"RatioExactlyFiveIsSequential", "<" + repeat('"', 5), false},
        ChoiceCase{"RatioAboveFiveIsBitmap", "<" + repeat('"', 6), true},
        ChoiceCase{"TwoOpensTenQuotesIsSequential", "<<" + repeat('"', 10), false},
        ChoiceCase{"TwoOpensElevenQuotesIsBitmap", "<<" + repeat('"', 11), true},
        ChoiceCase{"NoOpenSixQuotesIsBitmap", repeat('"', 6), true},
        ChoiceCase{"NoOpenFiveQuotesIsSequential", repeat('"', 5), false},
        ChoiceCase{"ApostrophesAreNotCounted", "<" + repeat('\'', 100), false},
        ChoiceCase{"QuotesInsideSampleCount", "<" + repeat('x', 4089) + repeat('"', 6), true},
        ChoiceCase{"QuotesPastSampleDoNotCount", "<" + repeat('x', 4095) + repeat('"', 600), false},
        ChoiceCase{"AttributeHeavyTag", "<r a=\"\" b=\"\" c=\"\" d=\"\" e=\"\" f=\"\"/><", true},
        ChoiceCase{"RecordTag", "<r a=\"1\" b=\"2\"/>", false}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.label); });

TEST(BuildIndexTest, QuoteDenseInputRunsBitmapBuilder) {
    // Twelve quotes per two '<': the bitmap builder ignores the trailing '<'.
    const std::string input = "<r a=\"\" b=\"\" c=\"\" d=\"\" e=\"\" f=\"\"/><";
    // The tag's "/>" sits at bytes 32 and 33, so its entry ends at 33; the '<' at byte 34 makes no
    // entry.
    expect_outcome(input, build_index(input), Expected{{{0, 33, TagKind::SelfClosing, "r"}}, {}});
    // The sequential builder fails on the same input, so the result above can only have come from
    // the bitmap builder.
    ASSERT_FALSE(build_index_sequential(input).ok());
}

TEST(BuildIndexTest, RatioOfFiveRunsSequentialBuilder) {
    // Ten quotes per two '<': the sequential builder rejects the trailing '<'.
    const std::string input = "<r a=\"\" b=\"\" c=\"\" d=\"\" e=\"\"/><";
    // The error names the trailing '<' at the last byte. The bitmap builder accepts this input,
    // which shows the sequential one ran.
    expect_outcome(input, build_index(input), ScanError{ScanError::Kind::UnclosedTag, input.size() - 1});
    ASSERT_TRUE(build_index_bitmap(input).ok());
}

TEST(BuildIndexTest, EmptyInputGivesEmptyIndex) {
    // Empty input also samples as sequential, as EmptyIsSequential shows.
    expect_outcome("", build_index(""), Expected{});
}

// One tag whose name is built from 'n' bytes, placed between prefix and suffix; open_offset is its
// '<', e.g. 3 after "<r>".
struct LongNameCase {
    const char* label;
    std::string prefix;
    std::string suffix;
    std::uint64_t open_offset;
    TagKind kind;
    std::uint64_t end_from_input_end;  // entry end = input length - this
};

std::ostream& operator<<(std::ostream& out, const LongNameCase& c) { return out << c.label; }

class LongNames : public ::testing::TestWithParam<std::tuple<Builder, LongNameCase>> {};

TEST_P(LongNames, NameOf65535BytesIsIndexed) {
    const auto& [builder, test_case] = GetParam();
    // In every case the suffix puts the tag's closing '>' 5 bytes before the input's end, just
    // ahead of a four-byte "</r>" or "<r/>".
    const std::string input = test_case.prefix + repeat('n', 65535) + test_case.suffix;
    const auto result = run_builder(builder, input);
    ASSERT_TRUE(result.ok()) << describe(result.error());
    const StructuralIndex& index = result.value();
    std::size_t found = index.size();
    // Finds the entry starting at open_offset. found stays at size() if none does, which the
    // assertion below rejects.
    for (std::size_t i = 0; i < index.size(); ++i) {
        if (index.tag_starts[i] == test_case.open_offset) found = i;
    }
    ASSERT_LT(found, index.size());
    EXPECT_EQ(index.tag_kinds[found], test_case.kind);
    EXPECT_EQ(index.tag_names[found].length, 65535u);
    // name_offset_for gives where the name begins for that kind of tag.
    EXPECT_EQ(index.tag_names[found].offset, name_offset_for(test_case.kind, test_case.open_offset));
    EXPECT_EQ(index.tag_ends[found], input.size() - test_case.end_from_input_end);
}

TEST_P(LongNames, NameOf65536BytesIsRefusedAtItsLessThan) {
    const auto& [builder, test_case] = GetParam();
    const std::string input = test_case.prefix + repeat('n', 65536) + test_case.suffix;
    // This is one byte past the 16-bit limit. The error names the tag's '<', not the place where
    // the name overflows.
    expect_outcome(input, run_builder(builder, input),
                   ScanError{ScanError::Kind::NameTooLong, test_case.open_offset});
}

// Each of the four tags runs under both builders, giving eight instances named builder_label.
INSTANTIATE_TEST_SUITE_P(
    BothBuilders, LongNames,
    ::testing::Combine(
        ::testing::Values(Builder::Sequential, Builder::Bitmap),
        ::testing::Values(LongNameCase{"StartTag", "<r><", " k='v'></r>", 3, TagKind::Open, 5},
                          LongNameCase{"EmptyElementTag", "<r><", "/></r>", 3, TagKind::SelfClosing, 5},
                          LongNameCase{"EndTag", "<r></", "></r>", 3, TagKind::Close, 5},
                          LongNameCase{"InstructionTarget", "<?", "?><r/>", 0, TagKind::ProcessingInstruction,
                                       5})),
    [](const ::testing::TestParamInfo<LongNames::ParamType>& info) {
        return std::string(builder_name(std::get<0>(info.param))) + "_" + std::get<1>(info.param).label;
    });

TEST(LongNameTest, UnclosedLongNameReportsUnclosedTag) {
    const std::string input = "<r><" + repeat('n', 70000);
    for (Builder builder : {Builder::Sequential, Builder::Bitmap}) {
        SCOPED_TRACE(builder_name(builder));
        // With no '>' anywhere, a name well past 65535 bytes is reported as unclosed at its '<'
        // rather than as too long.
        expect_outcome(input, run_builder(builder, input), ScanError{ScanError::Kind::UnclosedTag, 3});
    }
}

class ReservedCapacity : public ::testing::TestWithParam<Builder> {};

TEST_P(ReservedCapacity, ShortInputReservesOneEntryPerOpen) {
    // One element holding 2,000 bytes of text: two entries, one text range.
    const std::string input = "<r>" + repeat('t', 2000) + "</r>";
    const auto result = run_builder(GetParam(), input);
    ASSERT_TRUE(result.ok());
    const StructuralIndex& index = result.value();
    ASSERT_EQ(index.size(), 2u);
    // Only the two '<' count here; the 2,000 text bytes do not add to the estimate.
    EXPECT_EQ(index_build::estimated_entry_count(input), 2u);
    EXPECT_GE(index.tag_starts.capacity(), 2u);
    EXPECT_GE(index.tag_names.capacity(), 2u);
    EXPECT_GE(index.text_ranges.capacity(), 1u);
}

TEST_P(ReservedCapacity, UniformLargeInputNeedsNoRegrowth) {
    // Each 28-byte row adds an open entry and a close entry, about 14,600 rows in 400 KiB.
    std::string input = "<all>";
    while (input.size() < (std::size_t{400} << 10)) input += "<row id=\"7\">some text</row>\n";
    input += "</all>";
    const auto result = run_builder(GetParam(), input);
    ASSERT_TRUE(result.ok());
    const StructuralIndex& index = result.value();
    const std::size_t estimate = index_build::estimated_entry_count(input);
    EXPECT_GE(estimate, index.size());
    // The estimate must cover the real count and overshoot it by at most 30% plus 64 entries.
    EXPECT_LE(estimate, index.size() * 13 / 10 + 64);
    // Reserved once: a regrown array would hold about twice its first capacity.
    for (const std::size_t capacity : {index.tag_starts.capacity(), index.tag_ends.capacity(),
                                       index.tag_kinds.capacity(), index.tag_names.capacity(),
                                       index.text_ranges.capacity()}) {
        // Equal, not merely at least: every array was reserved once to the estimate and never
        // grew.
        EXPECT_EQ(capacity, estimate);
    }
}

TEST(EstimatedEntryCount, SamplesTheStartTheMiddleAndTheEnd) {
    // Sparse everywhere but in the last sample: the estimate still sees the tags there.
    const std::string sparse(std::size_t{200} << 10, 't');
    std::string dense;
    while (dense.size() < (std::size_t{16} << 10)) dense += "<a/>";
    const std::string input = "<r>" + sparse + dense + "</r>";
    // The bound, 3 × 4,096 = 12,288, is three times the tags the dense tail holds.
    EXPECT_GE(index_build::estimated_entry_count(input), std::size_t{4096} * 3);
}

TEST(EstimatedEntryCount, NeverMoreThanOneEntryPerTwoBytes) {
    std::string input;
    while (input.size() < (std::size_t{100} << 10)) input += "<<<<";
    // 102,400 bytes, all '<', would allow one entry per byte, but the estimate is capped at half,
    // 51,200. Empty input estimates zero.
    EXPECT_EQ(index_build::estimated_entry_count(input), input.size() / 2);
    EXPECT_EQ(index_build::estimated_entry_count(""), 0u);
}

INSTANTIATE_TEST_SUITE_P(BothBuilders, ReservedCapacity,
                         ::testing::Values(Builder::Sequential, Builder::Bitmap),
                         [](const ::testing::TestParamInfo<Builder>& info) {
                             return std::string(builder_name(info.param));
                         });

}  // namespace
}  // namespace vorlane::index_testing
