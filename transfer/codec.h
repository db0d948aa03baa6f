// Reading and writing the transfer's packets: header set-up and the bodies
// of protocol.h, each field at its named offset.
#ifndef CORVANE_TRANSFER_CODEC_H
#define CORVANE_TRANSFER_CODEC_H

#include <cstddef>
#include <cstdint>

#include "transfer/protocol.h"

namespace corvane::transfer {

// A header for a packet of the transfer: version, type, interface, activity,
// call, opnum and body length; every other field zero.
void set_header(rpc__pkt_t* pkt, std::uint8_t ptype, const uuid_t& act, std::uint32_t seq, std::uint16_t opnum,
                std::uint16_t len);
uuid_t header_uuid(const rpc__pkt_t* pkt, std::size_t off);

// Encoders write in the local byte order and return the bytes written.
// Decoders take the packet's drep byte 4 and the body's length, and return
// false when the body is too short or a field is out of its range.
std::size_t encode_announce(const AnnounceBody& a, unsigned char* out);
bool decode_announce(const unsigned char* in, std::size_t len, std::uint8_t drep0, AnnounceBody* out);
// An acknowledgement's ranges are written as given (the listener's come
// from ack_ranges_list) and read only when in the order ack_ranges.h
// defines, at most kMaxFragsPerCall.
std::size_t encode_ack(const AckBody& a, unsigned char* out);
bool decode_ack(const unsigned char* in, std::size_t len, std::uint8_t drep0, AckBody* out);
// The offer tail of a grant (protocol.h), written after encode_ack's bytes.
// decode_offer reads the bytes of an acknowledgement of call 0 that a
// (decoded) ranges leave: *present false when there are none, false when
// they are no offer.
std::size_t encode_offer(const ResumeOffer& o, unsigned char* out);
bool decode_offer(const unsigned char* in, std::size_t len, std::uint8_t drep0, const AckBody& a, bool* present,
                  ResumeOffer* out);
std::size_t encode_close(const CloseBody& c, unsigned char* out);
bool decode_close(const unsigned char* in, std::size_t len, std::uint8_t drep0, CloseBody* out);
std::size_t encode_response(const ResponseBody& r, unsigned char* out);
bool decode_response(const unsigned char* in, std::size_t len, std::uint8_t drep0, ResponseBody* out);

// The shape of call `call` of a body cut to a grant.
struct CallShape {
  std::uint64_t offset;    // of the call's first body byte
  std::uint32_t length;    // bytes in the call
  std::uint32_t frags;     // fragments, at least 1
  std::uint32_t frag_len;  // body bytes of every fragment but the last
  std::uint32_t last_len;  // body bytes of the last fragment
};
struct Grant {
  std::uint64_t length;
  std::uint32_t frag_size;
  std::uint32_t frags_per_call;
};
// Data calls: max(1, ceil(length / (frag_size * frags_per_call))); 0 when
// the grant is empty or the count does not fit 32 bits less the closing call.
std::uint32_t data_calls(const Grant& g);
// Shapes of call 0, data calls 1..N and the closing call N+1.
CallShape call_shape(const Grant& g, std::uint32_t call);
CallShape announce_shape(std::size_t announce_len);

}  // namespace corvane::transfer

#endif
