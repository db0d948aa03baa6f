#include "transfer/handshake_limit.h"

#include <netinet/in.h>

#include <cstring>

#include "transfer/protocol.h"

namespace corvane::transfer {
namespace {

constexpr std::uint64_t kMilli = 1000;

// Refills b at rate a second up to burst, then takes one if it holds one.
bool take(Bucket* b, std::uint32_t burst, std::uint32_t rate, std::int64_t now) {
  const std::uint64_t full = burst * kMilli;
  if (b->at_ns == 0) {
    b->tokens_milli = static_cast<std::uint32_t>(full);
  } else if (now > b->at_ns) {
    const std::uint64_t gained = static_cast<std::uint64_t>(now - b->at_ns) * rate / 1'000'000;
    const std::uint64_t t = b->tokens_milli + gained;
    b->tokens_milli = static_cast<std::uint32_t>(t > full ? full : t);
  }
  b->at_ns = now;
  if (b->tokens_milli < kMilli) return false;
  b->tokens_milli -= kMilli;
  return true;
}

std::uint32_t bucket_of(const HandshakeLimit* l, const rpc__addr_t& from) {
  unsigned char addr[4] = {};
  if (from.sa.sa_family == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, &from.sa, sizeof sin);
    std::memcpy(addr, &sin.sin_addr, sizeof addr);
  }
  unsigned char h[crypto_shorthash_BYTES];
  crypto_shorthash(h, addr, sizeof addr, l->key);
  const std::uint32_t v = std::uint32_t{h[0]} | (std::uint32_t{h[1]} << 8) | (std::uint32_t{h[2]} << 16);
  return v % kLimitBuckets;
}

}  // namespace

bool limit_allow(HandshakeLimit* l, const rpc__addr_t& from, std::int64_t now) {
  if (!l->started) {
    randombytes_buf(l->key, sizeof l->key);
    l->started = true;
  }
  if (now <= 0) now = 1;
  // The source's bucket first: a flood from one source spends only its own.
  if (!take(&l->source[bucket_of(l, from)], kHandshakeBurst, kHandshakeRate, now)) return false;
  return take(&l->global, kHandshakeGlobalBurst, kHandshakeGlobalRate, now);
}

}  // namespace corvane::transfer
