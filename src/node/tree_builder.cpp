// TreeBuilder: the document and its nodes' arena made on first need, strings copied
// or encoded into it, and nodes placed and published. Runs with the interpreter lock
// held.
#include "node/tree_builder.hpp"

#include <cstring>
#include <new>
#include <optional>

#include "common/utf8_encode.hpp"
#include "pystr/str_convert.hpp"

namespace vorlane {

// Made only when the builder was given no document: a fresh buffer of its own with no bytes,
// adopted so the builder holds its only reference until nodes take theirs. Later calls return the
// same buffer.
DocumentBuffer* TreeBuilder::document() {
    if (!document_) document_ = BufferRef::adopt(DocumentBuffer::create_owned(nullptr, 0));
    return document_.get();
}

DocumentNodes& TreeBuilder::nodes() {
    if (nodes_ == nullptr) {
        DocumentBuffer* buffer = document();
        // The document is obtained before the nodes are made, so attach below always has a buffer.
        // Attached, the nodes are destroyed with the buffer, that is, with the last node that
        // references it.
        nodes_ = DocumentNodes::create(expected_bytes_);
        if (nodes_ == nullptr) throw std::bad_alloc();
        buffer->attach(nodes_, &DocumentNodes::destroy);
    }
    return *nodes_;
}

StrRef TreeBuilder::copy(std::string_view bytes) {
    // An empty string borrows a literal and allocates nothing, so it neither touches the arena nor
    // creates it.
    if (bytes.empty()) return StrRef::borrowed_bytes("", 0);
    auto* block = static_cast<char*>(nodes().arena().allocate(bytes.size(), 1));
    std::memcpy(block, bytes.data(), bytes.size());
    return StrRef::borrowed_bytes(block, bytes.size());
}

// Takes one of three paths: a str that already holds its UTF-8 form is copied as is; otherwise its
// code units are measured and encoded straight into the arena; a str with a surrogate, or one
// whose units are not available, falls through to the interpreter's encoder, which gives either
// bytes or the error.
CallResult<StrRef> TreeBuilder::copy_str(PyObject* object) {
    if (!PyUnicode_Check(object)) return type_mismatch(object, "str");
    auto units = code_units_of(object);
    if (units) {
        std::optional<std::string_view> stored = stored_utf8(object);
        if (stored) return copy(*stored);
        const std::size_t length = utf8_encoded_length(units.value());
        // Zero bytes needs no arena block.
        if (length == 0) return StrRef::borrowed_bytes("", 0);
        // The sentinel length means the units hold a surrogate, which UTF-8 cannot encode.
        if (length != kUtf8HasSurrogate) {
            auto* bytes = static_cast<char*>(nodes().arena().allocate(length, 1));
            (void)encode_utf8_units(units.value(), bytes);
            return StrRef::borrowed_bytes(bytes, length);
        }
    }
    // No UTF-8 form: the interpreter's own encoder says why.
    auto bytes = utf8_of(object);
    if (!bytes) return std::move(bytes).error();
    return copy(bytes.value());
}

// A name found by its stored UTF-8 returns the table's own bytes and id, so repeated names share
// one copy. Otherwise the name is copied first and the arena copy is interned, so the table's
// bytes lie in the arena that lives as long as the document.
CallResult<StrRef> TreeBuilder::copy_name(PyObject* object, std::uint32_t& id) {
    NameTable& names = nodes().names();
    if (PyUnicode_Check(object)) {
        // A str that holds its UTF-8 form (every ASCII str does) is looked up before
        // anything is copied.
        if (std::optional<std::string_view> stored = stored_utf8(object)) {
            const NameTable::Lookup found = names.find(*stored);
            if (found.outcome == NameTable::Outcome::Found) {
                id = found.id;
                const std::string_view kept = names.bytes_of(found.id);
                return StrRef::borrowed_bytes(kept.data(), kept.size());
            }
        }
    }
    auto copied = copy_str(object);
    if (!copied) return copied;
    id = names.intern(copied.value().raw());
    return copied;
}

AttrMap TreeBuilder::attr_map(std::size_t count) {
    AttrMap map;
    if (count == 0) return map;
    // The block comes from the arena with the map's alignment, and the map shares the builder's
    // hash keys with every other map it makes.
    map.reserve_in(keys_, count, nodes().arena().allocate(AttrMap::block_bytes(count), AttrMap::kBlockAlignment));
    return map;
}

AttrMap TreeBuilder::compact_attr_map(std::size_t count) {
    AttrMap map;
    if (count == 0) return map;
    void* block = nodes().arena().allocate(AttrMap::compact_block_bytes(count), AttrMap::kBlockAlignment);
    // The document is passed so that the map can resolve its offsets against that buffer's bytes.
    map.reserve_in_compact(count, block, document());
    return map;
}

PyRef TreeBuilder::place(NodeData&& data, PyObject* const* children, std::size_t count) {
    DocumentNodes& arena = nodes();
    // The reference batch is made once, with the first node, and each node then takes one
    // reference to the document from it as its buffer.
    if (!references_) references_.emplace(document());
    data.buffer = references_->take();
    PyObject* node = place_arena_node(arena, data, children, count);
    // A null node means the arena could not place it.
    if (node == nullptr) throw std::bad_alloc();
    publish_arena_node(type_, node);
    return PyRef::adopt(node);
}

}  // namespace vorlane
