#include "transfer/body_digest.h"

#include <cstring>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

namespace corvane::transfer {
namespace {

static_assert(sizeof(XXH3_state_t) <= kBodyDigestRoom, "the hash's state outgrew its room");
static_assert(sizeof(XXH128_canonical_t) == kBodyDigestSize);

// The state at the first 64-byte boundary of the room. A record copied to
// another address may have moved that boundary: the state moves with it.
XXH3_state_t* state_of(BodyDigest* d) {
  const auto base = reinterpret_cast<std::uintptr_t>(d->room);
  const auto at = static_cast<std::uint32_t>(((base + 63) & ~std::uintptr_t{63}) - base);
  if (at != d->at) {
    std::memmove(d->room + at, d->room + d->at, sizeof(XXH3_state_t));
    d->at = at;
  }
  return reinterpret_cast<XXH3_state_t*>(d->room + at);
}

}  // namespace

void body_digest_init(BodyDigest* d) {
  std::memset(static_cast<void*>(d), 0, sizeof *d);
  XXH3_state_t* s = state_of(d);
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  XXH3_128bits_reset(s);
}

void body_digest_update(BodyDigest* d, const void* bytes, std::size_t n) {
  if (n != 0) XXH3_128bits_update(state_of(d), bytes, n);
}

void body_digest_final(BodyDigest* d) {
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, XXH3_128bits_digest(state_of(d)));
  std::memcpy(d->digest, c.digest, sizeof d->digest);
}

}  // namespace corvane::transfer
