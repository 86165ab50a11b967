// CallError construction and raising; runs with the interpreter lock held.
#include "py/call_error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "py/module_state.hpp"

namespace vorlane {

namespace {

// Docstring of the exception type that panic_exception_type creates on first use.
constexpr const char kPanicDoc[] =
    "Raised when the vorlane extension's own code fails internally (a broken invariant).\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that it\n"
    "normally propagates to the top and ends the program instead of being swallowed\n"
    "by a broad 'except Exception'.";

// Maps an errno value to the matching built-in OSError subclass. EACCES and EPERM both give
// PermissionError, and any code not listed falls back to plain OSError. The result is a global
// type object, not a new reference.
PyObject* os_error_class(int code) noexcept {
    switch (code) {
        case ENOENT: return PyExc_FileNotFoundError;
        case EACCES:
        case EPERM: return PyExc_PermissionError;
        case EISDIR: return PyExc_IsADirectoryError;
        case ENOTDIR: return PyExc_NotADirectoryError;
        case EEXIST: return PyExc_FileExistsError;
        case EINTR: return PyExc_InterruptedError;
        case ETIMEDOUT: return PyExc_TimeoutError;
        case EAGAIN:
        case EALREADY:
        case EINPROGRESS: return PyExc_BlockingIOError;
        case EPIPE:
        case ESHUTDOWN: return PyExc_BrokenPipeError;
        case ECONNREFUSED: return PyExc_ConnectionRefusedError;
        case ECONNRESET: return PyExc_ConnectionResetError;
        case ECONNABORTED: return PyExc_ConnectionAbortedError;
        case ENOMEM: return PyExc_MemoryError;
        default: return PyExc_OSError;
    }
}

// The message is the system description followed by the code, so code 2 ends in " (os error 2)".
// The scratch buffer only matters when strerror_r writes into it rather than returning static
// text.
std::string os_error_text(int code) {
    char scratch[256];
    // GNU strerror_r returns the text, which may or may not live in scratch.
    const char* description = strerror_r(code, scratch, sizeof scratch);
    return std::string(description) + " (os error " + std::to_string(code) + ")";
}

}  // namespace

// Takes the pending exception and clears it, returning a new reference, or null when none is
// pending. On interpreters before 3.12 the type, value and traceback triple is normalized into one
// instance first.
PyObject* take_pending_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    // The traceback is attached to the instance so it survives dropping the separate traceback
    // reference below.
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

namespace {

// Sets `exception` (a new reference, consumed) as the pending exception.
void restore_exception(PyObject* exception) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    // PyErr_Restore consumes all three arguments. The type gets its own reference because Py_TYPE
    // is borrowed, while PyException_GetTraceback already returns a new one.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
    Py_INCREF(type);
    PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

// Sets offset, lineno, colno and filename on a reader error's exception.
bool set_location_attributes(PyObject* exception, const CallError::Location& location) {
    // Without a position, offset, lineno and colno all become None rather than numbers.
    auto number = [&](std::uint64_t value) {
        return location.has_position ? PyRef::adopt(PyLong_FromUnsignedLongLong(value)) : PyRef::share(Py_None);
    };
    PyRef offset = number(location.offset);
    PyRef lineno = number(location.lineno);
    PyRef colno = number(location.colno);
    PyRef filename = location.filename
                         ? PyRef::adopt(PyUnicode_DecodeUTF8(location.filename->data(),
                                                             static_cast<Py_ssize_t>(location.filename->size()),
                                                             "surrogateescape"))
                         : PyRef::share(Py_None);
    // A failed conversion leaves the interpreter's error set. The PyRefs already made release
    // their objects as they go out of scope.
    if (!offset || !lineno || !colno || !filename) return false;
    // The attributes are set in this order, and setting stops at the first failure.
    return PyObject_SetAttrString(exception, "offset", offset.get()) == 0 &&
           PyObject_SetAttrString(exception, "lineno", lineno.get()) == 0 &&
           PyObject_SetAttrString(exception, "colno", colno.get()) == 0 &&
           PyObject_SetAttrString(exception, "filename", filename.get()) == 0;
}

// Null, with the interpreter's error set, when `type` is null (it could not be made).
PyRef new_exception(PyObject* type, const std::string& message) {
    // A null type arrives when panic_exception_type could not build its type, and that failure's
    // error is already set.
    if (type == nullptr) return PyRef();
    PyRef text = PyRef::adopt(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (!text) return PyRef();
    // The exception is made by calling its type with the message as the only argument.
    return PyRef::adopt(PyObject_CallOneArg(type, text.get()));
}

}  // namespace

// The type is created lazily and stored in the module state, so every later call returns the same
// borrowed object. It returns null, with the error set, when creating or storing the type fails.
PyObject* panic_exception_type() noexcept {
    ModuleState& state = module_state();
    if (state.panic_exception == nullptr) {
        PyRef type = PyRef::adopt(
            PyErr_NewExceptionWithDoc("vorlane_runtime.PanicException", kPanicDoc, PyExc_BaseException, nullptr));
        if (!type || !keep_in_state(state.panic_exception, std::move(type))) return nullptr;
    }
    return state.panic_exception;
}

void report_internal_failure(const std::string& message) noexcept {
    std::fprintf(stderr, "vorlane: internal failure: %s\n", message.c_str());
    std::fflush(stderr);
}

void abort_uncaught_panic() noexcept {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::fflush(stderr);
    std::abort();
}

CallError CallError::os_errno(int code) {
    // The code is kept so that to_exception can choose the OSError subclass from it.
    CallError error(Kind::OsErrno, os_error_text(code));
    error.os_errno_ = code;
    return error;
}

CallError CallError::captured() {
    CallError error(Kind::Captured, std::string());
    // Holds null when nothing was pending; to_exception turns that case into a panic exception.
    error.exception_ = PyRef::adopt(take_pending_exception());
    return error;
}

CallError CallError::from_exception(PyRef exception) {
    CallError error(Kind::Captured, std::string());
    error.exception_ = std::move(exception);
    return error;
}

CallError CallError::internal(std::string message) {
    report_internal_failure(message);
    return CallError(Kind::Internal, std::move(message));
}

// True for anything outside Exception, such as KeyboardInterrupt or SystemExit, and also for
// MemoryError and RecursionError.
bool is_process_exception(PyObject* exception) noexcept {
    return !PyObject_TypeCheck(exception, reinterpret_cast<PyTypeObject*>(PyExc_Exception)) ||
           PyObject_TypeCheck(exception, reinterpret_cast<PyTypeObject*>(PyExc_MemoryError)) ||
           PyObject_TypeCheck(exception, reinterpret_cast<PyTypeObject*>(PyExc_RecursionError));
}

// Internal errors always end the conversion, and other kinds never do. A captured error ends it
// only when it holds no exception or holds a process exception.
bool CallError::ends_conversion() const noexcept {
    switch (kind_) {
        case Kind::Internal: return true;
        // A capture that found no exception is already a broken invariant.
        case Kind::Captured: return !exception_ || is_process_exception(exception_.get());
        default: return false;
    }
}

CallError CallError::null_object() {
    // An API that returned null normally leaves an error set, and that error is kept. A null with
    // no error set counts as an internal failure.
    if (PyErr_Occurred() != nullptr) return captured();
    return internal("PyObject pointer is null");
}

// Builds the exception instance, then sets the location attributes, then adds the parameter note
// before the free-form note. For example, note_parameter_ "path" adds the note "while processing
// 'path'". Any step that fails returns null with the interpreter's error set.
PyRef CallError::to_exception() && {
    PyRef exception;
    switch (kind_) {
        case Kind::Type: exception = new_exception(PyExc_TypeError, message_); break;
        case Kind::Value: exception = new_exception(PyExc_ValueError, message_); break;
        case Kind::Overflow: exception = new_exception(PyExc_OverflowError, message_); break;
        case Kind::OsErrno: exception = new_exception(os_error_class(os_errno_), message_); break;
        case Kind::OsMessage: exception = new_exception(PyExc_OSError, message_); break;
        case Kind::Internal: exception = new_exception(panic_exception_type(), message_); break;
        case Kind::Captured:
            exception = std::move(exception_);
            if (!exception) {
                report_internal_failure("an error was expected from the interpreter but none was set");
                exception = new_exception(panic_exception_type(), "no exception was set");
            }
            break;
    }
    // A null here means making the exception failed, and that failure's error is pending.
    if (!exception) return exception;
    if (location_ && !set_location_attributes(exception.get(), *location_)) return PyRef();
    auto add_note = [&](const std::string& note) {
        PyRef text = PyRef::adopt(PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())));
        if (!text) return false;
        return static_cast<bool>(PyRef::adopt(PyObject_CallMethod(exception.get(), "add_note", "O", text.get())));
    };
    if (note_parameter_ != nullptr && !add_note(std::string("while processing '") + note_parameter_ + "'")) {
        return PyRef();
    }
    if (!note_.empty() && !add_note(note_)) return PyRef();
    return exception;
}

void CallError::raise() && {
    PyRef exception = std::move(*this).to_exception();
    // If building the exception failed, the error from that failure is what stays pending. If no
    // error is pending at all, the process aborts, because handing the interpreter a null result
    // with no exception set is not allowed.
    if (!exception) {
        if (PyErr_Occurred() == nullptr) abort_uncaught_panic();
        return;
    }
    // restore_exception consumes the reference, so ownership is released here.
    restore_exception(exception.release());
}

std::string type_name_of(PyObject* object) {
    // Falls back to tp_name when the name lookup or its UTF-8 conversion fails. The error is
    // cleared so that none leaks out of a function that only builds a message.
    PyRef name = PyRef::adopt(PyType_GetName(Py_TYPE(object)));
    if (!name) {
        PyErr_Clear();
        return Py_TYPE(object)->tp_name;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (text == nullptr) {
        PyErr_Clear();
        return Py_TYPE(object)->tp_name;
    }
    return std::string(text, static_cast<std::size_t>(size));
}

// For example, an int given where 'str' is expected reads "'int' object is not an instance of
// 'str'". None gets its own shorter wording.
CallError type_mismatch(PyObject* object, const char* target) {
    if (object == Py_None) return CallError::type_error(std::string("'None' is not an instance of '") + target + "'");
    std::string message = "'";
    message.append(type_name_of(object)).append("' object is not an instance of '").append(target).append("'");
    return CallError::type_error(std::move(message));
}

}  // namespace vorlane
