// Encoding a large str's code units to UTF-8 on two cores. This thread encodes the
// units from the front, a piece at a time; a helper thread meanwhile measures the
// exact UTF-8 length of the front (measuring is several times cheaper than encoding
// mixed text) and, once the units it has measured past this thread's position are
// as many as those left behind them, takes the rest and encodes it at its exact
// offset, also a piece at a time. Where measuring is no cheaper than encoding
// (ASCII runs) the helper never gets ahead, and this thread encodes everything.
// This thread never waits for a helper that the scheduler holds back: done with the
// front, it takes over the helper's part after the piece the helper is on.
// No interpreter; runs without the lock.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <mutex>

#include "common/utf8_encode.hpp"

namespace vorlane {

class SharedEncoder {
public:
    // Units per piece: small enough that the helper's claim finds this thread a few
    // microseconds from a piece's end, and that taking over after the helper's
    // piece leaves little to wait for; large enough that the lock taken per piece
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
    // run(), it lets the helper measure unhindered: the helper has then taken and
    // encoded the units from the first piece boundary at or past the middle (tests
    // fix the split so).
    void join() noexcept;

    // The first unit of the helper's part, or the count when it took none. After
    // join() or run().
    [[nodiscard]] std::size_t helper_part_begin() const noexcept {
        return tail_begin_ == kNoTail ? units_.count : tail_begin_;
    }

private:
    static void* run_helper(void* self) noexcept;
    void help() noexcept;
    // The helper's part, from `begin`, whose form starts `offset` bytes into `out_`.
    void encode_tail(std::size_t begin, std::size_t offset) noexcept;
    // This thread's share once the front is done: the rest of the helper's part from
    // the end of the helper's piece. The length of the whole form, or kUtf8HasSurrogate.
    [[nodiscard]] std::size_t take_over_tail() noexcept;

    // The units from `begin` to `end`.
    [[nodiscard]] CodeUnits slice(std::size_t begin, std::size_t end) const noexcept {
        return {static_cast<const char*>(units_.data) + begin * units_.width, end - begin, units_.width};
    }

    static constexpr std::size_t kNoTail = ~std::size_t{0};

    CodeUnits units_;
    char* out_;
    std::size_t piece_units_;
    std::mutex mutex_;
    // Guarded by mutex_. This thread's front ends at front_end_ <= tail_begin_; the
    // helper's part runs from tail_begin_ (kNoTail until it takes one) to tail_end_,
    // which this thread lowers when it takes over. The helper's current piece (or its
    // last) runs from piece_begin_ to piece_end_, its form from piece_offset_.
    std::size_t front_end_ = 0;
    std::size_t tail_begin_ = kNoTail;
    std::size_t tail_end_ = 0;
    std::size_t piece_begin_ = 0;
    std::size_t piece_end_ = 0;
    std::size_t piece_offset_ = 0;
    // Written by the helper, read after joining it.
    bool helper_found_surrogate_ = false;
    pthread_t helper_{};
    bool helper_running_ = false;
};

}  // namespace vorlane
