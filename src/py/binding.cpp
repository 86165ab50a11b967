// Argument binding: positional first, then keywords by exact name, then one error
// for every required parameter still missing.
#include "py/binding.hpp"

#include <string>

namespace vorlane {

namespace {

// Joins the missing names as the interpreter's own messages do: one gives 'a', two give 'a' and
// 'b', and three give 'a', 'b', and 'c', with a comma before each name after the first and "and"
// before the last.
std::string quoted_list(const Signature& signature, const std::array<bool, Signature::kMaxParameters>& missing,
                        std::size_t missing_count) {
    std::string names;
    std::size_t written = 0;
    for (std::size_t i = 0; i < signature.count(); ++i) {
        if (!missing[i]) continue;
        if (written > 0) {
            if (missing_count > 2) names += ",";
            if (written + 1 == missing_count) names += " and";
            names += " ";
        }
        names += "'";
        names += signature.name(i);
        names += "'";
        ++written;
    }
    return names;
}

// With Node.__new__() (1 required of 4) and 5 given, this reads "Node.__new__() takes from 1 to 4
// positional arguments but 5 were given". When every parameter is required, it reads "takes N".
CallError too_many_positional(const Signature& signature, Py_ssize_t given) {
    std::string message = signature.display_name();
    if (signature.required() == signature.count()) {
        message += " takes " + std::to_string(signature.count());
    } else {
        message += " takes from " + std::to_string(signature.required()) + " to " + std::to_string(signature.count());
    }
    message += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
    return CallError::type_error(std::move(message));
}

// The keyword as text for a message. A name holding lone surrogates has no UTF-8
// form; it is shown with those written as backslash escapes ('\ud800x'), the way
// the interpreter's own repr shows them.
std::string keyword_text(PyObject* keyword) {
    // A keyword that is not a str has no text to show.
    if (!PyUnicode_Check(keyword)) return "?";
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(keyword, &size);
    if (text != nullptr) return std::string(text, static_cast<std::size_t>(size));
    // The failed UTF-8 conversion left an error set, and it must be cleared before the escaping
    // encoder runs.
    PyErr_Clear();
    PyRef escaped = PyRef::adopt(PyUnicode_AsEncodedString(keyword, "utf-8", "backslashreplace"));
    if (!escaped) {
        PyErr_Clear();
        return "?";
    }
    return std::string(PyBytes_AS_STRING(escaped.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(escaped.get())));
}

// Places one keyword argument; errors for unknown names and repeats.
Result<bool, CallError> place_keyword(const Signature& signature, PyObject* keyword, PyObject* value,
                                      std::array<bool, Signature::kMaxParameters>& filled, BoundArguments& bound) {
    // find returns count() when no parameter has this name.
    std::size_t index = signature.find(keyword);
    if (index == signature.count()) {
        return CallError::type_error(std::string(signature.display_name()) + " got an unexpected keyword argument '" +
                                     keyword_text(keyword) + "'");
    }
    // A repeat is a keyword naming a parameter already filled, either by position, as in Node("a",
    // name="b"), or by an earlier keyword.
    if (filled[index]) {
        return CallError::type_error(std::string(signature.display_name()) + " got multiple values for argument '" +
                                     signature.name(index) + "'");
    }
    filled[index] = true;
    bound.values[index] = value;
    return true;
}

// Only the first required() parameters are checked, and all of them that are missing go into one
// error. None is cleared only for optional parameters, so a required argument may still be None.
Result<BoundArguments, CallError> finish(const Signature& signature,
                                         const std::array<bool, Signature::kMaxParameters>& filled,
                                         BoundArguments bound) {
    std::array<bool, Signature::kMaxParameters> missing{};
    std::size_t missing_count = 0;
    for (std::size_t i = 0; i < signature.required(); ++i) {
        if (!filled[i]) {
            missing[i] = true;
            ++missing_count;
        }
    }
    if (missing_count > 0) {
        return CallError::type_error(std::string(signature.display_name()) + " missing " +
                                     std::to_string(missing_count) + " required positional " +
                                     (missing_count == 1 ? "argument" : "arguments") + ": " +
                                     quoted_list(signature, missing, missing_count));
    }
    // An optional parameter given None counts as omitted.
    for (std::size_t i = signature.required(); i < signature.count(); ++i) {
        // Turning None into null lets callers test for an omitted optional argument alone.
        if (bound.values[i] == Py_None) bound.values[i] = nullptr;
    }
    return bound;
}

// Every Signature constructed so far, most recent first, and the number of names
// they have together. Constant-initialised, so they are in place before any
// signature's constructor runs, whatever order the files' constants are built in.
constinit const Signature* last_signature = nullptr;
// Each signature takes a slice of the interned keyword table starting at its first_keyword_, and
// this total is both the next slice's start and the table's size.
constinit std::size_t signature_keyword_total = 0;

}  // namespace

// The slice start is read before the total is advanced, so the first signature, with 4 names, gets
// slice 0 to 3 and the next starts at 4. At most kMaxParameters names fit.
Signature::Signature(const char* display_name, std::initializer_list<const char*> names,
                     std::size_t required) noexcept
    : display_name_(display_name),
      count_(names.size()),
      required_(required),
      first_keyword_(signature_keyword_total),
      previous_(last_signature) {
    std::size_t index = 0;
    for (const char* name : names) names_[index++] = name;
    signature_keyword_total += count_;
    last_signature = this;
}

CallResult<bool> intern_signature_keywords(std::vector<PyRef>& keywords) {
    // The vector is sized to the total, so each signature can write its own slice in any order.
    keywords.resize(signature_keyword_total);
    for (const Signature* signature = last_signature; signature != nullptr; signature = signature->previous_) {
        for (std::size_t i = 0; i < signature->count_; ++i) {
            PyRef name = PyRef::adopt(PyUnicode_InternFromString(signature->names_[i]));
            // On failure, the slots already filled stay filled.
            if (!name) return CallError::captured();
            keywords[signature->first_keyword_ + i] = std::move(name);
        }
    }
    return true;
}

// Fast path: the slice of interned names is compared by identity. Otherwise it falls back to
// comparing the text, which also finds names spelled by an equal but different str. Anything that
// is not a str matches nothing and gets count_.
std::size_t Signature::find(PyObject* keyword) const noexcept {
    const ModuleState& state = module_state();
    // The interned table is used only when it covers this signature's whole slice, for example not
    // before the names have been interned.
    if (first_keyword_ + count_ <= state.keyword_count) {
        PyObject* const* interned = state.keywords + first_keyword_;
        for (std::size_t i = 0; i < count_; ++i) {
            if (interned[i] == keyword) return i;
        }
    }
    if (!PyUnicode_Check(keyword)) return count_;
    for (std::size_t i = 0; i < count_; ++i) {
        if (PyUnicode_CompareWithASCIIString(keyword, names_[i]) == 0) return i;
    }
    return count_;
}

Result<BoundArguments, CallError> bind_arguments(const Signature& signature, PyObject* const* args,
                                                 Py_ssize_t nargs, PyObject* kwnames) {
    // PyVectorcall_NARGS strips the offset flag from the count, leaving only the number of
    // positional arguments.
    nargs = PyVectorcall_NARGS(nargs);
    // Too many positional arguments is reported before any keyword is looked at.
    if (static_cast<std::size_t>(nargs) > signature.count()) return too_many_positional(signature, nargs);
    BoundArguments bound;
    std::array<bool, Signature::kMaxParameters> filled{};
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        bound.values[static_cast<std::size_t>(i)] = args[i];
        filled[static_cast<std::size_t>(i)] = true;
    }
    if (kwnames != nullptr) {
        Py_ssize_t keyword_count = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < keyword_count; ++k) {
            // The keyword values follow the positional ones in args, so the k-th name's value is
            // at args[nargs + k].
            auto placed = place_keyword(signature, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], filled, bound);
            if (!placed) return std::move(placed).error();
        }
    }
    return finish(signature, filled, bound);
}

// The tuple and dict form, used by tp_new. kwargs may be null when no keywords were passed.
Result<BoundArguments, CallError> bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (static_cast<std::size_t>(nargs) > signature.count()) return too_many_positional(signature, nargs);
    BoundArguments bound;
    std::array<bool, Signature::kMaxParameters> filled{};
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        bound.values[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
        filled[static_cast<std::size_t>(i)] = true;
    }
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* keyword = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &keyword, &value)) {
            auto placed = place_keyword(signature, keyword, value, filled, bound);
            if (!placed) return std::move(placed).error();
        }
    }
    return finish(signature, filled, bound);
}

}  // namespace vorlane
