// TreeBuilder: new nodes made in the arena of a document, as from_dict and the
// unpickling of a node make them: their strings copied into the arena or borrowed from
// the document's own bytes, their attribute blocks in the arena, each node published
// as it is made. Requires the interpreter lock.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "node/document_nodes.hpp"
#include "node/node_object.hpp"
#include "py/call_error.hpp"
#include "py/py_ref.hpp"
#include "storage/attr_map.hpp"
#include "storage/document_buffer.hpp"
#include "storage/str_ref.hpp"

namespace vorlane {

// The nodes hold the document, and so the arena, alive: the memory goes with the
// last node of the tree, and a build that fails drops the nodes it made and with
// them the arena. Nothing is allocated per string or per node.
class TreeBuilder {
public:
    // Nodes of `type` in the arena of `document` (whose bytes their strings may
    // borrow), or, when it is empty, of a document of their own that holds no bytes,
    // made on first need. `expected_bytes` sizes the arena's first block.
    TreeBuilder(PyTypeObject* type, BufferRef document, std::size_t expected_bytes) noexcept
        : type_(type), document_(std::move(document)), expected_bytes_(expected_bytes),
          keys_(draw_hash_keys()) {}
    TreeBuilder(const TreeBuilder&) = delete;
    TreeBuilder& operator=(const TreeBuilder&) = delete;

    // The document, made first if need be. Throws std::bad_alloc.
    [[nodiscard]] DocumentBuffer* document();

    // The arena of the nodes, made first if need be. Throws std::bad_alloc.
    [[nodiscard]] BumpArena& arena() { return nodes().arena(); }

    // A copy of `bytes` in the arena, as a value the nodes borrow. Throws std::bad_alloc.
    [[nodiscard]] StrRef copy(std::string_view bytes);
    // The UTF-8 form of the str `object` in the arena, as copy gives it, encoded there
    // from the str's units unless the str holds its UTF-8 form already (which is never
    // made and cached on the str). Not a str: the type mismatch; a str with a
    // surrogate: the interpreter's encoding error. Throws std::bad_alloc.
    [[nodiscard]] CallResult<StrRef> copy_str(PyObject* object);

    // As copy_str for an element name, which the nodes share: a name met before is not
    // copied again. `id` receives the name's id in the document's NameTable (kNoNameId
    // when the table keeps no id for it).
    [[nodiscard]] CallResult<StrRef> copy_name(PyObject* object, std::uint32_t& id);
    // The id of a name whose bytes lie in the document or its arena. Throws std::bad_alloc.
    [[nodiscard]] std::uint32_t name_id(std::string_view bytes) { return nodes().names().intern(bytes); }

    // An attribute map for `count` entries sharing the tree's hash keys, its block in
    // the arena, where the node leaves it. Throws std::bad_alloc.
    [[nodiscard]] AttrMap attr_map(std::size_t count);
    // As attr_map, for a map whose keys and values will all be spans of the document,
    // held as offsets into it (AttrMap::fits_compact_offsets must hold for it).
    [[nodiscard]] AttrMap compact_attr_map(std::size_t count);

    // The node of `data` with the `count` nodes at `children` as its children, whose
    // references it takes over, published: a new reference. Throws std::bad_alloc
    // (the children and `data` are left alone then).
    [[nodiscard]] PyRef place(NodeData&& data, PyObject* const* children, std::size_t count);

private:
    [[nodiscard]] DocumentNodes& nodes();

    PyTypeObject* type_;
    BufferRef document_;
    std::size_t expected_bytes_;
    HashKeys keys_;
    DocumentNodes* nodes_ = nullptr;  // attached to document_, freed with it
    // The nodes' references to document_, made with the first node; declared after
    // document_, so that the ones left over go back before it does.
    std::optional<BufferRefBatch> references_;
};

}  // namespace vorlane
