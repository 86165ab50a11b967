// The page populator's worker thread, the registry of running populators that the
// fork handler resets in a child, and the processors a large call may count on.
// No interpreter.
#include "common/page_populator.hpp"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <thread>

namespace vorlane {

namespace {

// Large calls in progress, and how many times this process has been forked from
// the one that first counted them (a call claimed before the fork is not released
// in the child).
std::atomic<unsigned> calls_in_progress{0};
std::atomic<unsigned> fork_generation{0};

}  // namespace

// The running populators of the process, in a list guarded by one mutex. A child
// forked at any moment has only the forking thread: the handler below marks every
// populator it inherited as stopped (their workers are not in the child) and makes
// their locks and conditions anew, since a worker may have held or waited on them.
class PopulatorRegistry {
public:
    static PopulatorRegistry& instance() noexcept {
        // Never destroyed: populators may stop while the process exits.
        static PopulatorRegistry* registry = new PopulatorRegistry();
        return *registry;
    }

    void add(PagePopulator* populator) noexcept {
        std::lock_guard<std::mutex> guard(mutex_);
        populator->registered_previous_ = nullptr;
        populator->registered_next_ = first_;
        if (first_ != nullptr) first_->registered_previous_ = populator;
        first_ = populator;
    }

    void remove(PagePopulator* populator) noexcept {
        std::lock_guard<std::mutex> guard(mutex_);
        unlink(populator);
    }

private:
    PopulatorRegistry() noexcept { pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child); }

    void unlink(PagePopulator* populator) noexcept {
        if (populator->registered_previous_ != nullptr) {
            populator->registered_previous_->registered_next_ = populator->registered_next_;
        } else if (first_ == populator) {
            first_ = populator->registered_next_;
        }
        if (populator->registered_next_ != nullptr) {
            populator->registered_next_->registered_previous_ = populator->registered_previous_;
        }
        populator->registered_previous_ = populator->registered_next_ = nullptr;
    }

    // The list is whole at the fork: no thread is halfway through changing it.
    static void before_fork() noexcept { instance().mutex_.lock(); }
    static void after_fork_in_parent() noexcept { instance().mutex_.unlock(); }
    static void after_fork_in_child() noexcept {
        PopulatorRegistry& registry = instance();
        new (&registry.mutex_) std::mutex();
        PagePopulator* populator = registry.first_;
        registry.first_ = nullptr;
        while (populator != nullptr) {
            PagePopulator* next = populator->registered_next_;
            populator->registered_previous_ = populator->registered_next_ = nullptr;
            populator->forget_worker_after_fork();
            populator = next;
        }
        calls_in_progress.store(0, std::memory_order_relaxed);
        fork_generation.fetch_add(1, std::memory_order_relaxed);
    }

    std::mutex mutex_;
    PagePopulator* first_ = nullptr;
};

bool start_signal_free_thread(pthread_t& thread, void* (*run)(void*), void* argument) noexcept {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    if (pthread_sigmask(SIG_SETMASK, &all, &previous) != 0) return false;
    const bool started = pthread_create(&thread, nullptr, run, argument) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

bool PagePopulator::start() noexcept {
    if (!kernel_can_populate() || running_) return false;
    // Registered before the thread exists, so that a child forked from here on knows
    // the worker is not its own.
    PopulatorRegistry::instance().add(this);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = false;
    }
    if (!start_signal_free_thread(worker_, &PagePopulator::run_worker, this)) {
        PopulatorRegistry::instance().remove(this);
        return false;
    }
    // The name lets people and tests see the worker among the process's threads.
    pthread_setname_np(worker_, "vorlane-pages");
    running_ = true;
    return true;
}

void PagePopulator::stop() noexcept {
    if (!running_) return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    pthread_join(worker_, nullptr);
    running_ = false;
    PopulatorRegistry::instance().remove(this);
}

void* PagePopulator::run_worker(void* self) noexcept {
    static_cast<PagePopulator*>(self)->run();
    return nullptr;
}

void PagePopulator::run() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        char* from = nullptr;
        char* to = nullptr;
        for (std::size_t index = 0; index < kLanes; ++index) {
            Lane& lane = lanes_[index];
            char* const target = lane.target();
            char* const first = lane.first_unpopulated();
            if (first >= target) continue;
            from = first;
            to = static_cast<std::size_t>(target - first) > kStep ? first + kStep : target;
            lane.populated = to;
            busy_lane_ = index;
            break;
        }
        if (from == nullptr) {
            // The writers signal only a waiting worker, and only with work worth waking
            // for (see worth_waking): less than that waits for their next reports.
            worker_waiting_ = true;
            wake_.wait(lock);
            worker_waiting_ = false;
            continue;
        }
        lock.unlock();
        populate_pages(from, static_cast<std::size_t>(to - from));
        lock.lock();
        busy_lane_ = kLanes;
        done_.notify_all();
    }
}

void PagePopulator::forget_worker_after_fork() noexcept {
    new (&mutex_) std::mutex();
    wake_.reinitialize_after_fork();
    done_.reinitialize_after_fork();
    busy_lane_ = kLanes;
    worker_waiting_ = false;
    stopping_ = false;
    running_ = false;
    worker_ = pthread_t{};
}

namespace {

// The CPU quota of this process's control group as a number of processors
// (rounded up), or 0 when none is set or none can be read. Version 2 keeps
// "quota period" in cpu.max, in the group and each of its ancestors; version 1
// keeps them in cpu.cfs_quota_us and cpu.cfs_period_us of the cpu controller.
unsigned processors_of_quota(double quota, double period) noexcept {
    if (quota <= 0 || period <= 0) return 0;
    const double processors = quota / period;
    if (processors >= 1 << 20) return 0;
    const auto whole = static_cast<unsigned>(processors);
    return whole + (static_cast<double>(whole) < processors ? 1 : 0);
}

unsigned cgroup_quota_processors() {
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    unsigned limit = 0;
    auto tighten = [&limit](unsigned processors) {
        if (processors != 0 && (limit == 0 || processors < limit)) limit = processors;
    };
    while (std::getline(groups, line)) {
        const std::size_t first_colon = line.find(':');
        const std::size_t second_colon = line.find(':', first_colon + 1);
        if (first_colon == std::string::npos || second_colon == std::string::npos) continue;
        const std::string controllers = line.substr(first_colon + 1, second_colon - first_colon - 1);
        std::string path = line.substr(second_colon + 1);
        if (controllers.empty()) {
            // Version 2: the group and every ancestor up to the root may set a quota.
            while (true) {
                std::ifstream max("/sys/fs/cgroup" + (path == "/" ? std::string() : path) + "/cpu.max");
                std::string quota;
                double period = 0;
                if (max >> quota >> period && quota != "max") tighten(processors_of_quota(std::stod(quota), period));
                if (path.empty() || path == "/") break;
                const std::size_t slash = path.rfind('/');
                path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
            }
        } else if ((',' + controllers + ',').find(",cpu,") != std::string::npos) {
            for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
                // Inside a container the group's own directory is the mount's root.
                for (const std::string& directory : {std::string(mount) + path, std::string(mount)}) {
                    std::ifstream quota_file(directory + "/cpu.cfs_quota_us");
                    std::ifstream period_file(directory + "/cpu.cfs_period_us");
                    double quota = 0;
                    double period = 0;
                    if (quota_file >> quota && period_file >> period) {
                        tighten(processors_of_quota(quota, period));
                        break;
                    }
                }
            }
        }
    }
    return limit;
}

unsigned affinity_processors() noexcept {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    // More processors than a cpu_set_t holds: ask with a set of the machine's size.
    const unsigned configured = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t* large = CPU_ALLOC(configured);
    if (large == nullptr) return configured;
    const std::size_t bytes = CPU_ALLOC_SIZE(configured);
    unsigned count = configured;
    if (sched_getaffinity(0, bytes, large) == 0) count = static_cast<unsigned>(CPU_COUNT_S(bytes, large));
    CPU_FREE(large);
    return count;
}

}  // namespace

unsigned usable_processors() noexcept {
    // The quota is read once per process; the affinity mask at every large call, as
    // it may change (taskset on a running process, os.sched_setaffinity).
    static const unsigned quota = [] {
        try {
            return cgroup_quota_processors();
        } catch (...) {
            return 0u;
        }
    }();
    unsigned processors = affinity_processors();
    if (quota != 0 && quota < processors) processors = quota;
    return std::max(1u, processors);
}

bool CoreShare::claim() noexcept {
    if (!claimed_) {
        // The fork handler that resets the count exists before anything is counted.
        (void)PopulatorRegistry::instance();
        generation_ = fork_generation.load(std::memory_order_relaxed);
        others_ = calls_in_progress.fetch_add(1, std::memory_order_relaxed);
        claimed_ = true;
    }
    return others_ + 1 < usable_processors();
}

void CoreShare::release() noexcept {
    if (claimed_ && generation_ == fork_generation.load(std::memory_order_relaxed)) {
        calls_in_progress.fetch_sub(1, std::memory_order_relaxed);
    }
    claimed_ = false;
}

}  // namespace vorlane
