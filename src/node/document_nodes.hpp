// DocumentNodes: what the nodes made from one document share (a document read, or
// one made for the nodes of a dictionary or a pickle): the BumpArena their blocks lie
// in and the shared strs of their names and keys, freed when the document's buffer
// goes. Every node in it holds a buffer reference, so both outlive the last of them.
// Also the nodes placed in the arena without the lock, and their publishing.
#pragma once

#include <Python.h>

#include <cstddef>

#include "common/bump_arena.hpp"
#include "node/node_object.hpp"
#include "pystr/shared_strs.hpp"
#include "storage/name_table.hpp"

namespace vorlane {

// The nodes of a parsed document in document order (pre-order), each with its
// name's id and its depth below the root: the subtree of any of them is the run of
// entries from its own up to the next one no deeper than it. A search by name scans
// such a run, reading these entries alone, rather than walking the nodes.
struct NameOrderEntry {
    PyObject* node;  // borrowed: the document's nodes hold one another alive
    std::uint32_t name_id;
    std::uint32_t depth;
};
struct NameOrder {
    const NameOrderEntry* entries = nullptr;
    std::size_t count = 0;
};

class DocumentNodes {
public:
    // No nodes yet, the arena's blocks starting at about `expected_bytes`; null when
    // even this record cannot be allocated. No lock needed.
    [[nodiscard]] static DocumentNodes* create(std::size_t expected_bytes) noexcept;
    // Frees the arena and releases the shared strs (queued without the lock): the
    // DocumentBuffer attachment release.
    static void destroy(void* attachment) noexcept;
    // `size` bytes aligned for any node; null when no block can be had. No lock needed.
    [[nodiscard]] void* allocate(std::size_t size) noexcept;
    // The arena itself, for other memory that lives as long as the nodes (strings).
    [[nodiscard]] BumpArena& arena() noexcept { return arena_; }
    // The shared strs of the document, made on first use; null when they cannot be
    // had (nothing is shared then). With the lock held.
    [[nodiscard]] SharedStrs* shared_strs() noexcept;
    // The shared strs for `value`, a name or key of `node`: its document's when the
    // value lies in the document the node holds, else null. With the lock held.
    [[nodiscard]] static SharedStrs* shared_strs_for(const NodeData& node, const StrRef& value) noexcept;
    // The ids of the names of the document's nodes: filled while they are made (without
    // the lock, by the one thread making them), read-only once they are published.
    [[nodiscard]] NameTable& names() noexcept { return names_; }
    // The name table of the document `node` holds; null for a node of no document's
    // nodes (built by the constructor).
    [[nodiscard]] static const NameTable* names_of(const NodeData& node) noexcept {
        if (!node.buffer) return nullptr;
        auto* nodes = static_cast<DocumentNodes*>(node.buffer->attachment(&DocumentNodes::destroy));
        return nodes == nullptr ? nullptr : &nodes->names_;
    }
    // The name order of the document `node` lies in; empty for a node in none (see
    // NodeData::order_index).
    [[nodiscard]] static NameOrder name_order_of(const NodeData& node) noexcept {
        if (node.order_index == kNotInOrder) return {};
        auto* nodes = static_cast<DocumentNodes*>(node.buffer->attachment(&DocumentNodes::destroy));
        return nodes == nullptr ? NameOrder{} : NameOrder{nodes->order_, nodes->order_count_};
    }
    // A new reference to the str of `node`'s name, one per name id in its document,
    // made on first use from the name's bytes, checked as StrRef::view checks them: a
    // name met again is not read at all, which spares a walk over many nodes a cache
    // miss per node. Null, without an error set, for a name with no id, bytes that fail
    // the check, or when no str could be had: the caller then reads the name itself.
    // With the lock held.
    [[nodiscard]] static PyObject* name_str(const NodeData& node) noexcept;

private:
    // Throws std::bad_alloc (the name table's first slots).
    explicit DocumentNodes(std::size_t expected_bytes) : arena_(expected_bytes) {}
    friend void publish_arena_tree(PyTypeObject* type, PyObject* root, DocumentNodes* nodes,
                                   std::size_t node_count) noexcept;

    BumpArena arena_;
    NameTable names_;
    SharedStrs* shared_ = nullptr;
    NameOrderEntry* order_ = nullptr;  // malloc'd; null when none was made
    std::size_t order_count_ = 0;
};

// Builds a node in `nodes`'s arena from `data` and the `count` nodes at `children`,
// whose references it takes over, without the interpreter lock: the node is not an
// object of the interpreter's yet, and nothing outside the caller sees it until it is
// published. Null when the arena has no room; `data` and the children are left
// untouched then.
[[nodiscard]] PyObject* place_arena_node(DocumentNodes& nodes, NodeData& data, PyObject* const* children,
                                         std::size_t count) noexcept;
// Publishes one node made by place_arena_node as an instance of `type`, initialised
// the interpreter's way; with the lock held, before it is handed out.
void publish_arena_node(PyTypeObject* type, PyObject* node) noexcept;
// Notes in `node`, made by place_arena_node over children already noted, and not
// yet published, the number of nodes in its subtree; before publish_arena_tree.
void note_subtree_size(PyObject* node) noexcept;
// As publish_arena_node for `root` and every node under it, all unpublished and
// noted by note_subtree_size, `node_count` in all, which lie in `nodes`: also records
// their NameOrder there (unless no memory can be had for it: searches then walk).
void publish_arena_tree(PyTypeObject* type, PyObject* root, DocumentNodes* nodes, std::size_t node_count) noexcept;
// Tears down nodes made by place_arena_node that were never published, with their
// subtrees, without the interpreter lock (no reference count of any object is
// touched) and without allocating.
void discard_unpublished_nodes(PyObject* const* nodes, std::size_t count) noexcept;

}  // namespace vorlane
