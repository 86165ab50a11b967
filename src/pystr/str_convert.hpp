// Strings between the core and Python: the UTF-8 bytes or code units of a str, and
// new strs made from stored text (UTF-8, checked StrRef values) or written in place
// at a measured shape. Every str the module makes from its own text is made here.
// Requires the interpreter lock (except where noted).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/utf8_encode.hpp"
#include "py/call_error.hpp"
#include "py/py_ref.hpp"
#include "storage/str_ref.hpp"

namespace vorlane {

// The UTF-8 bytes of a str argument, read in place (valid while `object` lives).
// Not a str: the type-mismatch error; no UTF-8 form: the interpreter's error.
// Both carry the note naming `parameter`.
[[nodiscard]] CallResult<std::string_view> utf8_argument(PyObject* object, const char* parameter);

// The UTF-8 bytes of a str known to be one; the interpreter's encoding error otherwise.
[[nodiscard]] CallResult<std::string_view> utf8_of(PyObject* str);

// The UTF-8 bytes a str already holds, read in place (valid while `str` lives): an
// ASCII str's own characters, or the UTF-8 form the interpreter made earlier and
// keeps with the str. Empty when the str would have to be encoded. Never fails.
[[nodiscard]] std::optional<std::string_view> stored_utf8(PyObject* str) noexcept;

// The canonical code units of a str known to be one (1, 2 or 4 bytes each). While
// a reference keeps the str alive they never change, so they may be read with the
// lock released. Fails only when a legacy str cannot be made ready.
[[nodiscard]] CallResult<CodeUnits> code_units_of(PyObject* str);

// A new str whose characters are still to be written: `length` code points of the
// class `max_char` (127, 255, 65535 or 1114111, see TextShape), as `width`-byte
// units at `units` (`ascii`: a compact ASCII str, whose units are its bytes). Until
// they are written the str must reach no one; writing them needs no lock while a
// reference keeps the str. `str` is null, with the interpreter's error set, when it
// cannot be made.
struct BlankStr {
    PyRef str;
    void* units = nullptr;
    unsigned width = 1;
    bool ascii = false;
};
[[nodiscard]] BlankStr blank_str(std::size_t length, std::uint32_t max_char) noexcept;

// Gives `str`, a str from blank_str that nothing else holds, `length` code units,
// keeping those before; the units may move (PyUnicode_DATA finds them). Growing
// takes more memory only as its pages are written, and shrinking a large str gives
// the pages past its end back. False, with the interpreter's MemoryError set and
// `str` as it was, when memory runs out.
[[nodiscard]] bool resize_blank_str(PyRef& str, std::size_t length) noexcept;

// A new str with the value of the UTF-8 `bytes`, made at its final length and width
// and filled straight from the bytes: ASCII, which most names, values and texts are,
// is copied as it is, other text converted in one pass. Single characters keep the
// interpreter's shared objects, and bytes that are not UTF-8 go to the interpreter's
// decoder, whose error is then set. A new reference, or null with the error set.
[[nodiscard]] PyObject* str_from_utf8(std::string_view bytes) noexcept;

// As str_from_utf8; a failed creation is the interpreter's error (see
// CallError::null_object).
[[nodiscard]] CallResult<PyRef> new_str(std::string_view bytes);

// The checked bytes of a StrRef; a bad span is an internal failure.
[[nodiscard]] CallResult<std::string_view> view_of(const StrRef& value);

// The string value of a StrRef as a new str; a bad span is an internal failure.
[[nodiscard]] CallResult<PyRef> str_from(const StrRef& value);

}  // namespace vorlane
