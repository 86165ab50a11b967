// BumpArena's blocks: taken from the C heap, populated ahead of the allocations, and
// freed with the arena. No interpreter.
#include "common/bump_arena.hpp"

#include <algorithm>
#include <cstdlib>

#include "common/page_populator.hpp"

namespace vorlane {

namespace {

// The header of a block, rounded up so that the first allocation is aligned for any
// request.
constexpr std::size_t kBlockHeaderBytes = 16;
static_assert(kBlockHeaderBytes >= sizeof(void*));
// How far ahead of the allocations the arena populates pages itself, and how often a
// populator following it hears where they are.
constexpr std::size_t kPopulateAhead = std::size_t{1} << 20;
constexpr std::size_t kReportEvery = std::size_t{256} << 10;

}  // namespace

BumpArena::BumpArena(std::size_t first_block_bytes) noexcept
    : next_block_bytes_(std::clamp(first_block_bytes, kSmallestBlock, kLargestBlock)) {}

BumpArena::~BumpArena() {
    Block* block = blocks_;
    while (block != nullptr) {
        Block* previous = block->previous;
        std::free(block);
        block = previous;
    }
}

void* BumpArena::allocate_in_new_block(std::size_t size, std::size_t alignment) noexcept {
    if (size > SIZE_MAX / 2) return nullptr;
    // Whatever is left of the current block is given up; a request larger than the
    // usual block (the children of a very wide element) gets a block of its own size.
    const std::size_t block_bytes = std::max(next_block_bytes_, kBlockHeaderBytes + size + alignment);
    auto* block = static_cast<Block*>(std::malloc(block_bytes));
    if (block == nullptr) return nullptr;
    block->previous = blocks_;
    blocks_ = block;
    retired_bytes_ += static_cast<std::size_t>(end_ - block_start_);
    next_ = reinterpret_cast<char*>(block) + kBlockHeaderBytes;
    block_start_ = next_;
    end_ = reinterpret_cast<char*>(block) + block_bytes;
    populated_ = next_;
    next_block_bytes_ = std::min(next_block_bytes_ + next_block_bytes_ / 2, kLargestBlock);
    if (populator_ != nullptr) populator_->follow(lane_, next_, end_);
    const auto at = (reinterpret_cast<std::uintptr_t>(next_) + alignment - 1) & ~(alignment - 1);
    next_ = reinterpret_cast<char*>(at) + size;
    if (next_ > populated_) populate_ahead();
    return reinterpret_cast<char*>(at);
}

void BumpArena::populate_with(PagePopulator* populator, std::size_t lane) noexcept {
    populator_ = populator;
    lane_ = lane;
    populated_ = next_;
    if (populator_ != nullptr && next_ != nullptr) populator_->follow(lane_, next_, end_);
}

void BumpArena::populate_ahead() noexcept {
    if (populator_ != nullptr) {
        // The worker keeps its lead on the allocations; it hears where they are at
        // every quarter of a mebibyte.
        populator_->advance(lane_, next_);
        populated_ = next_ + std::min<std::size_t>(kReportEvery, static_cast<std::size_t>(end_ - next_));
        return;
    }
    const std::size_t ahead = std::min<std::size_t>(kPopulateAhead, static_cast<std::size_t>(end_ - populated_));
    populate_pages(populated_, ahead);
    populated_ = std::max(populated_ + ahead, next_);
}

}  // namespace vorlane
