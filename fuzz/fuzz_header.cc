// Header acceptance of a received datagram: any bytes, any length. The
// datagram lies in a buffer with room for a whole header, the bytes after
// what arrived poisoned, so a check that looks past the datagram is caught.
// What must hold: the result follows the acceptance rules in their order,
// a rejected header is left as it was (or normalised, when rejected for its
// length), an accepted one has exactly its multi-byte fields reversed when
// the sender's integer representation differs, and its body fits the bytes
// received.
#include <corvane/rpc_util.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_util.h"
#include "header_model.h"

using corvane::fuzz::Block;
using corvane::fuzz::QuietStderr;
using corvane::model::expected_unpack;
using corvane::model::local16;
using corvane::model::normalised;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
  // The last byte of the datagram also decides whether tracing is on, so a
  // rerun of a saved input takes the same path.
  const bool debug = n > 0 && (data[n - 1] & 0x40) != 0;
  Block pkt(data, n, n < 80 ? 80 : n);
  pkt.poison_from(n);

  errno = 0;
  int result;
  {
    QuietStderr quiet(debug);
    rpc__debug = debug ? 1 : 0;
    result = rpc__unpack_hdr(reinterpret_cast<rpc__pkt_t*>(pkt.data()), static_cast<long>(n));
    rpc__debug = 0;
  }
  pkt.unpoison();

  bool swapped = false;
  const int expected = expected_unpack(data, n, &swapped);
  FUZZ_CHECK(result == expected);
  FUZZ_CHECK(result == rpc__unpack_ok ? errno == 0 : errno == EINVAL);

  if (swapped) {
    unsigned char norm[80];
    normalised(data, norm);
    FUZZ_CHECK(std::memcmp(pkt.data(), norm, 80) == 0);
    FUZZ_CHECK(std::memcmp(pkt.data() + 80, data + 80, n - 80) == 0);
    if (result == rpc__unpack_ok) FUZZ_CHECK(80 + local16(pkt.data() + 74) <= n);

    // Normalising twice gives back what was there.
    rpc__swab_header(reinterpret_cast<rpc__pkt_t*>(pkt.data()));
    rpc__swab_header(reinterpret_cast<rpc__pkt_t*>(pkt.data()));
    FUZZ_CHECK(std::memcmp(pkt.data(), norm, 80) == 0);
  } else {
    FUZZ_CHECK(n == 0 || std::memcmp(pkt.data(), data, n) == 0);
  }

  if (n >= 2) {
    const char* name = rpc__pkt_name(data[1]);
    FUZZ_CHECK(name != nullptr);
    FUZZ_CHECK((std::strcmp(name, "BOGUS PACKET TYPE") == 0) == (data[1] > rpc__max_ptype));
  }
  return 0;
}
