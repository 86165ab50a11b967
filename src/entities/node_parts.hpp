// What from_dict reads from one node dict before the node is built: the dict's
// entries in order, the variant and payload of each key building reads, the nodes of
// its children, and the node built from them. Requires the interpreter lock.
#pragma once

#include <Python.h>

#include <optional>
#include <utility>
#include <vector>

#include "node/attr_pairs.hpp"
#include "node/tree_builder.hpp"
#include "py/call_error.hpp"
#include "py/py_ref.hpp"
#include "storage/str_ref.hpp"

namespace vorlane::from_dict_detail {

// The entries of a dict in its own order, refusing to go on when the dict changes
// size or yields more entries than it had when the walk began. Python code run
// between two steps may change the dict; the key and value are owned references
// for that reason.
class DictCursor {
public:
    explicit DictCursor(PyRef dict) noexcept
        : dict_(std::move(dict)), initial_size_(PyDict_GET_SIZE(dict_.get())), remaining_(initial_size_) {}

    [[nodiscard]] PyObject* dict() const noexcept { return dict_.get(); }
    [[nodiscard]] Py_ssize_t initial_size() const noexcept { return initial_size_; }

    // True with the next entry, false at the end, or the internal failure.
    [[nodiscard]] CallResult<bool> next(PyRef& key, PyRef& value) {
        if (PyDict_GET_SIZE(dict_.get()) != initial_size_) {
            return CallError::internal("dictionary changed size during iteration");
        }
        PyObject* borrowed_key = nullptr;
        PyObject* borrowed_value = nullptr;
        if (!PyDict_Next(dict_.get(), &position_, &borrowed_key, &borrowed_value)) return false;
        if (remaining_ == 0) return CallError::internal("dictionary keys changed during iteration");
        --remaining_;
        key = PyRef::share(borrowed_key);
        value = PyRef::share(borrowed_value);
        return true;
    }

private:
    PyRef dict_;
    Py_ssize_t position_ = 0;
    Py_ssize_t initial_size_;
    Py_ssize_t remaining_;
};

// The `Map` variant: a dict whose keys and values are all str. An error that ends
// the conversion (CallError::ends_conversion) ends it; any other is the variant's
// error.
[[nodiscard]] CallResult<AttrPairs> extract_string_map(PyObject* object, TreeBuilder& builder);

// The variants of a node dict's value, in the order conversion tries them.
enum class Variant { String, Vec, NullableString, Map };

// The keys building reads; every other key's value is checked and dropped.
enum class Field { Name, Attrs, Children, Text, Other };

// The nodes made from a `Vec` value's dicts, in order, and the building error of
// the first dict that could not become a node (after which no more are kept). The
// list owns its references until a node takes them over.
struct ChildNodes {
    std::vector<PyObject*> nodes;
    std::optional<CallError> first_error;

    ChildNodes() noexcept = default;
    ChildNodes(ChildNodes&& other) noexcept
        : nodes(std::move(other.nodes)), first_error(std::move(other.first_error)) {
        other.nodes.clear();
    }
    ChildNodes& operator=(ChildNodes&& other) noexcept {
        if (this != &other) {
            drop();
            nodes = std::move(other.nodes);
            other.nodes.clear();
            first_error = std::move(other.first_error);
        }
        return *this;
    }
    ChildNodes(const ChildNodes&) = delete;
    ChildNodes& operator=(const ChildNodes&) = delete;
    ~ChildNodes() { drop(); }

    void push(PyRef node) {
        nodes.push_back(node.get());
        (void)node.release();  // held by the list now
    }
    void drop() noexcept {
        for (PyObject* node : nodes) Py_DECREF(node);
        nodes.clear();
    }
};

// What a node dict holds under the four keys building reads: the variant of the
// last value seen under each (absent: the key is missing), with the payload that
// building takes from it.
struct NodeParts {
    std::optional<Variant> name_variant;
    StrRef name;
    std::uint32_t name_id = kNoNameId;  // the id of `name` in the tree's NameTable
    std::optional<Variant> attrs_variant;
    AttrPairs attrs;
    std::optional<Variant> children_variant;
    ChildNodes children;
    std::optional<Variant> text_variant;
    std::optional<StrRef> text;

    // A String name with its id.
    void place_name(StrRef&& value, std::uint32_t id) {
        place_string(Field::Name, std::move(value));
        name_id = id;
    }
    void place_string(Field field, StrRef&& value) {
        switch (field) {
            case Field::Name: name = std::move(value); break;
            case Field::Text: text = std::move(value); break;
            default: break;
        }
        set_variant(field, Variant::String);
    }
    void place_nullable_string(Field field, std::optional<StrRef> value) {
        if (field == Field::Text) text = std::move(value);
        set_variant(field, Variant::NullableString);
    }
    void place_vec(Field field, ChildNodes&& nodes) {
        if (field == Field::Children) children = std::move(nodes);
        set_variant(field, Variant::Vec);
    }
    void place_map(Field field, AttrPairs&& pairs) {
        if (field == Field::Attrs) attrs = std::move(pairs);
        set_variant(field, Variant::Map);
    }

private:
    // Records the variant of the field's latest value and drops the payload an
    // earlier value of another variant left.
    void set_variant(Field field, Variant variant) {
        switch (field) {
            case Field::Name:
                name_variant = variant;
                name_id = kNoNameId;
                if (variant != Variant::String) name = StrRef();
                break;
            case Field::Attrs:
                attrs_variant = variant;
                if (variant != Variant::Map) attrs = AttrPairs();
                break;
            case Field::Children:
                children_variant = variant;
                if (variant != Variant::Vec) children = ChildNodes();
                break;
            case Field::Text:
                text_variant = variant;
                if (variant != Variant::String && variant != Variant::NullableString) text.reset();
                break;
            case Field::Other: break;
        }
    }
};

// How building a node from its parts ended.
struct Built {
    PyRef node;                           // set on success
    std::optional<CallError> invalid;     // a missing or misplaced key: the ValueError
};

// Builds a node from a dict's parts, checking the keys in the order name, attrs,
// children, then the first child that could not be built. Throws std::bad_alloc.
[[nodiscard]] Built build_node(NodeParts&& parts, TreeBuilder& builder);

}  // namespace vorlane::from_dict_detail
