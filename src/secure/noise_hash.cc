/*
 * Feeds keys and messages piecewise into BLAKE2b states on the stack, so no input is joined in a
 * buffer first. noise_hkdf is built on noise_hmac, whose two passes both begin with
 * hash_padded_key; noise_hash stands alone. Nothing is kept between calls, and working state,
 * padded key blocks and intermediate digests are wiped before returning.
 */
#include "secure/noise_hash.h"

#include <sodium.h>

namespace corvane::secure {
namespace {

constexpr std::uint8_t kInnerPad = 0x36;
constexpr std::uint8_t kOuterPad = 0x5c;

// st must be freshly initialised, because HMAC needs this block to be the first input hashed.
void hash_padded_key(crypto_generichash_blake2b_state* st, const std::uint8_t key[kHashLen], std::uint8_t pad) {
  // The key is zero-padded to a block, then XORed with the pad byte.
  std::uint8_t block[kBlockLen];
  // With pad 0x36, a key byte 0x01 becomes 0x37, and bytes 64 to 127 are plain 0x36.
  for (std::size_t i = 0; i < kBlockLen; ++i) block[i] = static_cast<std::uint8_t>((i < kHashLen ? key[i] : 0) ^ pad);
  crypto_generichash_blake2b_update(st, block, sizeof block);
  sodium_memzero(block, sizeof block);
}

}  // namespace

void noise_hash(const HashInput& in, std::uint8_t out[kHashLen]) {
  crypto_generichash_blake2b_state st;
  crypto_generichash_blake2b_init(&st, nullptr, 0, kHashLen);
  // An empty piece is skipped, so its pointer may be null.
  if (in.a_len != 0) crypto_generichash_blake2b_update(&st, in.a, in.a_len);
  if (in.b_len != 0) crypto_generichash_blake2b_update(&st, in.b, in.b_len);
  crypto_generichash_blake2b_final(&st, out, kHashLen);
  sodium_memzero(&st, sizeof st);
}

void noise_hmac(const std::uint8_t key[kHashLen], const HashInput& in, std::uint8_t out[kHashLen]) {
  std::uint8_t inner[kHashLen];
  crypto_generichash_blake2b_state st;
  crypto_generichash_blake2b_init(&st, nullptr, 0, kHashLen);
  hash_padded_key(&st, key, kInnerPad);
  if (in.a_len != 0) crypto_generichash_blake2b_update(&st, in.a, in.a_len);
  if (in.b_len != 0) crypto_generichash_blake2b_update(&st, in.b, in.b_len);
  crypto_generichash_blake2b_final(&st, inner, kHashLen);

  // Finalising ended the inner pass, so the state must be initialised again before the outer one.
  crypto_generichash_blake2b_init(&st, nullptr, 0, kHashLen);
  hash_padded_key(&st, key, kOuterPad);
  crypto_generichash_blake2b_update(&st, inner, kHashLen);
  crypto_generichash_blake2b_final(&st, out, kHashLen);
  sodium_memzero(inner, sizeof inner);
  sodium_memzero(&st, sizeof st);
}

void noise_hkdf(const std::uint8_t chaining_key[kHashLen], const std::uint8_t* ikm, std::size_t ikm_len,
                std::uint8_t out1[kHashLen], std::uint8_t out2[kHashLen], std::uint8_t* out3) {
  std::uint8_t temp_key[kHashLen];
  // The chaining key and ikm are read only here, before any output is written, so out1 may
  // overwrite the chaining key.
  noise_hmac(chaining_key, {ikm, ikm_len}, temp_key);
  const std::uint8_t one = 0x01, two = 0x02, three = 0x03;
  noise_hmac(temp_key, {&one, 1}, out1);
  // Hashes 65 bytes, out1 then 0x02, so out1 must already be complete.
  noise_hmac(temp_key, {out1, kHashLen, &two, 1}, out2);
  if (out3 != nullptr) noise_hmac(temp_key, {out2, kHashLen, &three, 1}, out3);
  sodium_memzero(temp_key, sizeof temp_key);
}

}  // namespace corvane::secure
