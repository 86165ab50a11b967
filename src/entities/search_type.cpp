// SearchType: repr, int(), and comparison with members and 32-bit integers.
#include "entities/search_type.hpp"

#include "py/boundary.hpp"
#include "py/module_state.hpp"

namespace vorlane {

namespace {

// Gives each criterion the spelling used both in its repr and as its attribute name on the class;
// a value outside the three cases falls back to "Tag".
const char* member_name(SearchCriterion value) noexcept {
    switch (value) {
        case SearchCriterion::Tag: return "Tag";
        case SearchCriterion::Attr: return "Attr";
        case SearchCriterion::Text: return "Text";
    }
    return "Tag";
}

// Reads the stored criterion without a type check, so callers must already know `self` is a
// SearchType instance.
SearchCriterion value_of(PyObject* self) noexcept {
    return reinterpret_cast<SearchTypeObject*>(self)->value;
}

// The repr joins the class name and the member name, so Attr shows as "SearchType.Attr".
PyObject* search_type_tp_repr(PyObject* self) {
    return call_boundary([&]() -> CallResult<PyRef> {
        PyRef text = PyRef::adopt(PyUnicode_FromFormat("SearchType.%s", member_name(value_of(self))));
        if (!text) return CallError::null_object();
        return text;
    });
}

// int() returns the enum's underlying number: Tag 0, Attr 1, Text 2.
PyObject* search_type_nb_int(PyObject* self) {
    return call_boundary([&]() -> CallResult<PyRef> {
        PyRef number = PyRef::adopt(PyLong_FromLong(static_cast<long>(value_of(self))));
        if (!number) return CallError::captured();
        return number;
    });
}

// Supports only == and !=, against another member or an integer. For example, SearchType.Text == 2
// is True, while an integer above INT32_MAX or a non-integer gives NotImplemented, leaving the
// result to Python's fallback.
PyObject* search_type_tp_richcompare(PyObject* self, PyObject* other, int op) {
    return call_boundary([&]() -> CallResult<PyRef> {
        if (op != Py_EQ && op != Py_NE) return PyRef::share(Py_NotImplemented);
        long long left = static_cast<long long>(value_of(self));
        long long right = 0;
        PyTypeObject* type = search_type();
        if (type != nullptr && PyObject_TypeCheck(other, type)) {
            right = static_cast<long long>(value_of(other));
        } else {
            right = PyLong_AsLongLong(other);
            // A result of -1 can be a real value, so only a pending error marks a failed
            // conversion.
            if (right == -1 && PyErr_Occurred() != nullptr) {
                PyErr_Clear();
                return PyRef::share(Py_NotImplemented);
            }
            if (right < INT32_MIN || right > INT32_MAX) return PyRef::share(Py_NotImplemented);
        }
        bool equal = left == right;
        return PyRef::share((op == Py_EQ) == equal ? Py_True : Py_False);
    });
}

PyType_Slot search_type_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(search_type_tp_repr)},
    {Py_nb_int, reinterpret_cast<void*>(search_type_nb_int)},
    {Py_tp_richcompare, reinterpret_cast<void*>(search_type_tp_richcompare)},
    {0, nullptr},
};

// Instantiation is disallowed, so Python code cannot call SearchType() and the only instances are
// the members built in create_search_type.
PyType_Spec search_type_spec = {
    "builtins.SearchType",
    static_cast<int>(sizeof(SearchTypeObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    search_type_slots,
};

}  // namespace

PyTypeObject* search_type() noexcept { return module_state().search_type; }

// Does nothing if the class already exists. Otherwise it builds the class, attaches one instance
// per member under its name, and only then marks the type immutable, since attributes could no
// longer be set afterwards.
CallResult<bool> create_search_type(ModuleState& state) {
    if (state.search_type != nullptr) return true;
    PyRef type = PyRef::adopt(PyType_FromSpec(&search_type_spec));
    if (!type) {
        PyErr_Clear();
        return CallError::internal("failed to create type object for `SearchType`");
    }
    auto* type_object = reinterpret_cast<PyTypeObject*>(type.get());
    const SearchCriterion members[] = {SearchCriterion::Tag, SearchCriterion::Attr, SearchCriterion::Text};
    for (SearchCriterion member : members) {
        PyRef instance = PyRef::adopt(type_object->tp_alloc(type_object, 0));
        if (!instance) return CallError::captured();
        reinterpret_cast<SearchTypeObject*>(instance.get())->value = member;
        if (PyObject_SetAttrString(type.get(), member_name(member), instance.get()) < 0) {
            return CallError::captured();
        }
    }
    // The three members are the only instances there will ever be: once they are
    // in place the class is frozen, so none of them can be rebound or deleted.
    type_object->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
    // The flags changed after creation, so the type's cached attribute lookups are invalidated.
    PyType_Modified(type_object);
    // If storing fails, `type` is released along with its members.
    if (!keep_in_state(state.search_type, std::move(type))) return CallError::captured();
    return true;
}

CallResult<SearchCriterion> search_criterion_argument(PyObject* object, const char* parameter) {
    PyTypeObject* type = search_type();
    // A missing argument is reported as None in the mismatch message.
    if (object == nullptr || type == nullptr || !PyObject_TypeCheck(object, type)) {
        return type_mismatch(object == nullptr ? Py_None : object, "SearchType").noting(parameter);
    }
    return value_of(object);
}

}  // namespace vorlane
