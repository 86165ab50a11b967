// Reading a whole file into memory for read_file, with the system calls retried or
// ended as signals say and the pages of the bytes populated as they are read into.
// Header-only, no interpreter: runs with the lock released.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/io_error.hpp"
#include "common/page_populator.hpp"
#include "common/result.hpp"

namespace vorlane {

// The bytes of a file and their number.
struct FileBytes {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
};

// How much a read past the file's reported size takes in before the signal handlers run.
constexpr std::size_t kSignalCheckBytes = std::size_t{32} << 20;

// Reads a whole file (no interpreter): size from fstat, reads until end of file.
// An open or read interrupted by a signal is retried unless `interrupted` says the
// call ends (kInterruptedMessage then); it is asked as well after every
// kSignalCheckBytes read past the reported size. `prepare(size)` is told the reported
// size before the bytes are allocated and returns the populator to share the
// populating of their pages with, or null; its `lane` follows them. Throws
// std::bad_alloc.
template <typename Prepare>
Result<FileBytes, IoError> read_whole_file(const std::string& path, InterruptCheck interrupted, Prepare prepare,
                                           std::size_t lane) {
    if (path.find('\0') != std::string::npos) return IoError::fixed(kNulInPathMessage);
    int fd = -1;
    while (true) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 || errno != EINTR) break;
        if (interrupted()) return IoError::fixed(kInterruptedMessage);
    }
    if (fd < 0) return IoError::from_errno(errno);
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};

    struct stat status {};
    if (::fstat(fd, &status) < 0) return IoError::from_errno(errno);
    const std::size_t reported_size = status.st_size > 0 ? static_cast<std::size_t>(status.st_size) : 0;
    if (static_cast<unsigned long long>(status.st_size) > SIZE_MAX - 1) throw std::bad_alloc();
    // One byte more than the reported size, so that reaching end of file needs no
    // second buffer when the size was right.
    std::size_t capacity = reported_size + 1;
    // Past the reported size (a pipe, a device, a file still growing) the reads may
    // never end, and none of them need fail with EINTR: the signal handlers run after
    // each kSignalCheckBytes read there, so that Ctrl-C ends the call at once.
    std::size_t checked_size = reported_size;
    PagePopulator* populator = prepare(capacity);
    FileBytes file;
    file.bytes.reset(new char[capacity]);
    // Declared after the bytes, so that the worker is done with them before an error
    // return or a throw frees them.
    LaneRelease release_block(populator, lane);
    // The kernel's copy would otherwise take a fault on each fresh page.
    populate_in_halves(file.bytes.get(), capacity, populator, lane);
    while (true) {
        if (file.size == capacity) {
            if (capacity > SIZE_MAX / 2) throw std::bad_alloc();
            std::size_t grown_capacity = capacity * 2;
            std::unique_ptr<char[]> grown(new char[grown_capacity]);
            std::memcpy(grown.get(), file.bytes.get(), file.size);
            if (populator != nullptr) populator->forget(lane);
            file.bytes = std::move(grown);
            capacity = grown_capacity;
        }
        std::size_t room = capacity - file.size;
        if (file.size >= reported_size) room = std::min(room, kSignalCheckBytes);
        ssize_t got = ::read(fd, file.bytes.get() + file.size, room);
        if (got < 0) {
            if (errno != EINTR) return IoError::from_errno(errno);
            if (interrupted()) return IoError::fixed(kInterruptedMessage);
            continue;
        }
        if (got == 0) break;
        file.size += static_cast<std::size_t>(got);
        if (file.size - checked_size >= kSignalCheckBytes) {
            checked_size = file.size;
            if (interrupted()) return IoError::fixed(kInterruptedMessage);
        }
    }
    return file;
}

}  // namespace vorlane
