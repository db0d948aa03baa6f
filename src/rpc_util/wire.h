// Offsets and widths of the 80-byte packet header, and field access at those
// offsets that works at any address.
#ifndef CORVANE_RPC_UTIL_WIRE_H
#define CORVANE_RPC_UTIL_WIRE_H

#include <corvane/rpc_util.h>

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace corvane::rpc::wire {

constexpr std::size_t kHeaderSize = 80;
constexpr std::size_t kRpcVers = 0;
constexpr std::size_t kPtype = 1;
constexpr std::size_t kFlags = 2;
constexpr std::size_t kFlags2 = 3;
constexpr std::size_t kDrep = 4;
constexpr std::size_t kObject = 8;
constexpr std::size_t kIfId = 24;
constexpr std::size_t kActuid = 40;
constexpr std::size_t kServerBoot = 56;
constexpr std::size_t kIfVers = 60;
constexpr std::size_t kSeq = 64;
constexpr std::size_t kOpnum = 68;
constexpr std::size_t kIhint = 70;
constexpr std::size_t kAhint = 72;
constexpr std::size_t kLen = 74;
constexpr std::size_t kFragnum = 76;
constexpr std::size_t kAuthType = 78;
constexpr std::size_t kReserved = 79;
constexpr std::size_t kBody = 80;

// Within a UUID.
constexpr std::size_t kUuidTimeHigh = 0;
constexpr std::size_t kUuidTimeLow = 4;
constexpr std::size_t kUuidReserved = 6;

static_assert(kReserved + 1 == kHeaderSize, "the header adds up to 80 bytes");
static_assert(kActuid + sizeof(uuid_t) == kServerBoot, "UUIDs are 16 bytes each");
static_assert(offsetof(rpc__pkt_hdr_t, seq) == kSeq && offsetof(rpc__pkt_hdr_t, len) == kLen &&
                  offsetof(rpc__pkt_hdr_t, auth_type) == kAuthType,
              "record and wire offsets agree");

inline unsigned char* bytes(rpc__pkt_t* pkt) { return reinterpret_cast<unsigned char*>(pkt); }
inline const unsigned char* bytes(const rpc__pkt_t* pkt) {
  return reinterpret_cast<const unsigned char*>(pkt);
}

inline std::uint8_t get8(const rpc__pkt_t* pkt, std::size_t off) { return bytes(pkt)[off]; }
inline void set8(rpc__pkt_t* pkt, std::size_t off, std::uint8_t v) { bytes(pkt)[off] = v; }
// Host-order fields (a header after acceptance, or one being built for a send).
inline std::uint16_t get16(const rpc__pkt_t* pkt, std::size_t off) { return bytes::load16(bytes(pkt) + off); }
inline std::uint32_t get32(const rpc__pkt_t* pkt, std::size_t off) { return bytes::load32(bytes(pkt) + off); }
inline void set16(rpc__pkt_t* pkt, std::size_t off, std::uint16_t v) { bytes::store16(bytes(pkt) + off, v); }
inline void set32(rpc__pkt_t* pkt, std::size_t off, std::uint32_t v) { bytes::store32(bytes(pkt) + off, v); }

inline std::uint16_t body_len(const rpc__pkt_t* pkt) { return get16(pkt, kLen); }
inline unsigned char* body(rpc__pkt_t* pkt) { return bytes(pkt) + kBody; }
inline const unsigned char* body(const rpc__pkt_t* pkt) { return bytes(pkt) + kBody; }

// The sender's integer representation is foreign when the high nibble
// (int_rep) of the first data representation byte differs from this host's;
// the character and floating-point nibbles never decide it.
inline bool foreign_int_rep(std::uint8_t drep0) { return (drep0 & 0xF0) != (rpc__local_drep.int_char_rep & 0xF0); }
inline bool foreign_int_rep(const rpc__pkt_t* pkt) { return foreign_int_rep(get8(pkt, kDrep)); }

// The body length as the sender wrote it, read before the header is put into
// local order (an encryption type's decrypt sees the header so).
inline std::uint16_t sent_body_len(const rpc__pkt_t* pkt) {
  return bytes::load16(bytes(pkt) + kLen, foreign_int_rep(pkt));
}

}  // namespace corvane::rpc::wire

#endif
