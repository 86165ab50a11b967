// Node.from_dict's conversion: a Python dict, at every nesting level, into a tree of
// new Node objects in one pass. Requires the interpreter lock.
#pragma once

#include <Python.h>

#include "py/call_error.hpp"

namespace vorlane {

// Converts the dict `object` (a dict or subclass: the caller checks) and every dict
// nested in its sequence values into a new Node tree, in one walk with explicit
// stacks that runs the Python code of custom sequences (__len__, __iter__) met on
// the way. Errors, in order of precedence:
// - a dict that changed while it was converted: the internal failure;
// - an exception that says nothing about the values (is_process_exception:
//   MemoryError, KeyboardInterrupt, ...), raised anywhere by the interpreter or by
//   a custom sequence's methods: that exception, unchanged, as soon as it is met;
// - a dict met again inside itself: ValueError "Invalid children: a dictionary
//   contains itself";
// - a value of a type no variant takes, anywhere: the extraction error with the
//   note naming `dict_`, raised as soon as it is met;
// - otherwise, the first missing or misplaced key in building order (name, attrs,
//   children, then each child depth first): its ValueError, without a note.
// Throws std::bad_alloc.
[[nodiscard]] CallResult<PyRef> node_tree_from_dict(PyObject* object);

}  // namespace vorlane
