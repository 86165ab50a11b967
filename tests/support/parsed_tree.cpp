// ParsedTree: gathering a parse into a tree, and releasing trees without recursion.
#include "support/parsed_tree.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace vorlane {

namespace {

// Releases the descendants of `top` using no memory at all: repeatedly walks down the
// last-child path to an element whose last child is a leaf and drops that leaf. It
// costs one walk per element, so it only serves when the work list cannot grow.
void release_without_memory(ParsedTree& top) noexcept {
    while (!top.children.empty()) {
        ParsedTree* parent = &top;
        while (!parent->children.back().children.empty()) parent = &parent->children.back();
        parent->children.pop_back();
    }
}

// Gathers the finished elements into one tree: each element takes its children
// from the end of the list of elements not yet taken.
class TreeReceiver final : public ElementReceiver {
public:
    void finish(ParsedElement&& element, std::size_t child_count) override {
        ParsedTree tree(std::move(element));
        const std::size_t first = finished_.size() - child_count;
        tree.children.reserve(child_count);
        for (std::size_t i = first; i < finished_.size(); ++i) tree.children.push_back(std::move(finished_[i]));
        finished_.resize(first);
        finished_.push_back(std::move(tree));
    }

    ParsedTree take_root() noexcept { return std::move(finished_.back()); }

private:
    std::vector<ParsedTree> finished_;
};

}  // namespace

void release_parsed_trees(std::vector<ParsedTree>& trees) noexcept {
    // Invariant: every tree in `pending` still owns its subtree; a tree is popped only
    // after its children have been moved to the end of `pending`, so the destructor
    // of the popped tree finds no children and returns at once.
    std::vector<ParsedTree> pending = std::move(trees);
    trees.clear();
    while (!pending.empty()) {
        if (pending.back().children.empty()) {
            pending.pop_back();
            continue;
        }
        std::size_t incoming = pending.back().children.size();
        if (pending.capacity() - pending.size() + 1 < incoming) {
            try {
                pending.reserve(std::max(pending.capacity() * 2, pending.size() + incoming));
            } catch (const std::bad_alloc&) {
                release_without_memory(pending.back());
                pending.pop_back();
                continue;
            }
        }
        std::vector<ParsedTree> grandchildren = std::move(pending.back().children);
        pending.pop_back();
        // The capacity check above guarantees these moves never reallocate.
        for (ParsedTree& child : grandchildren) pending.push_back(std::move(child));
    }
}

ParsedTree& ParsedTree::operator=(ParsedTree&& other) noexcept {
    if (this != &other) {
        release_parsed_trees(children);
        children = std::move(other.children);
        ParsedElement::operator=(std::move(other));
    }
    return *this;
}

ParsedTree::~ParsedTree() {
    if (!children.empty()) release_parsed_trees(children);
}

Result<ParsedTree, ReaderError> parse_document(DocumentBuffer* buffer, std::string_view root_tag) {
    TreeReceiver tree;
    auto parsed = parse_document(buffer, root_tag, tree);
    if (!parsed) return std::move(parsed.error());
    return tree.take_root();
}

Result<ParsedTree, ReaderError> tokenize_start_tag(std::string_view input, const StructuralIndex& index,
                                                      std::size_t i, SpanSource& spans, HashKeys keys) {
    ParsedTree element;
    auto filled = tokenize_start_tag_into(element, input, index, i, spans, keys);
    if (!filled) return std::move(filled.error());
    return element;
}

Result<ParsedTree, ReaderError> tokenize_start_tag(std::string_view input, const StructuralIndex& index,
                                                      std::size_t i, DocumentBuffer* buffer, HashKeys keys) {
    SpanSource spans(buffer);
    return tokenize_start_tag(input, index, i, spans, keys);
}

}  // namespace vorlane
