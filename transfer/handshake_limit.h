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

// A listener's share of the rates above, when its bounds are divided among
// worker processes; 0 in a field: the whole (the constant).
struct HandshakeRates {
  std::uint32_t burst;
  std::uint32_t rate;
  std::uint32_t global_burst;
  std::uint32_t global_rate;
};

struct HandshakeLimit {
  HandshakeRates rates;  // zero: kHandshakeBurst, kHandshakeRate, kHandshakeGlobalBurst, kHandshakeGlobalRate
  unsigned char key[crypto_shorthash_KEYBYTES];
  unsigned char cookie_key[crypto_shorthash_KEYBYTES];
  Bucket global;
  Bucket source[kLimitBuckets];
  std::int64_t global_over_ns;  // when the bucket of all sources last ran dry (0: never)
  bool started;
};

// Whether an initiation from `from` may be read at `now`; takes its token.
bool limit_allow(HandshakeLimit* l, const rpc__addr_t& from, std::int64_t now);

// The two checks apart, for the cookie under load: the source's bucket,
// then the bucket of all sources (which notes when it ran dry).
bool limit_source(HandshakeLimit* l, const rpc__addr_t& from, std::int64_t now);
bool limit_global(HandshakeLimit* l, std::int64_t now);
// Under load: the bucket of all sources ran dry less than kCookieLoadNs ago.
bool limit_under_load(const HandshakeLimit* l, std::int64_t now);
// The cookie of `from` (address and port) in the period of `now`, or of the
// period before with `previous`; never 0.
std::uint32_t limit_cookie(HandshakeLimit* l, const rpc__addr_t& from, std::int64_t now, bool previous);

}  // namespace corvane::transfer

#endif
