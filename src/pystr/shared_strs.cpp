// SharedStrs: lookups, and the strs made and released. Runs with the interpreter
// lock held.
#include "pystr/shared_strs.hpp"

#include <cstring>
#include <new>

#include "pystr/str_convert.hpp"

namespace vorlane {

SharedStrs::SharedStrs()
    : PendingRelease(&SharedStrs::release_record, &SharedStrs::discard_record), table_(kSlots, kProbes, false) {}

// Each filled slot and each made id entry owns one reference; the empty ones are null, which
// Py_XDECREF skips.
SharedStrs::~SharedStrs() {
    for (const Slot& slot : table_) Py_XDECREF(slot.str);
    for (PyObject* str : by_id_) Py_XDECREF(str);
}

void SharedStrs::release_record(PendingRelease* record) noexcept { delete static_cast<SharedStrs*>(record); }

// After the interpreter has gone its strs are no longer released: the table's
// memory is freed and the strs are left as they are.
void SharedStrs::discard_record(PendingRelease* record) noexcept {
    auto* table = static_cast<SharedStrs*>(record);
    // Nulling the strs first keeps the destructor from releasing objects of a finished
    // interpreter.
    for (Slot& slot : table->table_) slot.str = nullptr;
    table->by_id_.clear();
    delete table;
}

PyObject* SharedStrs::find_or_make(std::string_view bytes) noexcept {
    // Longer bytes are never shared: the caller makes its own str.
    if (bytes.size() > kLongestBytes) return nullptr;
    const BytesKey key = BytesKey::of(bytes);
    // Equal keys suffice when the key covers all the bytes; otherwise the bytes are compared.
    Slot* slot = table_.find_or_free(key.hash(), [&](const Slot& entry) {
        return entry.key == key && (key.covers_all() || std::memcmp(entry.bytes, bytes.data(), bytes.size()) == 0);
    });
    // No free slot within kProbes probes: the bytes stay unshared.
    if (slot == nullptr) return nullptr;
    if (slot->str == nullptr) {
        PyObject* str = str_from_utf8(bytes);
        if (str == nullptr) {
            // Cleared so that null means "not kept", never an error.
            PyErr_Clear();
            return nullptr;
        }
        *slot = Slot{bytes.data(), key, str};
        table_.added();
    }
    Py_INCREF(slot->str);
    return slot->str;
}

PyObject* SharedStrs::of_name_id(std::uint32_t id, const StrRef& name) noexcept {
    // For example, id 5 with three entries grows the array to six, the new ones null.
    if (id >= by_id_.size()) {
        try {
            by_id_.resize(std::size_t{id} + 1, nullptr);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    PyObject*& str = by_id_[id];
    if (str == nullptr) {
        std::string_view bytes;
        if (!name.view(bytes)) return nullptr;
        str = str_from_utf8(bytes);
        if (str == nullptr) {
            PyErr_Clear();
            return nullptr;
        }
    }
    Py_INCREF(str);
    return str;
}

}  // namespace vorlane
