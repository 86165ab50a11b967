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
    return memory == nullptr ? nullptr : new (memory) DocumentNodes(expected_bytes);
}

void DocumentNodes::destroy(void* attachment) noexcept {
    auto* nodes = static_cast<DocumentNodes*>(attachment);
    // The last node of the document may go without the lock held (a failed parse's
    // nodes never reach a getter, so only a published document has strs here).
    release_or_queue(nodes->shared_);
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
    new (&node->data) NodeData{std::move(data.buffer), std::move(data.name), std::move(data.text),
                               attrs_in_place ? std::move(data.attrs)
                                              : data.attrs.place_into(static_cast<char*>(memory) + attrs_offset),
                               ChildList::placed(placed_children, count)};
    node->in_arena = true;
    return object;
}


void publish_arena_node(PyTypeObject* type, PyObject* node) noexcept {
    // The interpreter's own initialisation: the type, the type reference a heap type's
    // instances hold, and a new reference (which debug builds count and reference
    // tracers see).
    (void)PyObject_Init(node, type);
}

void publish_arena_tree(PyTypeObject* type, PyObject* root) noexcept {
    link_before(root, nullptr);
    PyObject* top = root;
    while (top != nullptr) {
        PyObject* node = top;
        top = next_linked(node);
        for (PyObject* child : node_data(node).children) {
            link_before(child, top);
            top = child;
        }
        publish_arena_node(type, node);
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
