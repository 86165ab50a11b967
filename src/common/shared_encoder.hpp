// Encoding a large str's code units to UTF-8 on two cores. This thread encodes the
// units from the front, a piece at a time; a helper thread meanwhile measures the
// exact UTF-8 length of the front (measuring is several times cheaper than encoding
// mixed text) and, once the units it has measured past this thread's position are
// as many as those left behind them, takes the rest and encodes it at its exact
// offset. Where measuring is no cheaper than encoding (all-ASCII units, which
// encode at copying speed) the helper never gets ahead, and this thread encodes
// everything. No interpreter; runs without the lock.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <mutex>

#include "common/utf8_encode.hpp"

namespace vorlane {

class SharedEncoder {
public:
    // Units per piece: small enough that the helper's claim finds this thread a few
    // microseconds from a piece's end, large enough that the lock taken per piece
    // and the scalar end of each piece cost nothing measurable.
    static constexpr std::size_t kPieceUnits = std::size_t{64} << 10;

    // Encodes `units` (borrowed, alive until run() returns) into `out`, which has
    // room for utf8_length_bound(units) bytes. `piece_units` is for tests.
    SharedEncoder(CodeUnits units, char* out, std::size_t piece_units = kPieceUnits) noexcept
        : units_(units), out_(out), piece_units_(piece_units == 0 ? 1 : piece_units) {}
    SharedEncoder(const SharedEncoder&) = delete;
    SharedEncoder& operator=(const SharedEncoder&) = delete;
    ~SharedEncoder() { join(); }

    // Starts the helper thread; false when none can be had (run() then encodes alone).
    bool start() noexcept;

    // Encodes the units, with the helper when one was started, and waits for it.
    // Returns the length of the UTF-8 form, or kUtf8HasSurrogate when a unit is a
    // surrogate (what was written then means nothing). No byte past the returned
    // length is written.
    [[nodiscard]] std::size_t run() noexcept;

    // Waits for the helper, if one was started; run() does so itself. Called before
    // run(), it lets the helper measure unhindered: the helper has then taken the
    // units from the first piece boundary at or past the middle (tests fix the split
    // so).
    void join() noexcept;

    // The first unit of the helper's part, or the count when it took none. After
    // join() or run().
    [[nodiscard]] std::size_t helper_part_begin() const noexcept {
        return tail_begin_ == kNoTail ? units_.count : tail_begin_;
    }

private:
    static void* run_helper(void* self) noexcept;
    void help() noexcept;

    // The units from `begin` to `end`.
    [[nodiscard]] CodeUnits slice(std::size_t begin, std::size_t end) const noexcept {
        return {static_cast<const char*>(units_.data) + begin * units_.width, end - begin, units_.width};
    }

    static constexpr std::size_t kNoTail = ~std::size_t{0};

    CodeUnits units_;
    char* out_;
    std::size_t piece_units_;
    std::mutex mutex_;
    // Guarded by mutex_: the end of the units this thread has taken, and where the
    // helper's part begins (kNoTail until it takes one). front_end_ <= tail_begin_.
    std::size_t front_end_ = 0;
    std::size_t tail_begin_ = kNoTail;
    // The length of the helper's part (its offset is the length of this thread's),
    // or kUtf8HasSurrogate; written by the helper, read after joining it.
    std::size_t tail_length_ = 0;
    pthread_t helper_{};
    bool helper_running_ = false;
};

}  // namespace vorlane
