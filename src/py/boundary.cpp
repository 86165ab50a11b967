// Attachment counting, the pending-release list and the references held across a
// release of the interpreter lock.
#include "py/boundary.hpp"

#include <atomic>
#include <exception>

namespace vorlane {

namespace {

struct ThreadState {
    int attachment_count = 0;
    bool prepared = false;
};

thread_local ThreadState thread_state;

// The pending list: a lock-free stack of records, pushed by detached threads and
// taken whole by an attached one. Pushes and whole takes only, so no record is ever
// looked at by two takers (no ABA), and a process forked while another thread pushes
// inherits either the list before the push or after it, never a held lock.
std::atomic<PendingRelease*> pending_head{nullptr};

// Counts the interpreters that have finalized; a record of an earlier one is stale.
std::atomic<unsigned> interpreter_generation{0};

}  // namespace

PendingRelease::PendingRelease(Apply apply_record, Apply discard_record) noexcept
    : apply(apply_record),
      discard(discard_record),
      interpreter_generation(vorlane::interpreter_generation.load(std::memory_order_relaxed)) {}

struct HeldReference::Record : PendingRelease {
    explicit Record(PyObject* held) noexcept
        : PendingRelease(&Record::apply_record, &Record::discard_record), object(held) {}
    static void apply_record(PendingRelease* record) noexcept {
        auto* held = static_cast<Record*>(record);
        PyObject* object = held->object;
        delete held;
        Py_DECREF(object);
    }
    static void discard_record(PendingRelease* record) noexcept { delete static_cast<Record*>(record); }
    PyObject* object;
};

int& attachment_count() noexcept { return thread_state.attachment_count; }

void enter_module() noexcept {
    ThreadState& state = thread_state;
    if (!state.prepared) {
        // Reading the C++ runtime's per-thread exception state allocates its
        // thread-local block now, while memory is there for it. The function is
        // declared pure: its result is kept, or the call would be dropped.
        const volatile int uncaught = std::uncaught_exceptions();
        state.prepared = uncaught >= 0;
    }
    ++state.attachment_count;
    apply_pending_releases();
}

void apply_pending_releases() noexcept {
    if (pending_head.load(std::memory_order_relaxed) == nullptr) return;
    PendingRelease* record = pending_head.exchange(nullptr, std::memory_order_acquire);
    while (record != nullptr) {
        PendingRelease* next = record->next;
        record->apply(record);
        record = next;
    }
}

void forget_pending_releases() noexcept {
    interpreter_generation.fetch_add(1, std::memory_order_relaxed);
    PendingRelease* record = pending_head.exchange(nullptr, std::memory_order_acquire);
    while (record != nullptr) {
        PendingRelease* next = record->next;
        record->discard(record);
        record = next;
    }
}

void release_or_queue(PendingRelease* record) noexcept {
    if (record == nullptr) return;
    if (record->interpreter_generation != interpreter_generation.load(std::memory_order_relaxed)) {
        record->discard(record);
        return;
    }
    if (thread_state.attachment_count > 0) {
        record->apply(record);
        return;
    }
    record->next = pending_head.load(std::memory_order_relaxed);
    while (!pending_head.compare_exchange_weak(record->next, record, std::memory_order_release,
                                               std::memory_order_relaxed)) {
    }
}

HeldReference::HeldReference(Record* record) noexcept : record_(record) {}

HeldReference HeldReference::share(PyObject* object) {
    auto* record = new Record(object);
    Py_INCREF(object);
    return HeldReference(record);
}

HeldReference HeldReference::adopt(PyObject* object) {
    Record* record = nullptr;
    try {
        record = new Record(object);
    } catch (...) {
        Py_DECREF(object);
        throw;
    }
    return HeldReference(record);
}

PyObject* HeldReference::get() const noexcept {
    return record_ != nullptr ? static_cast<Record*>(record_)->object : nullptr;
}

PyRef HeldReference::take() noexcept {
    if (record_ == nullptr) return PyRef();
    auto* record = static_cast<Record*>(std::exchange(record_, nullptr));
    PyObject* object = record->object;
    delete record;
    return PyRef::adopt(object);
}

void HeldReference::reset() noexcept { release_or_queue(std::exchange(record_, nullptr)); }

void release_held_object(void* record) noexcept { release_or_queue(static_cast<PendingRelease*>(record)); }

PyObject* InterpreterLockReleased::run_signal_handlers() {
    return with_lock([]() -> PyObject* { return PyErr_CheckSignals() < 0 ? take_pending_exception() : nullptr; });
}

}  // namespace vorlane
