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

// The multi-byte fields that normalisation reverses.
struct SwabField {
  std::uint8_t offset;
  std::uint8_t width;
};
constexpr SwabField kSwabFields[] = {
    {wire::kObject + wire::kUuidTimeHigh, 4}, {wire::kObject + wire::kUuidTimeLow, 2},
    {wire::kIfId + wire::kUuidTimeHigh, 4},   {wire::kIfId + wire::kUuidTimeLow, 2},
    {wire::kActuid + wire::kUuidTimeHigh, 4}, {wire::kActuid + wire::kUuidTimeLow, 2},
    {wire::kServerBoot, 4},                   {wire::kIfVers, 4},
    {wire::kSeq, 4},                          {wire::kOpnum, 2},
    {wire::kIhint, 2},                        {wire::kAhint, 2},
    {wire::kLen, 2},                          {wire::kFragnum, 2},
};

}  // namespace

const rpc__drep_t rpc__local_drep = {kLocalIntCharRep, 0, {0, 0}};
const std::uint8_t rpc__local_drep_packed[4] = {kLocalIntCharRep, 0, 0, 0};

const char* rpc__pkt_name(int ptype) {
  if (ptype < 0 || ptype > rpc__max_ptype) return "BOGUS PACKET TYPE";
  return kPacketTypeNames[ptype];
}

void rpc__swab_header(rpc__pkt_t* pkt) {
  for (const SwabField& f : kSwabFields) {
    if (f.width == 4) {
      wire::set32(pkt, f.offset, swap32(wire::get32(pkt, f.offset)));
    } else {
      wire::set16(pkt, f.offset, swap16(wire::get16(pkt, f.offset)));
    }
  }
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
  // Only the high nibble (int_rep) decides; drep itself stays as received.
  if ((wire::get8(pkt, wire::kDrep) & 0xF0) != (rpc__local_drep.int_char_rep & 0xF0)) {
    rpc__swab_header(pkt);
  }
  const unsigned len = wire::body_len(pkt);
  if (n < static_cast<long>(wire::kHeaderSize + len)) return reject_too_short(n, len);
  return rpc__unpack_ok;
}
