// ParsedTree: move-only ownership and iterative release of deep and wide trees.
#include <gtest/gtest.h>

#include <type_traits>

#include "read/parsed_element.hpp"
#include "read_test_support.hpp"
#include "support/parsed_tree.hpp"

namespace vorlane {
namespace {

using read_testing::make_buffer;

// Both types are move-only and their moves are noexcept; the tests below move whole trees into
// vectors and assign one tree over another on that basis.
static_assert(!std::is_copy_constructible_v<ParsedElement>);
static_assert(std::is_nothrow_move_constructible_v<ParsedElement>);
static_assert(std::is_nothrow_move_assignable_v<ParsedElement>);
static_assert(!std::is_copy_constructible_v<ParsedTree>);
static_assert(std::is_nothrow_move_constructible_v<ParsedTree>);
static_assert(std::is_nothrow_move_assignable_v<ParsedTree>);

// A chain of `depth` elements below `root`, every name a span over byte 0 of `buffer`.
void grow_chain(ParsedTree& root, DocumentBuffer* buffer, std::size_t depth) {
    // current always points at the deepest element added so far; the address of back() stays valid
    // because the next emplace_back goes into that child's own children vector, never the one
    // holding it.
    ParsedTree* current = &root;
    for (std::size_t level = 0; level < depth; ++level) {
        current->children.emplace_back(StrRef::span(buffer, 0, 1));
        current = &current->children.back();
    }
}

// One parameter of the release test: a root with `chains` branches, each carrying a chain `depth`
// deep, plus a label that names the instance.
struct TreeShape {
    const char* label;
    std::size_t depth;   // length of each chain
    std::size_t chains;  // chains hanging from the root
};

class ParsedTreeRelease : public ::testing::TestWithParam<TreeShape> {};

TEST_P(ParsedTreeRelease, GivesBackEveryBufferReference) {
    const TreeShape shape = GetParam();
    BufferRef buffer = make_buffer("a");
    {
        ParsedTree root(StrRef::span(buffer.get(), 0, 1));
        for (std::size_t chain = 0; chain < shape.chains; ++chain) {
            ParsedTree branch(StrRef::span(buffer.get(), 0, 1));
            branch.text = StrRef::span(buffer.get(), 0, 1);
            grow_chain(branch, buffer.get(), shape.depth);
            root.children.push_back(std::move(branch));
        }
        // Ours, the root's name, then per chain the branch's name and text plus one name per
        // chained element: Wide gives 1 + 1 + 1000 × 2 = 2002, MillionDeep 1 + 1 + 1 × (2 +
        // 1000000) = 1000004.
        EXPECT_EQ(buffer->use_count(), 1 + 1 + shape.chains * (2 + shape.depth));
    }
    // Leaving the scope destroys root; only our own reference may remain, for the million-deep
    // chain as much as for the thousand-wide root.
    EXPECT_EQ(buffer->use_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ParsedTreeRelease,
                         ::testing::Values(TreeShape{"Leaf", 0, 0}, TreeShape{"Wide", 0, 1000},
                                           TreeShape{"MillionDeep", 1000000, 1},
                                           TreeShape{"SeveralDeep", 50000, 8}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ParsedTree, MoveAssignmentReleasesTheOldTree) {
    BufferRef buffer = make_buffer("ab");
    ParsedTree target(StrRef::span(buffer.get(), 0, 1));
    grow_chain(target, buffer.get(), 200000);
    ParsedTree source(StrRef::span(buffer.get(), 1, 2));
    source.children.emplace_back(StrRef::span(buffer.get(), 0, 1));
    // The assignment drops target's old tree, a 200000-deep chain under the root, and takes over
    // source's two elements.
    target = std::move(source);
    EXPECT_EQ(target.name.raw(), "b");
    ASSERT_EQ(target.children.size(), 1u);
    EXPECT_EQ(target.children[0].name.raw(), "a");
    // Ours, plus the two names of the tree moved in; the old chain is gone.
    EXPECT_EQ(buffer->use_count(), 3u);
}

TEST(ParsedTree, ReleaseParsedTreesEmptiesTheList) {
    BufferRef buffer = make_buffer("a");
    std::vector<ParsedTree> elements;
    for (int i = 0; i < 3; ++i) {
        elements.emplace_back(StrRef::span(buffer.get(), 0, 1));
        grow_chain(elements.back(), buffer.get(), 1000);
    }
    // Three trees 1000 deep go in; afterwards the vector is empty and every reference they held
    // has been given back.
    release_parsed_trees(elements);
    EXPECT_TRUE(elements.empty());
    EXPECT_EQ(buffer->use_count(), 1u);
}

}  // namespace
}  // namespace vorlane
