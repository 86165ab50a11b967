// NodeData and the Node object that holds it: creation, access, deallocation and
// the four getters. Requires the interpreter lock (except where noted).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "py/call_error.hpp"
#include "storage/attr_map.hpp"
#include "storage/name_table.hpp"
#include "storage/str_ref.hpp"

namespace vorlane {

namespace node_links {

// A node that is not alive to the interpreter (not yet published, or dying) is
// linked to the next one of a walk through its header's first word, whose reference
// count nobody reads then: such walks need no memory of their own, whatever the depth
// or width of the tree.
[[nodiscard]] inline PyObject* next_linked(PyObject* node) noexcept {
    PyObject* next;
    std::memcpy(&next, static_cast<void*>(node), sizeof next);
    return next;
}
inline void link_before(PyObject* node, PyObject* next) noexcept {
    std::memcpy(static_cast<void*>(node), &next, sizeof next);
}

}  // namespace node_links

// The children of a node: owned strong references, allocated at exactly their
// count (nothing for none), or lying inside the node's own block. Dropping a
// ChildList with references still in it releases them, so it needs the lock then.
class ChildList {
public:
    ChildList() noexcept = default;
    // Room for `capacity` children; throws std::bad_alloc.
    explicit ChildList(std::size_t capacity);
    ChildList(ChildList&& other) noexcept;
    ChildList& operator=(ChildList&& other) noexcept;
    ChildList(const ChildList&) = delete;
    ChildList& operator=(const ChildList&) = delete;
    // Inline for the empty list (moved from, or of a leaf): nothing to release.
    ~ChildList() {
        if (items_ != nullptr) release_items();
    }
    // Takes over `count` references already stored at `items`, memory that the list
    // never frees (it lies inside the node's block).
    // `items` is not null and `count` at most kMaxCount.
    [[nodiscard]] static ChildList placed(PyObject** items, std::size_t count) noexcept {
        ChildList list;
        list.items_ = items;
        list.count_ = static_cast<std::uint32_t>(count);
        return list;
    }
    // The most children a list holds.
    static constexpr std::size_t kMaxCount = UINT32_MAX;

    // Hands the last reference over to the caller and forgets it; null when none is left.
    [[nodiscard]] PyObject* take_last() noexcept { return count_ != 0 ? items_[--count_] : nullptr; }
    // Appends a reference the caller hands over (steals). The room must be there.
    void push_back_stolen(PyObject* child) noexcept { items_[count_++] = child; }
    [[nodiscard]] std::size_t size() const noexcept { return count_; }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    [[nodiscard]] bool empty() const noexcept { return count_ == 0; }
    [[nodiscard]] PyObject* operator[](std::size_t index) const noexcept { return items_[index]; }
    [[nodiscard]] PyObject* const* begin() const noexcept { return items_; }
    [[nodiscard]] PyObject* const* end() const noexcept { return items_ + count_; }
    // Gives up the references and the array: the caller releases the items
    // (`count` of them) and, unless `placed` comes back true, frees the array with std::free.
    [[nodiscard]] PyObject** release(std::size_t& count, bool& placed) noexcept;

private:
    void release_items() noexcept;
    // A placed list has items and no capacity of its own: its array is not freed.
    [[nodiscard]] bool is_placed() const noexcept { return items_ != nullptr && capacity_ == 0; }
    PyObject** items_ = nullptr;
    std::uint32_t count_ = 0;
    std::uint32_t capacity_ = 0;  // 0 for a placed list and for one without items
};

// The order_index of a node that is in no document's NameOrder (31 bits wide).
inline constexpr std::uint32_t kNotInOrder = (std::uint32_t{1} << 31) - 1;

struct NodeData {
    // Provided, so that a record is made from its members' own initial values rather
    // than a zero fill of the whole record first (a slow block store).
    NodeData() noexcept {}
    // Each member moved in place, as a node placed in an arena is made; the children
    // are the `child_count` references at `child_items` (see ChildList::placed).
    NodeData(BufferRef&& buffer, std::uint32_t name_id, PyObject** child_items, std::size_t child_count,
             StrRef&& name, OptionalStrRef&& text, AttrMap&& attrs, bool in_arena) noexcept
        : buffer(std::move(buffer)), name_id(name_id), in_arena(in_arena),
          children(ChildList::placed(child_items, child_count)),
          name(std::move(name)), text(std::move(text)), attrs(std::move(attrs)) {}
    NodeData(NodeData&& other) noexcept = default;
    NodeData& operator=(NodeData&& other) noexcept = default;

    // The buffer reference that the borrowed spans below use (empty when there are none).
    // Declared first so that it is released after them.
    BufferRef buffer;
    // The name's id in the NameTable of the buffer's document (DocumentNodes), or
    // kNoNameId: searches and getters then take the name by its bytes.
    std::uint32_t name_id = kNoNameId;
    // The node's place in its document's NameOrder (DocumentNodes), or kNotInOrder.
    std::uint32_t order_index : 31 = kNotInOrder;
    // The record is a node's whose block lies in a document's arena (DocumentNodes)
    // and is freed with it, not on its own. Kept beside order_index, so that a node
    // takes no word for it.
    std::uint32_t in_arena : 1 = 0;
    // The buffer, the name's id and the children first: a search by name reads
    // these alone, so they share the node's first cache line with its header.
    ChildList children;
    StrRef name;
    OptionalStrRef text;
    AttrMap attrs;
};

// A Node object is one block: the header and record, then the child references,
// then the attribute map's entries, except that a parsed node's entries stay in its
// document's arena (DocumentBuffer::arena), which the node's buffer reference keeps
// alive. Nodes never change, so nothing in the block grows.
struct NodeObject {
    PyObject_HEAD
    NodeData data;
};

// The Node class of the module state (module_state.hpp); null before the state is built.
PyTypeObject* node_type() noexcept;
// The Node class, building the module state first if need be.
[[nodiscard]] CallResult<PyTypeObject*> obtain_node_type();

[[nodiscard]] inline bool is_node(PyObject* object) noexcept {
    PyTypeObject* type = node_type();
    return type != nullptr && PyObject_TypeCheck(object, type);
}
[[nodiscard]] inline const NodeData& node_data(PyObject* node) noexcept {
    return reinterpret_cast<NodeObject*>(node)->data;
}

// Moves `data` into a new instance of `type` (Node by default): one block from the
// object allocator holding the record, its child references and its attribute entries
// (unless the map's block already lies in an arena, where it stays).
// On failure the record is dropped and the interpreter's error returned.
[[nodiscard]] CallResult<PyRef> create_node_object(NodeData&& data, PyTypeObject* type = nullptr);
// As above, for a record without children of its own, with the children given as
// `count` references at `children`, which the call takes over (and releases on failure).
[[nodiscard]] CallResult<PyRef> create_node_object(NodeData&& data, PyObject* const* children,
                                                   std::size_t count, PyTypeObject* type = nullptr);

// Roughly the bytes of the strings of the subtree under `root`, when they lie in one
// document (a parsed or restored tree): from the root's name to the furthest string
// along the last-child path, which ends the subtree in document order; 0 when the
// strings lie elsewhere. Walks one path down, reading records only, so it may run
// without the lock while a reference keeps `root` alive.
[[nodiscard]] std::size_t strings_extent(PyObject* root) noexcept;

// The `node` argument of the write functions: a Node instance, borrowed; anything
// else is the type-mismatch error noting `parameter`.
[[nodiscard]] CallResult<PyObject*> node_argument(PyObject* object, const char* parameter);

// Slots and getters of the Node type.
void node_tp_dealloc(PyObject* self) noexcept;
PyObject* node_get_name(PyObject* self, void* closure);
PyObject* node_get_text(PyObject* self, void* closure);
PyObject* node_get_attrs(PyObject* self, void* closure);
PyObject* node_get_children(PyObject* self, void* closure);

}  // namespace vorlane
