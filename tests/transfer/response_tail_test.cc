// The response's tail naming the file a body was stored under: written only
// with a name, read in the sender's byte order within strict bounds, and a
// response without it still read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "transfer/codec.h"

namespace {

using namespace corvane::transfer;

constexpr std::uint8_t kBigEndian = 0x00;
constexpr std::uint8_t kLittleEndian = 0x10;

// A response of kResponseBodySize bytes and then tail.
std::vector<unsigned char> response_with(const std::vector<unsigned char>& tail) {
  std::vector<unsigned char> v(kResponseBodySize + tail.size(), 0);
  for (std::size_t i = 0; i < tail.size(); ++i) v[kResponseBodySize + i] = tail[i];
  return v;
}

TEST(ResponseTail, NameRoundTripsAndOnlyWhenThereIsOne) {
  ResponseBody r{};
  r.length = 7;
  std::vector<unsigned char> out(kResponseMaxSize, 0xee);
  EXPECT_EQ(encode_response(r, out.data()), kResponseBodySize) << "no name: the old size";
  const std::string name = "r\xc3\xa9sum\xc3\xa9 2024.txt";
  r.name_len = static_cast<std::uint16_t>(name.size());
  std::memcpy(r.name, name.c_str(), name.size() + 1);
  const std::size_t n = encode_response(r, out.data());
  ASSERT_EQ(n, kResponseBodySize + 2 + name.size());
  EXPECT_EQ(out[n], 0xee) << "nothing written past the tail";
  ResponseBody back{};
  ASSERT_TRUE(decode_response(out.data(), n, kLittleEndian, &back));
  EXPECT_EQ(back.length, 7u);
  EXPECT_EQ(std::string(back.name, back.name_len), name);
  EXPECT_EQ(back.name[back.name_len], '\0');
  // The longest name.
  r.name_len = kMaxNameLen;
  std::memset(r.name, 'n', kMaxNameLen);
  ASSERT_EQ(encode_response(r, out.data()), kResponseMaxSize);
  ASSERT_TRUE(decode_response(out.data(), kResponseMaxSize, kLittleEndian, &back));
  EXPECT_EQ(std::string(back.name), std::string(kMaxNameLen, 'n'));
}

TEST(ResponseTail, ReadInTheSendersOrderWithinStrictBounds) {
  const struct {
    const char* what;
    std::vector<unsigned char> bytes;
    std::uint8_t drep0;
    bool ok;
    std::string name;
  } cases[] = {
      {"the old size", response_with({}), kBigEndian, true, ""},
      {"big-endian length", response_with({0, 3, 'a', 'b', 'c'}), kBigEndian, true, "abc"},
      {"little-endian length", response_with({3, 0, 'a', 'b', 'c'}), kLittleEndian, true, "abc"},
      {"one byte of a length", response_with({0}), kBigEndian, false, ""},
      {"a tail with no name", response_with({0, 0}), kBigEndian, false, ""},
      {"a name shorter than its length", response_with({0, 4, 'a', 'b', 'c'}), kBigEndian, false, ""},
      {"bytes past the name", response_with({0, 2, 'a', 'b', 'c'}), kBigEndian, false, ""},
      {"a length in the other order", response_with({3, 0, 'a', 'b', 'c'}), kBigEndian, false, ""},
      {"longer than a name may be", response_with({1, 0}), kBigEndian, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResponseBody r{};
    r.name_len = 99;
    EXPECT_EQ(decode_response(c.bytes.data(), c.bytes.size(), c.drep0, &r), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(r.name, r.name_len), c.name);
    }
  }
  // A length that claims more than a name may hold, with bytes enough.
  std::vector<unsigned char> big = response_with({1, 0});
  big.resize(kResponseBodySize + 2 + 256, 'x');
  ResponseBody r{};
  EXPECT_FALSE(decode_response(big.data(), big.size(), kBigEndian, &r));
}

}  // namespace
