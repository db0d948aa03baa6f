// The Noise Protocol Framework's CipherState for ChaChaPoly: a 32-byte key
// (or none) and a 64-bit nonce, over libsodium's ChaCha20-Poly1305 (IETF).
#ifndef CORVANE_SECURE_NOISE_CIPHER_H
#define CORVANE_SECURE_NOISE_CIPHER_H

#include <cstddef>
#include <cstdint>

namespace corvane::secure {

constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kNonceLen = 12;
// The framework reserves the nonce 2^64 - 1: a state that reaches it is spent.
constexpr std::uint64_t kNonceSpent = UINT64_MAX;

struct CipherState {
  std::uint8_t k[kKeyLen];
  std::uint64_t n;
  bool has_key;
};

// The AEAD nonce of counter n: 4 zero bytes, then n little-endian.
void chachapoly_nonce(std::uint64_t n, std::uint8_t out[kNonceLen]);

void cipher_init(CipherState* cs, const std::uint8_t* key);  // key null: no key
void cipher_clear(CipherState* cs);

// EncryptWithAd: out receives len bytes, plus the tag when the state has a
// key (without a key the plaintext is copied). in and out may be the same.
// False when the nonce is spent.
bool cipher_encrypt(CipherState* cs, const std::uint8_t* ad, std::size_t ad_len, const std::uint8_t* in,
                    std::size_t len, std::uint8_t* out);
// DecryptWithAd: in holds len bytes (the tag included when the state has a
// key); out receives len - kTagLen bytes (len without a key). False on a bad
// tag, a short input or a spent nonce, when the nonce stays as it was.
bool cipher_decrypt(CipherState* cs, const std::uint8_t* ad, std::size_t ad_len, const std::uint8_t* in,
                    std::size_t len, std::uint8_t* out);

}  // namespace corvane::secure

#endif
