// The interpreter objects the module makes for itself, kept together in one state
// struct for the process. Requires the interpreter lock.
//
// The struct is built on first need (the first import's exec step) and kept while
// the interpreter lives, so a second import in the same interpreter, after
// `del sys.modules["vorlane"]`, sees the very same classes. An embedding program
// may finalize the interpreter and initialise a new one in the same process: the
// objects of the old one are then gone or unusable, so the struct is forgotten when
// the old interpreter has finished finalizing and built again on the next import.
//
// When to forget: objects are still used late in finalization (a Node that dies
// while the modules are torn down, a __del__ that calls the module), so the
// struct stays intact until no Python code can run any more. It is forgotten by a
// function handed to Py_AtExit, which the interpreter calls at the very end of
// finalization and then drops from its list: each build registers it again.
// Forgetting only drops the pointers (and the references queued on the
// pending-release list); it never touches an object of the finished interpreter,
// so the struct's own references are never released: each interpreter's objects
// stay as long as it does, and are left behind with it.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <vector>

#include "py/call_error.hpp"

namespace vorlane {

// The Node getters that node_tp_getattro reaches by their interned names.
inline constexpr std::size_t kNodeGetterCount = 4;

struct ModuleState {
    // Each pointer below is a strong reference, null until made.
    PyTypeObject* node_type = nullptr;
    PyTypeObject* search_type = nullptr;
    // vorlane_runtime.PanicException, the internal-failure exception.
    PyObject* panic_exception = nullptr;
    // The callable a pickled Node names to be restored (Node._restore), and its class.
    PyObject* restorer = nullptr;
    PyTypeObject* restorer_type = nullptr;
    // collections.abc.Sequence, named in the message for a non-sequence argument;
    // fetched the first time such a message is made, not by the build.
    PyObject* sequence_class = nullptr;
    // The gc module, through which a large to_dict moves its containers into the
    // oldest generation (py/collector.cpp); imported the first time one does.
    PyObject* gc_module = nullptr;
    // The program has been seen to keep frozen objects (gc.freeze), which moving
    // young objects would thaw: large calls leave the generations alone from then on.
    bool program_freezes_objects = false;
    // The interned names of Node's getters, in the order of its getter table.
    std::array<PyObject*, kNodeGetterCount> getter_names{};
    // The interned parameter names of every Signature, each Signature's at its own
    // offset (see binding.hpp); an array of keyword_count owned by the struct.
    PyObject** keywords = nullptr;
    std::size_t keyword_count = 0;
    // Every member above but sequence_class, gc_module and program_freezes_objects
    // is made.
    bool complete = false;
    // The function that forgets the struct is registered with Py_AtExit.
    bool exit_function_registered = false;
};

namespace state_storage {
extern ModuleState process_state;
}

// The process's state: members are null until made, and again after the
// interpreter that made them has finalized.
[[nodiscard]] inline ModuleState& module_state() noexcept { return state_storage::process_state; }

// The state with every member made (all but those made on first need); builds what is
// missing. An error leaves what was made in place for the next attempt.
[[nodiscard]] CallResult<ModuleState*> obtain_module_state();

// Stores `object` in `slot`, a member of the state, unless the slot was filled
// meanwhile (making an object can run Python code, and so other threads), in which
// case `object` is dropped; either way `slot` is the one object kept. Registers the
// forgetting function first; false, with the interpreter's error set, when that
// cannot be done (the object is dropped then).
[[nodiscard]] bool keep_in_state(PyObject*& slot, PyRef object) noexcept;
[[nodiscard]] bool keep_in_state(PyTypeObject*& slot, PyRef object) noexcept;

// The makers that obtain_module_state calls, each defined next to what it makes.
// Each makes only the members that are still null.

// The Node class and its getters' interned names (node_type.cpp).
[[nodiscard]] CallResult<bool> create_node_type(ModuleState& state);
// The restore callable of pickled nodes, made before the Node class, which holds
// it as Node._restore (entities/pickling.cpp).
[[nodiscard]] CallResult<bool> create_restorer(ModuleState& state);
// The SearchType class with its three members (search_type.cpp).
[[nodiscard]] CallResult<bool> create_search_type(ModuleState& state);
// The interned parameter names of every Signature, as new references in one
// vector laid out as ModuleState::keywords is (binding.cpp); throws std::bad_alloc.
[[nodiscard]] CallResult<bool> intern_signature_keywords(std::vector<PyRef>& keywords);

}  // namespace vorlane
