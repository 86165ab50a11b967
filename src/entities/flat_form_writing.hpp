// The flat form of a subtree written straight into a new bytes object: what a pickled
// Node carries and what a deep copy is restored from. Runs with the interpreter lock held.
#pragma once

#include <Python.h>

#include "py/boundary.hpp"

namespace vorlane {

// The flat form of the subtree under `root` (a Node) as a new bytes object.
[[nodiscard]] CallResult<PyRef> flat_form_of(PyObject* root);

}  // namespace vorlane
