// The flat form of a node tree: what the writer writes checks and walks back the
// same, and the check refuses every form that is cut short or names what is not there.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "storage/flat_form.hpp"
#include "support/string_form_block.hpp"

namespace vorlane {
namespace {

// r(a="1" é="ü", text "") with children leaf="t", the same leaf again, and x holding
// that leaf; then another leaf of the same name.
std::string sample_form() {
    return written_form([](FlatFormWriter& writer) {
        const std::string_view t = "t";
        const std::string_view empty;
        writer.add_record(0, "leaf", &t, 0);
        writer.add_reference(0);
        writer.add_reference(0);
        writer.add_record(1, "x", nullptr, 0);
        writer.add_record(3, "r", &empty, 2);
        writer.add_attribute("a", "1");
        writer.add_attribute("é", "ü");
    });
}

TEST(FlatFormTest, WalksBackWhatWasWritten) {
    const std::string bytes = sample_form();
    auto form = FlatForm::check(bytes);
    ASSERT_TRUE(form.ok()) << form.error().reason;
    EXPECT_EQ(form->record_count(), 5u);
    EXPECT_EQ(form->full_record_count(), 3u);
    FlatForm::Walk walk(form.value());
    FlatForm::Record leaf = walk.next();
    EXPECT_EQ(form->string(leaf.name), "leaf");
    EXPECT_EQ(form->string(*leaf.text), "t");
    EXPECT_TRUE(walk.next().is_reference);
    EXPECT_EQ(walk.next().reference, 0u);
    FlatForm::Record x = walk.next();
    EXPECT_EQ(x.child_count, 1u);
    EXPECT_FALSE(x.text.has_value());
    FlatForm::Record root = walk.next();
    EXPECT_EQ(form->string(root.name), "r");
    EXPECT_EQ(form->string(*root.text), "");
    EXPECT_EQ(root.child_count, 3u);
    ASSERT_EQ(root.attr_count, 2u);
    FlatString key{};
    FlatString value{};
    walk.attribute(key, value);
    walk.attribute(key, value);
    EXPECT_EQ(form->string(key), "é");
    EXPECT_EQ(form->string(value), "ü");
}

// Past 64 KiB of strings the header keeps the room it was written with: both numbers
// in their ten-byte form, which the check reads as any other.
TEST(FlatFormTest, LargeFormKeepsLongHeader) {
    const std::string text(70000, 'x');
    const std::string bytes = written_form([&](FlatFormWriter& writer) {
        const std::string_view view = text;
        writer.add_record(0, "leaf", &view, 0);
    });
    EXPECT_EQ(bytes.size(), 4 + 20 + 4 + text.size() + 6);  // records: 1 + 1 + 3 + 1
    auto form = FlatForm::check(bytes);
    ASSERT_TRUE(form.ok()) << form.error().reason;
    FlatForm::Walk walk(form.value());
    const FlatForm::Record leaf = walk.next();
    EXPECT_EQ(form->string(leaf.name), "leaf");
    EXPECT_EQ(form->string(*leaf.text), text);
}

TEST(FlatFormTest, NamesAndKeysAreStoredOnce) {
    const std::string long_name(40, 'n');
    std::string other = long_name;
    other[20] = 'o';  // differs only between the sampled ends
    auto size_of = [](std::initializer_list<std::string_view> names) {
        return written_form([&](FlatFormWriter& writer) {
                   std::uint64_t children = 0;
                   for (std::string_view name : names) writer.add_record(children++ == 0 ? 0 : 1, name, nullptr, 0);
               }).size();
    };
    // A name met again costs its one-byte number, not its bytes.
    EXPECT_EQ(size_of({long_name, long_name}) - size_of({long_name}), 4u);
    EXPECT_EQ(size_of({long_name, other}) - size_of({long_name}), 5u + other.size());
}

// A name's shared number, as add_record returns it and the walk gives it back, counts
// keys too; add_record_named writes what add_record would for a name met again.
TEST(FlatFormTest, NameNumbersCountKeysAndNameAgain) {
    std::vector<std::uint64_t> given;
    const std::string bytes = written_form([&](FlatFormWriter& writer) {
        given.push_back(writer.add_record(0, "a", nullptr, 1));
        writer.add_attribute("k", "v");
        given.push_back(writer.add_record(1, "b", nullptr, 0));
        writer.add_record_named(1, given[0], nullptr, 0);
    });
    EXPECT_EQ(given, (std::vector<std::uint64_t>{0, 2}));
    const std::string again = written_form([](FlatFormWriter& writer) {
        writer.add_record(0, "a", nullptr, 1);
        writer.add_attribute("k", "v");
        writer.add_record(1, "b", nullptr, 0);
        writer.add_record(1, "a", nullptr, 0);
    });
    EXPECT_EQ(bytes, again);
    auto form = FlatForm::check(bytes);
    ASSERT_TRUE(form.ok()) << form.error().reason;
    FlatForm::Walk walk(form.value());
    std::vector<std::uint64_t> walked;
    for (int index = 0; index < 3; ++index) {
        const FlatForm::Record record = walk.next();
        walked.push_back(record.name_number);
        for (std::uint64_t attr = 0; attr < record.attr_count; ++attr) {
            FlatString key{}, value{};
            walk.attribute(key, value);
        }
    }
    EXPECT_EQ(walked, (std::vector<std::uint64_t>{0, 2, 0}));
}

// Keys named by their position's last key are written as a lookup writes them: in the
// same order, swapped, longer than sixteen bytes, differing past their sampled ends.
TEST(FlatFormTest, KeysByPositionAreWrittenAsLookedUp) {
    const std::string long_key(40, 'k');
    std::string other_long = long_key;
    other_long[20] = 'o';
    const std::vector<std::vector<std::string_view>> elements = {
        {"a", "b", long_key}, {"a", "b", other_long}, {"b", "a", long_key}, {"b", "c", "a"}, {"a"}};
    auto form = [&](bool by_position) {
        return written_form([&](FlatFormWriter& writer) {
            std::uint64_t children = 0;
            for (const auto& keys : elements) {
                writer.add_record(children++ == 0 ? 0 : 1, "e", nullptr, keys.size());
                for (std::size_t index = 0; index < keys.size(); ++index) {
                    if (by_position) {
                        writer.add_attribute(keys[index], "v", index);
                    } else {
                        writer.add_attribute(keys[index], "v");
                    }
                }
            }
        });
    };
    const std::string bytes = form(true);
    EXPECT_EQ(bytes, form(false));
    EXPECT_TRUE(FlatForm::check(bytes).ok());
}

// A deep copy restores the form its writer describes without checking the bytes: that
// description must be the check's own, record by record, for small forms (strings
// moved down to the header), large ones (long header) and many shared names.
class WrittenFormTest : public ::testing::TestWithParam<int> {};

TEST_P(WrittenFormTest, AgreesWithTheCheck) {
    const std::string long_text(70000, 'x');
    StringFormBlock block;
    FlatFormWriter writer(block);
    const std::string_view t = GetParam() == 1 ? std::string_view(long_text) : std::string_view("t");
    std::uint64_t pending = 0;
    for (int index = 0; index < (GetParam() == 2 ? 3000 : 3); ++index) {
        const std::string name = "n" + std::to_string(index % 700);
        writer.add_record(0, name, index % 2 == 0 ? &t : nullptr, 1);
        writer.add_attribute(name, "v");
        ++pending;
        if (index % 5 == 4) writer.add_reference(0), ++pending;
    }
    writer.add_record(pending, "root", nullptr, 0);
    block.bytes.resize(writer.finish());
    const FlatForm written = writer.written_form(block.bytes);
    auto checked = FlatForm::check(block.bytes);
    ASSERT_TRUE(checked.ok()) << checked.error().reason;
    ASSERT_EQ(written.record_count(), checked->record_count());
    EXPECT_EQ(written.full_record_count(), checked->full_record_count());
    FlatForm::Walk ours(written);
    FlatForm::Walk theirs(checked.value());
    auto same = [](FlatString a, FlatString b) { return a.offset == b.offset && a.length == b.length; };
    for (std::uint64_t index = 0; index < written.record_count(); ++index) {
        const FlatForm::Record a = ours.next();
        const FlatForm::Record b = theirs.next();
        ASSERT_EQ(a.is_reference, b.is_reference) << index;
        if (a.is_reference) {
            EXPECT_EQ(a.reference, b.reference);
            continue;
        }
        EXPECT_TRUE(same(a.name, b.name)) << index;
        ASSERT_EQ(a.text.has_value(), b.text.has_value());
        if (a.text) {
            EXPECT_TRUE(same(*a.text, *b.text)) << index;
        }
        EXPECT_EQ(a.name_number, b.name_number) << index;
        ASSERT_EQ(a.attr_count, b.attr_count);
        for (std::uint64_t attr = 0; attr < a.attr_count; ++attr) {
            FlatString key_a{}, value_a{}, key_b{}, value_b{};
            ours.attribute(key_a, value_a);
            theirs.attribute(key_b, value_b);
            EXPECT_TRUE(same(key_a, key_b) && same(value_a, value_b)) << index;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, WrittenFormTest, ::testing::Values(0, 1, 2));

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

// A form of `records` over the strings `strings`.
std::string form_of(std::string_view strings, std::string_view records, unsigned record_count = 1) {
    return std::string("VLN\x01", 4) + static_cast<char>(record_count) + static_cast<char>(strings.size()) +
           std::string(strings) + std::string(records);
}

// One record: no children, name "a" (used once), no text, no attributes.
const std::string kLeaf("\x00\x04\x03\x00", 4);

INSTANTIATE_TEST_SUITE_P(
    Cases, FlatFormRefusedTest,
    ::testing::Values(
        RefusedCase{"Magic", "VLN\x02", "the state is not the flat form of a node tree"},
        RefusedCase{"InvalidUtf8", form_of("\xFF", kLeaf), "a string is not valid UTF-8"},
        RefusedCase{"SplitCharacter", form_of("\xC3\xA9", std::string("\x00\x04\x04\x00", 4)),
                    "a string is not valid UTF-8"},
        RefusedCase{"StringPastTheStrings", form_of("a", std::string("\x00\x08\x03\x00", 4)),
                    "a string lies outside the strings"},
        RefusedCase{"StringsLeftOver", form_of("ab", kLeaf), "the records do not use up the strings"},
        RefusedCase{"NameMissing", form_of("", std::string("\x00\x03\x03\x00", 4)), "a name or key is missing"},
        RefusedCase{"SharedNumberOutOfRange", form_of("", std::string("\x00\x02\x03\x00", 4)),
                    "a string number is out of range"},
        RefusedCase{"ChildNotThere", form_of("a", std::string("\x02\x04\x03\x00", 4)),
                    "a node has more children than there are nodes before it"},
        RefusedCase{"RepeatWithChildren", form_of("a", kLeaf + "\x03\x00", 2),
                    "a repeated node has children of its own"},
        RefusedCase{"RepeatOfNothing", form_of("", std::string("\x01\x00", 2)),
                    "a repeated node refers to no earlier node"},
        RefusedCase{"TwoRoots", form_of("aa", kLeaf + kLeaf, 2), "the nodes do not make one tree"},
        RefusedCase{"TrailingBytes", form_of("a", kLeaf + '\0'), "the state goes on after its last node"},
        RefusedCase{"VarintPast64Bits", "VLN\x01" + std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x02", 10),
                    "the state ends too early"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.label; });

}  // namespace
}  // namespace vorlane
