// A listener's bounds divided among its worker processes: the parts add up
// to the whole listener's, none is empty, and a worker's handshake limit
// holds its part.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

#include "transfer/handshake_limit.h"
#include "transfer/protocol.h"
#include "transfer/workers.h"

namespace corvane::transfer {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

TEST(WorkerShare, PartsAddUpToTheWholeAndNoneIsEmpty) {
  struct Case {
    std::uint64_t whole;
    std::uint32_t count;
  };
  constexpr Case kCases[] = {{64, 1},   {64, 4},   {64, 15}, {16, 16}, {17, 16},
                             {2000, 3}, {kDefaultBufferBytes, 7}, {5, 5}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.whole) + " over " + std::to_string(c.count));
    std::uint64_t sum = 0;
    std::uint64_t least = ~std::uint64_t{0};
    std::uint64_t most = 0;
    for (std::uint32_t i = 0; i < c.count; ++i) {
      const std::uint64_t part = share_of(c.whole, c.count, i);
      sum += part;
      least = part < least ? part : least;
      most = part > most ? part : most;
    }
    EXPECT_EQ(sum, c.whole);
    EXPECT_GE(least, 1u);
    // As even as whole numbers allow.
    EXPECT_LE(most - least, 1u);
  }
}

// Each worker's configuration for a listener of the defaults, and of
// bounds given: slots, bytes and handshake rates add up to the whole; the
// bound per activity is no more than the worker's buffer; the rest is the
// listener's.
TEST(WorkerShare, EveryBoundOfTheWholeListenerIsDivided) {
  ListenConfig given{};
  given.max_transfers = 5;
  given.max_buffer_bytes = 40 << 20;
  given.max_call_bytes = 32 << 20;
  given.once = true;
  given.integrity = true;
  struct Case {
    ListenConfig whole;
    std::uint32_t count;
    std::uint64_t buffer;
  };
  const Case kCases[] = {
      {ListenConfig{}, 4, kDefaultBufferBytes},
      {ListenConfig{}, 16, kDefaultBufferBytes},
      {given, 5, 40 << 20},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.count);
    ListenConfig whole = c.whole;
    if (whole.max_transfers == 0) whole.max_transfers = kDefaultMaxTransfers;
    std::uint64_t slots = 0, buffer = 0;
    HandshakeRates sum{};
    for (std::uint32_t i = 0; i < c.count; ++i) {
      const ListenConfig w = worker_config(whole, c.count, i);
      slots += w.max_transfers;
      buffer += w.max_buffer_bytes;
      EXPECT_GE(w.max_transfers, 1u);
      EXPECT_LE(w.max_call_bytes, w.max_buffer_bytes);
      EXPECT_GE(w.handshake_rates.rate, 1u);
      sum.burst += w.handshake_rates.burst;
      sum.rate += w.handshake_rates.rate;
      sum.global_burst += w.handshake_rates.global_burst;
      sum.global_rate += w.handshake_rates.global_rate;
      EXPECT_EQ(w.once, whole.once);
      EXPECT_EQ(w.integrity, whole.integrity);
    }
    EXPECT_EQ(slots, whole.max_transfers);
    EXPECT_EQ(buffer, c.buffer);
    EXPECT_EQ(sum.burst, kHandshakeBurst);
    EXPECT_EQ(sum.rate, kHandshakeRate);
    EXPECT_EQ(sum.global_burst, kHandshakeGlobalBurst);
    EXPECT_EQ(sum.global_rate, kHandshakeGlobalRate);
  }
  // One worker is the whole listener, unchanged.
  const ListenConfig one = worker_config(given, 1, 0);
  EXPECT_EQ(one.max_transfers, given.max_transfers);
  EXPECT_EQ(one.max_buffer_bytes, given.max_buffer_bytes);
  EXPECT_EQ(one.handshake_rates.burst, 0u);
}

rpc__addr_t source(std::uint32_t ip) {
  rpc__addr_t a{};
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(ip);
  std::memcpy(&a.sa, &sin, sizeof sin);
  a.len = sizeof sin;
  return a;
}

// A limit given a share reads that share: a source's burst then its rate,
// and all sources' burst; zeros read the whole listener's.
TEST(WorkerShare, AHandshakeLimitHoldsItsShare) {
  struct Case {
    HandshakeRates rates;
    std::uint32_t burst, rate, global_burst;
  };
  constexpr Case kCases[] = {
      {{0, 0, 0, 0}, kHandshakeBurst, kHandshakeRate, kHandshakeGlobalBurst},
      {{8, 4, 64, 500}, 8, 4, 64},
      {{2, 1, 16, 125}, 2, 1, 16},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.burst);
    auto l = std::make_unique<HandshakeLimit>();
    l->rates = c.rates;
    const rpc__addr_t a = source(0x0a000001);
    std::uint32_t first = 0;
    for (int i = 0; i < 1000; ++i) first += limit_source(l.get(), a, kSecond) ? 1 : 0;
    EXPECT_EQ(first, c.burst);
    std::uint32_t later = 0;
    for (std::int64_t t = kSecond; t < 3 * kSecond; t += 10'000) later += limit_source(l.get(), a, t) ? 1 : 0;
    EXPECT_GE(later, 2 * c.rate - 1);
    EXPECT_LE(later, 2 * c.rate);
    auto g = std::make_unique<HandshakeLimit>();
    g->rates = c.rates;
    std::uint32_t all = 0;
    for (int i = 0; i < 100000; ++i) all += limit_global(g.get(), kSecond) ? 1 : 0;
    EXPECT_EQ(all, c.global_burst);
  }
}

}  // namespace
}  // namespace corvane::transfer
