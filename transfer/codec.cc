/*
 * Translates between the transfer's body structs and their packet bytes, and works out how a body
 * is cut into calls and fragments. Encoders store integers unswapped and rely on the caller for a
 * large enough buffer. Decoders get from the packet's drep byte whether integers need swapping,
 * check lengths before reading, and fill the caller's struct only once the input is accepted. An
 * offer sits behind an acknowledgement's ranges, so decode_ack has to succeed before decode_offer
 * can find it. The shape functions at the end use only the grant, so both ends compute the same
 * cut from the same three numbers.
 */
#include "transfer/codec.h"

#include <cstring>

#include "common/bytes.h"
#include "rpc_util/wire.h"
#include "transfer/ack_ranges.h"

namespace corvane::transfer {

namespace wire = corvane::rpc::wire;

void set_header(rpc__pkt_t* pkt, std::uint8_t ptype, const uuid_t& act, std::uint32_t seq, std::uint16_t opnum,
                std::uint16_t len) {
  // Zeroing has to come first, as it would wipe any field already set.
  std::memset(pkt, 0, rpc__pkt_hdr_size);
  wire::set8(pkt, wire::kRpcVers, rpc__version);
  wire::set8(pkt, wire::kPtype, ptype);
  std::memcpy(wire::bytes(pkt) + wire::kIfId, &kTransferInterface, sizeof(uuid_t));
  std::memcpy(wire::bytes(pkt) + wire::kActuid, &act, sizeof(uuid_t));
  wire::set32(pkt, wire::kIfVers, kTransferIfVers);
  wire::set32(pkt, wire::kSeq, seq);
  wire::set16(pkt, wire::kOpnum, opnum);
  wire::set16(pkt, wire::kLen, len);
}

// The bytes are copied out as they stand, with no swap for the sender's integer representation.
uuid_t header_uuid(const rpc__pkt_t* pkt, std::size_t off) {
  uuid_t u;
  std::memcpy(&u, wire::bytes(pkt) + off, sizeof u);
  return u;
}

std::size_t encode_announce(const AnnounceBody& a, unsigned char* out) {
  bytes::store64(out, a.length);
  bytes::store16(out + 8, a.frag_size);
  bytes::store16(out + 10, a.frags_per_call);
  bytes::store16(out + 12, a.name_len);
  bytes::store16(out + 14, a.flags);
  bytes::store16(out + 16, a.mode);
  bytes::store32(out + 18, a.mtime_nsec);
  // The cast keeps the bit pattern, so a negative time survives: -1 goes out as all ones and
  // decode_announce casts it back to -1.
  bytes::store64(out + 22, static_cast<std::uint64_t>(a.mtime_sec));
  std::memcpy(out + kAnnounceFixedSize, a.name, a.name_len);
  return kAnnounceFixedSize + a.name_len;
}

bool decode_announce(const unsigned char* in, std::size_t len, std::uint8_t drep0, AnnounceBody* out) {
  if (len < kAnnounceFixedSize) return false;
  const bool swap = wire::foreign_int_rep(drep0);
  AnnounceBody a{};
  a.length = bytes::load64(in, swap);
  a.frag_size = bytes::load16(in + 8, swap);
  a.frags_per_call = bytes::load16(in + 10, swap);
  a.name_len = bytes::load16(in + 12, swap);
  a.flags = bytes::load16(in + 14, swap);
  a.mode = bytes::load16(in + 16, swap);
  a.mtime_nsec = bytes::load32(in + 18, swap);
  a.mtime_sec = static_cast<std::int64_t>(bytes::load64(in + 22, swap));
  // Both fragment figures must be nonzero because the shape functions divide by them or their
  // product. The name's bound comes before the copy into a.name, and the length must match
  // exactly, so trailing bytes are refused as well as missing ones.
  if (a.frag_size == 0 || a.frags_per_call == 0 || a.frags_per_call > kMaxFragsPerCall || a.name_len > kMaxNameLen ||
      len != kAnnounceFixedSize + a.name_len || (a.flags & ~kAnnounceFlags) != 0 || a.mode > 07777 ||
      a.mtime_nsec >= 1'000'000'000) {
    return false;
  }
  std::memcpy(a.name, in + kAnnounceFixedSize, a.name_len);
  a.name[a.name_len] = '\0';
  *out = a;
  return true;
}

std::size_t encode_ack(const AckBody& a, unsigned char* out) {
  bytes::store32(out, a.window);
  bytes::store16(out + 4, a.cum);
  bytes::store16(out + 6, a.ranges);
  bytes::store16(out + 8, a.frag_size);
  bytes::store16(out + 10, a.frags_per_call);
  bytes::store16(out + 12, a.echo);
  out[14] = a.flags;
  out[15] = a.calls_open;
  for (std::size_t i = 0; i < a.ranges && i < kMaxRanges; ++i) {
    bytes::store16(out + kAckFixedSize + 4 * i, a.range[i].start);
    bytes::store16(out + kAckFixedSize + 4 * i + 2, a.range[i].end);
  }
  // Each range takes four bytes, start then end, so three ranges add 12 to the fixed size.
  return kAckFixedSize + 4 * (a.ranges < kMaxRanges ? a.ranges : kMaxRanges);
}

bool decode_ack(const unsigned char* in, std::size_t len, std::uint8_t drep0, AckBody* out) {
  if (len < kAckFixedSize) return false;
  const bool swap = wire::foreign_int_rep(drep0);
  AckBody a{};
  a.window = bytes::load32(in, swap);
  a.cum = bytes::load16(in + 4, swap);
  a.ranges = bytes::load16(in + 6, swap);
  a.frag_size = bytes::load16(in + 8, swap);
  a.frags_per_call = bytes::load16(in + 10, swap);
  a.echo = bytes::load16(in + 12, swap);
  a.flags = in[14];
  a.calls_open = in[15];
  // The count is bounded before the loop indexes a.range with it. Extra bytes are accepted here,
  // since an acknowledgement of call 0 may carry an offer after its ranges; decode_offer judges
  // them.
  if (a.ranges > kMaxRanges || len < kAckFixedSize + 4 * std::size_t{a.ranges}) return false;
  for (std::size_t i = 0; i < a.ranges; ++i) {
    a.range[i].start = bytes::load16(in + kAckFixedSize + 4 * i, swap);
    a.range[i].end = bytes::load16(in + kAckFixedSize + 4 * i + 2, swap);
  }
  // The sender reads what the list leaves unsaid from its order. The call's
  // own length is the sender's to check.
  if (!ack_ranges_ordered(a.cum, a.range, a.ranges, kMaxFragsPerCall)) return false;
  *out = a;
  return true;
}

std::size_t encode_offer(const ResumeOffer& o, unsigned char* out) {
  bytes::store64(out, o.length);
  std::memcpy(out + 8, o.digest, sizeof o.digest);
  return kOfferSize;
}

bool decode_offer(const unsigned char* in, std::size_t len, std::uint8_t drep0, const AckBody& a, bool* present,
                  ResumeOffer* out) {
  // The offer's position follows from a.ranges, so a must be what decode_ack read from these same
  // bytes.
  const std::size_t ack_len = kAckFixedSize + 4 * std::size_t{a.ranges};
  *present = false;
  // No tail is a success with *present false, so a caller has to look at both results.
  if (len == ack_len) return true;
  if (len != ack_len + kOfferSize) return false;
  ResumeOffer o{};
  o.length = bytes::load64(in + ack_len, wire::foreign_int_rep(drep0));
  std::memcpy(o.digest, in + ack_len + 8, sizeof o.digest);
  if (o.length == 0) return false;
  *present = true;
  *out = o;
  return true;
}

std::size_t encode_close(const CloseBody& c, unsigned char* out) {
  bytes::store64(out, c.length);
  std::memcpy(out + 8, c.digest, sizeof c.digest);
  return kCloseBodySize;
}

bool decode_close(const unsigned char* in, std::size_t len, std::uint8_t drep0, CloseBody* out) {
  if (len != kCloseBodySize) return false;
  out->length = bytes::load64(in, wire::foreign_int_rep(drep0));
  std::memcpy(out->digest, in + 8, sizeof out->digest);
  return true;
}

std::size_t encode_response(const ResponseBody& r, unsigned char* out) {
  bytes::store32(out, r.status);
  bytes::store32(out + 4, r.cause);
  bytes::store32(out + 8, r.dups);
  // Bytes 12 to 15 are filler that decode_response skips; they put the 64-bit length at offset 16.
  bytes::store32(out + 12, 0);
  bytes::store64(out + 16, r.length);
  std::memcpy(out + 24, r.digest, sizeof r.digest);
  const std::size_t n = r.name_len < kMaxNameLen ? r.name_len : kMaxNameLen;
  // Without a name the tail is left out entirely; decode_response refuses a tail whose name length
  // is 0.
  if (n == 0) return kResponseBodySize;
  bytes::store16(out + kResponseBodySize, static_cast<std::uint16_t>(n));
  std::memcpy(out + kResponseBodySize + kResponseTailFixed, r.name, n);
  return kResponseBodySize + kResponseTailFixed + n;
}

bool decode_response(const unsigned char* in, std::size_t len, std::uint8_t drep0, ResponseBody* out) {
  if (len < kResponseBodySize) return false;
  const bool swap = wire::foreign_int_rep(drep0);
  std::uint16_t name_len = 0;
  // Either the body ends at the fixed part or a complete tail follows: a nonzero name length and
  // exactly that many bytes.
  if (len != kResponseBodySize) {
    if (len < kResponseBodySize + kResponseTailFixed) return false;
    name_len = bytes::load16(in + kResponseBodySize, swap);
    if (name_len == 0 || name_len > kMaxNameLen || len != kResponseBodySize + kResponseTailFixed + name_len) {
      return false;
    }
  }
  out->status = bytes::load32(in, swap);
  out->cause = bytes::load32(in + 4, swap);
  out->dups = bytes::load32(in + 8, swap);
  out->length = bytes::load64(in + 16, swap);
  std::memcpy(out->digest, in + 24, sizeof out->digest);
  out->name_len = name_len;
  std::memcpy(out->name, in + kResponseBodySize + kResponseTailFixed, name_len);
  out->name[name_len] = '\0';
  return true;
}

std::uint32_t data_calls(const Grant& g) {
  // Widened before multiplying, so the product is not cut to 32 bits.
  const std::uint64_t per_call = std::uint64_t{g.frag_size} * g.frags_per_call;
  if (per_call == 0) return 0;
  // An empty body still takes one data call, which call_shape gives a single empty fragment.
  if (g.length == 0) return 1;
  // Rounds up: 24500 bytes at 1000 a fragment and 10 fragments a call give (24500 + 9999) / 10000
  // = 3 calls.
  const std::uint64_t calls = (g.length + per_call - 1) / per_call;
  // The largest count returned is 0xFFFFFFFD, so the closing call's number, one higher, still
  // fits.
  return calls >= 0xFFFFFFFEull ? 0 : static_cast<std::uint32_t>(calls);
}

CallShape call_shape(const Grant& g, std::uint32_t call) {
  CallShape c{};
  const std::uint32_t n = data_calls(g);
  // Call 0 gets length 0 here, as the grant doesn't tell the announcement's size; announce_shape
  // does that. Any number past the last data call gets the closing body's shape.
  if (call == kAnnounceCall || call > n) {
    c.length = call > n ? static_cast<std::uint32_t>(kCloseBodySize) : 0;
    c.frags = 1;
    c.frag_len = c.length;
    c.last_len = c.length;
    return c;
  }
  const std::uint64_t per_call = std::uint64_t{g.frag_size} * g.frags_per_call;
  // Data calls count from 1. With 24500 bytes in calls of 10000, call 3 starts at 20000, ends at
  // 24500 and holds 4500 bytes.
  c.offset = std::uint64_t{call - 1} * per_call;
  const std::uint64_t end = c.offset + per_call < g.length ? c.offset + per_call : g.length;
  c.length = static_cast<std::uint32_t>(end > c.offset ? end - c.offset : 0);
  const std::uint32_t frags = (c.length + g.frag_size - 1) / g.frag_size;
  // Those 4500 bytes make (4500 + 999) / 1000 = 5 fragments, the last with 4500 - 4 * 1000 = 500.
  // An empty call is raised to one fragment, which also keeps the subtraction for last_len from
  // wrapping.
  c.frags = frags == 0 ? 1 : frags;
  c.frag_len = g.frag_size;
  c.last_len = c.length - (c.frags - 1) * g.frag_size;
  return c;
}

// The announcement always travels as one fragment, so its full length serves as call, fragment and
// last-fragment length alike.
CallShape announce_shape(std::size_t announce_len) {
  const auto n = static_cast<std::uint32_t>(announce_len);
  return CallShape{0, n, 1, n, n};
}

}  // namespace corvane::transfer
