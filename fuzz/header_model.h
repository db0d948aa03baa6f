// An independent statement of what header acceptance must do to a received
// datagram: the fuzz targets and the flood program compare the library's
// results with it.
#ifndef CORVANE_FUZZ_HEADER_MODEL_H
#define CORVANE_FUZZ_HEADER_MODEL_H

#include <corvane/rpc_util.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvane::model {

struct Field {
  std::size_t offset;
  std::size_t width;
};
// The fields that byte-order normalisation reverses.
inline constexpr Field kSwapped[] = {
    {8, 4},  {12, 2}, {24, 4}, {28, 2}, {40, 4}, {44, 2}, {56, 4},
    {60, 4}, {64, 4}, {68, 2}, {70, 2}, {72, 2}, {74, 2}, {76, 2},
};

inline constexpr unsigned kLocalIntRep = std::endian::native == std::endian::little ? 1 : 0;

inline bool foreign(const unsigned char* raw) { return (raw[4] >> 4) != kLocalIntRep; }

// The 80 header bytes as the local host must see them after normalisation.
inline void normalised(const unsigned char* raw, unsigned char* out) {
  std::memcpy(out, raw, 80);
  if (!foreign(raw)) return;
  for (const Field& f : kSwapped) {
    for (std::size_t i = 0; i < f.width; ++i) out[f.offset + i] = raw[f.offset + f.width - 1 - i];
  }
}

inline std::uint16_t local16(const unsigned char* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline std::uint32_t local32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The result of accepting the n bytes at raw; *normalise tells whether the
// header ends up byte-reversed into local order (it is, for a long enough
// datagram of a good version and type, before its length is judged).
inline int expected_unpack(const unsigned char* raw, std::size_t n, bool* normalise) {
  *normalise = false;
  if (n < 1) return rpc__unpack_too_short;
  if (raw[0] != rpc__version) return rpc__unpack_bad_vers;
  if (n < 2) return rpc__unpack_too_short;
  if (raw[1] > rpc__max_ptype) return rpc__unpack_bad_ptype;
  if (n < 80) return rpc__unpack_too_short;
  unsigned char norm[80];
  normalised(raw, norm);
  *normalise = true;
  return n < 80u + local16(norm + 74) ? rpc__unpack_too_short : rpc__unpack_ok;
}

// The body status of an accepted packet: body bytes 0-3 in the sender's order.
inline status_t expected_body_status(const unsigned char* raw) {
  std::uint32_t v = local32(raw + 80);
  return foreign(raw) ? __builtin_bswap32(v) : v;
}

}  // namespace corvane::model

#endif
