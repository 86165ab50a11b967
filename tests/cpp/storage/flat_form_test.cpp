// The flat form of a node tree: what the writer writes checks and walks back the
// same, and the check refuses every form that is cut short or names what is not there.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "storage/flat_form.hpp"

namespace vorlane {
namespace {

std::string written(const FlatFormWriter& writer) {
    std::string bytes(writer.size(), '\0');
    writer.write_to(bytes.data());
    return bytes;
}

// r(a="1" é="ü") with children leaf="t", the same leaf again, and x with that leaf.
std::string sample_form() {
    FlatFormWriter writer;
    writer.add_record(0, writer.add_shared_string("leaf"), writer.add_string("t"), 0);
    writer.add_reference(0);
    writer.add_reference(0);
    writer.add_record(1, writer.add_shared_string("x"), std::nullopt, 0);
    const std::uint64_t key_a = writer.add_shared_string("a");
    const std::uint64_t key_e = writer.add_shared_string("é");
    writer.add_record(3, writer.add_shared_string("r"), writer.add_string(""), 2);
    writer.add_attribute(key_a, writer.add_string("1"));
    writer.add_attribute(key_e, writer.add_string("ü"));
    return written(writer);
}

TEST(FlatFormTest, WalksBackWhatWasWritten) {
    const std::string bytes = sample_form();
    auto form = FlatForm::check(bytes);
    ASSERT_TRUE(form.ok()) << form.error().reason;
    EXPECT_EQ(form->record_count(), 5u);
    EXPECT_EQ(form->full_record_count(), 3u);
    FlatForm::Walk walk(form.value());
    FlatForm::Record leaf = walk.next();
    EXPECT_EQ(form->string(leaf.name_id), "leaf");
    EXPECT_EQ(form->string(*leaf.text_id), "t");
    EXPECT_TRUE(walk.next().is_reference);
    EXPECT_EQ(walk.next().reference, 0u);
    FlatForm::Record x = walk.next();
    EXPECT_EQ(x.child_count, 1u);
    EXPECT_FALSE(x.text_id.has_value());
    FlatForm::Record root = walk.next();
    EXPECT_EQ(form->string(root.name_id), "r");
    EXPECT_EQ(form->string(*root.text_id), "");
    EXPECT_EQ(root.child_count, 3u);
    ASSERT_EQ(root.attr_count, 2u);
    std::uint64_t key = 0;
    std::uint64_t value = 0;
    walk.attribute(key, value);
    walk.attribute(key, value);
    EXPECT_EQ(form->string(key), "é");
    EXPECT_EQ(form->string(value), "ü");
}

TEST(FlatFormTest, NamesAndKeysAreStoredOnce) {
    FlatFormWriter writer;
    EXPECT_EQ(writer.add_shared_string("name"), writer.add_shared_string("name"));
    EXPECT_NE(writer.add_string("name"), writer.add_string("name"));
    const std::string long_name(40, 'n');
    std::string other = long_name;
    other[20] = 'o';  // differs only between the sampled ends
    EXPECT_EQ(writer.add_shared_string(long_name), writer.add_shared_string(long_name));
    EXPECT_NE(writer.add_shared_string(long_name), writer.add_shared_string(other));
}

TEST(FlatFormTest, EveryShorterFormIsRefused) {
    const std::string bytes = sample_form();
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        // A block of exactly the prefix's size, so that a read past it is caught.
        std::vector<char> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_FALSE(FlatForm::check(std::string_view(prefix.data(), prefix.size())).ok()) << length;
    }
}

struct RefusedCase {
    const char* label;
    std::string bytes;
    const char* reason;
};

class FlatFormRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(FlatFormRefusedTest, SaysWhy) {
    auto form = FlatForm::check(GetParam().bytes);
    ASSERT_FALSE(form.ok());
    EXPECT_STREQ(form.error().reason, GetParam().reason);
}

std::string form_of(std::string_view body) { return std::string("VLN\x01", 4) + std::string(body); }

INSTANTIATE_TEST_SUITE_P(
    Cases, FlatFormRefusedTest,
    ::testing::Values(
        RefusedCase{"Magic", "VLN\x02", "the state is not the flat form of a node tree"},
        RefusedCase{"LengthsPastTheStrings", form_of(std::string("\x01\x01\x01\x02" "a\0\0\0\0", 9)),
                    "the string lengths exceed the strings' bytes"},
        RefusedCase{"LengthsShortOfTheStrings", form_of(std::string("\x02\x01\x02\x01\x00" "a\0\0\0\0", 10)),
                    "the string lengths do not add up to the strings' bytes"},
        RefusedCase{"SplitCharacter", form_of(std::string("\x02\x01\x02\x01\x01\xC3\xA9\0\0\0\0", 11)),
                    "a string is not valid UTF-8"},
        RefusedCase{"ChildNotThere", form_of(std::string("\x01\x01\x01\x01" "a\x02\0\0\0", 9)),
                    "a node has more children than there are nodes before it"},
        RefusedCase{"RepeatWithChildren", form_of(std::string("\x01\x02\x01\x01" "a\0\0\0\0\x03\0", 11)),
                    "a repeated node has children of its own"},
        RefusedCase{"RepeatOfNothing", form_of(std::string("\x01\x01\x01\x01" "a\x01\0", 7)),
                    "a repeated node refers to no earlier node"},
        RefusedCase{"NameOutOfRange", form_of(std::string("\x01\x01\x01\x01" "a\0\x01\0\0", 9)),
                    "a string number is out of range"},
        RefusedCase{"TwoRoots", form_of(std::string("\x01\x02\x01\x01" "a\0\0\0\0\0\0\0\0", 13)),
                    "the nodes do not make one tree"},
        RefusedCase{"TrailingBytes", form_of(std::string("\x01\x01\x01\x01" "a\0\0\0\0\0", 10)),
                    "the state goes on after its last node"},
        RefusedCase{"VarintPast64Bits",
                    form_of(std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x02", 10)),
                    "the state ends too early"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.label; });

}  // namespace
}  // namespace vorlane
