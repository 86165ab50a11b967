// SipHash-1-3 and its keys: the keyed hash of the attribute maps' indexes, with key
// pairs drawn from a per-thread seed read from the system once. No interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorlane {

// The 128-bit key of the attribute maps' hash.
struct HashKeys {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

// Draws a key pair from the calling thread's seed: 128 bits read once per thread
// from getrandom; the first half is incremented by one after every draw.
[[nodiscard]] HashKeys draw_hash_keys() noexcept;

// Where a seed comes from: the getrandom call and the device read when it fails
// with anything but EINTR. When both fail, the seed is derived from the clocks and
// the addresses of a stack and a thread-local variable, so it is never left unset.
struct SeedSources {
    using GetRandom = long (*)(void* bytes, std::size_t size, unsigned flags);
    GetRandom get_random;
    const char* device_path;
};
// The sources draw_hash_keys uses: getrandom(2) and /dev/urandom.
[[nodiscard]] SeedSources system_seed_sources() noexcept;
// 128 seed bits from `sources`, falling back as described above.
[[nodiscard]] HashKeys read_hash_seed(const SeedSources& sources) noexcept;

// SipHash-1-3 of `bytes` under `keys`.
[[nodiscard]] std::uint64_t siphash13(HashKeys keys, const void* bytes, std::size_t size) noexcept;

// The hash of an attribute key: SipHash-1-3 over its bytes followed by one 0xFF byte.
[[nodiscard]] std::uint64_t hash_attr_key(HashKeys keys, std::string_view key) noexcept;

}  // namespace vorlane
