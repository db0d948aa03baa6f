/*
 * Decides with token buckets whether a handshake may go on, and derives cookies bound to a
 * sender's address and port. limit_allow asks the source's bucket before the shared one, so a
 * refusal by the shared one still costs the source its token. All state lives in the caller's
 * HandshakeLimit, which is changed without locking and may start out zeroed.
 */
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
  // A time of 0 marks a bucket not yet used, which starts full; callers therefore raise a now of 0
  // or less to 1.
  if (b->at_ns == 0) {
    b->tokens_milli = static_cast<std::uint32_t>(full);
    b->at_ns = now;
  } else if (now > b->at_ns) {
    // The clock moves on only by what was gained: no fraction is lost to
    // checks that come close together.
    const std::uint64_t gained = static_cast<std::uint64_t>(now - b->at_ns) * rate / 1'000'000;
    // At rate 300, 5000 ns gain 1 thousandth (1.5 rounded down) and the clock moves 3333 ns,
    // leaving 1667 ns to count next time. A full bucket drops the excess time instead.
    if (gained != 0) {
      const std::uint64_t t = b->tokens_milli + gained;
      b->tokens_milli = static_cast<std::uint32_t>(t > full ? full : t);
      b->at_ns = t > full ? now : b->at_ns + static_cast<std::int64_t>(gained * 1'000'000 / rate);
    }
  }
  if (b->tokens_milli < kMilli) return false;
  b->tokens_milli -= kMilli;
  return true;
}

// Addresses that hash alike share a bucket, and a sender that is not IPv4 counts as 0.0.0.0.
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

// Keys are drawn once, on first use: a new cookie key would void the cookies already given out.
void start(HandshakeLimit* l) {
  if (l->started) return;
  randombytes_buf(l->key, sizeof l->key);
  randombytes_buf(l->cookie_key, sizeof l->cookie_key);
  l->started = true;
}

std::uint32_t or_whole(std::uint32_t share, std::uint32_t whole) { return share != 0 ? share : whole; }

}  // namespace

bool limit_source(HandshakeLimit* l, const rpc__addr_t& from, std::int64_t now) {
  start(l);
  return take(&l->source[bucket_of(l, from)], or_whole(l->rates.burst, kHandshakeBurst),
              or_whole(l->rates.rate, kHandshakeRate), now <= 0 ? 1 : now);
}

bool limit_global(HandshakeLimit* l, std::int64_t now) {
  if (now <= 0) now = 1;
  if (take(&l->global, or_whole(l->rates.global_burst, kHandshakeGlobalBurst),
           or_whole(l->rates.global_rate, kHandshakeGlobalRate), now)) {
    return true;
  }
  l->global_over_ns = now;
  return false;
}

bool limit_allow(HandshakeLimit* l, const rpc__addr_t& from, std::int64_t now) {
  // The source's bucket first: a flood from one source spends only its own.
  return limit_source(l, from, now) && limit_global(l, now);
}

bool limit_under_load(const HandshakeLimit* l, std::int64_t now) {
  return l->global_over_ns != 0 && now - l->global_over_ns < kCookieLoadNs;
}

std::uint32_t limit_cookie(HandshakeLimit* l, const rpc__addr_t& from, std::int64_t now, bool previous) {
  start(l);
  unsigned char in[4 + 2 + 8] = {};
  if (from.sa.sa_family == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, &from.sa, sizeof sin);
    std::memcpy(in, &sin.sin_addr, 4);
    std::memcpy(in + 4, &sin.sin_port, 2);
  }
  // The period number is hashed in, so a cookie changes with each period; in period 7, previous
  // gives that of period 6.
  const std::uint64_t period = static_cast<std::uint64_t>(now) / kCookiePeriodNs - (previous ? 1 : 0);
  for (int i = 0; i < 8; ++i) in[6 + i] = static_cast<unsigned char>(period >> (8 * i));
  unsigned char h[crypto_shorthash_BYTES];
  crypto_shorthash(h, in, sizeof in, l->cookie_key);
  const std::uint32_t c = std::uint32_t{h[0]} | (std::uint32_t{h[1]} << 8) | (std::uint32_t{h[2]} << 16) |
                          (std::uint32_t{h[3]} << 24);
  return c == 0 ? 1 : c;
}

}  // namespace corvane::transfer
