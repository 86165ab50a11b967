// Moving the containers of a large build past the young generations, through the gc
// module's public functions. Runs with the interpreter lock held.
#include "py/collector.hpp"

#include "py/module_state.hpp"
#include "py/py_ref.hpp"

namespace vorlane {

namespace {

// The gc module (borrowed: the state holds it), imported on first need; null with
// the interpreter's error set when it cannot be.
PyObject* gc_module() noexcept {
    ModuleState& state = module_state();
    if (state.gc_module == nullptr) {
        PyRef module = PyRef::adopt(PyImport_ImportModule("gc"));
        if (!module || !keep_in_state(state.gc_module, std::move(module))) return nullptr;
    }
    return state.gc_module;
}

}  // namespace

CallResult<bool> clear_young_generations_for_build() {
    ModuleState& state = module_state();
    if (state.program_freezes_objects || PyGC_IsEnabled() == 0) return false;
    PyObject* gc = gc_module();
    if (gc == nullptr) return CallError::captured();
    // Generation 1: the young generation and the middle one, whose objects the move
    // would otherwise put into the oldest generation unexamined.
    PyRef collected = PyRef::adopt(PyObject_CallMethod(gc, "collect", "i", 1));
    if (!collected) return CallError::captured();
    // Asked after the collection, whose finalizers may have disabled the collector
    // or frozen objects. gc.get_freeze_count() walks the frozen objects, so it is
    // asked only until it first finds some.
    if (PyGC_IsEnabled() == 0) return false;
    PyRef frozen = PyRef::adopt(PyObject_CallMethod(gc, "get_freeze_count", nullptr));
    if (!frozen) return CallError::captured();
    const Py_ssize_t frozen_count = PyLong_AsSsize_t(frozen.get());
    if (frozen_count == -1 && PyErr_Occurred() != nullptr) return CallError::captured();
    if (frozen_count != 0) {
        state.program_freezes_objects = true;
        return false;
    }
    return true;
}

CallResult<bool> promote_young_objects() {
    PyObject* gc = gc_module();
    if (gc == nullptr) return CallError::captured();
    // Both functions are fetched before either is called: once freeze has run,
    // nothing may stop unfreeze from running.
    PyRef freeze = PyRef::adopt(PyObject_GetAttrString(gc, "freeze"));
    if (!freeze) return CallError::captured();
    PyRef unfreeze = PyRef::adopt(PyObject_GetAttrString(gc, "unfreeze"));
    if (!unfreeze) return CallError::captured();
    // Past their lookup neither can fail (each moves lists and returns None), and
    // unfreeze runs whatever freeze returned.
    PyRef frozen = PyRef::adopt(PyObject_CallNoArgs(freeze.get()));
    PyRef thawed = PyRef::adopt(PyObject_CallNoArgs(unfreeze.get()));
    if (!frozen || !thawed) return CallError::captured();
    return true;
}

}  // namespace vorlane
