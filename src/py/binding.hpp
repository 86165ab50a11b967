// Argument binding shared by every function, method and tp_new: positional and
// keyword arguments onto a fixed parameter list, with the module's exact messages.
// Requires the interpreter lock.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <vector>

#include "py/call_error.hpp"
#include "py/module_state.hpp"

namespace vorlane {

class Signature {
public:
    static constexpr std::size_t kMaxParameters = 4;

    // `display_name` as shown in messages ("read_string()", "Node.search()");
    // the first `required` parameters are required, the rest optional.
    Signature(const char* display_name, std::initializer_list<const char*> names, std::size_t required) noexcept;

    [[nodiscard]] const char* display_name() const noexcept { return display_name_; }
    [[nodiscard]] std::size_t count() const noexcept { return count_; }
    [[nodiscard]] std::size_t required() const noexcept { return required_; }
    [[nodiscard]] const char* name(std::size_t index) const noexcept { return names_[index]; }
    // The parameter matching a keyword name, or count() when none does.
    [[nodiscard]] std::size_t find(PyObject* keyword) const noexcept;

    Signature(const Signature&) = delete;
    Signature& operator=(const Signature&) = delete;

private:
    friend CallResult<bool> intern_signature_keywords(std::vector<PyRef>& keywords);

    const char* display_name_;
    std::array<const char*, kMaxParameters> names_{};
    std::size_t count_;
    std::size_t required_;
    // Where this signature's interned names start in the module state's keywords,
    // against which keywords compare by pointer first. Signatures are constants at
    // namespace scope: each takes its place, and joins the list of signatures that
    // the state's build walks, as it is constructed, before the module can be imported.
    std::size_t first_keyword_;
    const Signature* previous_;
};

// The borrowed argument of each parameter; null where it was omitted, or where an
// optional parameter was given None.
struct BoundArguments {
    std::array<PyObject*, Signature::kMaxParameters> values{};
    PyObject* operator[](std::size_t index) const noexcept { return values[index]; }
};

// Binds a vectorcall argument list (args[0..nargs) positional, then one value per
// name in `kwnames`).
[[nodiscard]] Result<BoundArguments, CallError> bind_arguments(const Signature& signature,
                                                               PyObject* const* args, Py_ssize_t nargs,
                                                               PyObject* kwnames);

// Binds a tuple of positional arguments and an optional keyword dict (tp_new).
[[nodiscard]] Result<BoundArguments, CallError> bind_arguments(const Signature& signature, PyObject* args,
                                                               PyObject* kwargs);

}  // namespace vorlane
