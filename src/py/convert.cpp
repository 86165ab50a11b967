// Conversions shared by the entry points: dicts made at their size, and the error of
// a value that is not a sequence. Runs with the interpreter lock held.
#include "py/convert.hpp"

#include <string>

#include "py/module_state.hpp"

namespace vorlane {

PyObject* dict_with_room(std::size_t count) noexcept {
#if PY_VERSION_HEX < 0x030E0000
    // An empty dict's first table holds five items; a larger map would grow it at
    // the sixth insert, so it gets a table of its final size at once.
    if (count > 5) return _PyDict_NewPresized(static_cast<Py_ssize_t>(count));
#else
    (void)count;
#endif
    return PyDict_New();
}

CallError not_a_sequence(PyObject* object) {
    // The class is fetched once and kept in the module state.
    ModuleState& state = module_state();
    if (state.sequence_class == nullptr) {
        PyRef module = PyRef::adopt(PyImport_ImportModule("collections.abc"));
        if (!module) return CallError::captured();
        PyRef found = PyRef::adopt(PyObject_GetAttrString(module.get(), "Sequence"));
        if (!found) return CallError::captured();
        if (!keep_in_state(state.sequence_class, std::move(found))) return CallError::captured();
    }
    PyRef name = PyRef::adopt(PyType_GetName(reinterpret_cast<PyTypeObject*>(state.sequence_class)));
    if (!name) return CallError::captured();
    const char* text = PyUnicode_AsUTF8(name.get());
    if (text == nullptr) return CallError::captured();
    return type_mismatch(object, std::string(text).c_str());
}

}  // namespace vorlane
