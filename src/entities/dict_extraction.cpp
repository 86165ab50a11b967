// from_dict's conversion of node dicts into Node objects in one walk with explicit
// stacks of map and sequence frames. Runs with the interpreter lock held.
//
// The walk checks the Python types of the whole argument, in the dicts' own order,
// exactly as an extraction into an intermediate map would, and builds each node as
// soon as its dict has been read. A missing or misplaced key does not end the walk
// (a type error further on still takes precedence); it is kept as the node's
// building error and reported once the whole argument has been checked.
#include "entities/dict_extraction.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/open_table.hpp"
#include "entities/extraction_error.hpp"
#include "entities/node_parts.hpp"
#include "node/tree_builder.hpp"
#include "py/convert.hpp"
#include "pystr/str_convert.hpp"

namespace vorlane {

using namespace from_dict_detail;

namespace {

// A dict being read into the parts of one node.
struct MapFrame {
    DictCursor cursor;
    NodeParts parts;
};

// A value being tried as the `Vec` variant: its sequence is being iterated, each
// item read as a node dict in a MapFrame above this one.
struct SequenceFrame {
    PyRef value;
    PyRef iterator;
    ChildNodes children;
    Field field;  // where the value goes in the node below
};

// Why the `String` variant refused `value` (which the caller saw it refuse). The
// errors of refused variants are only built once a value fits no variant at all,
// so that the values that fit pay nothing for them.
CallError string_error_of(PyObject* value) {
    if (!PyUnicode_Check(value)) return type_mismatch(value, "str");
    auto bytes = utf8_of(value);
    if (!bytes) return std::move(bytes).error();
    return CallError::internal("a str gained a UTF-8 form during conversion");
}

// Why the `Vec` variant refuses a value that is not a sequence (or is a str).
CallError vec_error_of(PyObject* value) {
    if (PyUnicode_Check(value)) return str_is_not_a_sequence();
    return not_a_sequence(value);
}

enum class Placement { Placed, FitsNoVariant, Aborted };

// The dicts of the map frames on the current path, for finding a dict met again
// inside itself.
class PathSet {
public:
    // Adds `dict`; false (and nothing added) when it is on the path already.
    bool push(PyObject* dict) {
        PyObject** slot = dicts_.find_or_free(address_hash(dict), [dict](PyObject* entry) { return entry == dict; });
        if (*slot == dict) return false;
        *slot = dict;
        dicts_.added();
        return true;
    }
    // Removes `dict`, which is on the path.
    void pop(PyObject* dict) noexcept {
        dicts_.erase(dicts_.find(address_hash(dict), [dict](PyObject* entry) { return entry == dict; }));
    }

private:
    struct Traits {
        using Slot = PyObject*;
        static Slot empty() noexcept { return nullptr; }
        static bool is_empty(Slot slot) noexcept { return slot == nullptr; }
        static std::size_t hash_of(Slot slot) noexcept { return address_hash(slot); }
    };
    OpenTable<Traits> dicts_;
};

class Conversion {
public:
    explicit Conversion(PyTypeObject* type) : builder_(type, BufferRef(), 0) {}
    CallResult<PyRef> run(PyObject* root);

private:
    // Outcome of one step: go on, or the conversion has ended with an error.
    using Step = std::optional<CallError>;

    Step step_map();
    Step step_sequence();
    // The top map frame has been read: builds its node and hands it to the
    // sequence below, or ends the conversion at the root.
    Step finish_map();
    Step push_map(PyRef dict);
    // Which field of a node a key names; the key's own error when it is not a str
    // with a UTF-8 form.
    CallResult<Field> field_of(PyObject* key);
    // Tries `NullableString` and then `Map` for a value that `String` and `Vec`
    // refused, `error` holding the `Vec` variant's error. Placed: stored in
    // `parts`. FitsNoVariant: `error` has become the value's enum error. Aborted:
    // `ending` holds an error that ends the conversion (an internal failure, or an
    // exception such as MemoryError that says nothing about the value).
    Placement place_after_vec(NodeParts& parts, Field field, PyObject* value, ExtractionError& error,
                              std::optional<CallError>& ending);
    // The top map frame failed with `error`: unwinds through the frames below it.
    Step fail_map(ExtractionError error);
    void pop_map() {
        on_path_.pop(maps_.back().cursor.dict());
        maps_.pop_back();
    }

    // Declared first: the frames' strings borrow its memory.
    TreeBuilder builder_;
    std::vector<MapFrame> maps_;
    std::vector<SequenceFrame> sequences_;
    // The dicts of the map frames: a dict met again while it is being read
    // contains itself.
    PathSet on_path_;
    std::optional<CallResult<PyRef>> result_;
};

CallResult<PyRef> Conversion::run(PyObject* root) {
    Step pushed = push_map(PyRef::share(root));
    if (pushed) return std::move(*pushed);
    while (!result_) {
        // The frames alternate map, sequence, map, ...: the top is a sequence
        // exactly when there are as many sequence frames as map frames.
        Step failed = sequences_.size() == maps_.size() ? step_sequence() : step_map();
        if (failed) return std::move(*failed);
    }
    return std::move(*result_);
}

Conversion::Step Conversion::push_map(PyRef dict) {
    if (!on_path_.push(dict.get())) {
        return CallError::value_error("Invalid children: a dictionary contains itself");
    }
    maps_.push_back(MapFrame{DictCursor(std::move(dict)), NodeParts()});
    return std::nullopt;
}

CallResult<Field> Conversion::field_of(PyObject* key) {
    if (!PyUnicode_Check(key)) return type_mismatch(key, "str");
    auto bytes = utf8_of(key);
    if (!bytes) return std::move(bytes).error();
    std::string_view name = bytes.value();
    if (name == "name") return Field::Name;
    if (name == "attrs") return Field::Attrs;
    if (name == "children") return Field::Children;
    if (name == "text") return Field::Text;
    return Field::Other;
}

Conversion::Step Conversion::finish_map() {
    NodeParts parts(std::move(maps_.back().parts));
    pop_map();
    Built built = build_node(std::move(parts), builder_);
    if (maps_.empty()) {
        if (built.invalid) {
            result_ = CallResult<PyRef>(std::move(*built.invalid));
        } else {
            result_ = CallResult<PyRef>(std::move(built.node));
        }
        return std::nullopt;
    }
    ChildNodes& siblings = sequences_.back().children;
    if (siblings.first_error) return std::nullopt;
    if (built.invalid) {
        siblings.first_error = std::move(built.invalid);
        siblings.drop();
    } else {
        siblings.push(std::move(built.node));
    }
    return std::nullopt;
}

Conversion::Step Conversion::step_map() {
    MapFrame& frame = maps_.back();
    PyRef key_object;
    PyRef value_object;
    auto more = frame.cursor.next(key_object, value_object);
    if (!more) return std::move(more).error();
    if (!more.value()) return finish_map();

    // A key that is not a str fails the map directly, not as an enum error.
    auto field_result = field_of(key_object.get());
    if (!field_result) {
        if (field_result.error().ends_conversion()) return std::move(field_result).error();
        return fail_map(ExtractionError(std::move(field_result).error()));
    }
    const Field field = field_result.value();
    PyObject* value = value_object.get();

    // The variants in order: String, Vec, NullableString, Map. None is neither a
    // str nor a sequence, and a dict never passes the sequence check, so the
    // first two refuse them without running any code and are skipped here.
    if (PyUnicode_Check(value)) {
        if (field == Field::Name) {
            std::uint32_t id = kNoNameId;
            auto name = builder_.copy_name(value, id);
            if (name) {
                frame.parts.place_name(std::move(name).value(), id);
                return std::nullopt;
            }
            if (name.error().ends_conversion()) return std::move(name).error();
        } else if (field == Field::Text) {
            auto text = builder_.copy_str(value);
            if (text) {
                frame.parts.place_string(field, std::move(text).value());
                return std::nullopt;
            }
            if (text.error().ends_conversion()) return std::move(text).error();
        } else {
            auto checked = utf8_of(value);
            if (checked) {
                // Checked, and dropped.
                frame.parts.place_string(field, StrRef());
                return std::nullopt;
            }
            if (checked.error().ends_conversion()) return std::move(checked).error();
        }
    } else if (value == Py_None) {
        frame.parts.place_nullable_string(field, std::nullopt);
        return std::nullopt;
    } else if (PySequence_Check(value)) {
        auto capacity = sequence_capacity_hint(value);
        if (!capacity) return std::move(capacity).error();
        PyRef iterator = PyRef::adopt(PyObject_GetIter(value));
        if (iterator) {
            SequenceFrame sequence{std::move(value_object), std::move(iterator), ChildNodes(), field};
            sequence.children.nodes.reserve(capacity.value());
            sequences_.push_back(std::move(sequence));
            return std::nullopt;
        }
        CallError iteration_error = CallError::captured();
        if (iteration_error.ends_conversion()) return iteration_error;
        ExtractionError error{std::move(iteration_error)};
        std::optional<CallError> ending;
        Placement placement = place_after_vec(frame.parts, field, value, error, ending);
        if (placement == Placement::Aborted) return std::move(*ending);
        if (placement == Placement::FitsNoVariant) return fail_map(std::move(error));
        return std::nullopt;
    }

    if (PyDict_Check(value)) {
        // Only `Map` can take a dict; the errors of the others are built below
        // only when it refuses (trying it again then gives the same error, as no
        // Python code runs in between).
        auto pairs = extract_string_map(value, builder_);
        if (pairs) {
            frame.parts.place_map(field, std::move(pairs).value());
            return std::nullopt;
        }
        if (pairs.error().ends_conversion()) return std::move(pairs).error();
    }
    CallError vec_error = vec_error_of(value);
    if (vec_error.ends_conversion()) return vec_error;
    ExtractionError error{std::move(vec_error)};
    std::optional<CallError> ending;
    Placement placement = place_after_vec(frame.parts, field, value, error, ending);
    if (placement == Placement::Aborted) return std::move(*ending);
    if (placement == Placement::FitsNoVariant) return fail_map(std::move(error));
    return std::nullopt;
}

Conversion::Step Conversion::step_sequence() {
    SequenceFrame& sequence = sequences_.back();
    PyRef item = PyRef::adopt(PyIter_Next(sequence.iterator.get()));
    std::optional<CallError> vec_error;
    if (!item) {
        if (PyErr_Occurred() == nullptr) {
            SequenceFrame done(std::move(sequence));
            sequences_.pop_back();
            maps_.back().parts.place_vec(done.field, std::move(done.children));
            return std::nullopt;
        }
        vec_error = CallError::captured();
        if (vec_error->ends_conversion()) return std::move(*vec_error);
    } else if (!PyDict_Check(item.get())) {
        vec_error = type_mismatch(item.get(), "dict");
    } else {
        return push_map(std::move(item));
    }

    SequenceFrame failed(std::move(sequence));
    sequences_.pop_back();
    ExtractionError error{std::move(*vec_error)};
    std::optional<CallError> ending;
    Placement placement = place_after_vec(maps_.back().parts, failed.field, failed.value.get(), error, ending);
    if (placement == Placement::Aborted) return std::move(*ending);
    if (placement == Placement::FitsNoVariant) return fail_map(std::move(error));
    return std::nullopt;
}

Placement Conversion::place_after_vec(NodeParts& parts, Field field, PyObject* value, ExtractionError& error,
                                      std::optional<CallError>& ending) {
    if (value == Py_None) {
        parts.place_nullable_string(field, std::nullopt);
        return Placement::Placed;
    }
    auto text = builder_.copy_str(value);
    if (text) {
        parts.place_nullable_string(field, std::move(text).value());
        return Placement::Placed;
    }
    CallError nullable_string_error = std::move(text).error();
    if (nullable_string_error.ends_conversion()) {
        ending = std::move(nullable_string_error);
        return Placement::Aborted;
    }

    auto pairs = extract_string_map(value, builder_);
    if (pairs) {
        parts.place_map(field, std::move(pairs).value());
        return Placement::Placed;
    }
    if (pairs.error().ends_conversion()) {
        ending = std::move(pairs).error();
        return Placement::Aborted;
    }
    CallError string_error = string_error_of(value);
    if (string_error.ends_conversion()) {
        ending = std::move(string_error);
        return Placement::Aborted;
    }
    error.nest_in_enum(std::move(string_error), std::move(nullable_string_error), std::move(pairs).error());
    return Placement::FitsNoVariant;
}

Conversion::Step Conversion::fail_map(ExtractionError error) {
    // Each failed map fails the `Vec` attempt of the value holding it; when that
    // value fits no later variant either, the map below fails in turn.
    while (true) {
        pop_map();
        if (maps_.empty()) {
            CallError raised = std::move(error).into_call_error();
            if (raised.ends_conversion()) return raised;
            return std::move(raised).noting("dict_");
        }
        SequenceFrame failed(std::move(sequences_.back()));
        sequences_.pop_back();
        std::optional<CallError> ending;
        Placement placement = place_after_vec(maps_.back().parts, failed.field, failed.value.get(), error, ending);
        if (placement == Placement::Aborted) return std::move(*ending);
        if (placement == Placement::Placed) return std::nullopt;
    }
}

}  // namespace

CallResult<PyRef> node_tree_from_dict(PyObject* object) {
    auto type = obtain_node_type();
    if (!type) return std::move(type).error();
    Conversion conversion(type.value());
    return conversion.run(object);
}

}  // namespace vorlane
