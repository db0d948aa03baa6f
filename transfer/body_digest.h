// The digest of a transfer's body that the closing call and the response
// carry: XXH3's 128-bit hash (libxxhash), 16 bytes in its canonical
// (big-endian) form. Why this one and not another: protocol.h, beside the
// closing body. Plain data, so that it may live in a record a fault may
// abandon at any point, and copyable: its state is kept at a 64-byte
// boundary inside the record wherever the record has been moved to.
#ifndef CORVANE_TRANSFER_BODY_DIGEST_H
#define CORVANE_TRANSFER_BODY_DIGEST_H

#include <cstddef>
#include <cstdint>

namespace corvane::transfer {

constexpr std::size_t kBodyDigestSize = 16;
// Room for the hash's state (576 bytes in libxxhash 0.8) at any alignment;
// body_digest.cc checks that it fits.
constexpr std::size_t kBodyDigestRoom = 640;

struct BodyDigest {
  unsigned char room[kBodyDigestRoom + 64];
  std::uint32_t at;  // where in room the state began when last used
  unsigned char digest[kBodyDigestSize];  // after body_digest_final
};

void body_digest_init(BodyDigest* d);
void body_digest_update(BodyDigest* d, const void* bytes, std::size_t n);
// Fills d->digest; d must be initialised again before more updates.
void body_digest_final(BodyDigest* d);

}  // namespace corvane::transfer

#endif
