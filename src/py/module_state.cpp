// The module's state struct: its build and the exit function that forgets it.
// Runs with the interpreter lock held, except the exit function, which runs when
// the interpreter is gone.
#include "py/module_state.hpp"

#include <new>
#include <utility>

#include "py/boundary.hpp"

namespace vorlane {

namespace state_storage {
// Constant-initialised, and trivially destructible so that no destructor of it
// runs at process exit, while another thread may still be in the module.
constinit ModuleState process_state{};
}  // namespace state_storage

namespace {

// Called by the interpreter at the very end of finalization, after the last
// Python code has run; the objects themselves are left as they are.
void forget_module_state() noexcept {
    ModuleState& state = module_state();
    delete[] state.keywords;
    state = ModuleState{};
    forget_pending_releases();
}

bool register_exit_function() noexcept {
    ModuleState& state = module_state();
    if (state.exit_function_registered) return true;
    if (Py_AtExit(forget_module_state) < 0) {
        PyErr_SetString(PyExc_RuntimeError, "vorlane: Py_AtExit has no room left for the module's exit function");
        return false;
    }
    state.exit_function_registered = true;
    return true;
}

template <typename Object>
bool keep(Object*& slot, PyRef object) noexcept {
    if (!register_exit_function()) return false;
    if (slot == nullptr) slot = reinterpret_cast<Object*>(object.release());
    return true;
}

CallResult<bool> fill_keywords(ModuleState& state) {
    if (state.keywords != nullptr) return true;
    std::vector<PyRef> keywords;
    auto interned = intern_signature_keywords(keywords);
    if (!interned) return interned;
    if (!register_exit_function()) return CallError::captured();
    if (state.keywords != nullptr) return true;
    state.keywords = new PyObject*[keywords.size()];
    state.keyword_count = keywords.size();
    for (std::size_t index = 0; index < keywords.size(); ++index) state.keywords[index] = keywords[index].release();
    return true;
}

}  // namespace

bool keep_in_state(PyObject*& slot, PyRef object) noexcept { return keep(slot, std::move(object)); }

bool keep_in_state(PyTypeObject*& slot, PyRef object) noexcept { return keep(slot, std::move(object)); }

CallResult<ModuleState*> obtain_module_state() {
    ModuleState& state = module_state();
    if (state.complete) return &state;
    // First, so that a failure further on can be raised as an internal failure.
    if (panic_exception_type() == nullptr) return CallError::captured();
    auto made = create_search_type(state);
    if (!made) return std::move(made).error();
    made = create_restorer(state);
    if (!made) return std::move(made).error();
    made = create_node_type(state);
    if (!made) return std::move(made).error();
    made = fill_keywords(state);
    if (!made) return std::move(made).error();
    state.complete = true;
    return &state;
}

}  // namespace vorlane
