// OpenTable against a std::set model, with hashes that crowd keys into long runs,
// and the keys of byte strings.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>

#include "common/open_table.hpp"

namespace vorlane {
namespace {

// Keys 1 and up, 0 marking a free slot; eight homes for all of them.
struct CrowdedTraits {
    using Slot = std::uint32_t;
    // Key 0 stands for a free slot, so real keys start at 1. Taking hashes modulo 8 crowds the 300
    // test keys into eight homes, so probes run long.
    static Slot empty() noexcept { return 0; }
    static bool is_empty(Slot slot) noexcept { return slot == 0; }
    static std::size_t hash_of(Slot slot) noexcept { return slot % 8; }
};

using Crowded = OpenTable<CrowdedTraits>;

bool contains(Crowded& table, std::uint32_t key) {
    // The hash passed must match hash_of, key % 8. A null result means the key is absent.
    return table.find(key % 8, [key](std::uint32_t slot) { return slot == key; }) != nullptr;
}

TEST(OpenTableTest, GrowingAndErasingKeepsEveryOtherKeyFound) {
    Crowded table;
    std::set<std::uint32_t> model;
    std::mt19937 random(7);
    for (int step = 0; step < 4000; ++step) {
        const std::uint32_t key = random() % 300 + 1;
        // Either the slot holding the key or a free slot for it. Writing the key into a free slot
        // is not counted until added() is called.
        std::uint32_t* slot = table.find_or_free(key % 8, [key](std::uint32_t entry) { return entry == key; });
        ASSERT_NE(slot, nullptr);
        if (*slot == key) {
            table.erase(slot);
            model.erase(key);
        } else {
            *slot = key;
            table.added();
            model.insert(key);
        }
        ASSERT_EQ(table.size(), model.size());
        // After every insert or erase, the table is at most half full.
        ASSERT_LE(table.size() * 2, table.capacity());
    }
    // Every key left after thousands of erases must still be found, so erasing may not cut a run
    // that other keys probe through.
    for (std::uint32_t key = 1; key <= 300; ++key) EXPECT_EQ(contains(table, key), model.count(key) == 1) << key;
}

TEST(OpenTableTest, ABoundedTableGivesUpAfterItsProbesAndKeepsItsSize) {
    Crowded table(16, 3, false);
    for (std::uint32_t key : {8u, 16u, 24u}) {
        std::uint32_t* slot = table.find_or_free(0, [key](std::uint32_t entry) { return entry == key; });
        ASSERT_NE(slot, nullptr);
        *slot = key;
        table.added();
    }
    // Three keys already sit from home 0 on. A fourth gets nullptr, and the capacity stays at 16.
    EXPECT_EQ(table.find_or_free(0, [](std::uint32_t entry) { return entry == 32; }), nullptr);
    EXPECT_TRUE(contains(table, 24));
    EXPECT_EQ(table.capacity(), 16u);
}

TEST(OpenTableTest, ByteKeysAreEqualExactlyForEqualShortStrings) {
    const std::string long_a = "abcdefgh-middle-one-ijklmnop";
    const std::string long_b = "abcdefgh-middle-two-ijklmnop";
    // Keys of sixteen bytes or fewer compare by their whole content and length, so an embedded NUL
    // or a single changed byte makes them differ.
    EXPECT_EQ(BytesKey::of("name"), BytesKey::of(std::string("name")));
    EXPECT_NE(BytesKey::of("name"), BytesKey::of("namf"));
    EXPECT_NE(BytesKey::of(std::string("a\0", 2)), BytesKey::of("a"));
    EXPECT_NE(BytesKey::of("0123456789abcdef"), BytesKey::of("0123456789abcdeF"));
    EXPECT_TRUE(BytesKey::of("0123456789abcdef").covers_all());
    // Beyond sixteen bytes the key samples the ends: the bytes decide.
    EXPECT_EQ(BytesKey::of(long_a), BytesKey::of(long_b));
    EXPECT_FALSE(BytesKey::of(long_a).covers_all());
}

}  // namespace
}  // namespace vorlane
