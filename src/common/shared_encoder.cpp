// The two threads of SharedEncoder. No interpreter.
#include "common/shared_encoder.hpp"

#include <algorithm>

#include "common/page_populator.hpp"

namespace vorlane {

bool SharedEncoder::start() noexcept {
    if (helper_running_ || units_.count <= piece_units_) return false;
    if (!start_signal_free_thread(helper_, &SharedEncoder::run_helper, this)) return false;
    // The name lets people and tests see the helper among the process's threads.
    pthread_setname_np(helper_, "vorlane-encode");
    helper_running_ = true;
    return true;
}

void* SharedEncoder::run_helper(void* self) noexcept {
    static_cast<SharedEncoder*>(self)->help();
    return nullptr;
}

void SharedEncoder::help() noexcept {
    // How far behind this thread the helper may fall before it stops measuring: a
    // little, as at the start, when this thread may take a piece before the helper
    // has run at all.
    const std::size_t give_up_behind = 4 * piece_units_;
    const std::size_t count = units_.count;
    std::size_t measured = 0;
    std::size_t measured_length = 0;
    while (measured < count) {
        const std::size_t next = std::min(count - measured, piece_units_) + measured;
        const std::size_t piece_length = utf8_encoded_length(slice(measured, next));
        // This thread finds the surrogate itself (or the helper would, in its part):
        // either way the helper has nothing more to do.
        if (piece_length == kUtf8HasSurrogate) return;
        measured_length += piece_length;
        measured = next;
        if (measured == count) return;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (front_end_ > measured) {
                if (front_end_ - measured > give_up_behind) return;
                continue;
            }
            // Units measured ahead of this thread's part against units left behind them.
            if (measured - front_end_ < count - measured) continue;
            tail_begin_ = measured;
            tail_end_ = count;
            piece_begin_ = piece_end_ = measured;
            piece_offset_ = measured_length;
        }
        encode_tail(measured, measured_length);
        return;
    }
}

void SharedEncoder::encode_tail(std::size_t begin, std::size_t offset) noexcept {
    for (;;) {
        std::size_t end = 0;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (begin >= tail_end_) return;
            end = std::min(tail_end_ - begin, piece_units_) + begin;
            piece_begin_ = begin;
            piece_end_ = end;
            piece_offset_ = offset;
        }
        const std::size_t piece_length = encode_utf8_units_checked(slice(begin, end), out_ + offset);
        if (piece_length == kUtf8HasSurrogate) {
            helper_found_surrogate_ = true;
            return;
        }
        offset += piece_length;
        begin = end;
    }
}

std::size_t SharedEncoder::take_over_tail() noexcept {
    std::size_t piece_begin = 0;
    std::size_t piece_end = 0;
    std::size_t piece_offset = 0;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The helper finishes the piece it is on and takes no other.
        tail_end_ = piece_end_;
        piece_begin = piece_begin_;
        piece_end = piece_end_;
        piece_offset = piece_offset_;
    }
    // Where the helper's piece ends in the form: measured here, as the helper may
    // still be writing it.
    const std::size_t piece_length = utf8_encoded_length(slice(piece_begin, piece_end));
    if (piece_length == kUtf8HasSurrogate) return kUtf8HasSurrogate;
    const std::size_t offset = piece_offset + piece_length;
    const std::size_t rest_length = encode_utf8_units_checked(slice(piece_end, units_.count), out_ + offset);
    if (rest_length == kUtf8HasSurrogate) return kUtf8HasSurrogate;
    return offset + rest_length;
}

void SharedEncoder::join() noexcept {
    if (!helper_running_) return;
    pthread_join(helper_, nullptr);
    helper_running_ = false;
}

std::size_t SharedEncoder::run() noexcept {
    std::size_t begin = 0;
    std::size_t length = 0;
    bool tail_taken = false;
    for (;;) {
        std::size_t end = 0;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            tail_taken = tail_begin_ != kNoTail;
            end = std::min((tail_taken ? tail_begin_ : units_.count) - begin, piece_units_) + begin;
            front_end_ = end;
        }
        if (end == begin) break;
        // Each piece's form ends where the next one's begins: encoding it writes no
        // byte past its own length.
        const std::size_t piece_length = encode_utf8_units_checked(slice(begin, end), out_ + length);
        if (piece_length == kUtf8HasSurrogate) {
            {
                // A helper still measuring finds itself far behind and stops; one
                // encoding its part finishes its piece and takes no other.
                std::lock_guard<std::mutex> guard(mutex_);
                front_end_ = units_.count;
                tail_end_ = piece_end_;
            }
            join();
            return kUtf8HasSurrogate;
        }
        length += piece_length;
        begin = end;
    }
    if (tail_taken) length = take_over_tail();
    join();
    if (length == kUtf8HasSurrogate || helper_found_surrogate_) return kUtf8HasSurrogate;
    return length;
}

}  // namespace vorlane
