// rpc__cvt_string in both directions, on any bytes and any pair of labels.
//
// Input: the first bytes of the source and destination labels, then the
// string. What must hold: labels of the same character representation
// (ASCII, or any EBCDIC value) copy the string as it is; otherwise each byte
// goes through the exported table of its direction (bytes 128-255 become
// 0x3F on the way to EBCDIC) up to the first byte that is or becomes zero,
// which is stored as zero; nothing is written past it, and nothing is read
// past the source's terminator.
#include <corvane/rpc_util.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>

#include "fuzz_util.h"

namespace {

using corvane::fuzz::Block;
using corvane::fuzz::Input;

std::vector<unsigned char> expected(std::uint8_t src_rep, std::uint8_t dst_rep, const unsigned char* s) {
  std::vector<unsigned char> out;
  const bool src_ascii = (src_rep & 0x0F) == 0;
  const bool dst_ascii = (dst_rep & 0x0F) == 0;
  for (;; ++s) {
    unsigned char c = *s;
    if (c != 0 && src_ascii != dst_ascii) {
      c = dst_ascii ? rpc__ebcdic_to_ascii[c] : c < 128 ? rpc__ascii_to_ebcdic[c] : 0x3F;
    }
    out.push_back(c);
    if (c == 0) return out;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The EBCDIC images of the 128 ASCII codes are all different.
  std::set<unsigned char> images(rpc__ascii_to_ebcdic, rpc__ascii_to_ebcdic + 128);
  FUZZ_CHECK(images.size() == 128);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const unsigned char src_drep[4] = {in.byte(), in.byte(), in.byte(), in.byte()};
  const unsigned char dst_drep[4] = {in.byte(), in.byte(), in.byte(), in.byte()};
  std::vector<char> raw = in.rest();
  raw.push_back('\0');
  const std::size_t len = std::strlen(raw.data());

  // Source and destination of exactly the string's size with its
  // terminator; labels in blocks of their four bytes.
  Block src(raw.data(), len + 1, len + 1);
  Block sd(src_drep, 4, 4);
  Block dd(dst_drep, 4, 4);
  Block dst(len + 1);
  std::memset(dst.data(), 0xCC, len + 1);

  rpc__cvt_string(sd.data(), dd.data(), reinterpret_cast<const char*>(src.data()),
                  reinterpret_cast<char*>(dst.data()));

  const std::vector<unsigned char> want = expected(src_drep[0], dst_drep[0], src.data());
  FUZZ_CHECK(want.size() <= len + 1);
  FUZZ_CHECK(std::memcmp(dst.data(), want.data(), want.size()) == 0);
  for (std::size_t i = want.size(); i <= len; ++i) FUZZ_CHECK(dst.data()[i] == 0xCC);
  FUZZ_CHECK(std::memcmp(src.data(), raw.data(), len + 1) == 0);
  return 0;
}
