// BumpArena: memory handed out by bumping a pointer through blocks taken from the C
// heap, freed all at once with the arena. The one arena of the module: a document's
// attribute blocks and joined texts, and the blocks of the nodes made from a parse,
// a dictionary or a pickle, each lie in one. No interpreter; used by one thread at a
// time, with or without the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace vorlane {

class PagePopulator;

// Blocks grow by half from the first one's size up to kLargestBlock. (Growing by half
// rather than doubling keeps the blocks of repeated parses in a process at sizes the
// allocator recycles instead of mapping afresh: a quarter of the page faults on
// attribute-dense documents.) Their pages are populated ahead of the allocations: by a
// page populator's lane when one follows the arena, else by the arena itself, a
// mebibyte at a time.
class BumpArena {
public:
    static constexpr std::size_t kSmallestBlock = std::size_t{1} << 10;
    static constexpr std::size_t kLargestBlock = std::size_t{16} << 20;

    // Blocks start at `first_block_bytes`, within [kSmallestBlock, kLargestBlock].
    explicit BumpArena(std::size_t first_block_bytes) noexcept;
    BumpArena(const BumpArena&) = delete;
    BumpArena& operator=(const BumpArena&) = delete;
    ~BumpArena();

    // `size` bytes at a multiple of `alignment` (a power of two, at most 16), or null
    // when no block can be had.
    [[nodiscard]] void* try_allocate(std::size_t size, std::size_t alignment) noexcept {
        const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(next_) + alignment - 1) & ~(alignment - 1);
        const auto end = reinterpret_cast<std::uintptr_t>(end_);
        if (next_ == nullptr || at > end || size > end - at) return allocate_in_new_block(size, alignment);
        next_ = reinterpret_cast<char*>(at) + size;
        if (next_ > populated_) populate_ahead();
        return reinterpret_cast<char*>(at);
    }
    // As try_allocate; throws std::bad_alloc instead of returning null.
    [[nodiscard]] void* allocate(std::size_t size, std::size_t alignment) {
        void* block = try_allocate(size, alignment);
        if (block == nullptr) throw std::bad_alloc();
        return block;
    }

    // The bytes handed out so far (with the alignment between them, and the ends of
    // blocks given up).
    [[nodiscard]] std::size_t used_bytes() const noexcept {
        return retired_bytes_ + static_cast<std::size_t>(next_ - block_start_);
    }
    // Leaves the populating of the blocks' pages to `lane` of `populator` (running, and
    // stopped before the arena is destroyed), or to the arena again when null.
    void populate_with(PagePopulator* populator, std::size_t lane) noexcept;

private:
    struct Block {
        Block* previous;
    };
    [[nodiscard]] void* allocate_in_new_block(std::size_t size, std::size_t alignment) noexcept;
    void populate_ahead() noexcept;

    Block* blocks_ = nullptr;
    char* next_ = nullptr;
    char* end_ = nullptr;
    char* populated_ = nullptr;  // pages are populated (or the populator told) up to here
    char* block_start_ = nullptr;      // the first byte after the current block's header
    std::size_t retired_bytes_ = 0;    // the blocks before the current one, whole
    std::size_t next_block_bytes_;
    PagePopulator* populator_ = nullptr;
    std::size_t lane_ = 0;
};

}  // namespace vorlane
