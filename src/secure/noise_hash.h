// The Noise Protocol Framework's hash functions for BLAKE2b: HASH, HMAC-HASH
// and HKDF as the framework defines them, over libsodium's BLAKE2b.
#ifndef CORVANE_SECURE_NOISE_HASH_H
#define CORVANE_SECURE_NOISE_HASH_H

#include <cstddef>
#include <cstdint>

namespace corvane::secure {

constexpr std::size_t kHashLen = 64;    // BLAKE2b with its full 64-byte output
constexpr std::size_t kBlockLen = 128;  // BLAKE2b's block, the HMAC padding width

// A message given in up to two pieces, hashed as their concatenation.
struct HashInput {
  const std::uint8_t* a;
  std::size_t a_len;
  const std::uint8_t* b = nullptr;
  std::size_t b_len = 0;
};

// out = HASH(a || b).
void noise_hash(const HashInput& in, std::uint8_t out[kHashLen]);

// out = HMAC-HASH(key, a || b), key of kHashLen bytes.
void noise_hmac(const std::uint8_t key[kHashLen], const HashInput& in, std::uint8_t out[kHashLen]);

// HKDF(chaining_key, ikm, outputs): out1, out2 and, when out3 is not null,
// out3, each kHashLen bytes.
void noise_hkdf(const std::uint8_t chaining_key[kHashLen], const std::uint8_t* ikm, std::size_t ikm_len,
                std::uint8_t out1[kHashLen], std::uint8_t out2[kHashLen], std::uint8_t* out3);

}  // namespace corvane::secure

#endif
