// MD4 digest: three rounds of 16 steps over 64-byte blocks of 16
// little-endian words.
#include <corvane/md4.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"

namespace {

constexpr std::uint32_t kInit[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
constexpr std::uint32_t kRound2 = 0x5A827999u;
constexpr std::uint32_t kRound3 = 0x6ED9EBA1u;

constexpr std::uint32_t rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }
// Written so that x, the word computed last, enters as late as possible:
// the parts of y and z alone are ready before it.
constexpr std::uint32_t f(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); }
// The majority of x, y, z as two parts with no bit in common, so that the
// part without x is added to the sum before x is known.
constexpr std::uint32_t g_without_x(std::uint32_t y, std::uint32_t z) { return y & z; }
constexpr std::uint32_t g_with_x(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x & (y ^ z); }
constexpr std::uint32_t h(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ (y ^ z); }

// One step; word k of the block is read where it lies, little-endian.
#define CORVANE_MD4_WORD(k) corvane::bytes::load32_le(block + 4 * (k))
#define CORVANE_MD4_STEP(fn, a, b, c, d, k, s, add) \
  (a) = rotl(fn((b), (c), (d)) + ((a) + CORVANE_MD4_WORD(k) + (add)), (s))
#define CORVANE_MD4_ROUND1(k)                   \
  CORVANE_MD4_STEP(f, a, b, c, d, (k) + 0, 3, 0);  \
  CORVANE_MD4_STEP(f, d, a, b, c, (k) + 1, 7, 0);  \
  CORVANE_MD4_STEP(f, c, d, a, b, (k) + 2, 11, 0); \
  CORVANE_MD4_STEP(f, b, c, d, a, (k) + 3, 19, 0)
#define CORVANE_MD4_STEP2(a, b, c, d, k, s) \
  (a) = rotl(g_with_x((b), (c), (d)) + ((a) + CORVANE_MD4_WORD(k) + kRound2 + g_without_x((c), (d))), (s))
#define CORVANE_MD4_ROUND2(k)                   \
  CORVANE_MD4_STEP2(a, b, c, d, (k) + 0, 3);  \
  CORVANE_MD4_STEP2(d, a, b, c, (k) + 4, 5);  \
  CORVANE_MD4_STEP2(c, d, a, b, (k) + 8, 9);  \
  CORVANE_MD4_STEP2(b, c, d, a, (k) + 12, 13)
#define CORVANE_MD4_ROUND3(k)                          \
  CORVANE_MD4_STEP(h, a, b, c, d, (k) + 0, 3, kRound3);  \
  CORVANE_MD4_STEP(h, d, a, b, c, (k) + 8, 9, kRound3);  \
  CORVANE_MD4_STEP(h, c, d, a, b, (k) + 4, 11, kRound3); \
  CORVANE_MD4_STEP(h, b, c, d, a, (k) + 12, 15, kRound3)

// Compresses count 64-byte blocks, read from wherever they lie (the
// caller's input or the context buffer), into the state. Written out step
// by step so that every word offset is a constant; the chaining values stay
// in locals from one block to the next.
void compress(std::uint32_t state[4], const unsigned char* block, std::size_t count) {
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; count > 0; --count, block += 64) {
    const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

    CORVANE_MD4_ROUND1(0);
    CORVANE_MD4_ROUND1(4);
    CORVANE_MD4_ROUND1(8);
    CORVANE_MD4_ROUND1(12);

    CORVANE_MD4_ROUND2(0);
    CORVANE_MD4_ROUND2(1);
    CORVANE_MD4_ROUND2(2);
    CORVANE_MD4_ROUND2(3);

    CORVANE_MD4_ROUND3(0);
    CORVANE_MD4_ROUND3(2);
    CORVANE_MD4_ROUND3(1);
    CORVANE_MD4_ROUND3(3);

    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef CORVANE_MD4_STEP2
#undef CORVANE_MD4_ROUND1
#undef CORVANE_MD4_ROUND2
#undef CORVANE_MD4_ROUND3
#undef CORVANE_MD4_WORD
#undef CORVANE_MD4_STEP

constexpr unsigned char kPadding[64] = {0x80};

}  // namespace

void MD4Init(MD4Context* context) {
  context->count[0] = 0;
  context->count[1] = 0;
  std::memcpy(context->state, kInit, sizeof kInit);
}

void MD4Update(MD4Context* context, const unsigned char* input, std::uint32_t len) {
  std::uint32_t used = (context->count[0] >> 3) & 63u;
  const std::uint32_t low = context->count[0] + (len << 3);
  if (low < context->count[0]) ++context->count[1];
  context->count[0] = low;
  context->count[1] += len >> 29;
  if (len == 0) return;

  if (used != 0) {
    const std::uint32_t room = 64 - used;
    if (len < room) {
      std::memcpy(context->buffer + used, input, len);
      return;
    }
    std::memcpy(context->buffer + used, input, room);
    compress(context->state, context->buffer, 1);
    input += room;
    len -= room;
  }
  // Whole blocks go straight from the input; only a tail is buffered.
  const std::uint32_t whole = len / 64;
  compress(context->state, input, whole);
  input += std::size_t{whole} * 64;
  len -= whole * 64;
  if (len != 0) std::memcpy(context->buffer, input, len);
}

void MD4Final(MD4Context* context) {
  const std::uint32_t low = context->count[0];
  const std::uint32_t high = context->count[1];
  const std::uint32_t used = (low >> 3) & 63u;
  MD4Update(context, kPadding, used < 56 ? 56 - used : 120 - used);
  corvane::bytes::store32_le(context->buffer + 56, low);
  corvane::bytes::store32_le(context->buffer + 60, high);
  compress(context->state, context->buffer, 1);
  for (int i = 0; i < 4; ++i) corvane::bytes::store32_le(context->digest + 4 * i, context->state[i]);
}
