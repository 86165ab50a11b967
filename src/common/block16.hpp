// The sixteen-byte block: the one interface through which the byte scans of the index
// builders, the tokenizer and reader, escaping, the UTF-8 checks and conversions and
// the writer's sinks use vector instructions. A Block16 is sixteen lanes of a byte
// each (or eight of 16 bits, four of 32 for the lane operations that say so):
//
//   load / load_aligned / load_short(bytes, count)   sixteen bytes, or up to sixteen
//                                                     padded with zero bytes
//   load_narrowed(units)                              sixteen 8-, 16- or 32-bit units
//                                                     as bytes, ASCII kept
//   zero() / splat<Lane>(value)                       constant blocks
//   eq(byte) / eq<Lane>(block) / in_range<Low, High>() lanes all ones where true, else zero
//   | / & / and_not                                   lane masks combined
//   add<Lane> / sub<Lane>                             lane-wise, wrapping
//   bits()                                            bit i = top bit of byte i: the mask of a
//                                                     comparison, or of the non-ASCII bytes
//   any()                                             bits() != 0
//   sum_bytes() / sum<Lane>()                         the lanes added up
//   store(out) / store_widened(units)                 sixteen bytes, or sixteen units
//
// Two implementations give the same lanes and the same masks: SSE2 (block16_sse2.hpp),
// where the compiler targets it, and portable C++ over two 64-bit words
// (block16_portable.hpp) everywhere else, or everywhere when the build defines
// VORLANE_PORTABLE_SIMD (the CMake option of that name, which CI builds and tests).
// The choice is made here, once; code outside these headers names neither.
// Header-only, no interpreter; pure functions that run without the lock.
#pragma once

#include <cstddef>

#include "common/block16_portable.hpp"

#if defined(__SSE2__)
#include "common/block16_sse2.hpp"
#endif

namespace vorlane {

#if defined(__SSE2__) && !defined(VORLANE_PORTABLE_SIMD)
using Block16 = block16::Sse2Block;
#if defined(VORLANE_BLOCK16_HAS_SSSE3_KERNEL)
// The kernels of block16::ssse3 and block16::avx2 may be used where their
// available() says so.
#define VORLANE_BLOCK16_SSSE3 1
#endif
#else
using Block16 = block16::PortableBlock;
#endif

namespace block16 {

// Lanes of the bytes of `block` equal to one of Bytes.
template <unsigned char... Bytes, typename Block>
[[gnu::always_inline]] inline Block eq_any(Block block) noexcept {
    static_assert(sizeof...(Bytes) > 0);
    return (block.eq(Bytes) | ...);
}

}  // namespace block16

// The number of set bits in a 16-bit mask (a Block16's bits()), without the library
// call that a popcount becomes on targets without the instruction.
[[nodiscard]] constexpr unsigned count_bits_16(unsigned mask) noexcept {
    mask = mask - ((mask >> 1) & 0x5555u);
    mask = (mask & 0x3333u) + ((mask >> 2) & 0x3333u);
    mask = (mask + (mask >> 4)) & 0x0F0Fu;
    return (mask + (mask >> 8)) & 0x1Fu;
}
static_assert(count_bits_16(0xFFFFu) == 16 && count_bits_16(0x8001u) == 2 && count_bits_16(0) == 0);

// The bits of a block's mask that lie inside a piece with `remaining` bytes left
// from the block's start: all sixteen, or the first `remaining`. Lets a search load
// whole blocks past the end of a piece (where the buffer goes on) and ignore what
// lies beyond it.
[[nodiscard]] constexpr unsigned block_bits_within(std::size_t remaining) noexcept {
    return remaining >= 16 ? 0xFFFFu : (1u << remaining) - 1;
}

}  // namespace vorlane
