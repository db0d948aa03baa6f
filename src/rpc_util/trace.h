// The packet log that the send and receive paths feed, and the row format of
// the raw hex dump (shared with the corvane program).
#ifndef CORVANE_RPC_UTIL_TRACE_H
#define CORVANE_RPC_UTIL_TRACE_H

#include <corvane/rpc_util.h>

#include <cstddef>
#include <cstdint>

namespace corvane::rpc {

constexpr std::size_t kPktLogSlots = 256;
// The whole header and up to 16 body bytes.
constexpr std::size_t kPktLogSlotSize = 96;
// Set in a slot's copy of rpc_vers for a received packet.
constexpr unsigned char kPktLogReceived = 0x80;

// Copies min(80 + len, 96) bytes of pkt into the next slot of the packet
// log, allocating the slot's buffer (rpc__malloc) the first time the slot is
// used; `len` is read from the header as it is, in the sender's order for a
// received packet. `readable` is how many bytes from pkt may be read (the
// packet buffer's size, or the bytes a send transmits): the copy never goes
// past it, and a copy shorter than the header leaves the rest of the slot's
// header zero. Runs in a fault-inhibited region; may raise rpc__cant_malloc
// the first time a slot is used. Not reentrant.
void record_pkt(const rpc__pkt_t* pkt, bool received, std::size_t readable);

// Logs a packet being sent (received 0) or received (non-zero). With
// rpc__max_debug off this is one test: nothing is recorded or allocated.
inline void log_pkt(const rpc__pkt_t* pkt, unsigned char received, std::size_t readable) {
  if (rpc__max_debug == 0) return;
  record_pkt(pkt, received != 0, readable);
}

// A slot's buffer, or null while the slot has never been used.
const unsigned char* pkt_log_slot(std::size_t slot);
// The slot the next packet goes into, 0-255.
unsigned pkt_log_next();

// Bytes per row of the raw dump.
constexpr std::size_t kRawRowBytes = 16;
// Room for one row: a 16-digit offset, ": ", 16 bytes of "xx ", one extra
// blank, and a terminator.
constexpr std::size_t kRawRowSize = 16 + 2 + kRawRowBytes * 3 + 1 + 1;

// Formats one row of the raw dump into out (kRawRowSize bytes): the offset
// as "%04x: ", then each of the n (at most 16) bytes as "%02x ", with one
// more blank before the ninth. No newline. Returns the row's length; out is
// terminated.
std::size_t format_raw_row(char* out, std::uint64_t offset, const unsigned char* p, std::size_t n);

}  // namespace corvane::rpc

#endif
