// Populating pages: asking the kernel, in one call, to map in the pages of a fresh
// block that is about to be written from end to end, instead of taking one page
// fault per page as the writes reach them (only a hint: where the kernel does not
// know the request, the writes fault as usual). The PagePopulator is a worker thread
// that populates the pages of a block a little ahead of the thread writing it, so
// that the writer finds its pages present instead of taking a fault (and the
// kernel's clearing of the page) on each. On a machine with a second core the faults
// of a large document then cost the reader nothing.
//
// The worker only ever asks the kernel to populate pages the owner has handed it; it
// never reads or writes them, so the owner's data is untouched whatever the timing.
// It populates at most `lead` bytes past the owner's last reported position, so the
// memory it populates ahead of need stays small. Blocks handed to it must stay mapped
// until stop() returns.
//
// The owner reports its position often, and cheaply: a report only wakes a waiting
// worker once half a lead (or the rest of the block) is there to populate, so that
// the worker takes its work in large pieces and the owner pays for few wake-ups.
#pragma once
#include <pthread.h>
#include <signal.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vorlane {

// Whether populate_pages can do anything on this build.
constexpr bool kernel_can_populate() noexcept {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    return true;
#else
    return false;
#endif
}

// Populates the whole pages among the `size` bytes at `block`, for writing.
inline void populate_pages(void* block, std::size_t size) noexcept {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    constexpr std::uintptr_t kPage = 4096;
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (start + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t last = (start + size) & ~(kPage - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
    (void)block;
    (void)size;
#endif
}

// A condition variable over std::mutex's own pthread mutex. std::condition_variable
// would do, but its wait is a libstdc++ symbol newer than the oldest runtime the
// module's wheels promise to load on.
class MutexCondition {
public:
    MutexCondition() noexcept { pthread_cond_init(&condition_, nullptr); }
    MutexCondition(const MutexCondition&) = delete;
    MutexCondition& operator=(const MutexCondition&) = delete;
    ~MutexCondition() { pthread_cond_destroy(&condition_); }

    // With `lock` held; it is held again on return, spurious wake-ups included.
    void wait(std::unique_lock<std::mutex>& lock) noexcept {
        pthread_cond_wait(&condition_, lock.mutex()->native_handle());
    }
    void notify_one() noexcept { pthread_cond_signal(&condition_); }
    void notify_all() noexcept { pthread_cond_broadcast(&condition_); }
    // Makes the condition anew, forgetting its waiters: for a forked child, in which
    // the threads that waited do not exist.
    void reinitialize_after_fork() noexcept { pthread_cond_init(&condition_, nullptr); }

private:
    pthread_cond_t condition_;
};

// Starts `run(argument)` in a new thread with every signal blocked, so that a signal
// meant for the process (Ctrl-C interrupting a blocked read, say) reaches a thread
// that can act on it; false when no thread can be had. The caller joins `thread`.
[[nodiscard]] bool start_signal_free_thread(pthread_t& thread, void* (*run)(void*), void* argument) noexcept;

class PagePopulator {
public:
    // Each lane follows one block at a time: a document may have more than one
    // growing store being written at once.
    static constexpr std::size_t kLanes = 3;

    PagePopulator() noexcept = default;
    PagePopulator(const PagePopulator&) = delete;
    PagePopulator& operator=(const PagePopulator&) = delete;
    ~PagePopulator() { stop(); }

    // Starts the worker, a signal-free thread; false (and nothing happens later) when
    // no thread can be had.
    bool start() noexcept;

    [[nodiscard]] bool running() const noexcept { return running_; }

    // How far ahead of its writer `lane` maps pages in (nothing until this is set).
    void set_lead(std::size_t lane, std::size_t lead) noexcept {
        std::lock_guard<std::mutex> guard(mutex_);
        lanes_[lane].lead = lead;
    }

    // From now on `lane` follows the block [begin, end), whose writer starts at
    // `begin`; the block the lane followed before is left as it is.
    void follow(std::size_t lane, char* begin, char* end) noexcept {
        bool wake = false;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            Lane& followed = lanes_[lane];
            followed.populated = begin;
            followed.cursor = begin;
            followed.end = end;
            wake = worker_waiting_ && worth_waking(followed);
        }
        if (wake) wake_.notify_one();
    }

    // `lane` stops following its block and, once this returns, touches it no more:
    // for a block about to be freed.
    void forget(std::size_t lane) noexcept {
        std::unique_lock<std::mutex> lock(mutex_);
        Lane& forgotten = lanes_[lane];
        forgotten.populated = forgotten.cursor = forgotten.end = nullptr;
        while (busy_lane_ == lane) done_.wait(lock);
    }

    // The writer of the block `lane` follows has reached `cursor`. Ignored for a lane
    // that follows no block (never told to, or forgotten).
    void advance(std::size_t lane, char* cursor) noexcept {
        bool wake = false;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            Lane& advanced = lanes_[lane];
            if (advanced.end == nullptr) return;
            if (cursor > advanced.cursor) advanced.cursor = cursor;
            wake = worker_waiting_ && worth_waking(advanced);
        }
        if (wake) wake_.notify_one();
    }

    // Ends the worker and waits for it; its last request finishes first.
    void stop() noexcept;

private:
    friend class PopulatorRegistry;

    // Populating a range at a time bounds how long the worker holds on to a request
    // the writer has already overtaken, and lets the lanes take turns.
    static constexpr std::size_t kStep = std::size_t{256} << 10;

    struct Lane {
        char* populated = nullptr;
        char* cursor = nullptr;
        char* end = nullptr;
        std::size_t lead = 0;

        // Where the worker may populate up to: `lead` past the writer, within the block.
        [[nodiscard]] char* target() const noexcept {
            return static_cast<std::size_t>(end - cursor) > lead ? cursor + lead : end;
        }
        // The first byte left for the worker: pages the writer has reached are its own.
        [[nodiscard]] char* first_unpopulated() const noexcept { return std::max(populated, cursor); }
    };

    // Whether `lane` has enough for the worker to be woken for: half its lead, or the
    // rest of its block. A writer reporting every few hundred KiB then wakes the worker
    // once per half lead, and the worker still reaches the end of each block.
    // With mutex_ held.
    [[nodiscard]] static bool worth_waking(const Lane& lane) noexcept {
        char* const target = lane.target();
        char* const first = lane.first_unpopulated();
        if (first >= target) return false;
        return target == lane.end || static_cast<std::size_t>(target - first) >= lane.lead / 2;
    }

    static void* run_worker(void* self) noexcept;
    void run() noexcept;
    // In a child forked while this populator ran: its worker does not exist there,
    // and its lock and conditions may have been held or waited on by it.
    void forget_worker_after_fork() noexcept;

    std::mutex mutex_;
    MutexCondition wake_;
    MutexCondition done_;  // a request has finished
    Lane lanes_[kLanes];
    std::size_t busy_lane_ = kLanes;  // the lane of the request being carried out, if any
    bool worker_waiting_ = false;     // the worker waits on wake_, having found nothing to do
    bool stopping_ = false;
    bool running_ = false;
    pthread_t worker_{};
    // The running populators of the process, for the fork handler.
    PagePopulator* registered_previous_ = nullptr;
    PagePopulator* registered_next_ = nullptr;
};

// Has `lane` of `populator` (when there is one) forget its block as the scope ends,
// whichever way it ends: for the writer of a block that may be freed once it
// returns, thrown or not. The block is written by then, so nothing is lost.
class LaneRelease {
public:
    LaneRelease(PagePopulator* populator, std::size_t lane) noexcept : populator_(populator), lane_(lane) {}
    LaneRelease(const LaneRelease&) = delete;
    LaneRelease& operator=(const LaneRelease&) = delete;
    ~LaneRelease() {
        if (populator_ != nullptr) populator_->forget(lane_);
    }

private:
    PagePopulator* populator_;
    std::size_t lane_;
};

// The size of block from which a worker's help outweighs starting its thread.
inline constexpr std::size_t kPopulatorWorthBytes = std::size_t{1} << 20;

// Populates the `size` bytes at `block` before they are written from end to end: the
// first `front` bytes here, the rest meanwhile by `lane` of `populator` when one runs
// (that lane's lead must cover the rest), all of them here otherwise. The front a
// writer should take is what it would fill in the time the worker maps the rest in.
inline void populate_split(char* block, std::size_t size, std::size_t front, PagePopulator* populator,
                           std::size_t lane) noexcept {
    if (populator == nullptr || !populator->running()) {
        populate_pages(block, size);
        return;
    }
    populator->follow(lane, block + front, block + size);
    populate_pages(block, front);
}

// populate_split with the front half here: for writers that fill memory about as
// fast as pages are populated (copies and encoders).
inline void populate_in_halves(char* block, std::size_t size, PagePopulator* populator, std::size_t lane) noexcept {
    populate_split(block, size, size / 2, populator, lane);
}

// The processors this process may run on: those of its affinity mask, fewer when a
// CPU quota of its control group allows less (as container limits do); at least one.
[[nodiscard]] unsigned usable_processors() noexcept;

// Counts the large calls in progress in the process, so that a call starts a page
// populator only when a core is left for it: while other large calls keep every
// core busy, a worker would only take time from them, and each call takes its page
// faults in place. Counted from claim() until release() or destruction. A child
// forked meanwhile starts from no call in progress: the calls of the parent's other
// threads do not run there, and one inherited from the forking thread is not
// counted again when it ends.
class CoreShare {
public:
    CoreShare() noexcept = default;
    CoreShare(const CoreShare&) = delete;
    CoreShare& operator=(const CoreShare&) = delete;
    ~CoreShare() { release(); }

    // Counts this call (once); true when, with it, fewer calls run than there are
    // processors this process may use.
    bool claim() noexcept;
    void release() noexcept;

private:
    unsigned others_ = 0;
    unsigned generation_ = 0;  // the process's fork generation when claimed
    bool claimed_ = false;
};

}  // namespace vorlane
