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

    // Lists the matches in the subtree of `data` (the record of `node`) down to
    // `limit` levels below it from its document's NameOrder, and returns true; false,
    // having done nothing, for a node in no NameOrder, which the walk then visits.
    CallResult<bool> scan_subtree(const NodeData& data, PyObject* node, DepthLimit limit,
                                  std::vector<PyObject*>& matches) const {
        const NameOrder order = DocumentNodes::name_order_of(data);
        if (order.entries == nullptr || data.order_index >= order.count) return false;
        if (data.buffer.get() != document_) look_up(data);
        const NameOrderEntry* const first = order.entries + data.order_index;
        const NameOrderEntry* const end = order.entries + order.count;
        if (first->node != node) return false;
        const std::uint64_t base_depth = first->depth;
        const std::uint64_t deepest = limit < 0 ? UINT64_MAX : base_depth + static_cast<std::uint64_t>(limit);
        // Room for every entry left in the order: pages of it that no match reaches
        // are never touched, and the list of matches never moves as it grows.
        const auto remaining = static_cast<std::size_t>(end - first);
        if (matches.capacity() - matches.size() < remaining) {
            matches.reserve(std::max(matches.size() + remaining, 2 * matches.capacity()));
        }
        const bool comparable = lookup_.outcome != NameTable::Outcome::Unknown;
        const std::uint32_t wanted = lookup_.outcome == NameTable::Outcome::Found ? lookup_.id : kNoNameId;
        for (const NameOrderEntry* entry = first; entry != end; ++entry) {
            if (entry != first && entry->depth <= base_depth) break;
            if (entry->depth > deepest) continue;
            if (comparable && entry->name_id != kNoNameId) {
                if (entry->name_id == wanted) matches.push_back(entry->node);
                continue;
            }
            auto equal = equals_query(node_data(entry->node).name, query_);
            if (!equal) return std::move(equal).error();
            if (equal.value()) matches.push_back(entry->node);
        }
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
    CallResult<bool> scan_subtree(const NodeData&, PyObject*, DepthLimit, std::vector<PyObject*>&) const {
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

// How many nodes ahead the loops below ask the processor to load: a tree read cold
// is bound by the first touch of each node, and the addresses are known early.
constexpr std::ptrdiff_t kPrefetchSiblings = 2;
constexpr std::size_t kPrefetchMatches = 16;

// Walks `root` in pre-order (a node before its children, each child's subtree
// before the next child's) and lists every node passing `test`, once per place it
// occupies in the tree; a subtree the test can scan in its document's order is
// scanned instead. The nodes are borrowed during the walk: no Python code runs, and
// each is kept alive by its parent, the root by the caller.
template <typename Test>
CallResult<PyRef> search_walk(PyObject* root, DepthLimit limit, const Test& test) {
    std::vector<PyObject*> matches;
    std::vector<SearchFrame> stack;

    // Tests `node` and, unless scanned, queues its children with `node_limit`.
    auto visit = [&](PyObject* node, DepthLimit node_limit) -> CallResult<void> {
        const NodeData& data = node_data(node);
        auto scanned = test.scan_subtree(data, node, node_limit, matches);
        if (!scanned) return std::move(scanned).error();
        if (scanned.value()) return {};
        auto node_matches = test(data);
        if (!node_matches) return std::move(node_matches).error();
        if (node_matches.value()) matches.push_back(node);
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

    // The list is created once, at its final length. Each match gets its reference
    // here, with the headers of the matches ahead being loaded meanwhile.
    PyRef list = PyRef::adopt(PyList_New(static_cast<Py_ssize_t>(matches.size())));
    if (!list) return CallError::null_object();
    for (std::size_t i = 0; i < matches.size(); ++i) {
        if (i + kPrefetchMatches < matches.size()) __builtin_prefetch(matches[i + kPrefetchMatches], 1);
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Py_NewRef(matches[i]));  // steals
    }
    return list;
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
