/*
 * Runs the two-message handshake that keys a secure transfer and turns its result into a
 * packet-protection session. The sender calls write_initiation, then read_grant; the listener
 * calls read_initiation and, only on kOk, write_grant. One Handshake carries the state between an
 * end's two calls, and open_session erases it once the second message is through. Both ends mix
 * the same prologue into the handshake, so they must pass the same activity. The authorized list
 * outlives a handshake: its newest stamp per key is what refuses a repeated initiation.
 */
#include "transfer/secure_session.h"

#include <sodium.h>

#include <atomic>
#include <cstring>

#include "transfer/protocol.h"

namespace corvane::transfer {
namespace {

// The - 1 drops the text's terminating NUL; the 16 bytes are the activity's 4 + 2 + 2 + 1 and the
// 7 of host_part.
constexpr std::size_t kPrologueLen = sizeof kSecurePrologue - 1 + 16;
static_assert(kSecureTrailer == secure__trailer_len, "protocol.h names the protection's trailer");

void write_be(unsigned char* p, std::uint64_t v, int bytes) {
  // Most significant byte first whatever the host's order: v = 0x0102 with bytes = 2 shifts by 8,
  // then by 0, and gives 01 02.
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * (bytes - 1 - i)));
}

// The prologue: the protocol's text and the activity in canonical order.
void prologue_of(const uuid_t& act, unsigned char out[kPrologueLen]) {
  const std::size_t t = sizeof kSecurePrologue - 1;
  std::memcpy(out, kSecurePrologue, t);
  write_be(out + t, act.time_high, 4);
  write_be(out + t + 4, act.time_low, 2);
  write_be(out + t + 6, act.reserved, 2);
  out[t + 8] = act.family;
  std::memcpy(out + t + 9, act.host_part, sizeof act.host_part);
}

// Opens the session of a finished handshake: the initiator sends with the
// first key of Split, the responder with the second.
bool open_session(secure::Handshake* hs, secure__session_t** session) {
  secure::CipherState send{};
  secure::CipherState recv{};
  const bool split = secure::handshake_split(hs, &send, &recv);
  status_t st = 1;
  *session = split ? secure__open(send.k, recv.k, &st) : nullptr;
  // Cleared only after secure__open was given the keys, and after a failed split too: hs is spent
  // whatever the result.
  secure::cipher_clear(&send);
  secure::cipher_clear(&recv);
  secure::handshake_clear(hs);
  return *session != nullptr;
}

// Records stamp as the key's newest if it is later than the one there, in
// one step whoever else takes stamps of the same list at the same time.
bool take_stamp(AuthorizedKey* k, std::uint64_t stamp) {
  std::atomic_ref<std::uint64_t> newest(k->newest);
  std::uint64_t seen = newest.load();
  do {
    // A failed exchange reloads seen, so this test meets the current value: if 7 gets in first, a
    // competing 6 is refused, and so is a second 7.
    if (stamp <= seen) return false;
  } while (!newest.compare_exchange_weak(seen, stamp));
  return true;
}

// The authorized key equal to k, compared in constant time over every line.
AuthorizedKey* find_key(ListenSecure* keys, const std::uint8_t* k) {
  AuthorizedKey* found = nullptr;
  for (std::uint32_t i = 0; i < keys->count; ++i) {
    // The loop goes on after a match, so the number of comparisons does not tell which line
    // matched. Of duplicate lines the first wins, and its newest is the one that counts.
    const bool same = sodium_memcmp(keys->keys[i].key, k, secure::kDhLen) == 0;
    if (same && found == nullptr) found = &keys->keys[i];
  }
  return found;
}

}  // namespace

status_t register_secure() {
  status_t st = 0;
  secure__register(kSecureType, &st);
  return st;
}

long write_initiation(secure::Handshake* hs, const SendSecure& keys, const uuid_t& act, const unsigned char* announce,
                      std::size_t n, unsigned char* out, std::size_t cap) {
  std::uint8_t stamp[secure::kTai64nLen];
  // The stamp follows this host's clock: if that is set back, the listener answers kOldTimestamp
  // until it passes the last stamp accepted.
  secure::tai64n_now(stamp);
  return write_initiation_at(hs, keys, act, stamp, announce, n, out, cap);
}

long write_initiation_at(secure::Handshake* hs, const SendSecure& keys, const uuid_t& act,
                         const std::uint8_t stamp[secure::kTai64nLen], const unsigned char* announce, std::size_t n,
                         unsigned char* out, std::size_t cap) {
  unsigned char prologue[kPrologueLen];
  prologue_of(act, prologue);
  secure::handshake_init(hs, secure::Role::kInitiator, prologue, sizeof prologue, keys.local, keys.peer);
  unsigned char payload[secure::kTai64nLen + kAnnounceFixedSize + kMaxNameLen];
  // hs is already set up here, so after this -1 clearing it is left to the caller.
  if (n > sizeof payload - secure::kTai64nLen) return -1;
  std::memcpy(payload, stamp, secure::kTai64nLen);
  std::memcpy(payload + secure::kTai64nLen, announce, n);
  return secure::handshake_write(hs, payload, secure::kTai64nLen + n, out, cap);
}

long read_grant(secure::Handshake* hs, const unsigned char* msg, std::size_t n, unsigned char* payload,
                std::size_t cap, secure__session_t** session) {
  *session = nullptr;
  if (hs->step != secure::Step::kSecond) return -1;
  secure::Handshake trial;
  std::memcpy(&trial, hs, sizeof trial);
  const long got = secure::handshake_read(&trial, msg, n, payload, cap);
  if (got < 0) {
    secure::handshake_clear(&trial);
    return -1;
  }
  // From here the trial copy alone carries the handshake, and open_session erases it. If that
  // fails, the -1 differs from those above: hs is gone and no later grant can be read with it.
  secure::handshake_clear(hs);
  return open_session(&trial, session) ? got : -1;
}

InitiationVerdict read_initiation(secure::Handshake* hs, ListenSecure* keys, const uuid_t& act,
                                  const unsigned char* msg, std::size_t n, unsigned char* payload, std::size_t cap,
                                  std::size_t* len, AuthorizedKey** key, std::uint8_t remote[secure::kDhLen]) {
  *key = nullptr;
  *len = 0;
  std::memset(remote, 0, secure::kDhLen);
  unsigned char prologue[kPrologueLen];
  prologue_of(act, prologue);
  secure::handshake_init(hs, secure::Role::kResponder, prologue, sizeof prologue, keys->local, nullptr);
  unsigned char plain[secure::kTai64nLen + kAnnounceFixedSize + kMaxNameLen];
  const long got = secure::handshake_read(hs, msg, n, plain, sizeof plain);
  // The first test also catches a negative got, so the subtraction in the second cannot wrap.
  if (got < static_cast<long>(secure::kTai64nLen) || static_cast<std::size_t>(got) - secure::kTai64nLen > cap) {
    secure::handshake_clear(hs);
    sodium_memzero(plain, sizeof plain);
    return InitiationVerdict::kMalformed;
  }
  // Copied before any later refusal clears hs, so the caller can still name the sender.
  std::memcpy(remote, secure::handshake_remote_static(*hs), secure::kDhLen);
  AuthorizedKey* k = find_key(keys, remote);
  if (k == nullptr) {
    secure::handshake_clear(hs);
    sodium_memzero(plain, sizeof plain);
    return InitiationVerdict::kUnknownKey;
  }
  *key = k;
  // Comes after the read, the length check and the key lookup, so a message refused by those
  // leaves newest untouched.
  if (!take_stamp(k, secure::tai64n_packed(plain))) {
    secure::handshake_clear(hs);
    sodium_memzero(plain, sizeof plain);
    return InitiationVerdict::kOldTimestamp;
  }
  *len = static_cast<std::size_t>(got) - secure::kTai64nLen;
  std::memcpy(payload, plain + secure::kTai64nLen, *len);
  sodium_memzero(plain, sizeof plain);
  return InitiationVerdict::kOk;
}

long write_grant(secure::Handshake* hs, const unsigned char* payload, std::size_t n, unsigned char* out,
                 std::size_t cap, secure__session_t** session) {
  *session = nullptr;
  const long wrote = secure::handshake_write(hs, payload, n, out, cap);
  if (wrote < 0) {
    secure::handshake_clear(hs);
    return -1;
  }
  // out already holds the message when this fails; the -1 means it must not be sent, as there is
  // no session behind it.
  if (!open_session(hs, session)) return -1;
  // The listener opens every body it reads into its place (a call's buffer,
  // the closing body) with secure__open_body (open_body_ahead).
  secure__defer_bodies(*session);
  return wrote;
}

}  // namespace corvane::transfer
