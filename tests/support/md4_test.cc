// MD4 digest.
#include <corvane/md4.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// Checks the MD4 context layout, the digests of known messages and the running bit count. A digest
// always takes the same path: MD4Init, any number of MD4Update calls, then MD4Final, after which
// the result is read from the context's digest field. The tests with cut or shifted input compare
// against digest_of, which hashes the whole message in one update.
static_assert(sizeof(MD4Context) == 104);
static_assert(offsetof(MD4Context, count) == 0);
static_assert(offsetof(MD4Context, state) == 8);
static_assert(offsetof(MD4Context, buffer) == 24);
static_assert(offsetof(MD4Context, digest) == 88);

// Writes the high half of each byte first, so 0x31 becomes "31", the usual printed order of a
// digest.
std::string hex(const unsigned char* p, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += "0123456789abcdef"[p[i] >> 4];
    s += "0123456789abcdef"[p[i] & 15];
  }
  return s;
}

// The pointer is good only while s lives. A temporary made from a literal lasts until the end of
// the full expression, long enough for a single update call.
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string digest_of(const std::string& message) {
  MD4Context c;
  MD4Init(&c);
  MD4Update(&c, bytes(message), static_cast<std::uint32_t>(message.size()));
  MD4Final(&c);
  return hex(c.digest, sizeof c.digest);
}

TEST(Md4, MatchesKnownDigests) {
  struct Case {
    std::string message;
    const char* digest;
  };
  // Padding adds one marker byte and an 8-byte length, so 55 bytes fill one block exactly (55 + 1
  // + 8 = 64) while 56 need a second. Likewise 119 bytes end at 128, and 120 spill into a third
  // block.
  const Case cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
      // Padding around the block's length field and the block boundary.
      {std::string(55, 'a'), "c889c81dd86c4d2e025778944ea02881"},
      {std::string(56, 'a'), "d5f9a9e9257077a5f08b0b92f348b0ad"},
      {std::string(63, 'a'), "7ea3da77432d44c323671097d1348fc8"},
      {std::string(64, 'a'), "52f5076fabd22680234a3fa9f9dc5732"},
      {std::string(65, 'a'), "330e377bf231f3cacfecc2c182fe7e5b"},
      {std::string(119, 'a'), "e65dd227ccef97fa1d34d70189120f76"},
      {std::string(120, 'a'), "b03ddbd470b47c013e0c7ab2ddd763db"},
      {std::string(1000000, 'a'), "bbce80cc6bb65e5c6745e30d4eeca9a4"},
  };
  for (const Case& c : cases) {
    // Long messages are named by their size, so a failure does not print a million characters.
    SCOPED_TRACE(c.message.size() > 80 ? std::to_string(c.message.size()) + " bytes" : c.message);
    EXPECT_EQ(digest_of(c.message), c.digest);
  }
}

// Any cutting of a message into updates, zero-length ones among them,
// gives the digest of the whole message in one update.
TEST(Md4, CuttingIntoUpdatesNeverChangesTheDigest) {
  // The fixed seed repeats the same messages and cuts on each run, so a failing round can be
  // reproduced.
  std::mt19937 rng(20240601);
  for (int round = 0; round < 400; ++round) {
    std::vector<unsigned char> message(std::uniform_int_distribution<std::size_t>(0, 700)(rng));
    for (unsigned char& b : message) b = static_cast<unsigned char>(rng());
    const std::string whole = digest_of(std::string(message.begin(), message.end()));

    MD4Context c;
    MD4Init(&c);
    std::size_t at = 0;
    while (at < message.size()) {
      // Zero-length pieces, short ones, and ones spanning several blocks.
      const std::size_t piece =
          std::min(message.size() - at, std::uniform_int_distribution<std::size_t>(0, 3)(rng) == 0
                                            ? std::size_t{0}
                                            : std::uniform_int_distribution<std::size_t>(1, 150)(rng));
      MD4Update(&c, message.data() + at, static_cast<std::uint32_t>(piece));
      at += piece;
    }
    // A null pointer with length zero must be accepted and change nothing. For an empty message
    // this is the only update made.
    MD4Update(&c, nullptr, 0);
    MD4Final(&c);
    ASSERT_EQ(hex(c.digest, 16), whole) << "round " << round << ", " << message.size() << " bytes";
  }
}

TEST(Md4, ByteByByteEqualsOneUpdate) {
  std::string message;
  for (int i = 0; i < 300; ++i) message += static_cast<char>(i * 7);
  MD4Context c;
  MD4Init(&c);
  // ch is overwritten by each pass, so an update has to take in its byte before it returns. The
  // 300 bytes cross four block boundaries and leave 44 over.
  for (char ch : message) MD4Update(&c, reinterpret_cast<const unsigned char*>(&ch), 1);
  MD4Final(&c);
  EXPECT_EQ(hex(c.digest, 16), digest_of(message));
}

TEST(Md4, InputAtAnyAlignment) {
  std::vector<unsigned char> storage(64 * 5 + 8);
  for (std::size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<unsigned char>(i * 31 + 5);
  const std::size_t length = 64 * 5;
  std::string reference;
  // Eight consecutive offsets cover every remainder modulo 8, wherever the storage itself starts.
  // The last one reads up to byte 327 of 328.
  for (std::size_t offset = 0; offset < 8; ++offset) {
    const std::string expected = digest_of(std::string(storage.begin() + static_cast<long>(offset),
                                                       storage.begin() + static_cast<long>(offset + length)));
    MD4Context c;
    MD4Init(&c);
    // Three bytes leave a block partly filled. The next piece needs 61 to complete it, so the
    // following whole block starts at offset + 64 and keeps the alignment under test.
    MD4Update(&c, storage.data() + offset, 3);
    MD4Update(&c, storage.data() + offset + 3, static_cast<std::uint32_t>(length - 3));
    MD4Final(&c);
    EXPECT_EQ(hex(c.digest, 16), expected) << "offset " << offset;
  }
}

TEST(Md4, CountsBitsLowWordFirstAndCarries) {
  MD4Context c;
  MD4Init(&c);
  const std::string data(100, 'x');
  MD4Update(&c, bytes(data), 100);
  EXPECT_EQ(c.count[0], 800u);
  EXPECT_EQ(c.count[1], 0u);

  // Just below a wrap of the low word, at a block boundary.
  c.count[0] = 0xFFFFFE00u;
  c.count[1] = 5;
  // 64 bytes add 512 bits: 0xFFFFFE00 + 0x200 wraps to 0 and carries one into the high word, 5 to
  // 6. The count no longer matches the data hashed, so no digest is taken.
  MD4Update(&c, bytes(data), 64);
  EXPECT_EQ(c.count[0], 0u);
  EXPECT_EQ(c.count[1], 6u);
}

TEST(Md4, FinalLeavesDigestAndInitStartsAgain) {
  MD4Context c;
  MD4Init(&c);
  MD4Update(&c, bytes("abc"), 3);
  MD4Final(&c);
  EXPECT_EQ(hex(c.digest, 16), "a448017aaf21d8525fc10ae87aa6729d");

  // The used context is not cleared by hand: MD4Init alone must reset the count and the four
  // starting words, so that nothing of "abc" reaches the second digest.
  MD4Init(&c);
  EXPECT_EQ(c.count[0], 0u);
  EXPECT_EQ(c.count[1], 0u);
  EXPECT_EQ(c.state[0], 0x67452301u);
  EXPECT_EQ(c.state[1], 0xEFCDAB89u);
  EXPECT_EQ(c.state[2], 0x98BADCFEu);
  EXPECT_EQ(c.state[3], 0x10325476u);
  MD4Update(&c, bytes("message digest"), 14);
  MD4Final(&c);
  EXPECT_EQ(hex(c.digest, 16), "d9130a8164549fe818874806e1c7014b");
}

}  // namespace
