// SharedStrs: the strs made for short byte strings, shared by every request for equal
// bytes while the table lives: element names and attribute keys repeat throughout a
// document, and one immutable str per distinct name serves every getter and dict
// that holds it. A document keeps one for its nodes (node/document_nodes.hpp);
// to_dict keeps one for the nodes of no document. Requires the interpreter lock.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/open_table.hpp"
#include "py/boundary.hpp"
#include "storage/str_ref.hpp"

namespace vorlane {

// A table of kSlots slots probed at most kProbes times, so that no set of names can
// make lookups slow; what does not fit is simply not shared. The bytes a str was
// made from must stay where they are while the table lives. The table is its own
// release record: an owner that goes without the lock held queues it whole, without
// allocating (see release_or_queue).
class SharedStrs : public PendingRelease {
public:
    static constexpr std::size_t kSlots = 1024;
    static constexpr std::size_t kProbes = 8;
    static constexpr std::size_t kLongestBytes = 64;

    // An empty table; throws std::bad_alloc.
    SharedStrs();
    SharedStrs(const SharedStrs&) = delete;
    SharedStrs& operator=(const SharedStrs&) = delete;
    // Releases the strs; with the lock held.
    ~SharedStrs();

    // A new reference to the str of `bytes`, made on the first request and shared by
    // every later one; null, without an error set, when the bytes are not kept (longer
    // than kLongestBytes, no free slot within the probes, or no str could be made):
    // the caller makes its own str then.
    [[nodiscard]] PyObject* find_or_make(std::string_view bytes) noexcept;
    // A new reference to the str of the name numbered `id` in its document's NameTable,
    // whose value is `name`: made on the first request from its bytes (checked as
    // StrRef::view checks them), then one array read, the bytes not read again. Null,
    // without an error set, when the bytes fail the check or no str or no room could
    // be had (the caller reads the name itself then).
    [[nodiscard]] PyObject* of_name_id(std::uint32_t id, const StrRef& name) noexcept;

private:
    struct Slot {
        const char* bytes;
        BytesKey key;
        PyObject* str;  // owned
    };
    struct Traits {
        using Slot = SharedStrs::Slot;
        static Slot empty() noexcept { return {nullptr, BytesKey{}, nullptr}; }
        static bool is_empty(const Slot& slot) noexcept { return slot.str == nullptr; }
        static std::size_t hash_of(const Slot& slot) noexcept { return slot.key.hash(); }
    };
    static void release_record(PendingRelease* record) noexcept;
    static void discard_record(PendingRelease* record) noexcept;

    OpenTable<Traits> table_;
    std::vector<PyObject*> by_id_;  // owned; null where none is made yet
};

}  // namespace vorlane
