// The cipher pool: a batch run on the pool's threads gives what the jobs
// give run one after another, for batches of every size in a row (a helper
// late for one batch must take nothing of the next).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "secure/cipher_pool.h"

namespace corvane::secure {
namespace {

constexpr std::size_t kLen = 1500;

struct Batch {
  std::vector<unsigned char> header, in, out, tags;
  std::vector<CipherJob> jobs;
};

// n jobs, sealing and opening by turns, each with its own bytes and nonce.
Batch make_batch(std::size_t n, unsigned round, const std::uint8_t* key, std::size_t len = kLen) {
  Batch b;
  b.header.assign(80, static_cast<unsigned char>(round));
  b.in.resize(n * len);
  for (std::size_t i = 0; i < b.in.size(); ++i) b.in[i] = static_cast<unsigned char>(i * 13 + round);
  b.out.assign(n * len, 0);
  b.tags.assign(n * 16, 0);
  for (std::size_t i = 0; i < n; ++i) {
    CipherJob j{i % 2 == 0 ? CipherWork::kSeal : CipherWork::kOpen, b.header.data(), b.in.data() + i * len,
                b.out.data() + i * len, len - i % 7, b.tags.data() + i * 16, {}, key, nullptr};
    j.nonce[4] = static_cast<std::uint8_t>(i);
    j.nonce[5] = static_cast<std::uint8_t>(round);
    b.jobs.push_back(j);
  }
  return b;
}

TEST(CipherPool, ABatchOnThePoolEqualsItsJobsOneByOne) {
  std::uint8_t key[32];
  for (unsigned i = 0; i < sizeof key; ++i) key[i] = static_cast<std::uint8_t>(i * 5);
  CipherPool* pool = cipher_pool_create(kCipherHelpers);
  ASSERT_NE(pool, nullptr);
  const std::size_t sizes[] = {1, kCipherShared - 1, kCipherShared, 7, 64, 2, 33, 64, 5};
  for (unsigned round = 0; round < 40; ++round) {
    const std::size_t n = sizes[round % (sizeof sizes / sizeof sizes[0])];
    SCOPED_TRACE(testing::Message() << "round " << round << ", " << n << " jobs");
    Batch want = make_batch(n, round, key);
    for (const CipherJob& j : want.jobs) cipher_run(j);
    Batch got = make_batch(n, round, key);
    cipher_pool_run(pool, got.jobs.data(), n);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.tags, want.tags);
  }
  cipher_pool_destroy(pool);
  cipher_pool_destroy(nullptr);
}

// Helpers that did less than a quarter of a batch sit out 1, 2, 4, ...
// batches; a batch they did their part of ends it.
TEST(CipherPool, SlackHelpersSitOutLongerAndLonger) {
  HelperBackoff b;
  auto skipped = [&b] {
    unsigned k = 0;
    while (!b.wake()) ++k;
    return k;
  };
  EXPECT_EQ(skipped(), 0u);
  const unsigned want[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 256};
  for (unsigned w : want) {
    b.judge(64, 49);  // the helpers ran 15 of 64: less than a quarter
    EXPECT_EQ(skipped(), w);
  }
  b.judge(64, 48);  // 16 of 64: their part
  EXPECT_EQ(skipped(), 0u);
  b.judge(8, 7);
  EXPECT_EQ(skipped(), 1u) << "started over";
}

TEST(CipherPool, WithoutAPoolTheCallerRunsTheBatch) {
  std::uint8_t key[32] = {1};
  Batch want = make_batch(10, 1, key);
  for (const CipherJob& j : want.jobs) cipher_run(j);
  Batch got = make_batch(10, 1, key);
  cipher_pool_run(nullptr, got.jobs.data(), 10);
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(got.tags, want.tags);
  EXPECT_LE(cipher_helpers(), kCipherHelpers);
}

// The caller's own work runs while the helpers take a batch, for as long as
// jobs are left and it has more; then the caller takes what is left. The
// batch comes out as its jobs one by one either way.
TEST(CipherPool, TheCallersOwnWorkRunsWhileJobsAreLeft) {
  std::uint8_t key[32];
  for (unsigned i = 0; i < sizeof key; ++i) key[i] = static_cast<std::uint8_t>(i + 9);
  // Jobs long enough that the caller comes to its work before the helpers
  // are through, on a fresh pool each time (one that backs off runs alone).
  constexpr std::size_t kLong = 64 << 10;
  struct Work {
    unsigned steps = 0;
    unsigned most;  // steps it has in all
  };
  auto step = [](void* arg) {
    auto* w = static_cast<Work*>(arg);
    if (w->steps == w->most) return false;
    ++w->steps;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return w->steps < w->most;
  };
  struct Case {
    const char* name;
    unsigned most;
    unsigned want_at_least;
  };
  const Case cases[] = {
      {"no work of its own", 0, 0},
      {"one step", 1, 1},
      {"more than the helpers need", 2000, 1},
  };
  unsigned round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Batch want = make_batch(64, 90 + round, key, kLong);
    for (const CipherJob& j : want.jobs) cipher_run(j);
    Batch got = make_batch(64, 90 + round, key, kLong);
    ++round;
    CipherPool* pool = cipher_pool_create(kCipherHelpers);
    ASSERT_NE(pool, nullptr);
    Work w;
    w.most = c.most;
    cipher_pool_run(pool, got.jobs.data(), 64, {step, &w});
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.tags, want.tags);
    EXPECT_GE(w.steps, c.want_at_least);
    // It stops once every job is taken: the helpers took them meanwhile.
    EXPECT_LT(w.steps, 2000u);
    cipher_pool_destroy(pool);
  }
}

}  // namespace
}  // namespace corvane::secure
