// The secure sender's fragment header is rpc__fill_frag's, byte for byte,
// and points at the fragment's bytes in the call.
#include <corvane/rpc_util.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "transfer/fragment_header.h"

namespace corvane::transfer {
namespace {

TEST(FragmentHeader, IsTheHeaderRpcFillFragWrites) {
  struct Case {
    const char* name;
    std::uint32_t total, k, frag_size;
  };
  const Case cases[] = {
      {"the first of several", 10000, 0, 1400}, {"one in the middle", 10000, 3, 1400},
      {"the last, short", 10000, 7, 1400},      {"the last, full", 8400, 5, 1400},
      {"the only one", 300, 0, 1400},           {"an empty call", 0, 0, 1400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> src(80 + c.total + 8);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 7 + 3);
    src[2] = 0x20;  // a flag of the call's own
    const auto* call = reinterpret_cast<const rpc__pkt_t*>(src.data());
    std::vector<unsigned char> want(80 + c.frag_size, 0);
    std::vector<unsigned char> got(80 + c.frag_size, 0);
    rpc__fill_frag(call, c.total, c.k, c.frag_size, reinterpret_cast<rpc__pkt_t*>(want.data()));
    const unsigned char* body =
        fill_frag_header(call, c.total, c.k, c.frag_size, reinterpret_cast<rpc__pkt_t*>(got.data()));
    EXPECT_EQ(std::memcmp(got.data(), want.data(), 80), 0);
    EXPECT_EQ(body, src.data() + 80 + std::size_t{c.k} * c.frag_size);
    const std::uint32_t left = c.total - c.k * c.frag_size;
    const std::uint32_t len = left < c.frag_size ? left : c.frag_size;
    EXPECT_EQ(std::memcmp(body, want.data() + 80, len), 0);
  }
}

}  // namespace
}  // namespace corvane::transfer
