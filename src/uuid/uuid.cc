// The UUID record: its text form, parsing, ordering and hash.
#include <corvane/uuid.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"

const uuid_t uuid__nil = {0, 0, 0, 0, {0, 0, 0, 0, 0, 0, 0}};

namespace corvane::uuid {
namespace {

constexpr status_t kDecodeFailed = 0xFFFFFFFF;
constexpr char kHexDigits[] = "0123456789abcdef";

// The byte form: integer fields most significant byte first.
void to_byte_form(const uuid_t& u, unsigned char out[16]) {
  bytes::store32_be(out, u.time_high);
  bytes::store16_be(out + 4, u.time_low);
  bytes::store16_be(out + 6, u.reserved);
  out[8] = u.family;
  std::memcpy(out + 9, u.host_part, sizeof u.host_part);
}

char* put_hex(char* out, std::uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = kHexDigits[v & 0xF];
    v >>= 4;
  }
  return out + digits;
}

// The blanks that a C-locale scan skips before a number.
bool is_scan_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Skips blanks, then reads 1 to max_digits hex digits into out and moves p
// past them. False when no digit follows the blanks.
bool scan_hex(const char*& p, int max_digits, std::uint32_t& out) {
  while (is_scan_space(*p)) ++p;
  std::uint32_t v = 0;
  int n = 0;
  for (int d; n < max_digits && (d = hex_value(*p)) >= 0; ++n, ++p) v = (v << 4) | static_cast<std::uint32_t>(d);
  if (n == 0) return false;
  out = v;
  return true;
}

// Parses the ten numbers into a fresh record; false on the first mismatch.
bool parse(const char* p, uuid_t& out) {
  std::uint32_t time_high = 0;
  std::uint32_t time_low = 0;
  if (!scan_hex(p, 8, time_high) || !scan_hex(p, 4, time_low)) return false;
  std::uint8_t groups[8];
  for (std::uint8_t& g : groups) {
    std::uint32_t v = 0;
    if (*p != '.') return false;
    ++p;
    if (!scan_hex(p, 2, v)) return false;
    g = static_cast<std::uint8_t>(v);
  }
  out.time_high = time_high;
  out.time_low = static_cast<std::uint16_t>(time_low);
  out.reserved = 0;
  out.family = groups[0];
  std::memcpy(out.host_part, groups + 1, sizeof out.host_part);
  return true;
}

}  // namespace
}  // namespace corvane::uuid

using namespace corvane::uuid;

void uuid__encode(const uuid_t* uuid, char* text) {
  char* p = put_hex(text, uuid->time_high, 8);
  p = put_hex(p, uuid->time_low, 4);
  *p++ = '.';
  p = put_hex(p, uuid->family, 2);
  for (std::uint8_t b : uuid->host_part) {
    *p++ = '.';
    p = put_hex(p, b, 2);
  }
  *p = '\0';
}

void uuid__decode(const char* text, uuid_t* uuid, status_t* status) {
  uuid_t parsed;
  if (!parse(text, parsed)) {
    *status = kDecodeFailed;
    return;
  }
  *uuid = parsed;
  *status = 0;
}

int uuid__equal(const uuid_t* a, const uuid_t* b) { return std::memcmp(a, b, sizeof(uuid_t)) == 0 ? 1 : 0; }

int uuid__cmp(const uuid_t* a, const uuid_t* b) {
  unsigned char fa[16];
  unsigned char fb[16];
  to_byte_form(*a, fa);
  to_byte_form(*b, fb);
  for (std::size_t i = 0; i < sizeof fa; ++i) {
    if (fa[i] != fb[i]) return static_cast<int>(fa[i]) - static_cast<int>(fb[i]);
  }
  return 0;
}

unsigned uuid__hash(const uuid_t* uuid, unsigned modulus) {
  unsigned char f[16];
  to_byte_form(*uuid, f);
  std::uint32_t h = corvane::bytes::load32_be(f) ^ corvane::bytes::load32_be(f + 4) ^
                    corvane::bytes::load32_be(f + 8) ^ corvane::bytes::load32_be(f + 12);
  h = (h ^ (h >> 16)) & 0xFFFF;
  return h % modulus;
}
