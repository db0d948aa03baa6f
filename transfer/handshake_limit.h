// How many initiations the listener reads: token buckets per IPv4 source
// (kHandshakeBurst, refilled at kHandshakeRate a second) in a table of fixed
// size keyed by a secret hash of the address, and one over all sources
// (kHandshakeGlobalBurst, kHandshakeGlobalRate). Checked before any X25519
// work; plain data of fixed size, nothing allocated.
#ifndef CORVANE_TRANSFER_HANDSHAKE_LIMIT_H
#define CORVANE_TRANSFER_HANDSHAKE_LIMIT_H

#include <corvane/corvane.h>
#include <sodium.h>

#include <cstdint>

namespace corvane::transfer {

constexpr std::uint32_t kLimitBuckets = 4096;

struct Bucket {
  std::uint32_t tokens_milli;  // thousandths of a handshake
  std::int64_t at_ns;          // when the tokens were counted
};

struct HandshakeLimit {
  unsigned char key[crypto_shorthash_KEYBYTES];
  Bucket global;
  Bucket source[kLimitBuckets];
  bool started;
};

// Whether an initiation from `from` may be read at `now`; takes its token.
bool limit_allow(HandshakeLimit* l, const rpc__addr_t& from, std::int64_t now);

}  // namespace corvane::transfer

#endif
