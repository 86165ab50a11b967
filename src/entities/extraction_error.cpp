// The text of from_dict's enum error: each variant's error on a line, nested enum
// errors written inside the `Vec` lines. Runs with the interpreter lock held.
#include "entities/extraction_error.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorlane {

namespace {

constexpr std::string_view kEnumHeader =
    "failed to extract enum HashmapTypes ('String | Vec | NullableString | Map')";

void append_variant_line(std::string& out, std::string_view variant) {
    out += "\n- variant ";
    out += variant;
    out += " (";
    out += variant;
    out += "): TypeError: failed to extract field HashmapTypes::";
    out += variant;
    out += ".0, caused by ";
}

// What writing an error ran into: nothing, or an error that ends the conversion
// (see CallError::ends_conversion) raised by an exception's __str__ or by the
// interpreter while it ran.
using WriteFailure = std::optional<CallError>;

// "{type}: {message}" of one exception object; its __str__ may run. A __str__ that
// fails for any other reason is written as "<exception str() failed>".
WriteFailure append_exception(std::string& out, PyObject* exception) {
    out += type_name_of(exception);
    out += ": ";
    PyRef text = PyRef::adopt(PyObject_Str(exception));
    Py_ssize_t size = 0;
    const char* bytes = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    if (bytes == nullptr) {
        CallError failure = CallError::captured();
        if (failure.ends_conversion()) return failure;
        out += "<exception str() failed>";
        return std::nullopt;
    }
    out.append(bytes, static_cast<std::size_t>(size));
    return std::nullopt;
}

// One error written as "{type}: {message}", then ", caused by {type}: {message}"
// for each exception in its cause chain.
WriteFailure append_error(std::string& out, const CallError& error) {
    switch (error.kind()) {
        case CallError::Kind::Type: out += "TypeError: "; break;
        case CallError::Kind::Value: out += "ValueError: "; break;
        case CallError::Kind::Overflow: out += "OverflowError: "; break;
        case CallError::Kind::OsErrno:
        case CallError::Kind::OsMessage: out += "OSError: "; break;
        case CallError::Kind::Internal: out += "PanicException: "; break;
        case CallError::Kind::Captured: {
            PyObject* exception = error.captured_exception();
            if (exception == nullptr) {
                out += "SystemError: no exception was set";
                return std::nullopt;
            }
            if (WriteFailure failure = append_exception(out, exception)) return failure;
            // A cause chain may loop back on itself; each exception is written once.
            std::vector<PyObject*> seen{exception};
            PyRef cause = PyRef::adopt(PyException_GetCause(exception));
            while (cause && std::find(seen.begin(), seen.end(), cause.get()) == seen.end()) {
                seen.push_back(cause.get());
                out += ", caused by ";
                if (WriteFailure failure = append_exception(out, cause.get())) return failure;
                cause = PyRef::adopt(PyException_GetCause(cause.get()));
            }
            return std::nullopt;
        }
    }
    out += error.message();
    return std::nullopt;
}

}  // namespace

void ExtractionError::nest_in_enum(CallError string_error, CallError nullable_string_error, CallError map_error) {
    levels_.push_back(EnumLevel{std::move(string_error), std::move(nullable_string_error), std::move(map_error)});
}

CallError ExtractionError::into_call_error() && {
    if (levels_.empty()) return std::move(innermost_);
    // Written from the outermost level in: each level's `Vec` line ends with the
    // next level's whole message, after which the levels' remaining lines follow
    // from the innermost out. One pass, linear in the length of the message.
    std::string message;
    for (std::size_t remaining = levels_.size(); remaining > 0; --remaining) {
        const EnumLevel& level = levels_[remaining - 1];
        if (remaining != levels_.size()) message += "TypeError: ";
        message += kEnumHeader;
        append_variant_line(message, "String");
        if (WriteFailure failure = append_error(message, level.string_error)) return std::move(*failure);
        append_variant_line(message, "Vec");
    }
    if (WriteFailure failure = append_error(message, innermost_)) return std::move(*failure);
    for (const EnumLevel& level : levels_) {
        append_variant_line(message, "NullableString");
        if (WriteFailure failure = append_error(message, level.nullable_string_error)) return std::move(*failure);
        append_variant_line(message, "Map");
        if (WriteFailure failure = append_error(message, level.map_error)) return std::move(*failure);
    }
    return CallError::type_error(std::move(message));
}

}  // namespace vorlane
