// Node.to_dict(): a node tree to nested dicts in one pass straight from the node
// records, walked with an explicit stack so the depth of the tree is bounded only by
// memory. Runs with the interpreter lock held.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "entities/node_methods.hpp"
#include "node/document_nodes.hpp"
#include "node/node_object.hpp"
#include "py/boundary.hpp"
#include "py/collector.hpp"
#include "py/convert.hpp"
#include "pystr/shared_strs.hpp"
#include "pystr/str_convert.hpp"

namespace vorlane {

namespace {

using NodeRecord = std::remove_cv_t<std::remove_reference_t<decltype(node_data(std::declval<PyObject*>()))>>;

// The four keys of a node dict, made once per call. They are the interpreter's
// interned strings, so a caller's d["name"] finds them by identity.
struct NodeKeys {
    PyRef name;
    PyRef attrs;
    PyRef children;
    PyRef text;

    static CallResult<NodeKeys> make() {
        NodeKeys keys;
        keys.name = PyRef::adopt(PyUnicode_InternFromString("name"));
        keys.attrs = PyRef::adopt(PyUnicode_InternFromString("attrs"));
        keys.children = PyRef::adopt(PyUnicode_InternFromString("children"));
        keys.text = PyRef::adopt(PyUnicode_InternFromString("text"));
        if (!keys.name || !keys.attrs || !keys.children || !keys.text) return CallError::null_object();
        return keys;
    }
};

// How a step of the conversion failed. The steps below return a null PyRef and
// leave the reason in the call's Conversion, so that the hot path carries no
// error value; the reason becomes a CallError once, at the end of the call.
enum class Failure : std::uint8_t {
    None,
    NullObject,  // the interpreter returned no object (its error pending, if any)
    Captured,    // the interpreter's error is pending and is raised as it is
    BadSpan,     // a span does not fit its document (an internal failure)
};

// A new str with the value of `bytes` (see str_from_utf8); null on failure, with
// `failure` set.
PyRef str_of_bytes(std::string_view bytes, Failure& failure) {
    PyRef text = PyRef::adopt(str_from_utf8(bytes));
    if (!text) failure = Failure::NullObject;
    return text;
}

// The state of one call.
struct Conversion {
    NodeKeys keys;
    // The shared strs of names and keys that lie in no document's own table (nodes
    // built from Python values), made on first need; each call has its own, as the
    // bytes it keeps belong to the nodes the call holds.
    std::unique_ptr<SharedStrs> own_names = nullptr;
    Failure failure = Failure::None;
    InvariantViolation bad_span{""};
    // The keys last met at the first places of an element's attributes: their bytes
    // (in a node the call holds) and their strs.
    static constexpr std::size_t kRememberedKeys = 16;
    struct RememberedKey {
        std::string_view bytes;
        PyRef str;
    };
    std::array<RememberedKey, kRememberedKeys> remembered_keys{};

    // The bytes of `value`; false, with the failure noted, for a bad span.
    bool read(const StrRef& value, std::string_view& bytes) {
        Result<std::string_view, InvariantViolation> viewed = value.view();
        if (!viewed) [[unlikely]] {
            failure = Failure::BadSpan;
            bad_span = viewed.error();
            return false;
        }
        bytes = viewed.value();
        return true;
    }

    PyRef str_of(const StrRef& value) {
        std::string_view bytes;
        if (!read(value, bytes)) return PyRef();
        return str_of_bytes(bytes, failure);
    }

    // A name or key of `record`: the str shared with the equal ones of its document
    // (the getters' too), or of this call.
    PyRef shared_str_of(const NodeRecord& record, const StrRef& value) {
        std::string_view bytes;
        if (!read(value, bytes)) return PyRef();
        SharedStrs* shared = DocumentNodes::shared_strs_for(record, value);
        if (shared == nullptr && bytes.size() <= SharedStrs::kLongestBytes) {
            if (!own_names) own_names = std::make_unique<SharedStrs>();
            shared = own_names.get();
        }
        if (shared != nullptr) {
            if (PyObject* str = shared->find_or_make(bytes)) return PyRef::adopt(str);
        }
        return str_of_bytes(bytes, failure);
    }

    // A key at place `position` of `record`'s attributes, as shared_str_of gives it:
    // elements of one kind repeat their keys in one order, so the key met at the same
    // place before is tried first, by its bytes, before the shared table.
    PyRef key_str_of(const NodeRecord& record, const StrRef& key, std::size_t position) {
        if (position >= kRememberedKeys) return shared_str_of(record, key);
        RememberedKey& remembered = remembered_keys[position];
        std::string_view bytes;
        if (!read(key, bytes)) return PyRef();
        if (remembered.str && remembered.bytes.size() == bytes.size() &&
            std::memcmp(remembered.bytes.data(), bytes.data(), bytes.size()) == 0) {
            return PyRef::share(remembered.str.get());
        }
        PyRef str = shared_str_of(record, key);
        if (str) remembered = RememberedKey{bytes, PyRef::share(str.get())};
        return str;
    }

    // The name of `record`: the str of its name id in its document, else as
    // shared_str_of gives it.
    PyRef name_str_of(const NodeRecord& record) {
        if (PyObject* str = DocumentNodes::name_str(record)) return PyRef::adopt(str);
        return shared_str_of(record, record.name);
    }

    // Stores `value` under `key` in `dict`; false, with the failure noted, when
    // the interpreter refuses.
    bool store(PyObject* dict, PyObject* key, PyObject* value) {
        if (PyDict_SetItem(dict, key, value) == 0) [[likely]] return true;
        failure = Failure::Captured;
        return false;
    }

    // A new object from the interpreter, or null with the failure noted.
    PyRef made(PyObject* object) {
        if (object == nullptr) failure = Failure::NullObject;
        return PyRef::adopt(object);
    }

    // The error of the step that failed.
    CallError error() const {
        switch (failure) {
            case Failure::Captured: return CallError::captured();
            case Failure::BadSpan: return CallError::internal(bad_span);
            default: return CallError::null_object();
        }
    }
};

// The dict of one node, its "children" list created at the right length with its
// items left empty for the caller to fill; `children` receives that list
// (borrowed: the dict holds it). Null on failure, noted in `conversion`.
PyRef node_dict(Conversion& conversion, const NodeRecord& record, PyObject*& children) {
    PyRef dict = conversion.made(PyDict_New());
    if (!dict) return dict;

    PyRef name = conversion.name_str_of(record);
    if (!name || !conversion.store(dict.get(), conversion.keys.name.get(), name.get())) return PyRef();

    // The attributes in the node's own order, the order of every other consumer.
    PyRef attrs = conversion.made(dict_with_room(record.attrs.size()));
    if (!attrs) return attrs;
    std::size_t position = 0;
    for (const auto& entry : record.attrs) {
        PyRef key = conversion.key_str_of(record, entry.key, position++);
        if (!key) return key;
        PyRef value = conversion.str_of(entry.value);
        if (!value || !conversion.store(attrs.get(), key.get(), value.get())) return PyRef();
    }
    if (!conversion.store(dict.get(), conversion.keys.attrs.get(), attrs.get())) return PyRef();

    PyRef list = conversion.made(PyList_New(static_cast<Py_ssize_t>(record.children.size())));
    if (!list || !conversion.store(dict.get(), conversion.keys.children.get(), list.get())) return PyRef();
    children = list.get();

    if (record.text.has_value()) {
        PyRef text = conversion.str_of(*record.text);
        if (!text || !conversion.store(dict.get(), conversion.keys.text.get(), text.get())) return PyRef();
    } else if (!conversion.store(dict.get(), conversion.keys.text.get(), Py_None)) {
        return PyRef();
    }
    return dict;
}

// A node whose dict exists and whose children's dicts are being stored, in order,
// into its list.
struct ExportFrame {
    // Borrowed: nodes are immutable and no Python code runs during the call, so
    // every node stays alive through its parent for the whole walk.
    const NodeRecord* record;
    // Borrowed: held by the node's dict, which the result holds.
    PyObject* list;
    std::size_t next_child;
};

// From this many nodes on (two tracked containers each, three allocated), a call
// moves its containers into the oldest generation: by then they weigh more than the
// middle collection that comes with the move, which CPython's own thresholds would
// run after about as many allocations anyway.
constexpr std::size_t kPromotedFromNodes = 4096;

// Whether the tree under `root` has at least `wanted` nodes; walks at most about
// `wanted` of them.
bool has_nodes(const NodeRecord& root, std::size_t wanted) {
    std::size_t counted = 1;
    if (root.children.empty()) return counted >= wanted;
    std::vector<const NodeRecord*> pending{&root};
    while (!pending.empty() && counted < wanted) {
        const NodeRecord& record = *pending.back();
        pending.pop_back();
        counted += record.children.size();
        if (counted >= wanted) break;
        for (PyObject* child : record.children) pending.push_back(&node_data(child));
    }
    return counted >= wanted;
}

// Asks for the two cache lines of a node's header and record.
void prefetch_node(PyObject* node) noexcept {
    const char* start = reinterpret_cast<const char*>(node);
    __builtin_prefetch(start);
    __builtin_prefetch(start + sizeof(NodeObject) - 1);
}

// Asks for the first bytes of a node's text and its attribute block.
void prefetch_strings(const NodeRecord& record) noexcept {
    if (record.text) __builtin_prefetch((*record.text).raw().data());
    record.attrs.prefetch();
}

CallResult<PyRef> node_to_dict_body(PyObject* self) {
    // The collection before a large build runs finalizers, Python code that may drop
    // whatever other references to the node there were.
    PyRef kept = PyRef::share(self);
    const NodeRecord& root = node_data(self);
    // Every container the conversion creates is reachable from the result, so a
    // collection during the call could free none of them: the collector is paused,
    // and a large tree's containers skip the young generations afterwards (see
    // py/collector.hpp).
    CallResult<bool> promote = has_nodes(root, kPromotedFromNodes) ? clear_young_generations_for_build()
                                                                   : CallResult<bool>(false);
    if (!promote) return std::move(promote).error();
    CollectorPause paused;
    auto keys = NodeKeys::make();
    if (!keys) return std::move(keys).error();
    Conversion conversion{std::move(keys).value()};

    PyObject* root_list = nullptr;
    PyRef result = node_dict(conversion, root, root_list);
    if (!result) return conversion.error();
    std::vector<ExportFrame> stack;
    if (!root.children.empty()) stack.push_back(ExportFrame{&root, root_list, 0});
    // Lists are filled depth first; an error releases the partly filled result
    // (a list may be released with items still empty).
    while (!stack.empty()) {
        ExportFrame& top = stack.back();
        if (top.next_child == top.record->children.size()) {
            stack.pop_back();
            continue;
        }
        const std::size_t index = top.next_child++;
        PyObject* list = top.list;
        const ChildList& siblings = top.record->children;
        // The nodes of a large tree are met cold: the walk asks for a sibling's node
        // two steps ahead, and for the next sibling's strings one step ahead.
        if (index + 2 < siblings.size()) prefetch_node(siblings[index + 2]);
        if (index + 1 < siblings.size()) prefetch_strings(node_data(siblings[index + 1]));
        const NodeRecord& child = node_data(siblings[index]);
        PyObject* child_list = nullptr;
        PyRef made = node_dict(conversion, child, child_list);
        if (!made) return conversion.error();
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(index), made.release());  // steals
        if (!child.children.empty()) {
            prefetch_node(child.children[0]);
            stack.push_back(ExportFrame{&child, child_list, 0});
        }
    }
    if (promote.value()) {
        CallResult<bool> promoted = promote_young_objects();
        if (!promoted) return std::move(promoted).error();
    }
    return result;
}

}  // namespace

PyObject* node_to_dict(PyObject* self, PyObject*) {
    return call_boundary([&] { return node_to_dict_body(self); });
}

}  // namespace vorlane
