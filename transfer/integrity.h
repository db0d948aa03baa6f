// The integrity encryption type: a 16-byte trailer, the MD4 digest of the
// packet as sent. It guards against accidental corruption only.
#ifndef CORVANE_TRANSFER_INTEGRITY_H
#define CORVANE_TRANSFER_INTEGRITY_H

#include <corvane/corvane.h>

namespace corvane::transfer {

// Registers the type; returns the registration status.
status_t register_integrity();
// The context a sender passes to rpc__sendto for protected packets.
rpc__encr_ctx_t* integrity_context();
// The check on receipt, as the packet layer calls it: len is the datagram
// less the trailer. A trailer that does not match, or a header whose length
// field reaches into the trailer, fails with kStatusDigestMismatch.
rpc__encr_ctx_t* integrity_decrypt(rpc__pkt_t* pkt, long len, status_t* st);

}  // namespace corvane::transfer

#endif
