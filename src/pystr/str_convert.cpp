// Strings between the core and Python: reading strs, and making them from UTF-8.
// Runs with the interpreter lock held.
#include "pystr/str_convert.hpp"

#include <cstring>

#include "common/text_units.hpp"
#include "common/utf8.hpp"

namespace vorlane {

CallResult<std::string_view> utf8_of(PyObject* str) {
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(str, &size);
    if (bytes == nullptr) return CallError::captured();
    return std::string_view(bytes, static_cast<std::size_t>(size));
}

std::optional<std::string_view> stored_utf8(PyObject* str) noexcept {
    if (PyUnicode_IS_COMPACT_ASCII(str)) {
        return std::string_view(static_cast<const char*>(PyUnicode_DATA(str)),
                                static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)));
    }
    // Every other str, compact or not, starts with the compact layout, which holds
    // the UTF-8 form once the interpreter has made it.
    const auto* compact = reinterpret_cast<const PyCompactUnicodeObject*>(str);
    if (compact->utf8 == nullptr) return std::nullopt;
    return std::string_view(compact->utf8, static_cast<std::size_t>(compact->utf8_length));
}

CallResult<CodeUnits> code_units_of(PyObject* str) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(str) < 0) return CallError::captured();
#endif
    return CodeUnits{PyUnicode_DATA(str), static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)),
                     static_cast<unsigned>(PyUnicode_KIND(str))};
}

CallResult<std::string_view> utf8_argument(PyObject* object, const char* parameter) {
    if (object == nullptr || !PyUnicode_Check(object)) {
        return type_mismatch(object == nullptr ? Py_None : object, "str").noting(parameter);
    }
    auto bytes = utf8_of(object);
    if (!bytes) return std::move(bytes).error().noting(parameter);
    return bytes.value();
}

BlankStr blank_str(std::size_t length, std::uint32_t max_char) noexcept {
    BlankStr blank;
    blank.str = PyRef::adopt(PyUnicode_New(static_cast<Py_ssize_t>(length), max_char));
    if (!blank.str) return blank;
    blank.units = PyUnicode_DATA(blank.str.get());
    blank.width = static_cast<unsigned>(PyUnicode_KIND(blank.str.get()));
    blank.ascii = max_char == 127;
    return blank;
}

bool resize_blank_str(PyRef& str, std::size_t length) noexcept {
    // The str is a new compact one that nothing else holds, so the interpreter
    // reallocates it in place of copying it (a large block is remapped, not copied).
    PyObject* object = str.release();
    const bool resized = PyUnicode_Resize(&object, static_cast<Py_ssize_t>(length)) == 0;
    str = PyRef::adopt(object);
    return resized;
}

PyObject* str_from_utf8(std::string_view bytes) noexcept {
    // A single character keeps the interpreter's shared object (below).
    if (bytes.size() > 1 && is_ascii(bytes)) {
        BlankStr text = blank_str(bytes.size(), 127);
        if (text.str) std::memcpy(text.units, bytes.data(), bytes.size());
        return text.str.release();
    }
    std::optional<TextShape> shape = bytes.size() > 1 ? text_shape(bytes) : std::nullopt;
    if (!shape) return PyUnicode_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    BlankStr text = blank_str(shape->length, shape->max_char);
    if (!text.str) return nullptr;
    switch (text.width) {
        case 1: (void)utf8_to_ucs1(bytes, static_cast<std::uint8_t*>(text.units), shape->length); break;
        case 2: (void)utf8_to_ucs2(bytes, static_cast<std::uint16_t*>(text.units), shape->length); break;
        default: (void)utf8_to_ucs4(bytes, static_cast<std::uint32_t*>(text.units), shape->length); break;
    }
    return text.str.release();
}

CallResult<PyRef> new_str(std::string_view bytes) {
    PyRef text = PyRef::adopt(str_from_utf8(bytes));
    if (!text) return CallError::null_object();
    return text;
}

CallResult<std::string_view> view_of(const StrRef& value) {
    auto bytes = value.view();
    if (!bytes) return CallError::internal(bytes.error());
    return bytes.value();
}

CallResult<PyRef> str_from(const StrRef& value) {
    auto bytes = view_of(value);
    if (!bytes) return std::move(bytes).error();
    return new_str(bytes.value());
}

}  // namespace vorlane
