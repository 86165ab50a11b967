// Conversions between Python values and what bodies need: dicts made at their size,
// sequences and their length, errors of files. Requires the lock.
#pragma once

#include <Python.h>

#include <cstddef>

#include "common/io_error.hpp"
#include "py/call_error.hpp"

namespace vorlane {

// A new, empty dict with room for `count` items without growing; null with the
// error set on failure.
[[nodiscard]] PyObject* dict_with_room(std::size_t count) noexcept;

// "'{type}' object is not an instance of 'Sequence'", naming the abstract sequence
// class of collections.abc (imported once per process, on first need).
[[nodiscard]] CallError not_a_sequence(PyObject* object);

// The refusal of a str where a sequence of items is wanted.
[[nodiscard]] inline CallError str_is_not_a_sequence() {
    return CallError::type_error("Can't extract `str` to `Vec`");
}

// Room to reserve for the items of a sequence about to be iterated. A list or
// tuple knows its size; any other length is only a hint (a custom __len__ may say
// anything, and range(2**62) is honest but huge), so it never exceeds what a list
// or tuple subclass actually holds, nor a small fixed bound for any other type,
// and growth covers the rest. A __len__ that raises gives 0 (its error is
// cleared), unless it raised a process exception (is_process_exception), which is
// the error.
[[nodiscard]] inline CallResult<std::size_t> sequence_capacity_hint(PyObject* sequence) {
    if (PyList_CheckExact(sequence)) return static_cast<std::size_t>(PyList_GET_SIZE(sequence));
    if (PyTuple_CheckExact(sequence)) return static_cast<std::size_t>(PyTuple_GET_SIZE(sequence));
    constexpr std::size_t kUncheckedCapacity = 1024;
    const Py_ssize_t length = PySequence_Size(sequence);
    if (length < 0) {
        CallError error = CallError::captured();
        if (error.ends_conversion()) return error;
        return std::size_t{0};
    }
    std::size_t bound = kUncheckedCapacity;
    if (PyList_Check(sequence)) {
        bound = static_cast<std::size_t>(PyList_GET_SIZE(sequence));
    } else if (PyTuple_Check(sequence)) {
        bound = static_cast<std::size_t>(PyTuple_GET_SIZE(sequence));
    }
    return static_cast<std::size_t>(length) < bound ? static_cast<std::size_t>(length) : bound;
}

// The OSError of a file error: the fixed text as plain OSError, or the subclass
// and "{description} (os error {code})" of the error number.
[[nodiscard]] inline CallError io_call_error(const IoError& error) {
    if (error.message != nullptr) return CallError::os_message(error.message);
    return CallError::os_errno(error.os_errno);
}

}  // namespace vorlane
