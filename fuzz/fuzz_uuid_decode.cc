// uuid__decode on any text, and the ordering and hash of what comes out.
//
// What must hold: the status is 0 or 0xFFFFFFFF; a failure leaves the
// record as it was; a success gives reserved 0 and a record whose text form
// decodes back to it; a text that begins with a canonical text form decodes
// to the record that prints as exactly those 36 characters. uuid__cmp
// orders by the byte form (time_high, time_low, reserved big-endian, then
// the bytes as they are), is antisymmetric and agrees with uuid__equal;
// uuid__hash folds the byte form's four words and stays below its modulus.
#include <corvane/uuid.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_util.h"

namespace {

using corvane::fuzz::Block;
using corvane::fuzz::Input;

void byte_form(const uuid_t& u, unsigned char out[16]) {
  out[0] = static_cast<unsigned char>(u.time_high >> 24);
  out[1] = static_cast<unsigned char>(u.time_high >> 16);
  out[2] = static_cast<unsigned char>(u.time_high >> 8);
  out[3] = static_cast<unsigned char>(u.time_high);
  out[4] = static_cast<unsigned char>(u.time_low >> 8);
  out[5] = static_cast<unsigned char>(u.time_low);
  out[6] = static_cast<unsigned char>(u.reserved >> 8);
  out[7] = static_cast<unsigned char>(u.reserved);
  out[8] = u.family;
  std::memcpy(out + 9, u.host_part, 7);
}

bool canonical(const char* t) {
  for (int i = 0; i < 36; ++i) {
    const bool dot = i >= 12 && (i - 12) % 3 == 0;
    const char c = t[i];
    if (dot ? c != '.' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void check_order(const uuid_t& a, const uuid_t& b, unsigned modulus) {
  unsigned char fa[16];
  unsigned char fb[16];
  byte_form(a, fa);
  byte_form(b, fb);
  int want = 0;
  for (int i = 0; i < 16 && want == 0; ++i) want = fa[i] - fb[i];
  FUZZ_CHECK(uuid__cmp(&a, &b) == want);
  FUZZ_CHECK(uuid__cmp(&b, &a) == -want);
  FUZZ_CHECK(uuid__equal(&a, &b) == (std::memcmp(&a, &b, sizeof a) == 0 ? 1 : 0));
  FUZZ_CHECK(uuid__cmp(&a, &a) == 0 && uuid__equal(&a, &a) == 1);

  std::uint32_t h = 0;
  for (int w = 0; w < 4; ++w) {
    h ^= (std::uint32_t{fa[4 * w]} << 24) | (std::uint32_t{fa[4 * w + 1]} << 16) |
         (std::uint32_t{fa[4 * w + 2]} << 8) | fa[4 * w + 3];
  }
  h = (h ^ (h >> 16)) & 0xFFFF;
  FUZZ_CHECK(uuid__hash(&a, modulus) == h % modulus);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  unsigned modulus = in.u16();
  if (modulus == 0) modulus = 0x10000u << (data[0] & 7);
  uuid_t other;
  std::memset(&other, 0, sizeof other);
  other.time_high = in.u32();
  other.time_low = in.u16();
  other.family = in.byte();
  const std::vector<char> raw = in.rest();

  // The text in a block of exactly its bytes and a terminator.
  Block text(raw.data(), raw.size(), raw.size() + 1);
  text.data()[raw.size()] = 0;
  const char* t = reinterpret_cast<const char*>(text.data());

  uuid_t u;
  std::memset(&u, 0xA7, sizeof u);
  status_t st = 0x5A5A5A5A;
  uuid__decode(t, &u, &st);
  FUZZ_CHECK(st == 0 || st == 0xFFFFFFFFu);
  if (st != 0) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&u);
    for (std::size_t i = 0; i < sizeof u; ++i) FUZZ_CHECK(b[i] == 0xA7);
    FUZZ_CHECK(!(std::strlen(t) >= 36 && canonical(t)));
    return 0;
  }
  FUZZ_CHECK(u.reserved == 0);

  char printed[40];
  std::memset(printed, 0x11, sizeof printed);
  uuid__encode(&u, printed);
  FUZZ_CHECK(printed[36] == '\0' && canonical(printed));
  if (std::strlen(t) >= 36 && canonical(t)) FUZZ_CHECK(std::memcmp(printed, t, 36) == 0);

  uuid_t back;
  std::memset(&back, 0x3C, sizeof back);
  status_t st2 = 1;
  uuid__decode(printed, &back, &st2);
  FUZZ_CHECK(st2 == 0 && uuid__equal(&back, &u) == 1);

  check_order(u, other, modulus);
  check_order(other, u, modulus);
  return 0;
}
