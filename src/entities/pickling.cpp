// Nodes that travel: the flat form of a subtree that pickle carries, the restore
// callable it names, copy and deepcopy. Runs with the interpreter lock held.
//
// A pickled node is (Node._restore, (flat form,)). The class cannot be named in a
// pickle (its module is "builtins", where pickle would look it up), so the restore
// callable pickles itself as the attribute path "__self__.Node._restore" read from
// vorlane.read_string, whose __self__ is the module.
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bump_arena.hpp"
#include "common/page_populator.hpp"
#include "entities/flat_form_writing.hpp"
#include "entities/node_methods.hpp"
#include "node/node_object.hpp"
#include "node/tree_builder.hpp"
#include "py/binding.hpp"
#include "py/boundary.hpp"
#include "py/module_state.hpp"
#include "storage/flat_form.hpp"
#include "storage/flat_form_walk.hpp"

namespace vorlane {

namespace {


// The nodes of a new tree made bottom-up by a TreeBuilder from node records given
// children first: each record's children are the last nodes made that no record has
// taken yet.
class PostOrderTree {
public:
    // `document` holds the strings the records will name (or none, for strings
    // copied into the arena); `expected_nodes` sizes the arena's first block.
    // `with_repeats`: some record repeats an earlier node, so every node made is kept
    // at hand for repeat.
    PostOrderTree(PyTypeObject* type, BufferRef document, std::size_t expected_nodes, bool with_repeats)
        : builder(type, std::move(document), expected_nodes * (sizeof(NodeObject) + 2 * sizeof(void*))),
          with_repeats_(with_repeats) {}
    PostOrderTree(const PostOrderTree&) = delete;
    PostOrderTree& operator=(const PostOrderTree&) = delete;
    ~PostOrderTree() {
        for (PyObject* node : pending_) Py_DECREF(node);
    }

    // Makes the node of `data` with the last `child_count` nodes as its children.
    void add(NodeData&& data, std::size_t child_count) {
        if (pending_.size() == pending_.capacity()) pending_.reserve(std::max<std::size_t>(64, pending_.size() * 2));
        const std::size_t first = pending_.size() - child_count;
        PyRef node = builder.place(std::move(data), pending_.data() + first, child_count);
        pending_.resize(first);  // taken over by the node
        if (with_repeats_) made_.push_back(node.get());
        pending_.push_back(node.release());
    }

    // The node made by the `record_number`th add, once more.
    void repeat(std::uint64_t record_number) {
        PyObject* node = made_[static_cast<std::size_t>(record_number)];
        pending_.push_back(node);
        Py_INCREF(node);
    }

    // The root: the one node no record has taken.
    PyRef finish() noexcept {
        PyObject* root = pending_.back();
        pending_.pop_back();
        return PyRef::adopt(root);
    }

    TreeBuilder builder;

private:
    std::vector<PyObject*> pending_;  // owned: nodes no record has taken yet
    std::vector<PyObject*> made_;     // borrowed: every node made, for repeats
    bool with_repeats_;
};

constexpr const char kInvalidState[] = "invalid pickled Node state: ";

// A worker that populates the pages of a large restore's arena ahead of its nodes,
// when a core is left for it (as a large read has one). Declared after the tree, so
// that the arena forgets the worker and the worker stops before the arena can go.
class ArenaHelper {
public:
    ArenaHelper(TreeBuilder& builder, std::size_t state_bytes) {
        if (state_bytes < kPopulatorWorthBytes || !cores_.claim() || !populator_.start()) return;
        populator_.set_lead(0, kLead);
        arena_ = &builder.arena();
        arena_->populate_with(&populator_, 0);
    }
    ArenaHelper(const ArenaHelper&) = delete;
    ArenaHelper& operator=(const ArenaHelper&) = delete;
    ~ArenaHelper() {
        if (arena_ != nullptr) arena_->populate_with(nullptr, 0);
        populator_.stop();
    }

private:
    // Nodes and attribute blocks take a few times the state's bytes; a lead of 2 MiB
    // keeps the worker ahead of them without populating much past the last node.
    static constexpr std::size_t kLead = std::size_t{2} << 20;

    BumpArena* arena_ = nullptr;
    PagePopulator populator_;
    CoreShare cores_;
};

// The records of a form checked whole (or written by this module), read back
// unchecked through CheckedWalk's interface.
class TrustedWalk {
public:
    explicit TrustedWalk(const FlatForm& form) noexcept : walk_(form) {}
    bool next(FlatForm::Record& record) noexcept {
        record = walk_.next();
        return true;
    }
    bool attribute(FlatString& key, FlatString& value) noexcept {
        walk_.attribute(key, value);
        return true;
    }
    bool finish() noexcept { return true; }
    [[nodiscard]] const char* reason() const noexcept { return ""; }

private:
    FlatForm::Walk walk_;
};

// The tree of a flat form, its strings borrowed from `state`'s bytes, read by a
// TrustedWalk or a CheckedWalk: a record that the latter refuses ends the restore,
// and the nodes made before it go. `with_repeats`: a record may repeat a node.
template <typename Walk>
CallResult<PyRef> tree_from_flat_form(PyObject* state, const FlatForm& form, PyTypeObject* type, bool with_repeats) {
    const char* bytes = PyBytes_AS_STRING(state);
    PostOrderTree tree(type,
                       BufferRef::adopt(DocumentBuffer::create_python_text(
                           HeldReference::share(state).into_record(), bytes,
                           static_cast<std::size_t>(PyBytes_GET_SIZE(state)), release_held_object)),
                       static_cast<std::size_t>(form.record_count()), with_repeats);
    ArenaHelper helper(tree.builder, static_cast<std::size_t>(PyBytes_GET_SIZE(state)));
    DocumentBuffer* document = tree.builder.document();
    auto span = [&](FlatString string) {
        return StrRef::borrowed_span(document, string.offset, string.offset + string.length);
    };
    auto refused = [](const char* reason) { return CallError::value_error(std::string(kInvalidState) + reason); };
    // Keys and values lie in the state's bytes, so the maps hold them as offsets (as a
    // parsed document's maps do) while the state is small enough for those.
    const bool compact = AttrMap::fits_compact_offsets(document->size());
    // Each shared name's id, looked up on its first record only.
    std::vector<std::uint32_t> name_ids;
    Walk walk(form);
    FlatForm::Record record;
    for (std::uint64_t index = 0; index < form.record_count(); ++index) {
        if (!walk.next(record)) return refused(walk.reason());
        if (record.is_reference) {
            tree.repeat(record.reference);
            continue;
        }
        NodeData data;
        data.name = span(record.name);
        if (record.name_number == FlatFormWriter::kNotShared) {
            data.name_id = tree.builder.name_id(data.name.raw());
        } else {
            const auto number = static_cast<std::size_t>(record.name_number);
            if (number >= name_ids.size()) name_ids.resize(std::max(number + 1, name_ids.size() * 2), kNoNameId);
            std::uint32_t& id = name_ids[number];
            if (id == kNoNameId) id = tree.builder.name_id(data.name.raw());
            data.name_id = id;
        }
        if (record.text) data.text = span(*record.text);
        const auto attr_count = static_cast<std::size_t>(record.attr_count);
        data.attrs = compact ? tree.builder.compact_attr_map(attr_count) : tree.builder.attr_map(attr_count);
        for (std::size_t attr = 0; attr < attr_count; ++attr) {
            FlatString key{};
            FlatString value{};
            if (!walk.attribute(key, value)) return refused(walk.reason());
            const bool inserted = compact ? data.attrs.insert_spans(key.offset, key.length, value.offset, value.length)
                                          : data.attrs.insert(span(key), span(value));
            if (!inserted) return refused("an element has an attribute key twice");
        }
        tree.add(std::move(data), static_cast<std::size_t>(record.child_count));
    }
    if (!walk.finish()) return refused(walk.reason());
    return tree.finish();
}

const Signature kRestoreSignature("Node._restore()", {"state"}, 1);

CallResult<PyRef> restore_body(PyObject* args, PyObject* kwargs) {
    auto bound = bind_arguments(kRestoreSignature, args, kwargs);
    if (!bound) return std::move(bound).error();
    PyObject* state = bound.value()[0];
    if (!PyBytes_CheckExact(state)) return type_mismatch(state, "bytes").noting("state");
    // The header and strings are checked first; each record as the nodes are made.
    auto form = FlatForm::open(std::string_view(PyBytes_AS_STRING(state),
                                                static_cast<std::size_t>(PyBytes_GET_SIZE(state))));
    if (!form) return CallError::value_error(std::string(kInvalidState) + form.error().reason);
    auto type = obtain_node_type();
    if (!type) return std::move(type).error();
    return tree_from_flat_form<FlatForm::CheckedWalk>(state, form.value(), type.value(), true);
}

PyObject* restorer_tp_call(PyObject*, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] { return restore_body(args, kwargs); });
}

// The restore callable in a pickle: read again as vorlane.read_string.__self__.Node._restore.
PyObject* restorer_reduce(PyObject*, PyObject*) {
    return call_boundary([&]() -> CallResult<PyRef> {
        PyRef module = PyRef::adopt(PyImport_ImportModule("vorlane"));
        if (!module) return CallError::captured();
        PyRef anchor = PyRef::adopt(PyObject_GetAttrString(module.get(), "read_string"));
        if (!anchor) return CallError::captured();
        PyRef operator_module = PyRef::adopt(PyImport_ImportModule("operator"));
        if (!operator_module) return CallError::captured();
        PyRef path = PyRef::adopt(
            PyObject_CallMethod(operator_module.get(), "attrgetter", "s", "__self__.Node._restore"));
        if (!path) return CallError::captured();
        PyRef reduced = PyRef::adopt(Py_BuildValue("(O(O))", path.get(), anchor.get()));
        if (!reduced) return CallError::captured();
        return reduced;
    });
}

PyObject* restorer_tp_repr(PyObject*) {
    return call_boundary([]() -> CallResult<PyRef> {
        PyRef text = PyRef::adopt(PyUnicode_FromString("<Node._restore>"));
        if (!text) return CallError::captured();
        return text;
    });
}

PyMethodDef restorer_methods[] = {
    {"__reduce__", restorer_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot restorer_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(restorer_tp_call)},
    {Py_tp_repr, reinterpret_cast<void*>(restorer_tp_repr)},
    {Py_tp_methods, restorer_methods},
    {0, nullptr},
};

PyType_Spec restorer_spec = {
    "builtins.NodeRestore",
    static_cast<int>(sizeof(PyObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    restorer_slots,
};

// A new tree equal in value to the subtree under `root`, sharing nothing with its
// document: the subtree's flat form, written straight from it into a bytes object
// the copy keeps as its own document, and the nodes restored from that form. So the
// copy's names and keys are stored once, its attribute maps hold offsets, and it
// costs a pickle round trip without the pickler's two copies of the form. The form
// is not checked as a pickled one is: this call wrote it from a tree and holds the
// only reference to its bytes (debug builds check it all the same).
CallResult<PyRef> detached_copy(PyObject* root) {
    std::optional<FlatForm> form;
    auto state = flat_form_of(root, &form);
    if (!state) return std::move(state).error();
#ifndef NDEBUG
    auto checked = FlatForm::check(std::string_view(PyBytes_AS_STRING(state->get()),
                                                    static_cast<std::size_t>(PyBytes_GET_SIZE(state->get()))));
    if (!checked) return CallError::internal(std::string("invariant: a written flat form fails its check: ") +
                                             checked.error().reason);
#endif
    auto type = obtain_node_type();
    if (!type) return std::move(type).error();
    return tree_from_flat_form<TrustedWalk>(state->get(), *form, type.value(),
                                            form->record_count() != form->full_record_count());
}

}  // namespace

CallResult<bool> create_restorer(ModuleState& state) {
    if (state.restorer != nullptr) return true;
    if (state.restorer_type == nullptr) {
        PyRef type = PyRef::adopt(PyType_FromSpec(&restorer_spec));
        if (!type) return CallError::captured();
        if (!keep_in_state(state.restorer_type, std::move(type))) return CallError::captured();
    }
    PyRef restorer = PyRef::adopt(PyType_GenericAlloc(state.restorer_type, 0));
    if (!restorer) return CallError::captured();
    if (!keep_in_state(state.restorer, std::move(restorer))) return CallError::captured();
    return true;
}

PyObject* node_reduce_ex(PyObject* self, PyObject*) {
    return call_boundary([&]() -> CallResult<PyRef> {
        auto form = flat_form_of(self);
        if (!form) return std::move(form).error();
        PyObject* restorer = module_state().restorer;
        if (restorer == nullptr) return CallError::internal("invariant: Node._restore exists with the Node class");
        PyRef reduced = PyRef::adopt(Py_BuildValue("(O(O))", restorer, form.value().get()));
        if (!reduced) return CallError::captured();
        return reduced;
    });
}

PyObject* node_copy(PyObject* self, PyObject*) {
    return call_boundary([&]() -> CallResult<PyRef> { return PyRef::share(self); });
}

PyObject* node_deepcopy(PyObject* self, PyObject*) {
    return call_boundary([&] { return detached_copy(self); });
}

}  // namespace vorlane
