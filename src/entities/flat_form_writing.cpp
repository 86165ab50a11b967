// Writing the flat form of a subtree: one post-order walk with an explicit stack, each
// node's strings copied straight into the bytes object that carries the form. Runs with
// the interpreter lock held.
#include "entities/flat_form_writing.hpp"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "common/open_table.hpp"
#include "common/page_populator.hpp"
#include "node/node_object.hpp"
#include "storage/flat_form.hpp"
#include "storage/str_ref.hpp"

namespace vorlane {

namespace {

// Where a subtree walk stands: a node and the next of its children to visit.
struct WalkFrame {
    PyObject* node;
    std::size_t next_child;
};

// The nodes a walk has finished that may be met again, with their record numbers.
struct SeenTraits {
    struct Slot {
        PyObject* node;
        std::uint64_t record_number;
    };
    static Slot empty() noexcept { return {nullptr, 0}; }
    static bool is_empty(const Slot& slot) noexcept { return slot.node == nullptr; }
    static std::size_t hash_of(const Slot& slot) noexcept { return address_hash(slot.node); }
};

// Asks for the first bytes of a node's name, its text and its attribute block, which
// its record is made from after its children.
void prefetch_strings(PyObject* node) noexcept {
    const NodeData& data = node_data(node);
    __builtin_prefetch(data.name.raw().data());
    if (data.text) __builtin_prefetch((*data.text).raw().data());
    data.attrs.prefetch();
}

// Visits the subtree under `root` children first (post-order), calling
// `finish(node)` once per node after its children, and `repeat(record_number)` in
// place of a node met again (only a node with more than one reference can be: each
// parent holds one). Stops, returning false, where `finish` returns false.
// Iterative; throws std::bad_alloc.
template <typename Finish, typename Repeat>
bool walk_post_order(PyObject* root, Finish&& finish, Repeat&& repeat) {
    std::vector<WalkFrame> stack;
    stack.push_back({root, 0});
    OpenTable<SeenTraits> seen;
    std::uint64_t finished = 0;
    while (!stack.empty()) {
        WalkFrame& frame = stack.back();
        const ChildList& children = node_data(frame.node).children;
        if (frame.next_child < children.size()) {
            PyObject* child = children[frame.next_child++];
            // The next sibling is visited after this child's whole subtree: asking for
            // its node now hides the wait for memory that a large tree's walk is made of.
            // Two siblings ahead, the node; one ahead, the node's own strings, whose
            // node was asked for a step earlier.
            if (frame.next_child + 1 < children.size()) {
                const char* sibling = reinterpret_cast<const char*>(children[frame.next_child + 1]);
                __builtin_prefetch(sibling);
                __builtin_prefetch(sibling + sizeof(NodeObject) - 1);
            }
            if (frame.next_child < children.size()) prefetch_strings(children[frame.next_child]);
            if (Py_REFCNT(child) > 1) {
                const auto* found = seen.find(address_hash(child), [child](const SeenTraits::Slot& slot) {
                    return slot.node == child;
                });
                if (found != nullptr) {
                    repeat(found->record_number);
                    continue;
                }
            }
            // The walk goes down to the child's first child next.
            const ChildList& grandchildren = node_data(child).children;
            if (grandchildren.size() != 0) {
                const char* first = reinterpret_cast<const char*>(grandchildren[0]);
                __builtin_prefetch(first);
                __builtin_prefetch(first + sizeof(NodeObject) - 1);
            }
            stack.push_back({child, 0});
            continue;
        }
        PyObject* node = frame.node;
        stack.pop_back();
        if (!finish(node)) return false;
        if (Py_REFCNT(node) > 1) {
            // A node is finished once, so it is not in the table yet.
            SeenTraits::Slot* slot = seen.find_or_free(address_hash(node), [](const SeenTraits::Slot&) { return false; });
            *slot = SeenTraits::Slot{node, finished};
            seen.added();
        }
        ++finished;
    }
    return true;
}

// A new bytes object that a flat form is written into, grown in place while nothing
// else can see it (a large one is remapped, not copied). A large form's room can be
// populated ahead by a worker (populate_ahead); the worker lets go of the block before
// it is resized or handed out.
class BytesBlock final : public FlatFormBlock {
public:
    BytesBlock() noexcept = default;
    BytesBlock(const BytesBlock&) = delete;
    BytesBlock& operator=(const BytesBlock&) = delete;
    ~BytesBlock() override { let_go(); }

    // Has the `size` bytes at `room`, inside the block, populated: half here, half by
    // a worker while the first half is written, when a core is left for one.
    void populate_ahead(char* room, std::size_t size) noexcept {
        if (cores_.claim() && populator_.start()) {
            populator_.set_lead(0, size);
            following_ = true;
            populate_in_halves(room, size, &populator_, 0);
        } else {
            populate_pages(room, size);
        }
    }
    // The worker touches the block no more once this returns.
    void let_go() noexcept {
        if (following_) populator_.forget(0);
        following_ = false;
    }

    char* resize(std::size_t size) override {
        let_go();
        if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
        PyObject* bytes = bytes_.release();
        if (bytes == nullptr) {
            bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
        } else if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(size)) < 0) {
            bytes = nullptr;  // freed by the failed resize
        }
        if (bytes == nullptr) throw std::bad_alloc();
        bytes_ = PyRef::adopt(bytes);
        return PyBytes_AS_STRING(bytes);
    }
    [[nodiscard]] PyRef take() noexcept {
        let_go();
        return std::move(bytes_);
    }

private:
    PyRef bytes_;
    // Declared after the bytes, so that the worker stops before they can go.
    PagePopulator populator_;
    CoreShare cores_;
    bool following_ = false;
};

}  // namespace

CallResult<PyRef> flat_form_of(PyObject* root, std::optional<FlatForm>* written) {
    BytesBlock block;
    FlatFormWriter writer(block);
    // A large form's strings are copied at memory speed: finding their pages present
    // (mapped by the worker meanwhile) saves the main thread a fault per page. Names
    // stored once make the form's strings smaller than the extent.
    if (const std::size_t extent = strings_extent(root); extent >= kPopulatorWorthBytes) {
        block.populate_ahead(writer.reserve_strings(extent), extent);
    }
    // Nodes of one document name their names by id: the shared number of each id's
    // name, once it has one, spares the walk its bytes and their lookup. Ids are the
    // document's own, so this holds for the first document met; nodes of any other go
    // by their bytes.
    const DocumentBuffer* named_document = nullptr;
    std::vector<std::uint64_t> number_of_name;
    // The spans are checked as they are read, with the outcome as a flag; a bad span
    // (an internal failure) stops the walk, and its error is made then.
    std::optional<CallError> failure;
    auto fail = [&](const StrRef& span) {
        failure = CallError::internal(span.view().error());
        return false;
    };
    const bool walked = walk_post_order(
        root,
        [&](PyObject* node) -> bool {
            const NodeData& data = node_data(node);
            std::string_view text;
            if (data.text && !(*data.text).view(text)) return fail(*data.text);
            const std::string_view* text_bytes = data.text ? &text : nullptr;
            if (named_document == nullptr && data.name_id != kNoNameId) named_document = data.buffer.get();
            const bool by_id =
                named_document != nullptr && data.name_id != kNoNameId && data.buffer.get() == named_document;
            if (by_id && data.name_id < number_of_name.size() &&
                number_of_name[data.name_id] != FlatFormWriter::kNotShared) {
                writer.add_record_named(data.children.size(), number_of_name[data.name_id], text_bytes,
                                        data.attrs.size());
            } else {
                std::string_view name;
                if (!data.name.view(name)) return fail(data.name);
                const std::uint64_t number =
                    writer.add_record(data.children.size(), name, text_bytes, data.attrs.size());
                if (by_id) {
                    if (data.name_id >= number_of_name.size()) {
                        number_of_name.resize(std::size_t{data.name_id} + 1, FlatFormWriter::kNotShared);
                    }
                    number_of_name[data.name_id] = number;
                }
            }
            const std::size_t attr_count = data.attrs.size();
            for (std::size_t index = 0; index < attr_count; ++index) {
                std::string_view key;
                std::string_view value;
                if (!data.attrs.view_at(index, key, value)) {
                    failure = CallError::internal("invariant: an attribute span lies outside its document");
                    return false;
                }
                writer.add_attribute(key, value, index);
            }
            return true;
        },
        [&](std::uint64_t record_number) { writer.add_reference(record_number); });
    if (!walked) return std::move(*failure);
    const std::size_t size = writer.finish();
    PyRef bytes = block.take();
    if (written != nullptr) *written = writer.written_form(std::string_view(PyBytes_AS_STRING(bytes.get()), size));
    return bytes;
}

}  // namespace vorlane
