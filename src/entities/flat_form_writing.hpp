// The flat form of a subtree written straight into a new bytes object: what a pickled
// Node carries and what a deep copy is restored from. Runs with the interpreter lock held.
#pragma once

#include <Python.h>

#include <optional>

#include "py/boundary.hpp"
#include "storage/flat_form.hpp"

namespace vorlane {

// The flat form of the subtree under `root` (a Node) as a new bytes object. With
// `written`, that is also set to the form as a check of the bytes would find it (the
// bytes must then stay unchanged while it is used).
[[nodiscard]] CallResult<PyRef> flat_form_of(PyObject* root, std::optional<FlatForm>* written = nullptr);

}  // namespace vorlane
