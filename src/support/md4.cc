// MD4 digest: three rounds of 16 steps over 64-byte blocks of 16
// little-endian words.
#include <corvane/md4.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr std::uint32_t kInit[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
constexpr std::uint32_t kRound2 = 0x5A827999u;
constexpr std::uint32_t kRound3 = 0x6ED9EBA1u;

constexpr std::uint32_t rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }
constexpr std::uint32_t f(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); }
constexpr std::uint32_t g(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (z & (x | y)); }
constexpr std::uint32_t h(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }

inline std::uint32_t load_le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

inline void store_le32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

#define CORVANE_MD4_STEP(fn, a, b, c, d, k, s, add) (a) = rotl((a) + fn((b), (c), (d)) + x[k] + (add), (s))

// Compresses one 64-byte block, read from wherever it lies (the caller's
// input or the context buffer), into the state.
void compress(std::uint32_t state[4], const unsigned char* block) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  for (int i = 0; i < 16; i += 4) {
    CORVANE_MD4_STEP(f, a, b, c, d, i + 0, 3, 0);
    CORVANE_MD4_STEP(f, d, a, b, c, i + 1, 7, 0);
    CORVANE_MD4_STEP(f, c, d, a, b, i + 2, 11, 0);
    CORVANE_MD4_STEP(f, b, c, d, a, i + 3, 19, 0);
  }
  for (int i = 0; i < 4; ++i) {
    CORVANE_MD4_STEP(g, a, b, c, d, i + 0, 3, kRound2);
    CORVANE_MD4_STEP(g, d, a, b, c, i + 4, 5, kRound2);
    CORVANE_MD4_STEP(g, c, d, a, b, i + 8, 9, kRound2);
    CORVANE_MD4_STEP(g, b, c, d, a, i + 12, 13, kRound2);
  }
  constexpr int kOrder3[4] = {0, 2, 1, 3};
  for (int i : kOrder3) {
    CORVANE_MD4_STEP(h, a, b, c, d, i + 0, 3, kRound3);
    CORVANE_MD4_STEP(h, d, a, b, c, i + 8, 9, kRound3);
    CORVANE_MD4_STEP(h, c, d, a, b, i + 4, 11, kRound3);
    CORVANE_MD4_STEP(h, b, c, d, a, i + 12, 15, kRound3);
  }

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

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
    compress(context->state, context->buffer);
    input += room;
    len -= room;
  }
  // Whole blocks go straight from the input; only a tail is buffered.
  for (; len >= 64; input += 64, len -= 64) compress(context->state, input);
  if (len != 0) std::memcpy(context->buffer, input, len);
}

void MD4Final(MD4Context* context) {
  const std::uint32_t low = context->count[0];
  const std::uint32_t high = context->count[1];
  const std::uint32_t used = (low >> 3) & 63u;
  MD4Update(context, kPadding, used < 56 ? 56 - used : 120 - used);
  store_le32(context->buffer + 56, low);
  store_le32(context->buffer + 60, high);
  compress(context->state, context->buffer);
  for (int i = 0; i < 4; ++i) store_le32(context->digest + 4 * i, context->state[i]);
}
