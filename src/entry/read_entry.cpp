// read_string and read_file: obtain the document's bytes, parse them with the
// interpreter lock released, and make the nodes of the parsed tree as the parse
// finishes each element. Runs with the interpreter lock held (released around the
// parse).
#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/io_error.hpp"
#include "common/page_populator.hpp"
#include "common/shared_encoder.hpp"
#include "common/utf8.hpp"
#include "common/utf8_encode.hpp"
#include "entry/module_functions.hpp"
#include "node/document_nodes.hpp"
#include "node/node_object.hpp"
#include "py/binding.hpp"
#include "py/boundary.hpp"
#include "py/convert.hpp"
#include "pystr/str_convert.hpp"
#include "read/declared_encoding.hpp"
#include "read/parse_document.hpp"
#include "read/reader_error.hpp"
#include "read/whole_file.hpp"

namespace vorlane {

namespace {

const Signature kReadStringSignature("read_string()", {"xml_string", "root_tag"}, 2);
const Signature kReadFileSignature("read_file()", {"file_path", "root_tag"}, 2);

// The lanes of a read's page populator: the nodes, the attribute blocks and joined
// texts, and the block that receives the document's bytes.
constexpr std::size_t kNodeLane = 0;
constexpr std::size_t kDocumentArenaLane = 1;
constexpr std::size_t kWrittenBlockLane = 2;

}  // namespace

// Makes the node of a finished element in `arena`, with the `count` nodes at
// `children` as its children and `name_id` as the id of its name, its strings and
// map moved, not copied. Null when the arena has no room (the element's record is
// released then, the children are not).
PyObject* node_from_parsed(DocumentNodes& arena, ParsedElement&& element, std::uint32_t name_id,
                           PyObject* const* children, std::size_t count) noexcept {
    NodeData data;
    data.buffer = std::move(element.buffer);
    data.name_id = name_id;
    data.name = std::move(element.name);
    data.text = std::move(element.text);
    data.attrs = std::move(element.attrs);
    return place_arena_node(arena, data, children, count);
}

namespace {

// Turns the elements of a parse into nodes as they are finished, without the lock:
// each finished element becomes a node in the document's DocumentNodes, taking the nodes
// of its children from the end of the pending list. Nothing outside sees the nodes
// until publish; a receiver dropped before that tears them down again.
class NodeReceiver final : public ElementReceiver {
public:
    explicit NodeReceiver(PyTypeObject* type) noexcept : type_(type) {}
    NodeReceiver(const NodeReceiver&) = delete;
    NodeReceiver& operator=(const NodeReceiver&) = delete;
    ~NodeReceiver() override {
        parse_ended();
        discard_unpublished_nodes(pending_.data(), pending_.size());
    }

    // Starts the worker that populates the pages of a large document's stores ahead of
    // their writers, if a thread can be had; `document_size` is about the document's
    // length in bytes. Before the parse and before the document is encoded.
    void prepare(std::size_t document_size) noexcept {
        if (document_size < kPopulatorWorthBytes || populator_.running()) return;
        if (!cores_.claim() || !populator_.start()) return;
        populator_.set_lead(kNodeLane, kNodeLead);
        populator_.set_lead(kDocumentArenaLane, kDocumentArenaLead);
        populator_.set_lead(kWrittenBlockLane, SIZE_MAX);
    }

    // The worker, if one runs, for the block that receives the document's bytes.
    PagePopulator* populator() noexcept { return populator_.running() ? &populator_ : nullptr; }

    // The document the nodes come from; before the parse.
    void bind(DocumentBuffer* buffer) noexcept {
        buffer_ = BufferRef::share(buffer);
        prepare(buffer_->size());
        if (!populator_.running()) return;
        try {
            buffer_->arena().populate_with(&populator_, kDocumentArenaLane);
        } catch (const std::bad_alloc&) {
            // Populating only saves time: the parse makes the arena when it needs
            // it, and reports there if it cannot.
        }
    }

    // After the parse, before the lock is taken again; again when the receiver goes. The
    // arenas outlive the parse and this receiver: they forget the worker before it goes.
    void parse_ended() noexcept {
        if (arena_ != nullptr) arena_->arena().populate_with(nullptr, 0);
        if (buffer_) {
            if (BumpArena* arena = buffer_->made_arena()) arena->populate_with(nullptr, 0);
        }
        populator_.stop();
        cores_.release();
    }

    void finish(ParsedElement&& element, std::size_t child_count) override {
        if (arena_ == nullptr) {
            // Nodes take about twice the bytes of the markup they come from; even a
            // small document gets a chunk of 64 KiB, so that growing stays rare.
            arena_ = DocumentNodes::create(std::max<std::size_t>(buffer_->size() / 4, std::size_t{64} << 10));
            if (arena_ == nullptr) throw std::bad_alloc();
            buffer_->attach(arena_, &DocumentNodes::destroy);
            if (populator_.running()) arena_->arena().populate_with(&populator_, kNodeLane);
        }
        if (pending_.size() == pending_.capacity()) {
            pending_.reserve(std::max<std::size_t>(256, 2 * pending_.capacity()));
        }
        const std::size_t first = pending_.size() - child_count;
        const char* const reached = element.name.raw().data();
        // The name lies in the document's bytes, which outlive the table.
        const std::uint32_t name_id = arena_->names().intern(element.name.raw());
        PyObject* node =
            node_from_parsed(*arena_, std::move(element), name_id, pending_.data() + first, child_count);
        if (node == nullptr) throw std::bad_alloc();
        note_subtree_size(node);
        pending_.resize(first);  // taken over by the node
        pending_.push_back(node);
        ++node_count_;
        if ((node_count_ & (kTaperEvery - 1)) == 0 && populator_.running()) taper_leads(reached);
    }

    // The root node, handed to Python; with the lock held, after a successful parse.
    PyRef publish() noexcept {
        PyObject* root = pending_.back();
        pending_.pop_back();
        publish_arena_tree(type_, root, arena_, node_count_);
        return PyRef::adopt(root);
    }

private:
    // How far ahead of their writers the arenas' lanes map pages in: far enough that
    // the nodes do not overtake them, near enough that the pages past the last node
    // stay few. The worker is woken once half a lead is free (see PagePopulator), so
    // it maps the node arena in 2 MiB at a time and the document's arena 1 MiB at a
    // time. The document's own bytes are written at memory speed, so the worker takes
    // their back half whole.
    static constexpr std::size_t kNodeLead = std::size_t{4} << 20;
    static constexpr std::size_t kDocumentArenaLead = std::size_t{2} << 20;
    // Near the end of the document the leads shrink to what the rest should need, plus
    // a quarter and this much; judged again every kTaperEvery nodes.
    static constexpr std::size_t kLeadSlack = std::size_t{256} << 10;
    static constexpr std::size_t kTaperEvery = 4096;

    // Pages mapped in ahead and never written count towards the call's peak memory as
    // much as the nodes do: as the parse nears the end of the document, each arena's
    // lead becomes what the rest of it should take, judged by the bytes the arena took
    // per byte of the document so far. `reached` is the name of the element just
    // finished (ignored unless it lies in the document's bytes). Only a hint to the
    // worker: a lead too short costs the writer its own page faults, nothing else.
    void taper_leads(const char* reached) noexcept {
        const char* const first = buffer_->data();
        const std::size_t size = buffer_->size();
        if (reached <= first || reached >= first + size) return;
        const auto done = static_cast<double>(reached - first);
        const auto rest = static_cast<double>(first + size - reached);
        auto taper = [&](std::size_t lane, std::size_t full_lead, std::size_t used) {
            const double expected = static_cast<double>(used) * rest / done;
            const double lead = expected + expected / 4 + static_cast<double>(kLeadSlack);
            populator_.set_lead(lane, lead < static_cast<double>(full_lead) ? static_cast<std::size_t>(lead) : full_lead);
        };
        taper(kNodeLane, kNodeLead, arena_->arena().used_bytes());
        if (BumpArena* arena = buffer_->made_arena()) taper(kDocumentArenaLane, kDocumentArenaLead, arena->used_bytes());
    }

    // Declared first, so that it is released after the nodes are discarded.
    BufferRef buffer_;
    PyTypeObject* type_;
    DocumentNodes* arena_ = nullptr;
    std::size_t node_count_ = 0;
    std::vector<PyObject*> pending_;  // nodes not yet taken by a parent; the root at the end
    // Declared last, so that its worker has stopped before the arena can go.
    PagePopulator populator_;
    CoreShare cores_;
};

// What a parse run without the lock produced: the root, or the message of its error
// and where it lies.
struct ParseOutcome {
    bool parsed = false;
    std::string error_message;
    CallError::Location error_location;
};

// The error attributes of the byte at `offset`, which lies at `position`.
CallError::Location located(std::uint64_t offset, TextPosition position) {
    CallError::Location location;
    location.has_position = true;
    location.offset = offset;
    location.lineno = position.lineno;
    location.colno = position.colno;
    return location;
}

// Where the byte at `offset` of `document` lies, for the error's attributes. Only
// computed once an error has happened.
CallError::Location locate(std::string_view document, std::uint64_t offset) {
    return located(offset, text_position(document, offset));
}

// As locate, for a buffer of UTF-8 or of latin-1 units; `offset` is a UTF-8 offset
// either way.
CallError::Location locate(const DocumentBuffer& buffer, std::uint64_t offset) {
    if (buffer.is_latin1()) return located(offset, latin1_text_position(buffer.bytes(), offset));
    return locate(buffer.bytes(), offset);
}

// Parses `buffer` and drops the caller's reference to it (the spans of the result
// keep it alive from then on). Runs with the lock released.
ParseOutcome parse_detached(const std::string& root_tag, BufferRef own_reference, NodeReceiver& receiver) {
    ParseOutcome outcome;
    receiver.bind(own_reference.get());
    auto parsed = parse_document(own_reference.get(), root_tag, receiver);
    receiver.parse_ended();
    if (parsed) {
        outcome.parsed = true;
    } else {
        const ReaderError& error = parsed.error();
        outcome.error_message = error.message();
        if (error.has_offset()) {
            outcome.error_location = locate(*own_reference.get(), error.offset());
        }
    }
    return outcome;
}

// Turns the outcome into the result, with the lock held again. `filename` is the
// path of read_file, for the error's `filename` attribute.
CallResult<PyRef> finish_read(ParseOutcome&& outcome, NodeReceiver& receiver,
                              std::optional<std::string> filename = std::nullopt) {
    if (!outcome.parsed) {
        outcome.error_location.filename = std::move(filename);
        return CallError::value_error(std::move(outcome.error_message)).locating(std::move(outcome.error_location));
    }
    return receiver.publish();
}

// The UTF-8 form of a str's code units in bytes the caller owns, its length in
// `length`; null when a unit is a surrogate.
// - A str of two- or four-byte units (any text beyond latin-1) is written in one pass
//   into room for the longest form it can have, where that room can be had: the pages
//   past the form's end are never touched, so they take no memory, and the units
//   (twice or four times the bytes of the form) are read once instead of twice. When
//   a worker runs, its core is there to spare, and the encoding is shared with a
//   helper thread (SharedEncoder).
// - Otherwise (the room refused, or a 32-bit address space asked for more than a
//   little spare) the form is measured first and then written into bytes of exactly
//   its length. (Latin-1 strs are read in place and never come here.)
// Runs without the lock; throws std::bad_alloc.
std::unique_ptr<char[]> encode_str_units(CodeUnits units, std::size_t& length, PagePopulator* populator) {
    const std::size_t bound = units.width > 1 ? utf8_length_bound(units) : 0;
    constexpr std::size_t kSpareOnSmallTargets = std::size_t{64} << 20;
    if (bound != 0 && (sizeof(void*) >= 8 || bound - units.count <= kSpareOnSmallTargets)) {
        std::unique_ptr<char[]> bytes(new (std::nothrow) char[bound]);
        if (bytes) {
            // The bytes may be freed on the way out (a surrogate), or by the caller
            // as soon as they are returned (no buffer for them can be had, say): the
            // worker is done with them first.
            LaneRelease release_block(populator, kWrittenBlockLane);
            // With the worker's core to spare, a helper thread shares the encoding
            // (it measures while this thread populates the front half).
            SharedEncoder encoder(units, bytes.get());
            if (populator != nullptr) (void)encoder.start();
            // Every unit takes at least one byte.
            populate_in_halves(bytes.get(), units.count, populator, kWrittenBlockLane);
            length = encoder.run();
            if (length == kUtf8HasSurrogate) return nullptr;
            return bytes;
        }
    }
    length = utf8_encoded_length(units);
    if (length == kUtf8HasSurrogate) return nullptr;
    std::unique_ptr<char[]> bytes(new char[length]);
    LaneRelease release_block(populator, kWrittenBlockLane);
    populate_in_halves(bytes.get(), length, populator, kWrittenBlockLane);
    (void)encode_utf8_units(units, bytes.get());
    return bytes;
}

CallResult<PyRef> read_string_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto bound = bind_arguments(kReadStringSignature, args, nargs, kwnames);
    if (!bound) return std::move(bound).error();
    PyObject* xml_string = bound.value()[0];
    if (!PyUnicode_Check(xml_string)) return type_mismatch(xml_string, "str").noting("xml_string");
    // The str's units or bytes are read with the lock released: held for the whole call.
    const HeldReference held = HeldReference::share(xml_string);
    auto units = code_units_of(xml_string);
    if (!units) return std::move(units).error();
    std::optional<std::string_view> document = stored_utf8(xml_string);
    auto root_tag = utf8_argument(bound.value()[1], "root_tag");
    if (!root_tag) {
        // A document that cannot be encoded is reported before a bad root tag.
        if (!document) {
            auto encoded = utf8_of(xml_string);
            if (!encoded) return std::move(encoded).error();
        }
        return std::move(root_tag).error();
    }
    std::string root_tag_copy(root_tag.value());
    auto type = obtain_node_type();
    if (!type) return std::move(type).error();
    NodeReceiver receiver(type.value());

    if (!document && units.value().width == 1) {
        // Latin-1 units are read in place, as UTF-8 bytes are: no copy of the document.
        BufferRef buffer = BufferRef::adopt(DocumentBuffer::create_latin1_text(
            HeldReference::share(xml_string).into_record(), static_cast<const char*>(units.value().data),
            units.value().count, release_held_object));
        ParseOutcome outcome = without_interpreter_lock([&](InterpreterLockReleased&) {
            return parse_detached(root_tag_copy, std::move(buffer), receiver);
        });
        return finish_read(std::move(outcome), receiver);
    }
    if (!document) {
        // Encoding a large str takes as long as scanning it, so it is done with the
        // lock released, into bytes the buffer owns. A surrogate has no UTF-8 form:
        // the interpreter's encoder then raises its own error.
        struct EncodedOutcome {
            bool has_surrogate = false;
            ParseOutcome parsed;
        };
        EncodedOutcome encoded = without_interpreter_lock([&](InterpreterLockReleased&) {
            EncodedOutcome result;
            std::size_t length = 0;
            receiver.prepare(units.value().count);
            std::unique_ptr<char[]> bytes = encode_str_units(units.value(), length, receiver.populator());
            if (!bytes) {
                result.has_surrogate = true;
                return result;
            }
            result.parsed = parse_detached(
                root_tag_copy, BufferRef::adopt(DocumentBuffer::create_owned(std::move(bytes), length)), receiver);
            return result;
        });
        if (!encoded.has_surrogate) return finish_read(std::move(encoded.parsed), receiver);
        auto interpreter_form = utf8_of(xml_string);
        if (!interpreter_form) return std::move(interpreter_form).error();
        document = interpreter_form.value();
    }

    // The buffer holds a reference of its own, released with its last span.
    BufferRef buffer = BufferRef::adopt(DocumentBuffer::create_python_text(
        HeldReference::share(xml_string).into_record(), document->data(), document->size(), release_held_object));
    ParseOutcome outcome = without_interpreter_lock([&](InterpreterLockReleased&) {
        return parse_detached(root_tag_copy, std::move(buffer), receiver);
    });
    return finish_read(std::move(outcome), receiver);
}

CallResult<PyRef> read_file_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto bound = bind_arguments(kReadFileSignature, args, nargs, kwnames);
    if (!bound) return std::move(bound).error();
    auto path = utf8_argument(bound.value()[0], "file_path");
    if (!path) return std::move(path).error();
    std::string path_copy(path.value());
    auto root_tag = utf8_argument(bound.value()[1], "root_tag");
    if (!root_tag) return std::move(root_tag).error();
    std::string root_tag_copy(root_tag.value());
    auto type = obtain_node_type();
    if (!type) return std::move(type).error();
    NodeReceiver receiver(type.value());

    // Reading, checking and parsing share one span without the lock.
    struct FileOutcome {
        Result<FileBytes, IoError> file = IoError::from_errno(0);
        std::size_t invalid_at = kUtf8Valid;
        CallError::Location invalid_location;
        ParseOutcome parsed;
        PyObject* interruption = nullptr;  // owned: the exception a signal handler raised
    };
    FileOutcome outcome = without_interpreter_lock([&](InterpreterLockReleased& unlocked) {
        FileOutcome result;
        SignalInterrupts interrupts(unlocked);
        result.file = read_whole_file(
            path_copy, interrupts.check(),
            [&receiver](std::size_t size) {
                receiver.prepare(size);
                return receiver.populator();
            },
            kWrittenBlockLane);
        result.interruption = interrupts.take_raised();
        if (result.file) {
            // Every later use of the strings needs valid UTF-8, so a file that is
            // not is refused before parsing, at its first bad byte.
            FileBytes& file = result.file.value();
            const std::string_view bytes(file.bytes.get(), file.size);
            result.invalid_at = first_invalid_utf8(bytes);
            if (result.invalid_at != kUtf8Valid) {
                result.invalid_location = locate(bytes, result.invalid_at);
            } else {
                std::size_t size = file.size;
                result.parsed = parse_detached(
                    root_tag_copy, BufferRef::adopt(DocumentBuffer::create_owned(std::move(file.bytes), size)),
                    receiver);
            }
        }
        return result;
    });
    if (outcome.interruption != nullptr) return CallError::from_exception(PyRef::adopt(outcome.interruption));
    if (!outcome.file) return io_call_error(outcome.file.error());
    if (outcome.invalid_at != kUtf8Valid) {
        CallError::Location location = std::move(outcome.invalid_location);
        location.filename = std::move(path_copy);
        CallError error = CallError::value_error("malformed XML at byte " + std::to_string(outcome.invalid_at) +
                                                 ": invalid UTF-8")
                              .locating(std::move(location));
        const FileBytes& file = outcome.file.value();
        const DeclaredEncoding encoding = declared_encoding(std::string_view(file.bytes.get(), file.size));
        if (encoding.name.empty()) return error;
        return std::move(error).with_note(
            (encoding.byte_order_mark ? "the file starts with the byte-order mark of '" + encoding.name + "'"
                                      : "the file is in '" + encoding.name + "', by its own account") +
            "; read_file reads UTF-8 only: decode the file first, as in read_string(pathlib.Path(path).read_text("
            "encoding='" + encoding.name + "'), root_tag)");
    }
    return finish_read(std::move(outcome.parsed), receiver, std::move(path_copy));
}

}  // namespace

PyObject* read_string(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&] { return read_string_body(args, nargs, kwnames); });
}

PyObject* read_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_boundary([&] { return read_file_body(args, nargs, kwnames); });
}

}  // namespace vorlane
