// Loads and stores of multi-byte values at any address, in host order or in
// a named order. Nothing here casts a byte pointer to a wider type.
#ifndef CORVANE_COMMON_BYTES_H
#define CORVANE_COMMON_BYTES_H

#include <bit>
#include <cstdint>
#include <cstring>

namespace corvane::bytes {

// Moves 16-, 32- and 64-bit values between memory and integers through plain byte copies, so no
// address needs alignment. The little-endian forms copy in host order and swap when this flag is
// false, while the big-endian forms assemble the value by shifts and so need no knowledge of the
// host. No function checks its pointer: the caller must supply as many accessible bytes as the
// name's width calls for.
constexpr bool kHostLittleEndian = std::endian::native == std::endian::little;
// The little-endian helpers read a false kHostLittleEndian as big-endian, which holds only while
// these are the two possible orders.
static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "mixed-endian hosts are not supported");

inline std::uint16_t load16(const void* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint32_t load32(const void* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint64_t load64(const void* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store16(void* p, std::uint16_t v) { std::memcpy(p, &v, sizeof v); }
inline void store32(void* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }
inline void store64(void* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }

// The operand is promoted to int, so the left shift keeps bits above 16 until the cast drops them:
// 0x1234 gives 0x123412, then 0x3412.
constexpr std::uint16_t swap16(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 8) | (v << 8)); }
constexpr std::uint32_t swap32(std::uint32_t v) { return __builtin_bswap32(v); }
constexpr std::uint64_t swap64(std::uint64_t v) { return __builtin_bswap64(v); }

// Host order, or its reverse when `swap` (a value written by a host of the
// other byte order).
inline std::uint16_t load16(const void* p, bool swap) { return swap ? swap16(load16(p)) : load16(p); }
inline std::uint32_t load32(const void* p, bool swap) { return swap ? swap32(load32(p)) : load32(p); }
inline std::uint64_t load64(const void* p, bool swap) { return swap ? swap64(load64(p)) : load64(p); }

// Least significant byte first.
inline std::uint32_t load32_le(const void* p) { return kHostLittleEndian ? load32(p) : swap32(load32(p)); }
inline std::uint64_t load64_le(const void* p) { return kHostLittleEndian ? load64(p) : swap64(load64(p)); }
// The swap comes before the copy, so 0x11223344 lies in memory as 44 33 22 11 on either kind of
// host.
inline void store32_le(void* p, std::uint32_t v) { store32(p, kHostLittleEndian ? v : swap32(v)); }
inline void store64_le(void* p, std::uint64_t v) { store64(p, kHostLittleEndian ? v : swap64(v)); }

// Most significant byte first.
inline std::uint16_t load16_be(const void* p) {
  // Bytes must be read as unsigned: a signed char of 0x80 or more would extend its sign over the
  // upper byte.
  const auto* b = static_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}
inline std::uint32_t load32_be(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  // Each byte is widened before its shift, since a top byte of 0x80 or more would otherwise reach
  // the sign bit of int.
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}
inline std::uint64_t load64_be(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  // The high word must be 64 bits wide before the shift, as shifting a 32-bit value by 32 is
  // undefined.
  return (std::uint64_t{load32_be(b)} << 32) | load32_be(b + 4);
}
inline void store16_be(void* p, std::uint16_t v) {
  auto* b = static_cast<unsigned char*>(p);
  b[0] = static_cast<unsigned char>(v >> 8);
  b[1] = static_cast<unsigned char>(v);
}
inline void store32_be(void* p, std::uint32_t v) {
  auto* b = static_cast<unsigned char*>(p);
  b[0] = static_cast<unsigned char>(v >> 24);
  b[1] = static_cast<unsigned char>(v >> 16);
  b[2] = static_cast<unsigned char>(v >> 8);
  b[3] = static_cast<unsigned char>(v);
}
inline void store64_be(void* p, std::uint64_t v) {
  auto* b = static_cast<unsigned char*>(p);
  store32_be(b, static_cast<std::uint32_t>(v >> 32));
  store32_be(b + 4, static_cast<std::uint32_t>(v));
}

}  // namespace corvane::bytes

#endif
