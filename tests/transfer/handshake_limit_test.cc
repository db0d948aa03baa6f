// The rate of initiations the listener reads: per source and over all.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

#include "transfer/handshake_limit.h"
#include "transfer/protocol.h"

namespace corvane::transfer {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

rpc__addr_t source(std::uint32_t ip) {
  rpc__addr_t a{};
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(ip);
  std::memcpy(&a.sa, &sin, sizeof sin);
  a.len = sizeof sin;
  return a;
}

// Initiations allowed from `from` among n asked at `now`.
std::uint32_t allowed(HandshakeLimit* l, const rpc__addr_t& from, std::uint32_t n, std::int64_t now) {
  std::uint32_t k = 0;
  for (std::uint32_t i = 0; i < n; ++i) k += limit_allow(l, from, now) ? 1 : 0;
  return k;
}

TEST(HandshakeLimit, OneSourceGetsItsBurstThenItsRate) {
  auto l = std::make_unique<HandshakeLimit>();
  const rpc__addr_t a = source(0x0a000001);
  EXPECT_EQ(allowed(l.get(), a, 1000, kSecond), kHandshakeBurst);
  // Checks close together lose nothing of what the time gives back.
  std::uint32_t later = 0;
  for (std::int64_t t = kSecond; t < 3 * kSecond; t += 10'000) later += allowed(l.get(), a, 1, t);
  EXPECT_GE(later, 2 * kHandshakeRate - 1);
  EXPECT_LE(later, 2 * kHandshakeRate);
}

TEST(HandshakeLimit, AFloodFromOneSourceLeavesAnotherItsShare) {
  auto l = std::make_unique<HandshakeLimit>();
  EXPECT_EQ(allowed(l.get(), source(0x0a000001), 100000, kSecond), kHandshakeBurst);
  // Others keep theirs (two of three, should one share the flood's bucket).
  std::uint32_t others = 0;
  for (std::uint32_t ip = 2; ip < 5; ++ip) others += allowed(l.get(), source(0x0a000000 + ip), 1, kSecond);
  EXPECT_GE(others, 2u);
}

TEST(HandshakeLimit, AllSourcesTogetherAreBounded) {
  auto l = std::make_unique<HandshakeLimit>();
  std::uint32_t total = 0;
  for (std::uint32_t ip = 0; ip < 4 * kHandshakeGlobalBurst; ++ip) total += allowed(l.get(), source(0x0b000000 + ip), 4, kSecond);
  EXPECT_EQ(total, kHandshakeGlobalBurst);
}

}  // namespace
}  // namespace corvane::transfer
