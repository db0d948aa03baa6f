/*
 * Encrypts and decrypts messages under one key with a counter that moves on by one per success.
 * Both directions build their nonce from that counter, so the two sides stay in step only if
 * messages are opened in the order they were sealed. Without a key, data is copied through
 * unchanged.
 */
#include "secure/noise_cipher.h"

#include <sodium.h>

#include <cstring>

namespace corvane::secure {

static_assert(kKeyLen == crypto_aead_chacha20poly1305_ietf_KEYBYTES);
static_assert(kTagLen == crypto_aead_chacha20poly1305_ietf_ABYTES);
static_assert(kNonceLen == crypto_aead_chacha20poly1305_ietf_NPUBBYTES);

// Counter 0x0102 gives out[4] = 0x02, out[5] = 0x01 and zeros elsewhere.
void chachapoly_nonce(std::uint64_t n, std::uint8_t out[kNonceLen]) {
  for (std::size_t i = 0; i < 4; ++i) out[i] = 0;
  for (std::size_t i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

void cipher_init(CipherState* cs, const std::uint8_t* key) {
  if (key != nullptr) {
    std::memcpy(cs->k, key, kKeyLen);
  } else {
    sodium_memzero(cs->k, kKeyLen);
  }
  cs->has_key = key != nullptr;
  cs->n = 0;
}

// This clears has_key too, so later calls on the state copy their input instead of failing.
void cipher_clear(CipherState* cs) { sodium_memzero(cs, sizeof *cs); }

bool cipher_encrypt(CipherState* cs, const std::uint8_t* ad, std::size_t ad_len, const std::uint8_t* in,
                    std::size_t len, std::uint8_t* out) {
  if (!cs->has_key) {
    if (out != in) std::memmove(out, in, len);
    return true;
  }
  // Checked before use, so the counter never wraps to 0 and repeats a nonce under the same key.
  if (cs->n == kNonceSpent) return false;
  std::uint8_t nonce[kNonceLen];
  chachapoly_nonce(cs->n, nonce);
  crypto_aead_chacha20poly1305_ietf_encrypt(out, nullptr, in, len, ad, ad_len, nullptr, nonce, cs->k);
  ++cs->n;
  return true;
}

bool cipher_decrypt(CipherState* cs, const std::uint8_t* ad, std::size_t ad_len, const std::uint8_t* in,
                    std::size_t len, std::uint8_t* out) {
  if (!cs->has_key) {
    if (out != in) std::memmove(out, in, len);
    return true;
  }
  if (len < kTagLen || cs->n == kNonceSpent) return false;
  std::uint8_t nonce[kNonceLen];
  chachapoly_nonce(cs->n, nonce);
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out, nullptr, nullptr, in, len, ad, ad_len, nonce, cs->k) != 0) {
    return false;
  }
  // Moves on only after a good tag, so a forged message does not use up the nonce of the real one.
  ++cs->n;
  return true;
}

}  // namespace corvane::secure
