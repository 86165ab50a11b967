// The nodes of one document: their arena and shared strs, and the nodes placed in
// the arena without the lock, then published or discarded. Runs with or without the
// interpreter lock, as each function says.
#include "node/document_nodes.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#include "py/boundary.hpp"

namespace vorlane {

using node_links::link_before;
using node_links::next_linked;

namespace {

// Node blocks start at the alignment of their widest member, a pointer or a 64-bit
// number; nothing in a node needs more, so none is lost to padding.
constexpr std::size_t kArenaAlignment = 8;
static_assert(alignof(NodeObject) <= kArenaAlignment);

}  // namespace

// The record is taken from the C heap, as the arena's blocks are, so that every
// allocation of a document's nodes goes through malloc (and can fail only there).
DocumentNodes* DocumentNodes::create(std::size_t expected_bytes) noexcept {
    void* memory = std::malloc(sizeof(DocumentNodes));
    if (memory == nullptr) return nullptr;
    try {
        return new (memory) DocumentNodes(expected_bytes);
    } catch (const std::bad_alloc&) {
        std::free(memory);
        return nullptr;
    }
}

void DocumentNodes::destroy(void* attachment) noexcept {
    auto* nodes = static_cast<DocumentNodes*>(attachment);
    // The last node of the document may go without the lock held (a failed parse's
    // nodes never reach a getter, so only a published document has strs here).
    release_or_queue(nodes->shared_);
    std::free(nodes->order_);
    nodes->~DocumentNodes();
    std::free(nodes);
}

void* DocumentNodes::allocate(std::size_t size) noexcept { return arena_.try_allocate(size, kArenaAlignment); }

SharedStrs* DocumentNodes::shared_strs() noexcept {
    if (shared_ == nullptr) {
        try {
            shared_ = new SharedStrs();
        } catch (const std::bad_alloc&) {
            return nullptr;  // the names are simply not shared
        }
    }
    return shared_;
}

SharedStrs* DocumentNodes::shared_strs_for(const NodeData& node, const StrRef& value) noexcept {
    if (!value.is_span() || !node.buffer || value.buffer() != node.buffer.get()) return nullptr;
    auto* nodes = static_cast<DocumentNodes*>(node.buffer->attachment(&DocumentNodes::destroy));
    return nodes == nullptr ? nullptr : nodes->shared_strs();
}

PyObject* DocumentNodes::name_str(const NodeData& node) noexcept {
    if (node.name_id == kNoNameId || !node.buffer) return nullptr;
    auto* nodes = static_cast<DocumentNodes*>(node.buffer->attachment(&DocumentNodes::destroy));
    if (nodes == nullptr) return nullptr;
    SharedStrs* shared = nodes->shared_strs();
    return shared == nullptr ? nullptr : shared->of_name_id(node.name_id, node.name);
}

PyObject* place_arena_node(DocumentNodes& nodes, NodeData& data, PyObject* const* children, std::size_t count) noexcept {
    if (count > ChildList::kMaxCount || count > (SIZE_MAX / 4) / sizeof(PyObject*)) return nullptr;
    const std::size_t children_bytes = count * sizeof(PyObject*);
    // The map stays where it is when its block lies in the document's own arena.
    const bool attrs_in_place = data.attrs.is_placed();
    const std::size_t attrs_offset = sizeof(NodeObject) + children_bytes;
    const std::size_t attrs_bytes = attrs_in_place ? 0 : data.attrs.placed_bytes();
    void* memory = nodes.allocate(attrs_offset + attrs_bytes);
    if (memory == nullptr) return nullptr;
    auto* object = static_cast<PyObject*>(memory);
    auto* node = reinterpret_cast<NodeObject*>(object);
    char* trailing = reinterpret_cast<char*>(node + 1);
    auto** placed_children = reinterpret_cast<PyObject**>(trailing);
    if (count != 0) std::memcpy(placed_children, children, children_bytes);
    // Each member is move-constructed in place, with no default state to assign over.
    new (&node->data) NodeData(std::move(data.buffer), data.name_id, placed_children, count,
                               std::move(data.name), std::move(data.text),
                               attrs_in_place ? std::move(data.attrs)
                                              : data.attrs.place_into(static_cast<char*>(memory) + attrs_offset),
                               true);
    return object;
}


void publish_arena_node(PyTypeObject* type, PyObject* node) noexcept {
    // The interpreter's own initialisation: the type, the type reference a heap type's
    // instances hold, and a new reference (which debug builds count and reference
    // tracers see).
    (void)PyObject_Init(node, type);
}

void note_subtree_size(PyObject* node) noexcept {
    NodeData& data = reinterpret_cast<NodeObject*>(node)->data;
    std::uint64_t size = 1;
    for (PyObject* child : data.children) size += node_data(child).order_index;
    data.order_index = size < kNotInOrder ? static_cast<std::uint32_t>(size) : kNotInOrder;
}

namespace {

// A node's depth waits in its header's second word while it is unpublished: nobody
// reads that word before PyObject_Init sets it.
void set_waiting_depth(PyObject* node, std::uint32_t depth) noexcept {
    std::memcpy(reinterpret_cast<char*>(node) + sizeof(PyObject*), &depth, sizeof depth);
}
[[nodiscard]] std::uint32_t waiting_depth(PyObject* node) noexcept {
    std::uint32_t depth;
    std::memcpy(&depth, reinterpret_cast<char*>(node) + sizeof(PyObject*), sizeof depth);
    return depth;
}

}  // namespace

void publish_arena_tree(PyTypeObject* type, PyObject* root, DocumentNodes* nodes, std::size_t node_count) noexcept {
    NameOrderEntry* order = nullptr;
    if (nodes != nullptr && node_count != 0 && node_count < kNotInOrder &&
        node_count <= SIZE_MAX / sizeof(NameOrderEntry)) {
        order = static_cast<NameOrderEntry*>(std::malloc(node_count * sizeof(NameOrderEntry)));
    }
    // The last child is taken first (the nodes lie in the arena children first, so
    // the walk starts on those the parse wrote last, still in the cache). A node's
    // order_index holds the size of its subtree (note_subtree_size) until its
    // parent's visit turns it into its place in document order.
    bool complete = true;
    link_before(root, nullptr);
    set_waiting_depth(root, 0);
    reinterpret_cast<NodeObject*>(root)->data.order_index = 0;
    PyObject* top = root;
    while (top != nullptr) {
        PyObject* node = top;
        top = next_linked(node);
        const std::uint32_t depth = waiting_depth(node);
        NodeData& data = reinterpret_cast<NodeObject*>(node)->data;
        std::uint64_t next_index = std::uint64_t{data.order_index} + 1;
        for (PyObject* child : data.children) {
            NodeData& child_data = reinterpret_cast<NodeObject*>(child)->data;
            const std::uint64_t size = child_data.order_index;
            child_data.order_index = next_index < kNotInOrder ? static_cast<std::uint32_t>(next_index) : kNotInOrder;
            next_index += size;
            set_waiting_depth(child, depth + 1);
            link_before(child, top);
            top = child;
        }
        if (order != nullptr && data.order_index < node_count) {
            order[data.order_index] = NameOrderEntry{node, data.name_id, depth};
        } else {
            complete = false;
        }
        publish_arena_node(type, node);
    }
    // Sizes that did not add up (they always do) would leave entries unwritten: the
    // searches then walk the nodes instead.
    if (order != nullptr && complete) {
        nodes->order_ = order;
        nodes->order_count_ = node_count;
    } else {
        std::free(order);
    }
}

void discard_unpublished_nodes(PyObject* const* nodes, std::size_t count) noexcept {
    // Each node is visited once: its children are linked in before its record goes.
    PyObject* top = nullptr;
    for (std::size_t index = 0; index < count; ++index) {
        link_before(nodes[index], top);
        top = nodes[index];
    }
    while (top != nullptr) {
        auto* node = reinterpret_cast<NodeObject*>(top);
        top = next_linked(top);
        std::size_t child_count = 0;
        bool placed = false;
        PyObject** children = node->data.children.release(child_count, placed);
        for (std::size_t index = 0; index < child_count; ++index) {
            link_before(children[index], top);
            top = children[index];
        }
        if (!placed) std::free(children);
        node->data.~NodeData();
    }
}

}  // namespace vorlane
