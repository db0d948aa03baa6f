// The packet header: names of packet types, byte-order normalisation,
// acceptance of received headers, the local data representation, the
// statistics record and the debug switches.
#include <corvane/rpc_util.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "rpc_util/wire.h"

using corvane::bytes::swap16;
using corvane::bytes::swap32;
namespace wire = corvane::rpc::wire;

unsigned char rpc__debug = 0;
int rpc__max_debug = 0;
rpc__stats_t rpc__stats = {};

namespace {

// int_rep 1 (little-endian) or 0 (big-endian) in the high nibble; ASCII, IEEE.
constexpr std::uint8_t kLocalIntCharRep = corvane::bytes::kHostLittleEndian ? 0x10 : 0x00;

constexpr const char* kPacketTypeNames[] = {
    "request", "ping", "response", "fault", "working", "nocall",
    "reject",  "ack",  "quit",     "fack",  "quack",
};
static_assert(sizeof kPacketTypeNames / sizeof kPacketTypeNames[0] == rpc__max_ptype + 1);

// Reverses one field in place. Offsets and widths are constants, so the
// whole header swap compiles to straight-line loads, byte swaps and stores.
template <std::size_t Offset>
inline void swap32_at(rpc__pkt_t* pkt) {
  wire::set32(pkt, Offset, swap32(wire::get32(pkt, Offset)));
}
template <std::size_t Offset>
inline void swap16_at(rpc__pkt_t* pkt) {
  wire::set16(pkt, Offset, swap16(wire::get16(pkt, Offset)));
}

}  // namespace

const rpc__drep_t rpc__local_drep = {kLocalIntCharRep, 0, {0, 0}};
const std::uint8_t rpc__local_drep_packed[4] = {kLocalIntCharRep, 0, 0, 0};

const char* rpc__pkt_name(int ptype) {
  if (ptype < 0 || ptype > rpc__max_ptype) return "BOGUS PACKET TYPE";
  return kPacketTypeNames[ptype];
}

void rpc__swab_header(rpc__pkt_t* pkt) {
  // The time_high and time_low of each UUID; their reserved fields stay.
  swap32_at<wire::kObject + wire::kUuidTimeHigh>(pkt);
  swap16_at<wire::kObject + wire::kUuidTimeLow>(pkt);
  swap32_at<wire::kIfId + wire::kUuidTimeHigh>(pkt);
  swap16_at<wire::kIfId + wire::kUuidTimeLow>(pkt);
  swap32_at<wire::kActuid + wire::kUuidTimeHigh>(pkt);
  swap16_at<wire::kActuid + wire::kUuidTimeLow>(pkt);
  swap32_at<wire::kServerBoot>(pkt);
  swap32_at<wire::kIfVers>(pkt);
  swap32_at<wire::kSeq>(pkt);
  swap16_at<wire::kOpnum>(pkt);
  swap16_at<wire::kIhint>(pkt);
  swap16_at<wire::kAhint>(pkt);
  swap16_at<wire::kLen>(pkt);
  swap16_at<wire::kFragnum>(pkt);
}

namespace {

int reject_too_short(long n, unsigned len) {
  if (rpc__debug) {
    rpc__printf("(rpc__unpack_hdr) Packet too short; is %u, data len is %u\n",
                static_cast<unsigned>(n < 0 ? 0 : n), len);
  }
  errno = EINVAL;
  return rpc__unpack_too_short;
}

}  // namespace

int rpc__unpack_hdr(rpc__pkt_t* pkt, long n) {
  // Each check reads only bytes that arrived. A datagram that ends before a
  // byte a check needs is too short; one shorter than the header is too
  // short whatever its length field would have said (reported as 0).
  if (n < static_cast<long>(wire::kRpcVers) + 1) return reject_too_short(n, 0);
  const unsigned vers = wire::get8(pkt, wire::kRpcVers);
  if (vers != rpc__version) {
    if (rpc__debug) rpc__printf("(rpc__unpack_hdr) Bad RPC version (%u)\n", vers);
    errno = EINVAL;
    return rpc__unpack_bad_vers;
  }
  if (n < static_cast<long>(wire::kPtype) + 1) return reject_too_short(n, 0);
  const unsigned ptype = wire::get8(pkt, wire::kPtype);
  if (ptype > rpc__max_ptype) {
    if (rpc__debug) rpc__printf("(rpc__unpack_hdr) Bad pkt type (%d)\n", static_cast<int>(ptype));
    errno = EINVAL;
    return rpc__unpack_bad_ptype;
  }
  if (n < static_cast<long>(wire::kHeaderSize)) return reject_too_short(n, 0);
  // drep itself stays as received.
  if (wire::foreign_int_rep(pkt)) {
    rpc__swab_header(pkt);
  }
  const unsigned len = wire::body_len(pkt);
  if (n < static_cast<long>(wire::kHeaderSize + len)) return reject_too_short(n, len);
  return rpc__unpack_ok;
}
