// The four search methods of Node: one pre-order walk from the node itself, with an
// explicit stack, testing each node by name, attribute key or text. Runs with the
// interpreter lock held and calls no Python code during the walk.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "entities/node_methods.hpp"
#include "entities/search_type.hpp"
#include "node/document_nodes.hpp"
#include "node/node_object.hpp"
#include "py/binding.hpp"
#include "py/boundary.hpp"
#include "py/collector.hpp"
#include "py/convert.hpp"
#include "pystr/str_convert.hpp"

namespace vorlane {

namespace {

const Signature kSearchByNameSignature("Node.search_by_name()", {"name", "depth"}, 1);
const Signature kSearchByAttrSignature("Node.search_by_attr()", {"key", "depth"}, 1);
const Signature kSearchByTextSignature("Node.search_by_text()", {"text", "depth"}, 1);
const Signature kSearchSignature("Node.search()", {"by", "value", "depth"}, 2);

// Levels below the starting node that the walk may descend; negative: no limit.
using DepthLimit = std::int64_t;
constexpr DepthLimit kNoLimit = -1;

// The `depth` argument: absent for no limit; otherwise an integer (int, bool or an
// object with __index__) in the signed 32-bit range, whatever the width of C long.
CallResult<DepthLimit> depth_argument(PyObject* object) {
    if (object == nullptr) return kNoLimit;
    long value = PyLong_AsLong(object);
    if (value == -1 && PyErr_Occurred() != nullptr) return CallError::captured().noting("depth");
    auto wide = static_cast<long long>(value);
    if (wide < INT32_MIN || wide > INT32_MAX) {
        // The interpreter's own text for an int that does not fit a 32-bit C long.
        return CallError::overflow("Python int too large to convert to C long").noting("depth");
    }
    return wide < 0 ? kNoLimit : static_cast<DepthLimit>(wide);
}

// A checked equality of a stored string with the query: lengths first, then the
// bytes of a span after its range check, in one block comparison.
CallResult<bool> equals_query(const StrRef& stored, std::string_view query) {
    if (stored.size() != query.size()) return false;
    auto bytes = view_of(stored);
    if (!bytes) return std::move(bytes).error();
    return query.empty() || std::memcmp(bytes.value().data(), query.data(), query.size()) == 0;
}

// The list a search returns, filled in place: each match goes straight into the
// list's own items, where it gets the reference it holds there, so the matches are
// written once, not gathered in a second array and copied. The list's length is
// brought up to the items that hold their reference whenever it is handed on or
// dropped, so an error midway releases exactly the references taken.
class ResultList {
public:
    [[nodiscard]] static CallResult<ResultList> create() {
        PyRef list = PyRef::adopt(PyList_New(0));
        if (!list) return CallError::null_object();
        return ResultList(std::move(list));
    }
    ResultList(ResultList&& other) noexcept
        : list_(std::move(other.list_)), size_(other.size_), borrowed_(other.borrowed_), capacity_(other.capacity_) {}
    ResultList& operator=(ResultList&&) = delete;
    ~ResultList() { settle_size(); }

    // Room for at least `count` more items, in one block of the interpreter's allocator
    // (the one the list frees its items with): a MemoryError when it cannot be had.
    [[nodiscard]] CallResult<void> reserve(std::size_t count) {
        if (capacity_ - size_ - borrowed_ >= count) return {};
        constexpr std::size_t kMostItems = static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(PyObject*);
        const std::size_t written = size_ + borrowed_;
        if (count > kMostItems - written) return no_memory();
        const std::size_t wanted = std::max(written + count, std::min(2 * capacity_, kMostItems));
        auto* items = static_cast<PyObject**>(PyMem_Realloc(list_object()->ob_item, wanted * sizeof(PyObject*)));
        if (items == nullptr) return no_memory();
        list_object()->ob_item = items;
        list_object()->allocated = static_cast<Py_ssize_t>(wanted);
        capacity_ = wanted;
        return {};
    }
    // Appends a new reference to `node`, making room first.
    [[nodiscard]] CallResult<void> append(PyObject* node) {
        if (size_ == capacity_) {
            auto reserved = reserve(1);
            if (!reserved) return reserved;
        }
        list_object()->ob_item[size_++] = Py_NewRef(node);
        return {};
    }
    // Writes `node` after the items, for which reserve made room, without a reference
    // yet: it counts as an item once take_references has run.
    void append_borrowed(PyObject* node) noexcept { list_object()->ob_item[size_ + borrowed_++] = node; }
    // Takes a reference to each node written by append_borrowed since the last call,
    // and counts them as items. Taking a reference is the first touch of a node, so
    // the headers of the nodes kPrefetchMatches ahead are asked for meanwhile: the
    // scan writes no more than addresses, and this loop keeps many loads in flight.
    void take_references() noexcept {
        PyObject** const items = list_object()->ob_item;
        const std::size_t end = size_ + borrowed_;
        for (std::size_t index = size_; index < end; ++index) {
            if (index + kPrefetchMatches < end) __builtin_prefetch(items[index + kPrefetchMatches], 1);
            Py_INCREF(items[index]);
        }
        size_ = end;
        borrowed_ = 0;
    }
    // The list, its block trimmed to its items (kept as it is when the smaller block
    // cannot be had: the list is whole either way).
    [[nodiscard]] PyRef finish() noexcept {
        settle_size();
        PyListObject* list = list_object();
        if (size_ == 0) {
            PyMem_Free(list->ob_item);
            list->ob_item = nullptr;
            list->allocated = 0;
        } else if (capacity_ > size_) {
            auto* items = static_cast<PyObject**>(PyMem_Realloc(list->ob_item, size_ * sizeof(PyObject*)));
            if (items != nullptr) {
                list->ob_item = items;
                list->allocated = static_cast<Py_ssize_t>(size_);
            }
        }
        return std::move(list_);
    }

private:
    explicit ResultList(PyRef list) noexcept : list_(std::move(list)) {}
    [[nodiscard]] PyListObject* list_object() const noexcept { return reinterpret_cast<PyListObject*>(list_.get()); }
    void settle_size() noexcept {
        if (list_) Py_SET_SIZE(list_object(), static_cast<Py_ssize_t>(size_));
    }
    static CallError no_memory() {
        PyErr_NoMemory();
        return CallError::captured();
    }

    static constexpr std::size_t kPrefetchMatches = 16;

    PyRef list_;
    std::size_t size_ = 0;
    std::size_t borrowed_ = 0;  // written after the items by append_borrowed
    std::size_t capacity_ = 0;
};

// Compares name ids: the query is looked up once in the name table of each document
// the walk meets (nodes of several documents may share a tree), and a node of that
// document then matches when its id is the query's. A node without an id (built by
// the constructor, or whose name its table did not keep), and every node of a
// document whose table could not say, compares bytes.
class NameTest {
public:
    explicit NameTest(std::string_view query) noexcept : query_(query) {}

    CallResult<bool> operator()(const NodeData& data) const {
        if (data.name_id != kNoNameId) {
            if (data.buffer.get() != document_) look_up(data);
            if (lookup_.outcome == NameTable::Outcome::Found) return data.name_id == lookup_.id;
            if (lookup_.outcome == NameTable::Outcome::Absent) return false;
        }
        return equals_query(data.name, query_);
    }

    // Appends the matches in the subtree of `data` (the record of `node`) down to
    // `limit` levels below it from its document's NameOrder, and returns true; false,
    // having done nothing, for a node in no NameOrder, which the walk then visits.
    CallResult<bool> scan_subtree(const NodeData& data, PyObject* node, DepthLimit limit,
                                  ResultList& matches) const {
        const NameOrder order = DocumentNodes::name_order_of(data);
        if (order.entries == nullptr || data.order_index >= order.count) return false;
        if (data.buffer.get() != document_) look_up(data);
        const NameOrderEntry* const first = order.entries + data.order_index;
        const NameOrderEntry* const end = order.entries + order.count;
        if (first->node != node) return false;
        const std::uint64_t base_depth = first->depth;
        const std::uint64_t deepest = limit < 0 ? UINT64_MAX : base_depth + static_cast<std::uint64_t>(limit);
        // Room for every entry left in the order: pages of it that no match reaches
        // are never touched, and the list trims what is left over when it is done.
        auto reserved = matches.reserve(static_cast<std::size_t>(end - first));
        if (!reserved) return std::move(reserved).error();
        const bool comparable = lookup_.outcome != NameTable::Outcome::Unknown;
        const std::uint32_t wanted = lookup_.outcome == NameTable::Outcome::Found ? lookup_.id : kNoNameId;
        // The scan reads the entries alone; the nodes are first touched afterwards.
        for (const NameOrderEntry* entry = first; entry != end; ++entry) {
            if (entry != first && entry->depth <= base_depth) break;
            if (entry->depth > deepest) continue;
            if (comparable && entry->name_id != kNoNameId) {
                if (entry->name_id == wanted) matches.append_borrowed(entry->node);
                continue;
            }
            auto equal = equals_query(node_data(entry->node).name, query_);
            if (!equal) {
                matches.take_references();
                return std::move(equal).error();
            }
            if (equal.value()) matches.append_borrowed(entry->node);
        }
        matches.take_references();
        return true;
    }

private:
    // The query's id in the table of `data`'s document, which gave `data` its id.
    void look_up(const NodeData& data) const noexcept {
        document_ = data.buffer.get();
        const NameTable* names = DocumentNodes::names_of(data);
        lookup_ = names != nullptr ? names->find(query_) : NameTable::Lookup{NameTable::Outcome::Unknown, kNoNameId};
    }

    std::string_view query_;
    // The document whose lookup is held: the walk meets the nodes of one document in
    // long runs, so one lookup serves each run.
    mutable const DocumentBuffer* document_ = nullptr;
    mutable NameTable::Lookup lookup_{NameTable::Outcome::Unknown, kNoNameId};
};

// The walk visits every node for the tests below.
struct WalkedTest {
    CallResult<bool> scan_subtree(const NodeData&, PyObject*, DepthLimit, ResultList&) const {
        return false;
    }
};

struct AttrTest : WalkedTest {
    std::string_view query;
    // One keyed lookup in the node's own map; the value is not looked at.
    CallResult<bool> operator()(const NodeData& data) const { return static_cast<bool>(data.attrs.find(query)); }
};

struct TextTest : WalkedTest {
    std::string_view query;
    CallResult<bool> operator()(const NodeData& data) const {
        if (!data.text) return false;
        return equals_query(*data.text, query);
    }
};

struct SearchFrame {
    PyObject* const* next;
    PyObject* const* end;
    DepthLimit child_limit;  // the limit each of these children is visited with
};

// The limit of a node's children, given the node's own limit (which is not 0).
constexpr DepthLimit below(DepthLimit limit) noexcept { return limit < 0 ? kNoLimit : limit - 1; }

// From this many matches on, a result list moves into the collector's oldest
// generation: left in the young one, it would be walked item by item by the young
// collection that the caller's next allocations start, and again by the middle one,
// although the caller holds it. A walk of this many items outweighs the collection
// of the young generations that comes with the move.
constexpr Py_ssize_t kPromotedFromMatches = Py_ssize_t{1} << 14;

// `list`, the result of a search, moved into the oldest generation when it is large,
// as to_dict moves the containers of a large tree (see py/collector.hpp). The young
// and middle generations are collected first without the list in them, so that it is
// the only object spared their collections: it is untracked meanwhile, which hides no
// cycle, since nothing but this call holds it and its items, nodes, are not
// containers of the collector's.
CallResult<PyRef> settled_result(PyRef list) {
    if (PyList_GET_SIZE(list.get()) < kPromotedFromMatches) return list;
    PyObject_GC_UnTrack(list.get());
    CallResult<bool> promote = clear_young_generations_for_build();
    PyObject_GC_Track(list.get());
    if (!promote) return std::move(promote).error();
    if (promote.value()) {
        CallResult<bool> promoted = promote_young_objects();
        if (!promoted) return std::move(promoted).error();
    }
    return list;
}

// How many siblings ahead the walk below asks the processor to load: a tree read
// cold is bound by the first touch of each node, and the addresses are known early.
constexpr std::ptrdiff_t kPrefetchSiblings = 2;

// Walks `root` in pre-order (a node before its children, each child's subtree
// before the next child's) and lists every node passing `test`, once per place it
// occupies in the tree; a subtree the test can scan in its document's order is
// scanned instead. The nodes are borrowed during the walk: no Python code runs, and
// each is kept alive by its parent, the root by the caller.
template <typename Test>
CallResult<PyRef> search_walk(PyObject* root, DepthLimit limit, const Test& test) {
    auto created = ResultList::create();
    if (!created) return std::move(created).error();
    ResultList matches = std::move(created).value();
    std::vector<SearchFrame> stack;

    // Tests `node` and, unless scanned, queues its children with `node_limit`.
    auto visit = [&](PyObject* node, DepthLimit node_limit) -> CallResult<void> {
        const NodeData& data = node_data(node);
        auto scanned = test.scan_subtree(data, node, node_limit, matches);
        if (!scanned) return std::move(scanned).error();
        if (scanned.value()) return {};
        auto node_matches = test(data);
        if (!node_matches) return std::move(node_matches).error();
        if (node_matches.value()) {
            auto appended = matches.append(node);
            if (!appended) return appended;
        }
        if (node_limit != 0 && !data.children.empty()) {
            stack.push_back(SearchFrame{data.children.begin(), data.children.end(), below(node_limit)});
        }
        return {};
    };

    auto visited = visit(root, limit);
    if (!visited) return std::move(visited).error();
    while (!stack.empty()) {
        SearchFrame& frame = stack.back();
        if (frame.next == frame.end) {
            stack.pop_back();
            continue;
        }
        if (frame.end - frame.next > kPrefetchSiblings) __builtin_prefetch(frame.next[kPrefetchSiblings]);
        PyObject* node = *frame.next++;
        visited = visit(node, frame.child_limit);
        if (!visited) return std::move(visited).error();
    }
    return settled_result(matches.finish());
}

CallResult<PyRef> run_search(PyObject* self, SearchCriterion criterion, std::string_view query, DepthLimit limit) {
    switch (criterion) {
        case SearchCriterion::Tag: return search_walk(self, limit, NameTest{query});
        case SearchCriterion::Attr: return search_walk(self, limit, AttrTest{{}, query});
        case SearchCriterion::Text: return search_walk(self, limit, TextTest{{}, query});
    }
    return CallError::internal("unknown search criterion");
}

// The body of the three dedicated methods: (query, depth=None).
CallResult<PyRef> dedicated_search(const Signature& signature, SearchCriterion criterion, PyObject* self,
                                   PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto bound = bind_arguments(signature, args, nargs, kwnames);
    if (!bound) return std::move(bound).error();
    auto query = utf8_argument(bound.value()[0], signature.name(0));
    if (!query) return std::move(query).error();
    auto limit = depth_argument(bound.value()[1]);
    if (!limit) return std::move(limit).error();
    return run_search(self, criterion, query.value(), limit.value());
}

CallResult<PyRef> node_search_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto bound = bind_arguments(kSearchSignature, args, nargs, kwnames);
    if (!bound) return std::move(bound).error();
    auto criterion = search_criterion_argument(bound.value()[0], "by");
    if (!criterion) return std::move(criterion).error();
    auto query = utf8_argument(bound.value()[1], "value");
    if (!query) return std::move(query).error();
    auto limit = depth_argument(bound.value()[2]);
    if (!limit) return std::move(limit).error();
    return run_search(self, criterion.value(), query.value(), limit.value());
}

}  // namespace

PyObject* node_search_by_name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&] {
        return dedicated_search(kSearchByNameSignature, SearchCriterion::Tag, self, args, nargs, kwnames);
    });
}

PyObject* node_search_by_attr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&] {
        return dedicated_search(kSearchByAttrSignature, SearchCriterion::Attr, self, args, nargs, kwnames);
    });
}

PyObject* node_search_by_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&] {
        return dedicated_search(kSearchByTextSignature, SearchCriterion::Text, self, args, nargs, kwnames);
    });
}

PyObject* node_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&] { return node_search_body(self, args, nargs, kwnames); });
}

}  // namespace vorlane
