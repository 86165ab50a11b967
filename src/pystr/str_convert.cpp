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

namespace {

// The str of `bytes`, UTF-8 text holding a code point above ASCII, when it has no
// code point above U+FFFF: decoded in one pass, which measures the text as it goes,
// into two-byte units, a unit per byte (never fewer than it needs). A short text's
// units lie on the stack and are copied or narrowed into a str of the right width;
// a long one's are a two-byte str, then cut to its length, or narrowed into a
// one-byte str when no code point proved to be above U+00FF. Measuring first and
// decoding after would read the text twice, and the text of a document is met cold.
// Null without an error set when the text does not suit (a wider code point, or
// bytes that are not UTF-8); null with the interpreter's error set when memory runs
// out.
PyObject* two_byte_str_from_utf8(std::string_view bytes) noexcept {
    // A text that fits the stack is decoded there, and its str made once, at its
    // width and length: no second str to narrow into, no str cut to length.
    constexpr std::size_t kStackUnits = 512;
    if (bytes.size() <= kStackUnits) {
        std::uint16_t decoded[kStackUnits];
        const std::optional<TextShape> shape = utf8_to_ucs2_measured(bytes, decoded, bytes.size());
        if (!shape) return nullptr;
        BlankStr text = blank_str(shape->length, shape->max_char);
        if (!text.str) return nullptr;
        if (text.width == 2) {
            std::memcpy(text.units, decoded, shape->length * sizeof(std::uint16_t));
        } else {
            narrow_units(decoded, shape->length, static_cast<std::uint8_t*>(text.units));
        }
        return text.str.release();
    }
    BlankStr wide = blank_str(bytes.size(), 0xFFFF);
    if (!wide.str) return nullptr;
    auto* units = static_cast<std::uint16_t*>(wide.units);
    const std::optional<TextShape> shape = utf8_to_ucs2_measured(bytes, units, bytes.size());
    if (!shape) return nullptr;
    if (shape->max_char == 0xFFFF) {
        if (!resize_blank_str(wide.str, shape->length)) return nullptr;
        return wide.str.release();
    }
    BlankStr narrow = blank_str(shape->length, shape->max_char);
    if (!narrow.str) return nullptr;
    narrow_units(units, shape->length, static_cast<std::uint8_t*>(narrow.units));
    return narrow.str.release();
}

}  // namespace

PyObject* str_from_utf8(std::string_view bytes) noexcept {
    // A single character keeps the interpreter's shared object (below).
    if (bytes.size() <= 1) return PyUnicode_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    const std::size_t ascii = ascii_prefix(bytes.data(), bytes.size());
    if (ascii == bytes.size()) {
        BlankStr text = blank_str(bytes.size(), 127);
        if (text.str) std::memcpy(text.units, bytes.data(), bytes.size());
        return text.str.release();
    }
    // A text whose first character above ASCII is below U+10000 most likely has no
    // wider one.
    const auto lead = static_cast<unsigned char>(bytes[ascii]);
    if (lead < 0xF0) {
        PyObject* str = two_byte_str_from_utf8(bytes);
        if (str != nullptr || PyErr_Occurred() != nullptr) return str;
    }
    std::optional<TextShape> shape = text_shape(bytes);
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
