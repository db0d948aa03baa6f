// Opening a batch of received bodies at once. A session that defers its
// bodies (secure__defer_bodies) has each packet it accepts noted here, with
// its counter; the first body a receiver then opens (open_body_ahead) is
// deciphered into its place while the helpers of a process-wide cipher pool
// decipher the other noted packets' bodies into scratch room, from which
// their own opening later only copies. All of it happens inside one call:
// no helper works once it returns, so the receive buffers may be reused and
// the sessions closed freely. A note is dropped when its buffer is checked
// again, and with its session.
#ifndef CORVANE_SECURE_OPEN_AHEAD_H
#define CORVANE_SECURE_OPEN_AHEAD_H

#include <corvane/secure.h>

#include <cstddef>
#include <cstdint>

namespace corvane::secure {

struct CipherPool;

// Packets noted at most, and the body each one's scratch room holds.
constexpr std::size_t kAheadMax = 64;
constexpr std::size_t kAheadBody = 8192;

// The packet protection's notes (on the receive path).
void ahead_forget(const rpc__pkt_t* pkt);
void ahead_note(const rpc__pkt_t* pkt, secure__session_t* s, std::uint64_t counter, std::size_t body_len);
void ahead_forget_session(const secure__session_t* s);

// What secure__open_body does, deciphering the other noted bodies on the
// pool as it goes.
void open_body_ahead(rpc__encr_ctx_t* ctx, const rpc__pkt_t* pkt, std::size_t n, unsigned char* dst);

// The process's cipher pool for received packets; null where no helper
// would run, or without memory.
CipherPool* receive_pool();

// Notes held (for the tests).
std::size_t ahead_noted();

}  // namespace corvane::secure

#endif
