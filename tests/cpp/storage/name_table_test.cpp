// NameTable: one id per distinct name, lookups that never give a wrong answer
// (a kept name is found under its id or reported unknown, never absent), and names
// that differ only inside their middle bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/name_table.hpp"

namespace vorlane {
namespace {

TEST(NameTableTest, EqualNamesShareAnIdAndOthersAreAbsent) {
    // The two long names share their first and last eight bytes and their length.
    const std::vector<std::string> names = {"a", "b", "", "record", "prefix-0123456789-suffix",
                                            "prefix-9876543210-suffix"};
    NameTable table;
    std::vector<std::uint32_t> ids;
    for (const std::string& name : names) ids.push_back(table.intern(name));
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(table.intern(std::string(names[i])), ids[i]) << names[i];
        const NameTable::Lookup found = table.find(names[i]);
        EXPECT_EQ(found.outcome, NameTable::Outcome::Found) << names[i];
        EXPECT_EQ(found.id, ids[i]);
        EXPECT_EQ(table.bytes_of(ids[i]), names[i]);
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(ids[i], ids[j]);
    }
    EXPECT_EQ(table.size(), names.size());
    EXPECT_EQ(table.find("Record").outcome, NameTable::Outcome::Absent);
    EXPECT_EQ(table.find("prefix-0123456780-suffix").outcome, NameTable::Outcome::Absent);
}

TEST(NameTableTest, ManyNamesAreFoundUnderTheirOwnIdOrUnknown) {
    // Enough names to grow the table several times, with ids checked after the last growth.
    std::vector<std::string> names;
    for (int i = 0; i < 20000; ++i) names.push_back("n" + std::to_string(i * 7919));
    NameTable table;
    std::vector<std::uint32_t> ids;
    for (const std::string& name : names) ids.push_back(table.intern(name));
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (ids[i] == kNoNameId) continue;  // not kept: its nodes compare bytes
        const NameTable::Lookup found = table.find(names[i]);
        ASSERT_NE(found.outcome, NameTable::Outcome::Absent) << names[i];
        if (found.outcome == NameTable::Outcome::Unknown) continue;
        EXPECT_EQ(found.id, ids[i]);
        EXPECT_EQ(table.bytes_of(found.id), names[i]);
    }
}

}  // namespace
}  // namespace vorlane
