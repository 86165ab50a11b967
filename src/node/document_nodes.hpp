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

namespace vorlane {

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

private:
    explicit DocumentNodes(std::size_t expected_bytes) noexcept : arena_(expected_bytes) {}
    BumpArena arena_;
    SharedStrs* shared_ = nullptr;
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
// As publish_arena_node for `root` and every node under it, all unpublished.
void publish_arena_tree(PyTypeObject* type, PyObject* root) noexcept;
// Tears down nodes made by place_arena_node that were never published, with their
// subtrees, without the interpreter lock (no reference count of any object is
// touched) and without allocating.
void discard_unpublished_nodes(PyObject* const* nodes, std::size_t count) noexcept;

}  // namespace vorlane
