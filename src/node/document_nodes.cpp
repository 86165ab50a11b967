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

// Node blocks start where the interpreter's object allocator would start them:
// sixteen bytes apart on 64-bit targets, eight on 32-bit ones.
constexpr std::size_t kArenaAlignment = sizeof(void*) > 4 ? 16 : 8;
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

PyObject* DocumentNodes::name_str(const NodeData& node, std::string_view bytes) noexcept {
    if (node.name_id == kNoNameId || !node.buffer) return nullptr;
    auto* nodes = static_cast<DocumentNodes*>(node.buffer->attachment(&DocumentNodes::destroy));
    if (nodes == nullptr) return nullptr;
    SharedStrs* shared = nodes->shared_strs();
    return shared == nullptr ? nullptr : shared->of_name_id(node.name_id, bytes);
}

PyObject* place_arena_node(DocumentNodes& nodes, NodeData& data, PyObject* const* children, std::size_t count) noexcept {
    if (count > (SIZE_MAX / 4) / sizeof(PyObject*)) return nullptr;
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
    new (&node->data) NodeData{std::move(data.buffer), data.name_id, kNotInOrder, ChildList::placed(placed_children, count),
                               std::move(data.name), std::move(data.text),
                               attrs_in_place ? std::move(data.attrs)
                                              : data.attrs.place_into(static_cast<char*>(memory) + attrs_offset)};
    node->in_arena = true;
    return object;
}


void publish_arena_node(PyTypeObject* type, PyObject* node) noexcept {
    // The interpreter's own initialisation: the type, the type reference a heap type's
    // instances hold, and a new reference (which debug builds count and reference
    // tracers see).
    (void)PyObject_Init(node, type);
}

void publish_arena_tree(PyTypeObject* type, PyObject* root, DocumentNodes* nodes, std::size_t node_count) noexcept {
    NameOrderEntry* order = nullptr;
    if (nodes != nullptr && node_count != 0 && node_count < kNotInOrder &&
        node_count <= SIZE_MAX / sizeof(NameOrderEntry)) {
        order = static_cast<NameOrderEntry*>(std::malloc(node_count * sizeof(NameOrderEntry)));
    }
    // Pre-order: the children are linked in last to first, so that the first is
    // taken next. A node's depth waits in its header's second word, which nobody
    // reads before the node is published either.
    link_before(root, nullptr);
    std::uint32_t root_depth = 0;
    std::memcpy(reinterpret_cast<char*>(root) + sizeof(PyObject*), &root_depth, sizeof root_depth);
    PyObject* top = root;
    std::size_t index = 0;
    while (top != nullptr) {
        PyObject* node = top;
        top = next_linked(node);
        std::uint32_t depth;
        std::memcpy(&depth, reinterpret_cast<char*>(node) + sizeof(PyObject*), sizeof depth);
        NodeData& data = reinterpret_cast<NodeObject*>(node)->data;
        const std::uint32_t child_depth = depth + 1;
        for (std::size_t child = data.children.size(); child-- > 0;) {
            PyObject* linked = data.children[child];
            link_before(linked, top);
            std::memcpy(reinterpret_cast<char*>(linked) + sizeof(PyObject*), &child_depth, sizeof child_depth);
            top = linked;
        }
        if (order != nullptr && index < node_count) {
            order[index] = NameOrderEntry{node, data.name_id, depth};
            data.order_index = static_cast<std::uint32_t>(index);
        }
        ++index;
        publish_arena_node(type, node);
    }
    if (order != nullptr) {
        nodes->order_ = order;
        nodes->order_count_ = index < node_count ? index : node_count;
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
