// The body digest: XXH3-128 of the body in its canonical form, the same
// however the body is sliced and wherever its record is moved meanwhile.
#include "transfer/body_digest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

namespace {

using namespace corvane::transfer;

std::vector<unsigned char> body(std::size_t n) {
  std::vector<unsigned char> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 131 + i / 251) & 0xFF);
  return b;
}

// libxxhash's one-shot hash of the whole body, canonical (big-endian).
std::vector<unsigned char> one_shot(const std::vector<unsigned char>& b) {
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, XXH3_128bits(b.data(), b.size()));
  return std::vector<unsigned char>(c.digest, c.digest + sizeof c.digest);
}

// Known answers: the empty body's XXH3-128 (seed 0) as published with the
// algorithm, and agreement with the one-shot hash for other lengths.
TEST(BodyDigest, IsXxh3Of128BitsCanonical) {
  BodyDigest d;
  body_digest_init(&d);
  body_digest_final(&d);
  const unsigned char empty[16] = {0x99, 0xaa, 0x06, 0xd3, 0x01, 0x47, 0x98, 0xd8,
                                   0x60, 0x01, 0xc3, 0x24, 0x46, 0x8d, 0x49, 0x7f};
  EXPECT_EQ(std::memcmp(d.digest, empty, 16), 0);
  for (std::size_t n : {1u, 16u, 129u, 240u, 241u, 1024u, 100000u}) {
    SCOPED_TRACE(n);
    const auto b = body(n);
    body_digest_init(&d);
    body_digest_update(&d, b.data(), b.size());
    body_digest_final(&d);
    EXPECT_EQ(std::vector<unsigned char>(d.digest, d.digest + 16), one_shot(b));
  }
}

// Sliced as the ends slice it, and the record copied to an address of
// another alignment between slices: the same digest.
TEST(BodyDigest, SlicesAndMovesDoNotChangeIt) {
  const auto b = body(300000);
  const auto want = one_shot(b);
  const struct {
    const char* what;
    std::size_t slice;
    bool move;
  } cases[] = {{"one byte, then 4 KiB slices", 4096, false},
               {"odd slices", 977, false},
               {"odd slices, moved between them", 977, true},
               {"large slices, moved between them", 65536, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Room for the record at every offset of a 64-byte line.
    std::vector<unsigned char> arena(sizeof(BodyDigest) * 2 + 128);
    std::size_t at = 0;
    auto* d = reinterpret_cast<BodyDigest*>(arena.data() + at);
    body_digest_init(d);
    body_digest_update(d, b.data(), 1);
    for (std::size_t off = 1; off < b.size(); off += c.slice) {
      body_digest_update(d, b.data() + off, std::min(c.slice, b.size() - off));
      if (c.move) {
        const std::size_t to = at == 0 ? sizeof(BodyDigest) + 8 + (off % 7) * 8 : 0;
        std::memmove(arena.data() + to, arena.data() + at, sizeof(BodyDigest));
        at = to;
        d = reinterpret_cast<BodyDigest*>(arena.data() + at);
      }
    }
    body_digest_final(d);
    EXPECT_EQ(std::vector<unsigned char>(d->digest, d->digest + 16), want);
  }
}

}  // namespace
