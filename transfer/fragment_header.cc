/*
 * Derives one fragment's header from the whole call's header and points at its bytes in the source
 * buffer.
 */
#include "transfer/fragment_header.h"

#include <cstring>

#include "rpc_util/wire.h"

namespace corvane::transfer {

namespace wire = corvane::rpc::wire;

const unsigned char* fill_frag_header(const rpc__pkt_t* src, std::uint32_t total_len, std::uint32_t k,
                                      std::uint32_t frag_size, rpc__pkt_t* dst) {
  const std::uint32_t offset = k * frag_size;
  const std::uint32_t remaining = total_len - offset;
  // For 3000 bytes in fragments of 1400, k = 2 has 200 remaining and is last. The offset must not
  // exceed total_len, or the unsigned subtraction above wraps.
  const bool last = frag_size >= remaining;
  std::memcpy(dst, src, wire::kHeaderSize);
  wire::set16(dst, wire::kLen, static_cast<std::uint16_t>(last ? remaining : frag_size));
  std::uint8_t flags = static_cast<std::uint8_t>(wire::get8(src, wire::kFlags) | rpc__pf_frag);
  if (last) flags = static_cast<std::uint8_t>(flags | rpc__pf_last_frag);
  wire::set8(dst, wire::kFlags, flags);
  wire::set16(dst, wire::kFragnum, static_cast<std::uint16_t>(k));
  return wire::body(src) + offset;
}

}  // namespace corvane::transfer
