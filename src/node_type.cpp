// The Node class: type creation, the constructor with its validation, and the
// member tables. Runs with the interpreter lock held.
#include <iterator>
#include <utility>
#include <vector>

#include "entities/node_methods.hpp"
#include "node/attr_pairs.hpp"
#include "node/node_object.hpp"
#include "py/binding.hpp"
#include "py/boundary.hpp"
#include "py/convert.hpp"
#include "py/module_state.hpp"
#include "pystr/str_convert.hpp"

namespace vorlane {

namespace {

// Only `name` is required. `attrs`, `children` and `text` may be passed by position or keyword,
// and passing None for them counts as omitting them.
const Signature kNodeNewSignature("Node.__new__()", {"name", "attrs", "children", "text"}, 1);

// The UTF-8 bytes are held by the StrRef itself, since a node built here has no document to borrow
// them from.
CallResult<StrRef> owned_str_argument(PyObject* object, const char* parameter) {
    auto bytes = utf8_argument(object, parameter);
    if (!bytes) return std::move(bytes).error();
    return StrRef::owned(bytes.value());
}

// Accepts only a dict. Each key and value must be a str, and the first one that is not ends the
// conversion with its error, noting `attrs`. Pairs keep the dict's iteration order.
CallResult<AttrPairs> convert_attrs(PyObject* attrs) {
    if (!PyDict_Check(attrs)) return type_mismatch(attrs, "dict").noting("attrs");
    AttrPairs pairs;
    pairs.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(attrs)));
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(attrs, &position, &key, &value)) {
        auto key_text = owned_str_argument(key, "attrs");
        if (!key_text) return std::move(key_text).error();
        auto value_text = owned_str_argument(value, "attrs");
        if (!value_text) return std::move(value_text).error();
        pairs.emplace_back(std::move(key_text).value(), std::move(value_text).value());
    }
    return pairs;
}

CallResult<ChildList> convert_children(PyObject* children) {
    // A str is itself a sequence, so it is rejected on its own before the general sequence check.
    if (PyUnicode_Check(children)) return str_is_not_a_sequence().noting("children");
    if (!PySequence_Check(children)) return not_a_sequence(children).noting("children");
    auto capacity = sequence_capacity_hint(children);
    if (!capacity) return std::move(capacity).error().noting("children");
    // The items are held as PyRefs until every one has passed the check, so an early error
    // releases the ones already gathered.
    std::vector<PyRef> items;
    items.reserve(capacity.value());
    PyRef iterator = PyRef::adopt(PyObject_GetIter(children));
    if (!iterator) return CallError::captured().noting("children");
    while (true) {
        PyRef item = PyRef::adopt(PyIter_Next(iterator.get()));
        // PyIter_Next gives null both at the end and on error, and only PyErr_Occurred tells them
        // apart.
        if (!item) {
            if (PyErr_Occurred() != nullptr) return CallError::captured().noting("children");
            break;
        }
        if (!is_node(item.get())) return type_mismatch(item.get(), "Node").noting("children");
        items.push_back(std::move(item));
    }
    // The list is sized exactly to the items gathered. If that allocation throws, the vector still
    // owns every reference.
    ChildList list(items.size());
    for (PyRef& item : items) list.push_back_stolen(item.release());
    return list;
}

// Arguments are converted in the order name, attrs, children, text, so an error in an earlier one
// is the one reported. For example, Node("a", None, [child]) leaves the pairs empty, because None
// was turned into null during binding.
CallResult<PyRef> construct_node(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    auto bound = bind_arguments(kNodeNewSignature, args, kwargs);
    if (!bound) return std::move(bound).error();
    PyObject* name_arg = bound.value()[0];
    PyObject* attrs_arg = bound.value()[1];
    PyObject* children_arg = bound.value()[2];
    PyObject* text_arg = bound.value()[3];

    // A default record has no buffer, no name id and no place in any NameOrder, as a node made
    // outside a document needs.
    NodeData data;
    auto name = owned_str_argument(name_arg, "name");
    if (!name) return std::move(name).error();
    data.name = std::move(name).value();

    AttrPairs pairs;
    if (attrs_arg != nullptr) {
        auto converted = convert_attrs(attrs_arg);
        if (!converted) return std::move(converted).error();
        pairs = std::move(converted).value();
    }
    if (children_arg != nullptr) {
        auto converted = convert_children(children_arg);
        if (!converted) return std::move(converted).error();
        data.children = std::move(converted).value();
    }
    if (text_arg != nullptr) {
        auto text = owned_str_argument(text_arg, "text");
        if (!text) return std::move(text).error();
        data.text = std::move(text).value();
    }
    // The attribute map is built only after every argument has converted.
    data.attrs = attr_map_from(std::move(pairs));
    return create_node_object(std::move(data), type);
}

PyObject* node_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] { return construct_node(type, args, kwargs); });
}

// Getters only, with no setters, so the attributes are read-only. The order matters:
// node_tp_getattro and create_node_type both pair entry i with getter_names[i].
PyGetSetDef node_getset[] = {
    {"name", node_get_name, nullptr, nullptr, nullptr},
    {"text", node_get_text, nullptr, nullptr, nullptr},
    {"attrs", node_get_attrs, nullptr, nullptr, nullptr},
    {"children", node_get_children, nullptr, "Children are shared references to the same nodes, not copies.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The getters in node_getset (its last entry is the end marker).
static_assert(std::size(node_getset) - 1 == kNodeGetterCount);

// Attribute lookup that goes straight to a getter when asked by its interned name
// (ModuleState::getter_names: an attribute written in code, `node.name`, arrives as
// exactly that object), without searching the class for its descriptor: the class
// can be neither changed nor subclassed, so that search always ends at the same
// getter. Every other name, and a getter's name spelled by an equal but different
// str, takes the generic lookup, which gives the same results.
PyObject* node_tp_getattro(PyObject* self, PyObject* name) {
    // Names are compared by identity, not by content, so a match costs one pointer comparison per
    // getter.
    const auto& getter_names = module_state().getter_names;
    for (std::size_t index = 0; index < kNodeGetterCount; ++index) {
        if (name == getter_names[index]) return node_getset[index].get(self, nullptr);
    }
    return PyObject_GenericGetAttr(self, name);
}

template <typename Function>
PyCFunction as_cfunction(Function function) {
    // The method functions take the fastcall signature. Casting through a plain function pointer
    // gives the table's PyCFunction type, and the interpreter calls each function according to its
    // METH_ flags.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Each docstring is a text signature only, ended by "--" and a blank line. __reduce__ and
// __reduce_ex__ share one function: as METH_NOARGS, __reduce__ passes it null where __reduce_ex__
// passes the protocol.
PyMethodDef node_methods[] = {
    {"__to_string", as_cfunction(node_to_string), METH_FASTCALL | METH_KEYWORDS,
     "__to_string($self, spacing=None)\n--\n\n"},
    {"search_by_name", as_cfunction(node_search_by_name), METH_FASTCALL | METH_KEYWORDS,
     "search_by_name($self, name, depth=None)\n--\n\n"},
    {"search_by_attr", as_cfunction(node_search_by_attr), METH_FASTCALL | METH_KEYWORDS,
     "search_by_attr($self, key, depth=None)\n--\n\n"},
    {"search_by_text", as_cfunction(node_search_by_text), METH_FASTCALL | METH_KEYWORDS,
     "search_by_text($self, text, depth=None)\n--\n\n"},
    {"search", as_cfunction(node_search), METH_FASTCALL | METH_KEYWORDS,
     "search($self, by, value, depth=None)\n--\n\n"},
    {"from_dict", as_cfunction(node_from_dict), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_dict($cls, dict_)\n--\n\n"},
    {"to_dict", as_cfunction(node_to_dict), METH_NOARGS, "to_dict($self)\n--\n\n"},
    {"__reduce_ex__", node_reduce_ex, METH_O, nullptr},
    {"__reduce__", node_reduce_ex, METH_NOARGS, nullptr},
    {"__copy__", node_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", node_deepcopy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot node_slots[] = {
    {Py_tp_doc, const_cast<char*>("Node(name, attrs=None, children=None, text=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(node_tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(node_tp_dealloc)},
    {Py_tp_str, reinterpret_cast<void*>(node_tp_str)},
    {Py_tp_repr, reinterpret_cast<void*>(node_tp_repr)},
    {Py_tp_getset, node_getset},
    {Py_tp_getattro, reinterpret_cast<void*>(node_tp_getattro)},
    {Py_tp_methods, node_methods},
    {0, nullptr},
};

// The flags lack Py_TPFLAGS_BASETYPE, so the class cannot be subclassed, which the shortcut in
// node_tp_getattro relies on.
PyType_Spec node_spec = {
    "builtins.Node",
    static_cast<int>(sizeof(NodeObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    node_slots,
};

}  // namespace

// Names already kept are skipped, and the type is made only if absent, so a call after a partial
// failure resumes where the last one stopped.
CallResult<bool> create_node_type(ModuleState& state) {
    for (std::size_t index = 0; index < kNodeGetterCount; ++index) {
        if (state.getter_names[index] != nullptr) continue;
        PyRef name = PyRef::adopt(PyUnicode_InternFromString(node_getset[index].name));
        if (!name) return CallError::captured();
        if (!keep_in_state(state.getter_names[index], std::move(name))) return CallError::captured();
    }
    if (state.node_type != nullptr) return true;
    PyRef type = PyRef::adopt(PyType_FromSpec(&node_spec));
    if (!type) {
        // The interpreter's error is cleared and replaced by an internal error naming the class.
        PyErr_Clear();
        return CallError::internal("failed to create type object for `Node`");
    }
    // The docstring is only the text signature, so __doc__ reads None as it
    // does for the module's functions.
    if (PyObject_SetAttrString(type.get(), "__doc__", Py_None) < 0) return CallError::captured();
    // Both attributes are set while the type is still mutable, because once the immutable flag is
    // set, setting them fails.
    if (PyObject_SetAttrString(type.get(), "_restore", state.restorer) < 0) return CallError::captured();
    // Nodes are immutable, and so is their class: no attribute of it can be
    // set or deleted from Python.
    auto* type_object = reinterpret_cast<PyTypeObject*>(type.get());
    type_object->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
    // Tells the interpreter that the type changed, so any attribute lookups it has cached for the
    // type are dropped.
    PyType_Modified(type_object);
    if (!keep_in_state(state.node_type, std::move(type))) return CallError::captured();
    return true;
}

CallResult<PyTypeObject*> obtain_node_type() {
    // Fast path: the state, and with it the class, already exists.
    if (PyTypeObject* type = node_type()) return type;
    auto state = obtain_module_state();
    if (!state) return std::move(state).error();
    return state.value()->node_type;
}

PyTypeObject* node_type() noexcept { return module_state().node_type; }

}  // namespace vorlane
