// The Noise Protocol Framework's SymmetricState and HandshakeState for one
// protocol, Noise_IK_25519_ChaChaPoly_BLAKE2b:
//   <- s
//   ...
//   -> e, es, s, ss
//   <- e, ee, se
// The initiator knows the responder's static public key in advance; after
// the two messages both ends Split into one CipherState a direction. The
// whole state is one record, erased on every failure and by
// handshake_clear; every primitive comes from libsodium.
#ifndef CORVANE_SECURE_NOISE_HANDSHAKE_H
#define CORVANE_SECURE_NOISE_HANDSHAKE_H

#include <cstddef>
#include <cstdint>

#include "secure/noise_cipher.h"
#include "secure/noise_hash.h"

namespace corvane::secure {

constexpr char kProtocolName[] = "Noise_IK_25519_ChaChaPoly_BLAKE2b";
constexpr std::size_t kDhLen = 32;
// The first message: e, the encrypted s with its tag, the payload's tag.
constexpr std::size_t kFirstMessageOverhead = kDhLen + kDhLen + kTagLen + kTagLen;
// The second message: e and the payload's tag.
constexpr std::size_t kSecondMessageOverhead = kDhLen + kTagLen;
// Largest message of the framework.
constexpr std::size_t kMaxMessage = 65535;

struct KeyPair {
  std::uint8_t priv[kDhLen];
  std::uint8_t pub[kDhLen];
};

struct SymmetricState {
  CipherState cs;
  std::uint8_t ck[kHashLen];
  std::uint8_t h[kHashLen];
};

enum class Role : std::uint8_t { kInitiator, kResponder };

// Where the handshake stands: the next message to write or read, or done
// (Split may be taken), or failed (the state is erased).
enum class Step : std::uint8_t { kFirst, kSecond, kDone, kFailed };

struct Handshake {
  SymmetricState ss;
  KeyPair s;
  KeyPair e;
  std::uint8_t rs[kDhLen];
  std::uint8_t re[kDhLen];
  bool has_e;  // e set in advance (tests with fixed ephemeral keys)
  Role role;
  Step step;
};

// The public key of a private X25519 key. False for a key whose public key
// comes out all zero.
bool x25519_public(const std::uint8_t priv[kDhLen], std::uint8_t pub[kDhLen]);
// A fresh key pair from libsodium's random source.
void x25519_generate(KeyPair* kp);

// Starts a handshake: Initialize with the prologue, the local static key
// pair and, for the initiator, the responder's static public key (null for
// the responder, which learns the initiator's from the first message).
void handshake_init(Handshake* hs, Role role, const std::uint8_t* prologue, std::size_t prologue_len,
                    const KeyPair& s, const std::uint8_t* rs);
// Fixes the local ephemeral key (test vectors) instead of a fresh one.
void handshake_set_ephemeral(Handshake* hs, const std::uint8_t priv[kDhLen]);

// WriteMessage of the next message this end sends: out receives the
// message, payload_len plus kFirstMessageOverhead or
// kSecondMessageOverhead bytes. Returns that length, or -1 (wrong turn, no
// room, a weak key: the state is then erased and failed).
long handshake_write(Handshake* hs, const std::uint8_t* payload, std::size_t payload_len, std::uint8_t* out,
                     std::size_t out_cap);
// ReadMessage of the next message this end receives: payload receives the
// payload. Returns its length, or -1 (wrong turn, short or long message, a
// bad tag, a weak key: the state is then erased and failed).
long handshake_read(Handshake* hs, const std::uint8_t* msg, std::size_t msg_len, std::uint8_t* payload,
                    std::size_t payload_cap);

// After both messages: the sending and receiving CipherStates of this end
// (the initiator sends with the first of Split, the responder with the
// second). The handshake's chaining key is erased; h stays readable as the
// handshake hash until handshake_clear.
bool handshake_split(Handshake* hs, CipherState* send, CipherState* receive);

// The responder's view of the initiator's static public key after the
// first message; the handshake hash h after both.
inline const std::uint8_t* handshake_remote_static(const Handshake& hs) { return hs.rs; }
inline const std::uint8_t* handshake_hash(const Handshake& hs) { return hs.ss.h; }

void handshake_clear(Handshake* hs);

}  // namespace corvane::secure

#endif
