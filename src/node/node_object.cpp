// Node objects: creation from a NodeData, the child list, and iterative
// deallocation. Runs with the interpreter lock held.
#include "node/node_object.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "node/document_nodes.hpp"
#include "py/boundary.hpp"

namespace vorlane {

using node_links::link_before;
using node_links::next_linked;

#if defined(Py_GIL_DISABLED)
#error "vorlane needs an interpreter built with the GIL"
#endif

ChildList::ChildList(std::size_t capacity) {
    if (capacity == 0) return;
    if (capacity > UINT32_MAX || capacity > SIZE_MAX / sizeof(PyObject*)) throw std::bad_alloc();
    items_ = static_cast<PyObject**>(std::malloc(capacity * sizeof(PyObject*)));
    if (items_ == nullptr) throw std::bad_alloc();
    capacity_ = static_cast<std::uint32_t>(capacity);
}

ChildList::ChildList(ChildList&& other) noexcept
    : items_(other.items_), count_(other.count_), capacity_(other.capacity_) {
    other.items_ = nullptr;
    other.count_ = 0;
    other.capacity_ = 0;
}

ChildList& ChildList::operator=(ChildList&& other) noexcept {
    if (this != &other) {
        ChildList old(std::move(*this));
        items_ = other.items_;
        count_ = other.count_;
        capacity_ = other.capacity_;
        other.items_ = nullptr;
        other.count_ = 0;
        other.capacity_ = 0;
    }
    return *this;
}

void ChildList::release_items() noexcept {
    for (std::size_t i = 0; i < count_; ++i) Py_DECREF(items_[i]);
    if (!is_placed()) std::free(items_);
}

PyObject** ChildList::release(std::size_t& count, bool& placed) noexcept {
    PyObject** items = items_;
    count = count_;
    placed = is_placed();
    items_ = nullptr;
    count_ = 0;
    capacity_ = 0;
    return items;
}

namespace {

constexpr std::size_t kBlockAlignment = 8;

// Builds the node block. `children` holds `count` references that the block takes
// over; on failure they are released along with `data`.
CallResult<PyRef> build_node_block(NodeData&& data, PyObject* const* children, std::size_t count,
                                   PyTypeObject* type) {
    struct Owed {
        PyObject* const* children;
        std::size_t count;
        ~Owed() {
            for (std::size_t i = 0; i < count; ++i) Py_DECREF(children[i]);
        }
    } owed{children, count};
    if (type == nullptr) {
        auto obtained = obtain_node_type();
        if (!obtained) return std::move(obtained).error();
        type = obtained.value();
    }
    if (count > ChildList::kMaxCount || count > (SIZE_MAX / 2) / sizeof(PyObject*)) throw std::bad_alloc();
    const std::size_t children_bytes =
        (count * sizeof(PyObject*) + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment;
    // A map whose block lies in its document's arena stays there (the node's buffer
    // reference keeps the arena alive); any other map moves into the node's block.
    const bool attrs_in_arena = data.attrs.is_placed();
    const std::size_t attrs_bytes = attrs_in_arena ? 0 : data.attrs.placed_bytes();
    if (attrs_bytes > SIZE_MAX / 2 - sizeof(NodeObject) - children_bytes) throw std::bad_alloc();
    void* memory = PyObject_Malloc(sizeof(NodeObject) + children_bytes + attrs_bytes);
    if (memory == nullptr) {
        NodeData dropped(std::move(data));
        PyErr_NoMemory();
        return CallError::captured();
    }
    // PyObject_Init takes the reference to a heap type that tp_free's caller gives back.
    PyObject* object = PyObject_Init(static_cast<PyObject*>(memory), type);
    auto* node = reinterpret_cast<NodeObject*>(object);
    char* trailing = reinterpret_cast<char*>(node + 1);
    auto** placed_children = reinterpret_cast<PyObject**>(trailing);
    if (count != 0) std::memcpy(placed_children, children, count * sizeof(PyObject*));
    owed.count = 0;
    new (&node->data) NodeData();
    node->data.buffer = std::move(data.buffer);
    node->data.name_id = data.name_id;
    node->data.name = std::move(data.name);
    node->data.text = std::move(data.text);
    node->data.attrs = attrs_in_arena ? std::move(data.attrs) : data.attrs.place_into(trailing + children_bytes);
    node->data.children = ChildList::placed(placed_children, count);
    return PyRef::adopt(object);
}

}  // namespace

CallResult<PyRef> create_node_object(NodeData&& data, PyTypeObject* type) {
    std::size_t count = 0;
    bool placed = false;
    PyObject** children = data.children.release(count, placed);
    struct Freed {
        PyObject** items;
        bool placed;
        ~Freed() {
            if (!placed) std::free(items);
        }
    } freed{children, placed};
    return build_node_block(std::move(data), children, count, type);
}

CallResult<PyRef> create_node_object(NodeData&& data, PyObject* const* children, std::size_t count,
                                     PyTypeObject* type) {
    return build_node_block(std::move(data), children, count, type);
}

CallResult<PyObject*> node_argument(PyObject* object, const char* parameter) {
    if (object == nullptr || !is_node(object)) {
        return type_mismatch(object == nullptr ? Py_None : object, "Node").noting(parameter);
    }
    return object;
}

namespace {

// The nodes this thread is deallocating whose children are still being released,
// the newest first. A dying node's reference count is no longer read by anyone, so
// the list is linked through that field: a chain of any depth is freed without
// native recursion and without memory of its own.
struct DyingNodes {
    PyObject* newest = nullptr;
    bool draining = false;
};

thread_local DyingNodes dying_nodes;

void destroy_node(PyObject* self) noexcept {
    auto* node = reinterpret_cast<NodeObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    // Read first: releasing the record's buffer reference may free the arena holding it.
    const bool in_arena = node->data.in_arena != 0;
    node->data.~NodeData();
    if (!in_arena) type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace

void node_tp_dealloc(PyObject* self) noexcept {
    AttachedScope attached;
    DyingNodes& dying = dying_nodes;
    link_before(self, dying.newest);
    dying.newest = self;
    if (dying.draining) return;
    dying.draining = true;
    while (dying.newest != nullptr) {
        PyObject* node = dying.newest;
        PyObject* child = reinterpret_cast<NodeObject*>(node)->data.children.take_last();
        if (child != nullptr) {
            Py_DECREF(child);  // a child dying here becomes the newest
            continue;
        }
        dying.newest = next_linked(node);
        destroy_node(node);
    }
    dying.draining = false;
}

std::size_t strings_extent(PyObject* root) noexcept {
    const StrRef& root_name = node_data(root).name;
    const DocumentBuffer* document = root_name.buffer();
    if (document == nullptr) return 0;
    const char* const first = document->data();
    const char* const last = first + document->size();
    const char* const start = root_name.raw().data();
    const char* end = start;
    auto reach = [&](std::string_view bytes) {
        if (bytes.data() >= first && bytes.data() + bytes.size() <= last && bytes.data() + bytes.size() > end) {
            end = bytes.data() + bytes.size();
        }
    };
    for (PyObject* node = root;;) {
        const NodeData& data = node_data(node);
        if (data.text) reach(data.text->raw());
        if (data.children.empty()) {
            std::string_view key;
            std::string_view value;
            if (!data.attrs.empty() && data.attrs.view_at(data.attrs.size() - 1, key, value)) reach(value);
            break;
        }
        node = data.children[data.children.size() - 1];
    }
    return static_cast<std::size_t>(end - start);
}

}  // namespace vorlane
