// The header of fragment k of a call, as rpc__fill_frag writes it, without
// the copy of its body: the sender's secure path seals the body from the
// call's buffer straight into the packet.
#ifndef CORVANE_TRANSFER_FRAGMENT_HEADER_H
#define CORVANE_TRANSFER_FRAGMENT_HEADER_H

#include <corvane/rpc_util.h>

#include <cstdint>

namespace corvane::transfer {

// Writes into dst the header rpc__fill_frag(src, total_len, k, frag_size,
// dst) writes, and returns where fragment k's body lies in src.
const unsigned char* fill_frag_header(const rpc__pkt_t* src, std::uint32_t total_len, std::uint32_t k,
                                      std::uint32_t frag_size, rpc__pkt_t* dst);

}  // namespace corvane::transfer

#endif
