/*
 * Runs a two-message Noise handshake in which the initiator knows the responder's static key
 * beforehand (the IK pattern). After handshake_init each side makes one handshake_write and one
 * handshake_read, in the order its role sets, and handshake_split then yields the two transport
 * keys. Both sides feed the same bytes and shared secrets into their SymmetricState in the same
 * order; any difference makes the next tag check fail. A failed write or read wipes the whole
 * handshake and leaves it in kFailed.
 */
#include "secure/noise_handshake.h"

#include <sodium.h>

#include <cstring>

#include "secure/sodium_ready.h"

namespace corvane::secure {
namespace {

static_assert(kDhLen == crypto_scalarmult_BYTES);
static_assert(sizeof kProtocolName - 1 <= kHashLen, "the name is padded to HASHLEN, not hashed");

// ---------------------------------------------------------------- SymmetricState

void initialize_symmetric(SymmetricState* ss) {
  // The zeros supply the padding after the name, which is copied without its NUL. No key is set
  // yet, so the cipher would pass data through until the first mix_key.
  std::memset(ss->h, 0, kHashLen);
  std::memcpy(ss->h, kProtocolName, sizeof kProtocolName - 1);
  std::memcpy(ss->ck, ss->h, kHashLen);
  cipher_init(&ss->cs, nullptr);
}

// The new hash goes to a local first because ss->h is also part of the input.
void mix_hash(SymmetricState* ss, const std::uint8_t* data, std::size_t len) {
  std::uint8_t h[kHashLen];
  noise_hash({ss->h, kHashLen, data, len}, h);
  std::memcpy(ss->h, h, kHashLen);
}

// Each call replaces the chaining key and the cipher key, and cipher_init sets the nonce back to
// 0. That reset is sound only because the key is new.
void mix_key(SymmetricState* ss, const std::uint8_t* ikm, std::size_t len) {
  std::uint8_t ck[kHashLen];
  std::uint8_t temp_k[kHashLen];
  noise_hkdf(ss->ck, ikm, len, ck, temp_k, nullptr);
  std::memcpy(ss->ck, ck, kHashLen);
  // HASHLEN is 64: the key is the first 32 bytes.
  cipher_init(&ss->cs, temp_k);
  sodium_memzero(ck, sizeof ck);
  sodium_memzero(temp_k, sizeof temp_k);
}

// out receives len bytes, plus the tag once a key is set.
bool encrypt_and_hash(SymmetricState* ss, const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
  if (!cipher_encrypt(&ss->cs, ss->h, kHashLen, in, len, out)) return false;
  // The hash takes in the ciphertext with its tag, which is what the reader has as well: a 32-byte
  // static key adds 48 bytes.
  mix_hash(ss, out, len + (ss->cs.has_key ? kTagLen : 0));
  return true;
}

// in holds len bytes (the tag included once a key is set).
bool decrypt_and_hash(SymmetricState* ss, const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
  std::uint8_t h[kHashLen];
  std::memcpy(h, ss->h, kHashLen);
  if (!cipher_decrypt(&ss->cs, h, kHashLen, in, len, out)) return false;
  // Reads the ciphertext again after decryption, so out must not overlap in.
  mix_hash(ss, in, len);
  return true;
}

// ---------------------------------------------------------------- tokens

bool dh(const std::uint8_t priv[kDhLen], const std::uint8_t pub[kDhLen], std::uint8_t out[kDhLen]) {
  // libsodium refuses a result of all zeros (a low-order point).
  return crypto_scalarmult(out, priv, pub) == 0;
}

// On a refused result the symmetric state is left as it was, and the callers give up the
// handshake.
bool mix_dh(SymmetricState* ss, const std::uint8_t priv[kDhLen], const std::uint8_t pub[kDhLen]) {
  std::uint8_t shared[kDhLen];
  const bool ok = dh(priv, pub, shared);
  if (ok) mix_key(ss, shared, kDhLen);
  sodium_memzero(shared, sizeof shared);
  return ok;
}

// The step is set after the wipe, which would otherwise erase it. In kFailed neither turn test
// holds, so every later write or read fails too.
long fail(Handshake* hs) {
  handshake_clear(hs);
  hs->step = Step::kFailed;
  return -1;
}

// The initiator writes the first message and the responder the second; in any other step or role a
// write ends the handshake.
bool my_turn_to_write(const Handshake& hs) {
  return (hs.step == Step::kFirst && hs.role == Role::kInitiator) ||
         (hs.step == Step::kSecond && hs.role == Role::kResponder);
}

bool my_turn_to_read(const Handshake& hs) {
  return (hs.step == Step::kFirst && hs.role == Role::kResponder) ||
         (hs.step == Step::kSecond && hs.role == Role::kInitiator);
}

// e: a fresh ephemeral key unless fixed in advance, sent in the clear.
bool write_e(Handshake* hs, std::uint8_t* out) {
  if (!hs->has_e) x25519_generate(&hs->e);
  hs->has_e = true;
  std::memcpy(out, hs->e.pub, kDhLen);
  mix_hash(&hs->ss, hs->e.pub, kDhLen);
  return true;
}

void read_e(Handshake* hs, const std::uint8_t* in) {
  std::memcpy(hs->re, in, kDhLen);
  mix_hash(&hs->ss, hs->re, kDhLen);
}

// -> e, es, s, ss, payload
bool write_first(Handshake* hs, const std::uint8_t* payload, std::size_t len, std::uint8_t* out) {
  // The message is laid out as 32 bytes of ephemeral key, 48 of sealed static key, then the
  // payload and its tag from offset 80. The static key is sealed under the first shared secret,
  // the payload under a key that also depends on the second.
  write_e(hs, out);
  if (!mix_dh(&hs->ss, hs->e.priv, hs->rs)) return false;
  if (!encrypt_and_hash(&hs->ss, hs->s.pub, kDhLen, out + kDhLen)) return false;
  if (!mix_dh(&hs->ss, hs->s.priv, hs->rs)) return false;
  return encrypt_and_hash(&hs->ss, payload, len, out + 2 * kDhLen + kTagLen);
}

// Mirrors write_first with the other half of each key pair. The initiator's static key becomes
// known only at the first decryption, which fills hs->rs for the mix_dh that follows. The length
// left for the payload relies on handshake_read having refused shorter messages.
bool read_first(Handshake* hs, const std::uint8_t* msg, std::size_t len, std::uint8_t* payload) {
  read_e(hs, msg);
  if (!mix_dh(&hs->ss, hs->s.priv, hs->re)) return false;
  if (!decrypt_and_hash(&hs->ss, msg + kDhLen, kDhLen + kTagLen, hs->rs)) return false;
  if (!mix_dh(&hs->ss, hs->s.priv, hs->rs)) return false;
  const std::size_t at = 2 * kDhLen + kTagLen;
  return decrypt_and_hash(&hs->ss, msg + at, len - at, payload);
}

// <- e, ee, se, payload
bool write_second(Handshake* hs, const std::uint8_t* payload, std::size_t len, std::uint8_t* out) {
  write_e(hs, out);
  if (!mix_dh(&hs->ss, hs->e.priv, hs->re)) return false;
  // Pairs this ephemeral key with the initiator's static key; read_second reaches the same secret
  // from s.priv and re. The order of the two mixes must match there.
  if (!mix_dh(&hs->ss, hs->e.priv, hs->rs)) return false;
  return encrypt_and_hash(&hs->ss, payload, len, out + kDhLen);
}

bool read_second(Handshake* hs, const std::uint8_t* msg, std::size_t len, std::uint8_t* payload) {
  read_e(hs, msg);
  if (!mix_dh(&hs->ss, hs->e.priv, hs->re)) return false;
  if (!mix_dh(&hs->ss, hs->s.priv, hs->re)) return false;
  return decrypt_and_hash(&hs->ss, msg + kDhLen, len - kDhLen, payload);
}

}  // namespace

bool x25519_public(const std::uint8_t priv[kDhLen], std::uint8_t pub[kDhLen]) {
  return crypto_scalarmult_base(pub, priv) == 0;
}

// Draws again in the unlikely case that no public key can be computed, so the pair is complete on
// return.
void x25519_generate(KeyPair* kp) {
  sodium_ready();
  do {
    randombytes_buf(kp->priv, kDhLen);
  } while (!x25519_public(kp->priv, kp->pub));
}

// Starts from a wiped record, so a handshake can be reused. rs is read for the initiator only; the
// responder learns its peer's key from the first message.
void handshake_init(Handshake* hs, Role role, const std::uint8_t* prologue, std::size_t prologue_len,
                    const KeyPair& s, const std::uint8_t* rs) {
  sodium_memzero(hs, sizeof *hs);
  hs->role = role;
  hs->step = Step::kFirst;
  hs->s = s;
  initialize_symmetric(&hs->ss);
  mix_hash(&hs->ss, prologue, prologue_len);
  // The pre-message <- s: the responder's static public key.
  if (role == Role::kInitiator) {
    std::memcpy(hs->rs, rs, kDhLen);
    // Both roles mix in the same 32 bytes, the initiator from rs and the responder from its own
    // pair. An initiator with the wrong key for the responder therefore fails at the first
    // decryption.
    mix_hash(&hs->ss, hs->rs, kDhLen);
  } else {
    mix_hash(&hs->ss, hs->s.pub, kDhLen);
  }
}

// Call it between handshake_init, which wipes the record, and handshake_write. If no public key
// can be computed, has_e stays false and write_e generates a fresh pair.
void handshake_set_ephemeral(Handshake* hs, const std::uint8_t priv[kDhLen]) {
  std::memcpy(hs->e.priv, priv, kDhLen);
  hs->has_e = x25519_public(hs->e.priv, hs->e.pub);
}

long handshake_write(Handshake* hs, const std::uint8_t* payload, std::size_t payload_len, std::uint8_t* out,
                     std::size_t out_cap) {
  if (!my_turn_to_write(*hs)) return fail(hs);
  // Kept in a local because the step decides the overhead, the message function and the next step
  // alike.
  const bool first = hs->step == Step::kFirst;
  const std::size_t total = payload_len + (first ? kFirstMessageOverhead : kSecondMessageOverhead);
  if (total > out_cap || total > kMaxMessage) return fail(hs);
  const bool ok = first ? write_first(hs, payload, payload_len, out) : write_second(hs, payload, payload_len, out);
  if (!ok) return fail(hs);
  hs->step = first ? Step::kSecond : Step::kDone;
  return static_cast<long>(total);
}

long handshake_read(Handshake* hs, const std::uint8_t* msg, std::size_t msg_len, std::uint8_t* payload,
                    std::size_t payload_cap) {
  if (!my_turn_to_read(*hs)) return fail(hs);
  const bool first = hs->step == Step::kFirst;
  const std::size_t overhead = first ? kFirstMessageOverhead : kSecondMessageOverhead;
  // The lower bound is tested first, so the subtraction cannot wrap. The last test also keeps the
  // wipe below within the payload buffer.
  if (msg_len < overhead || msg_len > kMaxMessage || msg_len - overhead > payload_cap) return fail(hs);
  const bool ok = first ? read_first(hs, msg, msg_len, payload) : read_second(hs, msg, msg_len, payload);
  if (!ok) {
    sodium_memzero(payload, msg_len - overhead);
    return fail(hs);
  }
  hs->step = first ? Step::kSecond : Step::kDone;
  return static_cast<long>(msg_len - overhead);
}

// Works only after both messages. The sides swap the two keys, so what the initiator sends under
// k1 the responder receives under k1. Each output is a full hash long, of which cipher_init takes
// the first 32 bytes.
bool handshake_split(Handshake* hs, CipherState* send, CipherState* receive) {
  if (hs->step != Step::kDone) return false;
  std::uint8_t k1[kHashLen];
  std::uint8_t k2[kHashLen];
  noise_hkdf(hs->ss.ck, nullptr, 0, k1, k2, nullptr);
  const bool initiator = hs->role == Role::kInitiator;
  cipher_init(send, initiator ? k1 : k2);
  cipher_init(receive, initiator ? k2 : k1);
  sodium_memzero(k1, sizeof k1);
  sodium_memzero(k2, sizeof k2);
  // The split wipes what it derived the keys from, so it is done once per handshake. The static
  // keys and the hash stay in the record until handshake_clear.
  sodium_memzero(hs->ss.ck, kHashLen);
  cipher_clear(&hs->ss.cs);
  sodium_memzero(&hs->e, sizeof hs->e);
  return true;
}

void handshake_clear(Handshake* hs) { sodium_memzero(hs, sizeof *hs); }

}  // namespace corvane::secure
