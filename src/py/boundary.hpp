// The call boundary: every entry point from the interpreter runs its body through
// `call_boundary`, which counts the thread as attached, applies pending reference
// releases, and turns the body's outcome (value or CallError) into the interpreter's
// result. Also the lock-release guard and the deferred release of references.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>


#include "common/io_error.hpp"
#include "py/call_error.hpp"
#include "py/py_ref.hpp"

namespace vorlane {

// Nested calls into the module on this thread that hold the interpreter lock.
int& attachment_count() noexcept;

// Counts the thread as attached one level more and applies pending releases. The
// first entry of each thread also makes its thread-local state exist: the module's
// own and the C++ runtime's exception state, which the dynamic loader would
// otherwise allocate at the thread's first throw, when memory may have run out (it
// ends the process if it cannot then).
void enter_module() noexcept;

// A release of Python references that a thread owes the interpreter. A thread that
// is not attached cannot touch a reference count, so it pushes the record on the
// process-wide pending list instead, and the next entry into the module (any
// thread's) applies it. The owner of a reference that may be released without the
// lock makes its record ahead, with the lock held: releasing then never needs
// memory, whatever state the process is in.
struct PendingRelease {
    using Apply = void (*)(PendingRelease* record) noexcept;
    // Made with the lock held: the record belongs to the interpreter running now.
    PendingRelease(Apply apply_record, Apply discard_record) noexcept;
    // Releases what the record holds and frees the record; with the lock held.
    Apply apply;
    // Frees the record without touching what it holds: its interpreter has finalized.
    Apply discard;
    PendingRelease* next = nullptr;
    unsigned interpreter_generation;
};

// Applies `record` now when this thread is attached, otherwise queues it on the
// pending list (lock-free, so a child forked at any moment inherits a sound list).
void release_or_queue(PendingRelease* record) noexcept;

// Applies every record queued while its thread was detached; with the lock held.
void apply_pending_releases() noexcept;

// Discards every queued record without touching its objects, and makes every
// record still to come from the interpreter that ran so far stale (it is discarded
// when released, never applied): that interpreter has finalized, and its objects
// mean nothing to the next one. A daemon thread ended at exit may release its
// records after this runs.
void forget_pending_releases() noexcept;

// One strong reference to a Python object, owned together with the record of its
// release: whatever the call reads while the interpreter lock is released is held by
// one of these, taken before the release. The caller's own reference is no promise:
// `functools.partial` passes its stored arguments without one, and another thread may
// replace them mid-call. Dropped with the lock held, it releases the reference at
// once; dropped without it (a thread ended at interpreter exit unwinds through the
// frame), it queues the release.
class HeldReference {
public:
    HeldReference() noexcept = default;
    // Adds a reference to `object` and owns it. With the lock held; throws
    // std::bad_alloc (nothing is held then).
    static HeldReference share(PyObject* object);
    // Takes over a new reference (non-null). With the lock held; throws std::bad_alloc,
    // releasing the reference first.
    static HeldReference adopt(PyObject* object);

    HeldReference(HeldReference&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}
    HeldReference& operator=(HeldReference&& other) noexcept {
        if (this != &other) {
            reset();
            record_ = std::exchange(other.record_, nullptr);
        }
        return *this;
    }
    HeldReference(const HeldReference&) = delete;
    HeldReference& operator=(const HeldReference&) = delete;
    ~HeldReference() { reset(); }

    [[nodiscard]] PyObject* get() const noexcept;
    explicit operator bool() const noexcept { return record_ != nullptr; }
    // The reference as a PyRef; with the lock held.
    [[nodiscard]] PyRef take() noexcept;
    // Hands the reference and its record to a new owner, which releases it by passing
    // the record to release_or_queue (see release_held_object).
    [[nodiscard]] PendingRelease* into_record() noexcept { return std::exchange(record_, nullptr); }
    void reset() noexcept;

private:
    struct Record;
    explicit HeldReference(Record* record) noexcept;
    PendingRelease* record_ = nullptr;
};

// The DocumentBuffer hook for a buffer that keeps a str alive: `record` came from
// HeldReference::into_record.
void release_held_object(void* record) noexcept;

// Marks the thread as attached for the lifetime of the scope and applies pending
// releases on entry.
class AttachedScope {
public:
    AttachedScope() noexcept { enter_module(); }
    ~AttachedScope() { --attachment_count(); }
    AttachedScope(const AttachedScope&) = delete;
    AttachedScope& operator=(const AttachedScope&) = delete;
};

// Releases the interpreter lock for its scope. The attachment count is saved and
// zeroed so that reference releases inside are deferred; both are restored, and
// pending releases applied, on every exit.
//
// While the interpreter finalizes, taking the lock back ends a daemon thread: the
// interpreter calls pthread_exit, which unwinds the thread's stack with a forced
// unwind. That unwind must pass through every frame up to the thread's start, so
// the destructor may let it through (noexcept(false)), no frame on the way is
// noexcept, and the module catches only std::exception, which a forced unwind
// never matches. References held across the release are HeldReferences, which
// queue their release when the unwind drops them. Scopes are entered through
// without_interpreter_lock, so the destructor never runs while another exception
// unwinds.
class InterpreterLockReleased {
public:
    InterpreterLockReleased() noexcept : saved_count_(attachment_count()) {
        attachment_count() = 0;
        state_ = PyEval_SaveThread();
    }
    ~InterpreterLockReleased() noexcept(false) {
        if (thread_ending_) return;
        PyEval_RestoreThread(state_);
        attachment_count() = saved_count_;
        apply_pending_releases();
    }
    InterpreterLockReleased(const InterpreterLockReleased&) = delete;
    InterpreterLockReleased& operator=(const InterpreterLockReleased&) = delete;

    // Takes the lock back for a moment to run the interpreter's signal handlers
    // (a blocking system call was interrupted), then releases it again. Returns the
    // exception a handler raised, as a new reference, or null.
    [[nodiscard]] PyObject* run_signal_handlers();

    // Takes the lock back for the length of `work()` and releases it again after:
    // for the moments a call made without the lock needs the interpreter (to grow
    // the str it writes, say). Returns what `work` returns; an exception leaving it
    // passes on once the lock is released again. While the interpreter finalizes,
    // taking the lock back may end the thread instead (see above).
    template <typename Work>
    decltype(auto) with_lock(Work&& work) {
        retake();
        struct ReleaseAgain {
            InterpreterLockReleased* unlocked;
            ~ReleaseAgain() { unlocked->release_again(); }
        } release_again_on_exit{this};
        return std::forward<Work>(work)();
    }

private:
    // Takes the lock back within the scope. The flag stays set when doing so ends
    // the thread by a forced unwind and the call never returns, so that the
    // destructor does not try to take the lock again while the unwind passes (and
    // the unwind must pass: this is not noexcept).
    void retake() {
        thread_ending_ = true;
        PyEval_RestoreThread(state_);
        thread_ending_ = false;
        attachment_count() = saved_count_;
    }
    void release_again() noexcept {
        attachment_count() = 0;
        state_ = PyEval_SaveThread();
    }

    int saved_count_;
    PyThreadState* state_;
    bool thread_ending_ = false;
};

// The InterruptCheck of file calls made with the lock released: each interruption
// runs the signal handlers through `unlocked`; one that raised ends the call, and
// its exception is kept until the caller takes it back with the lock held.
class SignalInterrupts {
public:
    explicit SignalInterrupts(InterpreterLockReleased& unlocked) noexcept : unlocked_(&unlocked) {}
    SignalInterrupts(const SignalInterrupts&) = delete;
    SignalInterrupts& operator=(const SignalInterrupts&) = delete;

    [[nodiscard]] InterruptCheck check() noexcept { return {&SignalInterrupts::interrupted, this}; }
    // The exception a handler raised (a new reference handed to the caller), or null.
    [[nodiscard]] PyObject* take_raised() noexcept { return std::exchange(raised_, nullptr); }

private:
    static bool interrupted(void* self) {
        auto* interrupts = static_cast<SignalInterrupts*>(self);
        if (interrupts->raised_ == nullptr) interrupts->raised_ = interrupts->unlocked_->run_signal_handlers();
        return interrupts->raised_ != nullptr;
    }

    InterpreterLockReleased* unlocked_;
    PyObject* raised_ = nullptr;
};

// Runs `work(unlocked)` with the interpreter lock released and returns what it
// returns. An exception leaving `work` is carried past the re-take of the lock and
// rethrown after it; a forced unwind passes straight through.
template <typename Work>
auto without_interpreter_lock(Work&& work) {
    using Value = std::invoke_result_t<Work&, InterpreterLockReleased&>;
    std::optional<Value> value;
    std::exception_ptr failure;
    {
        InterpreterLockReleased unlocked;
        try {
            value.emplace(work(unlocked));
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
}

// Runs `body` (returning CallResult<PyRef>) inside the boundary and hands the
// outcome to the interpreter: a new reference, or null with the exception set.
// No C++ exception crosses: std::bad_alloc becomes MemoryError, anything else an
// internal failure.
// A forced unwind (the thread ending at interpreter exit) passes through: it is
// not a std::exception.
template <typename Body>
PyObject* call_boundary(Body&& body) {
    AttachedScope attached;
    try {
        CallResult<PyRef> outcome = std::forward<Body>(body)();
        if (outcome) return std::move(outcome).value().release();
        std::move(outcome).error().raise();
        return nullptr;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    } catch (const std::length_error&) {
        // A size beyond what any container can hold: out of memory by another name.
        PyErr_NoMemory();
        return nullptr;
    } catch (const std::exception&) {
        try {
            CallError::internal("unexpected C++ exception in the extension").raise();
        } catch (const std::exception&) {
            abort_uncaught_panic();
        }
        return nullptr;
    }
}

// The same for slots that return an int status (0 success, -1 error).
template <typename Body>
int call_boundary_status(Body&& body) {
    AttachedScope attached;
    try {
        CallResult<bool> outcome = std::forward<Body>(body)();
        if (outcome) return 0;
        std::move(outcome).error().raise();
        return -1;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    } catch (const std::length_error&) {
        PyErr_NoMemory();
        return -1;
    } catch (const std::exception&) {
        try {
            CallError::internal("unexpected C++ exception in the extension").raise();
        } catch (const std::exception&) {
            abort_uncaught_panic();
        }
        return -1;
    }
}

}  // namespace vorlane
