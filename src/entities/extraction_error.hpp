// ExtractionError: why a value or a node dict given to from_dict could not be
// extracted, and the text of the enum error it becomes. Requires the interpreter lock.
#pragma once

#include <Python.h>

#include <vector>

#include "py/call_error.hpp"

namespace vorlane {

// Why a value or a node dict could not be extracted. It is either one plain error
// (a type mismatch, or an exception raised by the value's own Python code), or
// that error nested inside any number of enum levels: at each level the value
// fitted none of the four variants, the `Vec` variant failing with the error
// one level further in. Levels are kept flat so that an error from deep inside a
// tree is built, kept and dropped without recursion.
class ExtractionError {
public:
    explicit ExtractionError(CallError innermost) : innermost_(std::move(innermost)) {}

    // Makes this error, which the `Vec` variant failed with, one level of the
    // enum error together with the other three variants' errors.
    void nest_in_enum(CallError string_error, CallError nullable_string_error, CallError map_error);

    // The exception to raise: the plain error itself, or a TypeError whose message
    // lists every variant's error, with nested enum errors written inside the
    // `Vec` lines. Writing a captured exception may run its __str__; when that
    // raises an error that ends the conversion (CallError::ends_conversion), such
    // as MemoryError, that error is returned instead.
    [[nodiscard]] CallError into_call_error() &&;

private:
    struct EnumLevel {
        CallError string_error;
        CallError nullable_string_error;
        CallError map_error;
    };

    CallError innermost_;
    std::vector<EnumLevel> levels_;  // innermost first
};

}  // namespace vorlane
