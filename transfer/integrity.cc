#include "transfer/integrity.h"

#include <cstdint>
#include <cstring>

#include "rpc_util/wire.h"
#include "transfer/protocol.h"

namespace corvane::transfer {
namespace {

namespace wire = corvane::rpc::wire;

void integrity_encrypt(rpc__encr_ctx_t*, rpc__pkt_t* pkt, long len, std::uint32_t, unsigned char* trailer,
                       status_t* st) {
  // A fault may unwind through here: no objects with destructors.
  MD4Context md;
  MD4Init(&md);
  MD4Update(&md, reinterpret_cast<const unsigned char*>(pkt), static_cast<std::uint32_t>(len));
  MD4Final(&md);
  std::memcpy(trailer, md.digest, kIntegrityTrailer);
  *st = 0;
}

rpc__encr_type_t g_type = {static_cast<std::int32_t>(kIntegrityType),
                           static_cast<std::int32_t>(kIntegrityTrailer),
                           integrity_encrypt,
                           nullptr,
                           nullptr,
                           integrity_decrypt};
rpc__encr_ctx_t g_ctx = {&g_type};

}  // namespace

rpc__encr_ctx_t* integrity_decrypt(rpc__pkt_t* pkt, long len, status_t* st) {
  // A fault may unwind through here: no objects with destructors.
  *st = kStatusDigestMismatch;
  if (len < static_cast<long>(rpc__pkt_hdr_size)) return &g_ctx;
  // The body must end where the trailer starts, not inside it.
  if (rpc__pkt_hdr_size + std::uint64_t{wire::sent_body_len(pkt)} > static_cast<std::uint64_t>(len)) return &g_ctx;
  MD4Context md;
  MD4Init(&md);
  unsigned char* b = reinterpret_cast<unsigned char*>(pkt);
  MD4Update(&md, b, static_cast<std::uint32_t>(len));
  MD4Final(&md);
  if (std::memcmp(md.digest, b + len, kIntegrityTrailer) == 0) *st = 0;
  return &g_ctx;
}

status_t register_integrity() {
  status_t st = 0;
  rpc__register_encrtype(kIntegrityType, &g_type, &st);
  return st;
}

rpc__encr_ctx_t* integrity_context() { return &g_ctx; }

}  // namespace corvane::transfer
