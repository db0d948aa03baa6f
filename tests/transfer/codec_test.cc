// The transfer protocol's bodies on the wire, in both byte orders.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "transfer.h"

namespace {

using namespace corvane::tool::transfer;

constexpr std::uint8_t kBigEndian = 0x00;     // drep byte 4 of a big-endian sender
constexpr std::uint8_t kLittleEndian = 0x10;  // and of a little-endian one
const std::uint8_t kLocal = rpc__local_drep.int_char_rep;

std::vector<unsigned char> digest_bytes() {
  std::vector<unsigned char> d(16);
  for (int i = 0; i < 16; ++i) d[i] = static_cast<unsigned char>(0xd0 + i);
  return d;
}

TEST(FackBody, ReadInTheSendersOrder) {
  std::vector<unsigned char> be = {0x01, 0x02, kFackAsked, 0, 0x00, 0x80, 0, 0};
  std::vector<unsigned char> le = {0x02, 0x01, kFackAsked, 0, 0x80, 0x00, 0, 0};
  for (std::size_t i = 0; i < kFackMaskBits / 8; ++i) {
    be.push_back(static_cast<unsigned char>(i));
    le.push_back(static_cast<unsigned char>(i));
  }
  ASSERT_EQ(be.size(), kFackBodySize);
  const struct {
    const char* name;
    const std::vector<unsigned char>& bytes;
    std::uint8_t drep0;
  } cases[] = {{"big-endian", be, kBigEndian}, {"little-endian", le, kLittleEndian}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FackBody f = decode_fack(c.bytes.data(), c.drep0);
    EXPECT_EQ(f.consec, 0x0102);
    EXPECT_EQ(f.asked, kFackAsked);
    EXPECT_EQ(f.window, 0x0080);
    EXPECT_EQ(f.mask[0], 0);
    EXPECT_EQ(f.mask[31], 31);
  }
  // Encoding writes the local order, which decoding with the local drep undoes.
  FackBody f{};
  f.consec = 0x0102;
  f.asked = kFackAsked;
  f.window = 0x0080;
  for (std::size_t i = 0; i < sizeof f.mask; ++i) f.mask[i] = static_cast<std::uint8_t>(i);
  std::vector<unsigned char> out(kFackBodySize, 0xee);
  encode_fack(f, out.data());
  EXPECT_EQ(out, (kLocal & 0xF0) != 0 ? le : be);
}

TEST(AnnounceBody, ReadInTheSendersOrder) {
  const std::vector<unsigned char> be = {0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0, 7, 0x03, 0xb0, 0x08, 0x00};
  const std::vector<unsigned char> le = {5, 4, 3, 2, 1, 0, 0, 0, 7, 0, 0, 0, 0xb0, 0x03, 0x00, 0x08};
  for (const auto& [bytes, drep0] : {std::pair{be, kBigEndian}, std::pair{le, kLittleEndian}}) {
    const AnnounceBody a = decode_announce(bytes.data(), drep0);
    EXPECT_EQ(a.length, 0x0102030405ull);
    EXPECT_EQ(a.calls, 7u);
    EXPECT_EQ(a.frag_size, 944);
    EXPECT_EQ(a.frags_per_call, 2048);
  }
  std::vector<unsigned char> out(kAnnounceBodySize);
  encode_announce(AnnounceBody{0x0102030405ull, 7, 944, 2048}, out.data());
  EXPECT_EQ(out, (kLocal & 0xF0) != 0 ? le : be);
}

TEST(CloseAndResponseBodies, ReadInTheSendersOrder) {
  const std::vector<unsigned char> d = digest_bytes();
  std::vector<unsigned char> close_be = {0, 0, 0, 0, 0, 0x10, 0, 0};
  std::vector<unsigned char> close_le = {0, 0, 0x10, 0, 0, 0, 0, 0};
  std::vector<unsigned char> resp_be = {0x1c, 0x01, 0x00, 0x0f, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0x10, 0, 0};
  std::vector<unsigned char> resp_le = {0x0f, 0x00, 0x01, 0x1c, 3, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0};
  for (auto* v : {&close_be, &close_le, &resp_be, &resp_le}) v->insert(v->end(), d.begin(), d.end());
  for (const auto& [bytes, drep0] : {std::pair{close_be, kBigEndian}, std::pair{close_le, kLittleEndian}}) {
    const CloseBody c = decode_close(bytes.data(), drep0);
    EXPECT_EQ(c.length, 0x100000ull);
    EXPECT_EQ(std::memcmp(c.digest, d.data(), 16), 0);
  }
  for (const auto& [bytes, drep0] : {std::pair{resp_be, kBigEndian}, std::pair{resp_le, kLittleEndian}}) {
    const ResponseBody r = decode_response(bytes.data(), drep0);
    EXPECT_EQ(r.status, kStatusDigestMismatch);
    EXPECT_EQ(r.dups, 3u);
    EXPECT_EQ(r.length, 0x100000ull);
    EXPECT_EQ(std::memcmp(r.digest, d.data(), 16), 0);
  }
  const bool little = (kLocal & 0xF0) != 0;
  CloseBody c{0x100000, {}};
  std::memcpy(c.digest, d.data(), 16);
  std::vector<unsigned char> out(kCloseBodySize);
  encode_close(c, out.data());
  EXPECT_EQ(out, little ? close_le : close_be);
  ResponseBody r{kStatusDigestMismatch, 3, 0x100000, {}};
  std::memcpy(r.digest, d.data(), 16);
  out.assign(kResponseBodySize, 0);
  encode_response(r, out.data());
  EXPECT_EQ(out, little ? resp_le : resp_be);
}

TEST(DataCalls, EnoughCallsForTheBodyAndAtLeastOne) {
  constexpr std::uint32_t kF = 944, kPer = 2048;
  constexpr std::uint64_t kCall = std::uint64_t{kF} * kPer;
  const struct {
    std::uint64_t length;
    std::uint32_t calls;
  } cases[] = {{0, 1}, {1, 1}, {kCall, 1}, {kCall + 1, 2}, {64ull << 20, 35}, {kCall * 70000, 70000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(data_calls(c.length, kF, kPer), c.calls);
  }
}

TEST(ParseSize, BinarySuffixes) {
  const struct {
    const char* text;
    bool ok;
    std::uint64_t value;
  } cases[] = {{"0", true, 0},
               {"945", true, 945},
               {"5M", true, 5 << 20},
               {"2k", true, 2048},
               {"1G", true, 1 << 30},
               {"", false, 0},
               {"M", false, 0},
               {"5MB", false, 0},
               {"-1", false, 0},
               {"99999999999999999999", false, 0},
               {"17179869184G", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint64_t v = 12345;
    EXPECT_EQ(parse_size(c.text, &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

}  // namespace
