// write_string and write_file: convert the arguments under the interpreter lock,
// then render the tree straight from the Node objects with the lock released.
// write_string renders once, straight into the character data of its result str,
// which grows and widens as the output does (see str_sinks.hpp).
//
// The render reads the nodes without the lock: the call holds the root node for its
// whole length, each node owns its children, and a node's record never changes once
// the node exists.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>


#include "common/page_populator.hpp"
#include "entry/module_functions.hpp"
#include "node/node_object.hpp"
#include "py/binding.hpp"
#include "py/boundary.hpp"
#include "py/convert.hpp"
#include "pystr/str_convert.hpp"
#include "write/str_sinks.hpp"
#include "write/xml_writer.hpp"

namespace vorlane {

namespace {

// The Node objects as a tree for write_element: each record is read in place.
struct NodeObjectTree {
    using Record = std::remove_cv_t<std::remove_reference_t<decltype(node_data(std::declval<PyObject*>()))>>;
    static const Record& child(const Record& parent, std::size_t index) noexcept {
        return node_data(parent.children[index]);
    }
};

// The result str of write_string while it is rendered (see str_sinks.hpp): a str
// made small and ASCII, grown and widened as the rendering asks, and cut to the
// rendered length at the end. Nothing reaches it but this call until then, so its
// character data is written without the lock; growing and widening take the lock
// back for the moment they need it. Once the output outgrows the first str, the
// store makes room at once for the length the output is expected to reach, when
// something says (planned_units): with other threads running, each time the lock is
// taken back may wait for it, and each block mapped, remapped or unmapped waits for
// their page faults and holds them up. The pages of a large str are mapped in a step
// ahead of the rendering, by a worker on a spare core when there is one, else here
// a step at a time; never more than kLeadBytes ahead, so that the memory the call
// takes stays the result's.
class StrStore final : public UnitStore {
public:
    // The first str's length: small outputs stay small blocks, and a large one
    // grows to its planned length, or without one, four times over per step up to
    // kQuadruplingUnits, then doubles.
    static constexpr std::size_t kFirstUnits = 4096;
    // The first str's length when a longer output is planned: a block from the heap
    // that takes the output's first characters, where the wider characters of most
    // documents first come, so that the widenings they ask for copy a little and map
    // nothing, and the planned block is made once, at the width it keeps.
    static constexpr std::size_t kFirstPlannedUnits = std::size_t{64} << 10;
    static constexpr std::size_t kQuadruplingUnits = std::size_t{1} << 20;
    // Handed to the rendering a step at a time, to keep the pages ahead of it.
    static constexpr std::size_t kStepBytes = std::size_t{256} << 10;
    static constexpr std::size_t kLeadBytes = std::size_t{1} << 20;
    // A prefix being widened gives its old pages back in steps of this many units.
    static constexpr std::size_t kWidenStepUnits = std::size_t{1} << 20;
    // A block of kMappedBytes or more is mapped on its own by the C allocator
    // (glibc maps every block past its largest threshold, 32 MiB on 64-bit and less
    // on 32-bit), so that growing it remaps its pages instead of copying them, and
    // cutting it to length gives the pages past the end back. A smaller block past
    // the heap's threshold of the moment would be copied as it grows, leaving the
    // old pages in the heap: a str that outgrows kHeapBytes goes straight to
    // kMappedBytes, of which only the pages written are ever taken.
    static constexpr std::size_t kHeapBytes = std::size_t{1} << 20;
    static constexpr std::size_t kMappedBytes = std::size_t{32} << 20;

    // The length of the first str when the output is expected to reach `planned`
    // units (0 when nothing says).
    static std::size_t first_units(std::size_t planned) noexcept {
        return std::clamp(planned, kFirstUnits, kFirstPlannedUnits);
    }

    // Takes over `str`, a str of first_units(planned) ASCII units from blank_str,
    // whose units are at `units`. `planned` is the length in units the output is
    // expected to reach, 0 when nothing says.
    StrStore(InterpreterLockReleased& unlocked, HeldReference str, void* units, std::size_t planned) noexcept
        : unlocked_(&unlocked), units_(static_cast<char*>(units)), capacity_(first_units(planned)),
          first_capacity_(capacity_), planned_(planned), held_(std::move(str)) {}
    StrStore(const StrStore&) = delete;
    StrStore& operator=(const StrStore&) = delete;
    ~StrStore() { populator_.stop(); }

    UnitBlock first_block() noexcept { return {units_, std::min(capacity_, kStepBytes / width_)}; }

    UnitBlock extend(std::size_t length, std::size_t count) override {
        if (count > kMaxOutputUnits - length) throw std::bad_alloc();
        const std::size_t wanted = length + count;
        if (wanted > capacity_) {
            const std::uint64_t grown = std::uint64_t{capacity_} * (capacity_ < kQuadruplingUnits ? 4 : 2);
            grow(std::max(static_cast<std::size_t>(std::min(grown, kMaxOutputUnits)), wanted));
        }
        return hand_out(length, wanted);
    }

    UnitBlock widen(std::size_t length, std::uint32_t max_char, std::size_t count) override {
        if (count > kMaxOutputUnits - length || length > kMaxOutputUnits / 2) throw std::bad_alloc();
        const unsigned width = max_char <= 0xFF ? 1 : max_char <= 0xFFFF ? 2 : 4;
        const std::size_t needed = std::max({first_capacity_, 2 * length, length + count});
        forget_block();
        unlocked_->with_lock([&] {
            std::size_t capacity = room_for(needed, width);
            BlankStr wider = blank_str(capacity, max_char);
            if (!wider.str && capacity > block_units(needed, width)) {
                PyErr_Clear();
                planned_ = 0;  // not to be had: the estimate is no reason to fail
                capacity = block_units(needed, width);
                wider = blank_str(capacity, max_char);
            }
            if (!wider.str) {
                PyErr_Clear();
                throw std::bad_alloc();
            }
            PyRef narrower = held_.take();
            // Back to front, giving the narrower str's pages back as they are copied,
            // so that the two strs never hold more than the wider one and a step.
            std::size_t remaining = length;
            while (remaining > 0) {
                const std::size_t step = std::min(remaining, kWidenStepUnits);
                remaining -= step;
                copy_widened(static_cast<const char*>(PyUnicode_DATA(narrower.get())) + remaining * width_, step,
                             static_cast<char*>(wider.units) + remaining * wider.width, wider.width);
                if (remaining != 0 && !resize_blank_str(narrower, remaining)) PyErr_Clear();
            }
            narrower = PyRef();
            units_ = static_cast<char*>(wider.units);
            width_ = wider.width;
            capacity_ = capacity;
            held_ = HeldReference::adopt(wider.str.release());
        });
        return hand_out(length, length + count);
    }

    // The str, for its owner to cut to the rendered length with the lock held; the
    // store holds nothing after.
    HeldReference take() noexcept {
        forget_block();
        populator_.stop();
        return std::move(held_);
    }

private:
    // `units` units of `width` bytes, or more: a block past kHeapBytes is made at
    // least kMappedBytes long.
    static std::size_t block_units(std::size_t units, unsigned width) noexcept {
        const std::uint64_t bytes = std::uint64_t{units} * width;
        return bytes > kHeapBytes && bytes < kMappedBytes ? kMappedBytes / width : units;
    }

    // The units to make a block of `width` for when `needed` are: the planned length
    // when that is more and the output has outgrown the first str, else `needed`.
    std::size_t room_for(std::size_t needed, unsigned width) const noexcept {
        return block_units(needed > first_capacity_ ? std::max(needed, planned_) : needed, width);
    }

    // A limit a step past `length` (at least `wanted`), with the pages up to it, and
    // a lead beyond, mapped in or on their way.
    UnitBlock hand_out(std::size_t length, std::size_t wanted) {
        const std::size_t step_units = kStepBytes / width_;
        const std::size_t limit = std::min(capacity_, std::max(wanted, length + step_units));
        const std::size_t block_bytes = capacity_ * width_;
        if (block_bytes >= kPopulatorWorthBytes) {
            // The worker starts once the output is large enough to be worth it.
            if (!followed_ && !declined_ && length * width_ >= kPopulatorWorthBytes) follow_block(length);
            if (followed_) {
                populator_.advance(0, units_ + length * width_);
            } else {
                populate_pages(units_ + length * width_, (limit - length) * width_);
            }
        }
        return {units_, limit};
    }

    // Hands the block from `length` on to the worker, starting it first if no
    // worker runs yet and a core is spare (declined for the call otherwise).
    void follow_block(std::size_t length) noexcept {
        if (!populator_.running()) {
            if (!cores_.claim() || !populator_.start()) {
                declined_ = true;
                return;
            }
            populator_.set_lead(0, kLeadBytes);
        }
        populator_.follow(0, units_ + length * width_, units_ + capacity_ * width_);
        followed_ = true;
    }

    // Before the block moves or goes: the worker must touch it no more.
    void forget_block() noexcept {
        if (followed_) populator_.forget(0);
        followed_ = false;
    }

    void grow(std::size_t needed) {
        std::size_t capacity = room_for(needed, width_);
        forget_block();
        unlocked_->with_lock([&] {
            PyRef str = held_.take();
            bool resized = resize_blank_str(str, capacity);
            if (!resized && capacity > block_units(needed, width_)) {
                PyErr_Clear();
                planned_ = 0;  // not to be had: the estimate is no reason to fail
                capacity = block_units(needed, width_);
                resized = resize_blank_str(str, capacity);
            }
            units_ = static_cast<char*>(PyUnicode_DATA(str.get()));
            held_ = HeldReference::adopt(str.release());
            if (!resized) {
                PyErr_Clear();
                throw std::bad_alloc();
            }
        });
        capacity_ = capacity;
    }

    // Copies `count` units of this store's width at `from` to units of `to_width`.
    void copy_widened(const char* from, std::size_t count, char* to, unsigned to_width) const noexcept {
        if (width_ == to_width) {
            std::memcpy(to, from, count * width_);
        } else if (width_ == 1 && to_width == 2) {
            widen_units(reinterpret_cast<const std::uint8_t*>(from), count, reinterpret_cast<std::uint16_t*>(to));
        } else if (width_ == 1) {
            widen_units(reinterpret_cast<const std::uint8_t*>(from), count, reinterpret_cast<std::uint32_t*>(to));
        } else {
            widen_units(reinterpret_cast<const std::uint16_t*>(from), count, reinterpret_cast<std::uint32_t*>(to));
        }
    }

    InterpreterLockReleased* unlocked_;
    char* units_;
    unsigned width_ = 1;
    std::size_t capacity_;
    std::size_t first_capacity_;
    std::size_t planned_;
    HeldReference held_;
    PagePopulator populator_;
    CoreShare cores_;
    bool followed_ = false;  // the worker follows the block
    bool declined_ = false;  // no worker for this call
};

// What the rendering of write_string gave: its outcome, and the str holding the
// units written.
struct StrRendering {
    Result<RenderedUnits, WriteError> rendered;
    HeldReference str;
};

// The length in units that the output of the tree under `root` is expected to reach,
// from the document it was read from: the extent of its strings there in UTF-8 bytes
// (at least the units of the same text), and a quarter more for the line breaks and
// indentation that the writer lays out where the source had less; 0 for a tree that
// was not read from one document. Sized so, the result str of a usual write grows
// once, from the first str to this. An estimate too large costs address space only
// (the pages of a large str are taken as they are written, and the str is cut to its
// length at the end); one too small grows on as it would have without it.
std::size_t planned_units(PyObject* root) noexcept {
    const std::uint64_t extent = strings_extent(root);
    return static_cast<std::size_t>(std::min(extent + extent / 4, kMaxOutputUnits));
}

const Signature kWriteStringSignature("write_string()", {"node", "indent", "default_xml_def"}, 1);
const Signature kWriteFileSignature("write_file()", {"node", "file_path", "indent", "default_xml_def"}, 2);

constexpr std::uint32_t kDefaultIndent = 4;

// `indent`: absent gives 4; otherwise an integer (anything with __index__) in 0 to
// 4294967295.
CallResult<std::uint32_t> indent_argument(PyObject* object) {
    if (object == nullptr) return kDefaultIndent;
    PyRef number = PyRef::adopt(PyNumber_Index(object));
    if (!number) return CallError::captured().noting("indent");
    unsigned long long value = PyLong_AsUnsignedLongLong(number.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
        PyRef zero = PyRef::adopt(PyLong_FromLong(0));
        int negative = zero ? PyObject_RichCompareBool(number.get(), zero.get(), Py_LT) : -1;
        if (negative != 0) return CallError::captured().noting("indent");
        PyErr_Clear();
        return CallError::overflow("number too large to fit in target type").noting("indent");
    }
    if (value > UINT32_MAX) return CallError::overflow("number too large to fit in target type").noting("indent");
    return static_cast<std::uint32_t>(value);
}

// A NumPy boolean scalar, recognised by its type without importing NumPy.
bool is_numpy_bool(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    PyRef module = PyRef::adopt(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!module || !PyUnicode_Check(module.get())) {
        PyErr_Clear();
        return false;
    }
    if (PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return false;
    PyRef name = PyRef::adopt(PyType_GetName(type));
    if (!name) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
           PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

// `default_xml_def`: absent gives true; a bool or a NumPy boolean scalar otherwise.
CallResult<bool> declaration_argument(PyObject* object) {
    if (object == nullptr) return true;
    if (PyBool_Check(object)) return object == Py_True;
    if (!is_numpy_bool(object)) return type_mismatch(object, "bool").noting("default_xml_def");
    PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
    if (number == nullptr || number->nb_bool == nullptr) {
        return CallError::type_error("object of type '" + type_name_of(object) +
                                     "' does not define a '__bool__' conversion")
            .noting("default_xml_def");
    }
    int truth = number->nb_bool(object);
    if (truth < 0) return CallError::captured().noting("default_xml_def");
    return truth != 0;
}

// Opens (truncating) and writes the file, then closes it; the first error wins,
// and one reported by close counts like any write error. Runs without the lock.
Result<void, WriteError> write_to_file(const std::string& path, InterruptCheck interrupted, bool declaration,
                                       std::uint32_t indent, const NodeObjectTree::Record& root) {
    auto opened = FileSink::open(path, interrupted);
    if (!opened) return WriteError(opened.error());
    FileSink sink = std::move(opened).value();
    if (declaration) {
        Result<void, IoError> appended = sink.append(XML_DECLARATION);
        if (!appended) return WriteError(appended.error());
    }
    XmlWriter<FileSink> writer{sink, indent};
    Result<void, WriteError> outcome = write_element<NodeObjectTree>(writer, root);
    if (!outcome) return outcome;
    Result<void, IoError> closed = sink.close();
    if (!closed) return WriteError(closed.error());
    return outcome;
}

CallError write_error_to_call_error(const WriteError& error) {
    if (const auto* io = std::get_if<IoError>(&error)) return io_call_error(*io);
    return CallError::internal(std::get<InvariantViolation>(error));
}

CallResult<PyRef> write_string_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto bound = bind_arguments(kWriteStringSignature, args, nargs, kwnames);
    if (!bound) return std::move(bound).error();
    auto node = node_argument(bound.value()[0], "node");
    if (!node) return std::move(node).error();
    auto indent = indent_argument(bound.value()[1]);
    if (!indent) return std::move(indent).error();
    auto declaration = declaration_argument(bound.value()[2]);
    if (!declaration) return std::move(declaration).error();

    const HeldReference root = HeldReference::share(node.value());
    const std::size_t planned = planned_units(root.get());
    BlankStr first = blank_str(StrStore::first_units(planned), 127);
    if (!first.str) return CallError::null_object();
    void* const first_units = first.units;
    HeldReference first_str = HeldReference::adopt(first.str.release());
    StrRendering rendering = without_interpreter_lock([&](InterpreterLockReleased& unlocked) {
        StrStore store(unlocked, std::move(first_str), first_units, planned);
        Result<RenderedUnits, WriteError> rendered = render_units<NodeObjectTree>(
            store, store.first_block(), node_data(root.get()), indent.value(), declaration.value());
        return StrRendering{std::move(rendered), store.take()};
    });
    if (!rendering.rendered) return write_error_to_call_error(rendering.rendered.error());
    PyRef text = rendering.str.take();
    if (!resize_blank_str(text, rendering.rendered.value().length)) {
        PyErr_Clear();
        throw std::bad_alloc();
    }
    return text;
}

CallResult<PyRef> write_file_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto bound = bind_arguments(kWriteFileSignature, args, nargs, kwnames);
    if (!bound) return std::move(bound).error();
    auto node = node_argument(bound.value()[0], "node");
    if (!node) return std::move(node).error();
    auto path = utf8_argument(bound.value()[1], "file_path");
    if (!path) return std::move(path).error();
    std::string path_copy(path.value());
    auto indent = indent_argument(bound.value()[2]);
    if (!indent) return std::move(indent).error();
    auto declaration = declaration_argument(bound.value()[3]);
    if (!declaration) return std::move(declaration).error();

    const HeldReference held_root = HeldReference::share(node.value());
    const NodeObjectTree::Record& root = node_data(held_root.get());
    struct Written {
        Result<void, WriteError> outcome;
        PyObject* interruption = nullptr;  // owned: the exception a signal handler raised
    };
    Written written = without_interpreter_lock([&](InterpreterLockReleased& unlocked) {
        Written result;
        SignalInterrupts interrupts(unlocked);
        result.outcome = write_to_file(path_copy, interrupts.check(), declaration.value(), indent.value(), root);
        result.interruption = interrupts.take_raised();
        return result;
    });
    if (written.interruption != nullptr) return CallError::from_exception(PyRef::adopt(written.interruption));
    if (!written.outcome) return write_error_to_call_error(written.outcome.error());
    return PyRef::share(Py_None);
}

}  // namespace

PyObject* write_string(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&] { return write_string_body(args, nargs, kwnames); });
}

PyObject* write_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&] { return write_file_body(args, nargs, kwnames); });
}

}  // namespace vorlane
