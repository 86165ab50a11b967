// SipHash-1-3, and the per-thread seed its keys are drawn from. No interpreter.
#include "common/siphash.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vorlane {

namespace {

// Every caller passes a count from 13 to 32, so neither shift reaches 64.
inline std::uint64_t rotate_left(std::uint64_t value, int bits) noexcept {
    return (value << bits) | (value >> (64 - bits));
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    explicit SipState(HashKeys keys) noexcept
        : v0(keys.k0 ^ 0x736f6d6570736575ULL),
          v1(keys.k1 ^ 0x646f72616e646f6dULL),
          v2(keys.k0 ^ 0x6c7967656e657261ULL),
          v3(keys.k1 ^ 0x7465646279746573ULL) {}

    // One round of the state; compress runs one per word and finish runs three, the 1 and the 3 of
    // SipHash-1-3.
    void round() noexcept {
        v0 += v1; v1 = rotate_left(v1, 13); v1 ^= v0; v0 = rotate_left(v0, 32);
        v2 += v3; v3 = rotate_left(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotate_left(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotate_left(v1, 17); v1 ^= v2; v2 = rotate_left(v2, 32);
    }
    void compress(std::uint64_t word) noexcept {
        v3 ^= word;
        round();
        v0 ^= word;
    }
    std::uint64_t finish() noexcept {
        v2 ^= 0xff;
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

inline std::uint64_t load_le64(const unsigned char* bytes) noexcept {
    std::uint64_t word = 0;
    // Builds the word from byte 7 down to byte 0, so byte 0 lands lowest whatever the host's byte
    // order: bytes 01 00 00 00 00 00 00 00 give 1.
    for (int i = 7; i >= 0; --i) word = (word << 8) | bytes[i];
    return word;
}

// SipHash-1-3 over `bytes` followed, when `suffix_ff` is set, by one 0xFF byte.
std::uint64_t siphash13_impl(HashKeys keys, const unsigned char* bytes, std::size_t size,
                             bool suffix_ff) noexcept {
    SipState state(keys);
    std::size_t total = size + (suffix_ff ? 1 : 0);
    // The length byte in the final word counts the suffix too, since it covers every byte hashed:
    // for 5 bytes with the suffix, total is 6.
    std::size_t full_words = size / 8;
    for (std::size_t i = 0; i < full_words; ++i) state.compress(load_le64(bytes + i * 8));
    unsigned char tail[8] = {};
    // Example: 13 bytes give one full word and a 5-byte tail, and the suffix makes it 6. For 15
    // bytes the suffix fills the tail to 8, so that word is compressed and the final word holds
    // only the length.
    std::size_t tail_len = size - full_words * 8;
    if (tail_len != 0) std::memcpy(tail, bytes + full_words * 8, tail_len);  // bytes may be null when empty
    if (suffix_ff) {
        tail[tail_len++] = 0xff;  // tail_len was below 8, so this fits
        if (tail_len == 8) {
            state.compress(load_le64(tail));
            std::memset(tail, 0, sizeof tail);
            tail_len = 0;
        }
    }
    // The final word holds the total length modulo 256 in its top byte and the tail bytes below
    // it, lowest first; a total of 16 leaves 0x10 << 56 with no tail bytes.
    std::uint64_t last = (static_cast<std::uint64_t>(total) & 0xff) << 56;
    for (std::size_t i = 0; i < tail_len; ++i) last |= static_cast<std::uint64_t>(tail[i]) << (8 * i);
    state.compress(last);
    return state.finish();
}


// Fills `bytes` from `get_random`, retrying after EINTR; false on any other failure.
bool fill_from_get_random(SeedSources::GetRandom get_random, unsigned char* bytes,
                          std::size_t size) noexcept {
    std::size_t filled = 0;
    while (filled < size) {
        long got = get_random(bytes + filled, size - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        // A result of 0 counts as failure as well, so a source that returns nothing cannot keep
        // the loop spinning.
        if (got <= 0) return false;
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

bool fill_from_device(const char* path, unsigned char* bytes, std::size_t size) noexcept {
    if (path == nullptr) return false;
    int fd = -1;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    std::size_t filled = 0;
    while (filled < size) {
        ssize_t got = ::read(fd, bytes + filled, size - filled);
        if (got < 0 && errno == EINTR) continue;
        // End of file or an error ends the reading early, and the size check below then turns a
        // short read into false.
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return filled == size;
}

// The SplitMix64 finaliser: spreads every input bit over the output.
inline std::uint64_t mix64(std::uint64_t value) noexcept {
    value ^= value >> 30;
    value *= 0xbf58476d1ce4e5b9ULL;
    value ^= value >> 27;
    value *= 0x94d049bb133111ebULL;
    value ^= value >> 31;
    return value;
}

// Adapts getrandom to the GetRandom signature, passing its count or -1 through as a long.
long system_get_random(void* bytes, std::size_t size, unsigned flags) {
    return static_cast<long>(::getrandom(bytes, size, flags));
}

}  // namespace

SeedSources system_seed_sources() noexcept { return SeedSources{system_get_random, "/dev/urandom"}; }

HashKeys read_hash_seed(const SeedSources& sources) noexcept {
    unsigned char bytes[16];
    HashKeys seed;
    // The device is read only when get_random is null or fails; the bytes fill k0 and then k1 in
    // host byte order.
    if ((sources.get_random != nullptr && fill_from_get_random(sources.get_random, bytes, sizeof bytes)) ||
        fill_from_device(sources.device_path, bytes, sizeof bytes)) {
        std::memcpy(&seed.k0, bytes, 8);
        std::memcpy(&seed.k1, bytes + 8, 8);
        return seed;
    }
    // Last resort: both clocks, a stack and a thread-local address (they differ per
    // thread, and per process under address randomisation), the process id and a
    // per-thread counter, so that two reads never agree.
    thread_local std::uint64_t calls = 0;
    ++calls;
    const auto wall = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    const auto steady = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto stack_address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&bytes));
    const auto thread_address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&calls));
    // Each half mixes a clock with an address, and k0 also mixes in the counter, so two fallback
    // reads in one thread within the same clock tick still differ.
    seed.k0 = mix64(wall ^ mix64(stack_address + calls));
    seed.k1 = mix64(steady ^ mix64(thread_address ^ (static_cast<std::uint64_t>(::getpid()) << 32)));
    return seed;
}

HashKeys draw_hash_keys() noexcept {
    // The thread_local is initialised on a thread's first call only, so the system is read once
    // per thread; later draws only advance the copy.
    thread_local HashKeys seed = read_hash_seed(system_seed_sources());
    HashKeys drawn = seed;
    // Only k0 advances, wrapping modulo 2^64, so successive draws in a thread differ in k0 and
    // share k1.
    seed.k0 += 1;
    return drawn;
}

std::uint64_t siphash13(HashKeys keys, const void* bytes, std::size_t size) noexcept {
    return siphash13_impl(keys, static_cast<const unsigned char*>(bytes), size, false);
}

std::uint64_t hash_attr_key(HashKeys keys, std::string_view key) noexcept {
    // With the suffix, hash_attr_key(keys, "id") equals siphash13 over the three bytes 'i', 'd',
    // 0xFF.
    return siphash13_impl(keys, reinterpret_cast<const unsigned char*>(key.data()), key.size(), true);
}

}  // namespace vorlane
