// MD4Update with the message cut at places the input chooses, zero-length
// updates among them: the digest must equal the one of a single update,
// the one of an independent implementation where one is linked in, and the
// one of the same context started again with MD4Init.
#include <corvane/md4.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_util.h"

#ifdef CORVANE_FUZZ_HAVE_OPENSSL
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/md4.h>
#endif

namespace {

using corvane::fuzz::Block;
using corvane::fuzz::Input;

void one_shot(const unsigned char* m, std::size_t n, unsigned char out[16]) {
  MD4Context c;
  MD4Init(&c);
  MD4Update(&c, m, static_cast<std::uint32_t>(n));
  MD4Final(&c);
  std::memcpy(out, c.digest, 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const unsigned cuts = in.byte() % 17;
  std::vector<std::uint16_t> at;
  for (unsigned i = 0; i < cuts; ++i) at.push_back(in.u16());
  const std::vector<char> raw = in.rest();
  const std::size_t n = raw.size();
  // The message in a block of exactly its size.
  Block msg(raw.data(), n, n);
  msg.poison_from(n);
  const unsigned char* m = msg.data();

  unsigned char whole[16];
  one_shot(m, n, whole);

  MD4Context c;
  std::memset(&c, 0xEE, sizeof c);  // MD4Init sets what it needs
  MD4Init(&c);
  std::size_t done = 0;
  for (std::uint16_t a : at) {
    const std::size_t step = n == 0 ? 0 : a % (n - done + 1);
    MD4Update(&c, m + done, static_cast<std::uint32_t>(step));
    done += step;
    if (a & 0x8000) MD4Update(&c, m + done, 0);
  }
  MD4Update(&c, m + done, static_cast<std::uint32_t>(n - done));
  MD4Final(&c);
  FUZZ_CHECK(std::memcmp(c.digest, whole, 16) == 0);

  // The context keeps its digest; started again it gives the same one.
  MD4Init(&c);
  MD4Update(&c, m, static_cast<std::uint32_t>(n));
  MD4Final(&c);
  FUZZ_CHECK(std::memcmp(c.digest, whole, 16) == 0);

#ifdef CORVANE_FUZZ_HAVE_OPENSSL
  unsigned char peer[MD4_DIGEST_LENGTH];
  MD4(m, n, peer);
  FUZZ_CHECK(std::memcmp(peer, whole, 16) == 0);
#endif
  return 0;
}
