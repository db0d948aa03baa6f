// The secure transfer's handshake at both ends (protocol.h, "Secure
// transfers"): the initiation the sender writes and the listener reads, the
// grant the listener writes and the sender reads, and the packet-protection
// session each end opens from the handshake's Split. Plain data and plain
// functions: a fault may abandon a Handshake, which its owner erases in the
// landing (handshake_clear).
#ifndef CORVANE_TRANSFER_SECURE_SESSION_H
#define CORVANE_TRANSFER_SECURE_SESSION_H

#include <corvane/corvane.h>
#include <corvane/secure.h>

#include <cstddef>
#include <cstdint>

#include "secure/noise_handshake.h"
#include "secure/tai64n.h"

namespace corvane::transfer {

constexpr std::size_t kCommentMax = 64;

// One key of the listener's authorized list, with the latest time stamp it
// accepted from it: packed (secure::tai64n_packed), 0 before the first, and
// compared and replaced in one atomic step, so that processes sharing the
// list (a listener's workers) accept each stamp once between them.
struct AuthorizedKey {
  std::uint8_t key[secure::kDhLen];
  char comment[kCommentMax + 1];  // "" when the line had none
  alignas(8) std::uint64_t newest;
};

// The listener's keys: its own pair and the senders it serves. The core
// keeps the time stamps in `keys`, which stays the caller's.
struct ListenSecure {
  secure::KeyPair local;
  AuthorizedKey* keys;
  std::uint32_t count;
};

// The sender's keys: its own pair and the listener's public key.
struct SendSecure {
  secure::KeyPair local;
  std::uint8_t peer[secure::kDhLen];
};

// Registers the packet protection as kSecureType; 0 or its status.
status_t register_secure();

// The initiation of activity act, announcement `announce` (n bytes): IK
// message 1 into out (cap bytes), its length or -1. hs is left waiting for
// the grant.
long write_initiation(secure::Handshake* hs, const SendSecure& keys, const uuid_t& act, const unsigned char* announce,
                      std::size_t n, unsigned char* out, std::size_t cap);
// The same with the time stamp given (a peer built by hand in the tests).
long write_initiation_at(secure::Handshake* hs, const SendSecure& keys, const uuid_t& act,
                         const std::uint8_t stamp[secure::kTai64nLen], const unsigned char* announce, std::size_t n,
                         unsigned char* out, std::size_t cap);

// The grant: reads IK message 2 with a copy of hs, so that a forged one
// leaves hs as it was. On success the payload (the acknowledgement) is in
// payload, *session is open, hs is erased, and the payload's length is
// returned; else -1.
long read_grant(secure::Handshake* hs, const unsigned char* msg, std::size_t n, unsigned char* payload,
                std::size_t cap, secure__session_t** session);

enum class InitiationVerdict : std::uint8_t {
  kOk,
  kMalformed,     // not a message of the protocol: a bad tag, a wrong length, a weak key
  kUnknownKey,    // the sender's key is in no line of the authorized list
  kOldTimestamp,  // not later than the last accepted from that key
};

// Reads an initiation of activity act into hs; the payload after the time
// stamp (the announcement) goes to payload, its length to *len; *key the
// authorized key it came from (kOk, kOldTimestamp), else null; remote the
// sender's static public key once read (kUnknownKey too), else zeros. The
// time stamp is recorded as the key's latest only with kOk.
InitiationVerdict read_initiation(secure::Handshake* hs, ListenSecure* keys, const uuid_t& act,
                                  const unsigned char* msg, std::size_t n, unsigned char* payload, std::size_t cap,
                                  std::size_t* len, AuthorizedKey** key, std::uint8_t remote[secure::kDhLen]);

// After a kOk initiation: IK message 2 with payload (the acknowledgement)
// into out, and the listener's session opened in *session, deferring its
// bodies (secure__defer_bodies: every body read from it is opened with
// secure__open_body, or secure/open_ahead.h's open_body_ahead). Returns the
// message's length, or -1 (hs erased either way).
long write_grant(secure::Handshake* hs, const unsigned char* payload, std::size_t n, unsigned char* out,
                 std::size_t cap, secure__session_t** session);

}  // namespace corvane::transfer

#endif
