// The four getters of Node: each value made into a str on request, names and keys
// shared with the equal ones of the same document. Runs with the interpreter lock
// held.
#include "node/document_nodes.hpp"
#include "node/node_object.hpp"
#include "py/boundary.hpp"
#include "py/convert.hpp"
#include "pystr/shared_strs.hpp"
#include "pystr/str_convert.hpp"

namespace vorlane {

// Checks the bytes with view_of before anything else, so a value that fails the check is an error
// even when a shared str exists. A value lying in the node's own document buffer goes through that
// document's shared strs, so equal names and keys give one str; otherwise, or when find_or_make
// gives null, a new str is made from the same bytes.
CallResult<PyRef> shared_str_from(const NodeData& node, const StrRef& value) {
    auto bytes = view_of(value);
    if (!bytes) return std::move(bytes).error();
    if (SharedStrs* shared = DocumentNodes::shared_strs_for(node, value)) {
        if (PyObject* str = shared->find_or_make(bytes.value())) return PyRef::adopt(str);
    }
    return new_str(bytes.value());
}

PyObject* node_get_name(PyObject* self, void*) {
    return call_boundary([&]() -> CallResult<PyRef> {
        const NodeData& data = node_data(self);
        // name_str skips reading a name met before; its null, with no error set, sends the name
        // through shared_str_from instead.
        if (PyObject* str = DocumentNodes::name_str(data)) return PyRef::adopt(str);
        return shared_str_from(data, data.name);
    });
}

PyObject* node_get_text(PyObject* self, void*) {
    return call_boundary([&]() -> CallResult<PyRef> {
        const auto& text = node_data(self).text;
        // A node with no text reports None, not an empty str.
        if (!text) return PyRef::share(Py_None);
        return str_from(*text);
    });
}

PyObject* node_get_attrs(PyObject* self, void*) {
    return call_boundary([&]() -> CallResult<PyRef> {
        const NodeData& data = node_data(self);
        PyRef dict = PyRef::adopt(dict_with_room(data.attrs.size()));
        if (!dict) return CallError::null_object();
        // Keys are shared per document but values are always new strs; any failure drops the
        // partly filled dict.
        for (auto entry : data.attrs) {
            auto key = shared_str_from(data, entry.key);
            if (!key) return std::move(key).error();
            auto value = str_from(entry.value);
            if (!value) return std::move(value).error();
            if (PyDict_SetItem(dict.get(), key->get(), value->get()) < 0) return CallError::captured();
        }
        return dict;
    });
}

PyObject* node_get_children(PyObject* self, void*) {
    return call_boundary([&]() -> CallResult<PyRef> {
        const ChildList& children = node_data(self).children;
        PyRef list = PyRef::adopt(PyList_New(static_cast<Py_ssize_t>(children.size())));
        if (!list) return CallError::null_object();
        for (std::size_t i = 0; i < children.size(); ++i) {
            // PyList_SET_ITEM steals a reference, so each child gets its own first; every slot is
            // filled before the list is returned.
            Py_INCREF(children[i]);
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), children[i]);  // steals
        }
        return list;
    });
}

}  // namespace vorlane
