// Checking a received batch before the packet layer takes it. batch_check
// is given the datagrams of one batched receive: each that names this
// protection's type, the length its header states and a receiver index of
// exactly one open session has its tag checked and, when good, its body
// deciphered in place, all of them at once on the cipher pool; the outcome
// is noted with the buffer, its length and what its trailer said (index,
// counter, tag). The type's decrypt then takes a packet's note (batch_take)
// in place of checking it again, only when buffer, length, index, counter
// and tag all match; the replay window is kept there as for any packet, in
// order, once per packet. A packet without a matching note goes the
// ordinary way. Notes last until batch_check_end or the next batch_check:
// between the two the caller writes none of the buffers. A deferring
// session's packet taken this way has its body deciphered already, which
// its opening then only copies (batch_opened). Plain process-wide data.
#ifndef CORVANE_SECURE_BATCH_CHECK_H
#define CORVANE_SECURE_BATCH_CHECK_H

#include <corvane/secure.h>

#include <cstddef>
#include <cstdint>

namespace corvane::secure {

// Packets one batch notes at most; the rest go the ordinary way.
constexpr std::size_t kBatchMax = 256;

// pkts[i] holds lens[i] bytes as received (the trailer included).
void batch_check(rpc__pkt_t* const* pkts, const std::size_t* lens, std::size_t n);
void batch_check_end();

enum class Noted : std::uint8_t {
  kNone,  // no note matches: check it the ordinary way
  kGood,  // its tag was good and its body is deciphered
  kBad,   // its tag was bad
};

// In the decrypt, first of all: the note of pkt, when it matches the
// length and the trailer at len (null: the packet is malformed), with its
// session. Any other note of pkt is dropped. A good note stays until
// batch_keep (the packet was accepted for a session that defers its
// bodies: batch_opened) or batch_drop.
Noted batch_take(const rpc__pkt_t* pkt, long len, const unsigned char* trailer, secure__session_t** session);
void batch_keep(const rpc__pkt_t* pkt);
void batch_drop(const rpc__pkt_t* pkt);

// Whether pkt, accepted for s, holds its body deciphered already.
bool batch_opened(const rpc__pkt_t* pkt, const secure__session_t* s);
void batch_forget_session(const secure__session_t* s);

// Notes held (for the tests).
std::size_t batch_noted();

}  // namespace corvane::secure

#endif
