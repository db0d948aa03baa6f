// The transfer protocol's bodies on the wire, in both byte orders, and the
// shapes of its calls.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "transfer/codec.h"
#include "transfer/util.h"

namespace {

using namespace corvane::transfer;

constexpr std::uint8_t kBigEndian = 0x00;     // drep byte 4 of a big-endian sender
constexpr std::uint8_t kLittleEndian = 0x10;  // and of a little-endian one
// The encoders take no byte order and write this host's, so the tests choose the expected bytes by
// this flag. A nonzero high half of the drep byte means little-endian, as in 0x10 above.
const bool kLocalLittle = (rpc__local_drep.int_char_rep & 0xF0) != 0;

// Sixteen different bytes, 0xd0 to 0xdf, so a digest that was shifted, cut short or reversed would
// not compare equal.
std::vector<unsigned char> digest_bytes() {
  std::vector<unsigned char> d(16);
  for (int i = 0; i < 16; ++i) d[i] = static_cast<unsigned char>(0xd0 + i);
  return d;
}

// One set of values is laid out by hand in both orders. Decoding must give the same fields from
// either, whatever this host is, while encoding can be compared just with the host's own order.
TEST(AckBody, ReadInTheSendersOrder) {
  // window 0x00010080, cum 0x0102, 2 ranges, grant 944 x 4443, echo 0x0a0b,
  // flags asked|complete, 1 call open, ranges 0x0200-0x0210 and 0x0300-0x0301
  const std::vector<unsigned char> be = {0x00, 0x01, 0x00, 0x80, 0x01, 0x02, 0x00, 0x02, 0x03, 0xb0, 0x11, 0x5b,
                                         0x0a, 0x0b, 0x03, 0x01, 0x02, 0x00, 0x02, 0x10, 0x03, 0x00, 0x03, 0x01};
  // The window's four bytes are reversed as a whole, the 16-bit fields in pairs. Flags and calls
  // open, at bytes 14 and 15, are single bytes and keep their places: swapped as a pair, 0x03 0x01
  // would read as other flags.
  const std::vector<unsigned char> le = {0x80, 0x00, 0x01, 0x00, 0x02, 0x01, 0x02, 0x00, 0xb0, 0x03, 0x5b, 0x11,
                                         0x0b, 0x0a, 0x03, 0x01, 0x00, 0x02, 0x10, 0x02, 0x00, 0x03, 0x01, 0x03};
  for (const auto& [bytes, drep0] : {std::pair{be, kBigEndian}, std::pair{le, kLittleEndian}}) {
    SCOPED_TRACE(drep0 == kBigEndian ? "big-endian" : "little-endian");
    AckBody a{};
    ASSERT_TRUE(decode_ack(bytes.data(), bytes.size(), drep0, &a));
    EXPECT_EQ(a.window, 0x00010080u);
    EXPECT_EQ(a.cum, 0x0102);
    EXPECT_EQ(a.ranges, 2);
    EXPECT_EQ(a.frag_size, 944);
    EXPECT_EQ(a.frags_per_call, 4443);
    EXPECT_EQ(a.echo, 0x0a0b);
    EXPECT_EQ(a.flags, kAckAsked | kAckComplete);
    EXPECT_EQ(a.calls_open, 1);
    // A range's end is the first fragment past it, so 0x0300-0x0301 below holds the single
    // fragment 0x0300.
    EXPECT_EQ(a.range[0].start, 0x0200);
    EXPECT_EQ(a.range[0].end, 0x0210);
    EXPECT_EQ(a.range[1].start, 0x0300);
    EXPECT_EQ(a.range[1].end, 0x0301);
  }
  AckBody a{0x00010080, 0x0102, 2, 944, 4443, 0x0a0b, kAckAsked | kAckComplete, 1, {{0x200, 0x210}, {0x300, 0x301}}};
  // The 0xee filling shows up any byte the encoder leaves unwritten. Cutting to the returned
  // length puts that length under test too: 16 fixed bytes and 4 for each of 2 ranges make 24.
  std::vector<unsigned char> out(kAckMaxSize, 0xee);
  out.resize(encode_ack(a, out.data()));
  EXPECT_EQ(out, kLocalLittle ? le : be);
}

// An acknowledgement that contradicts itself is not decoded at all.
TEST(AckBody, InconsistentOnesAreRefused) {
  // Encodes the body as given, contradictions included, then drops `cut` bytes from the end. With
  // 2 ranges and a cut of 4, the count still says 2 but the bytes of one remain.
  auto bytes = [](AckBody a, std::size_t cut = 0) {
    std::vector<unsigned char> v(kAckMaxSize);
    v.resize(encode_ack(a, v.data()) - cut);
    return v;
  };
  const std::uint8_t local = rpc__local_drep.int_char_rep;
  const struct {
    const char* what;
    std::vector<unsigned char> body;
  } cases[] = {
      {"a range at the cumulative point", bytes(AckBody{8, 5, 1, 944, 8, 1, 0, 1, {{5, 9}}})},
      {"a range below it", bytes(AckBody{8, 5, 1, 944, 8, 1, 0, 1, {{2, 3}}})},
      {"an empty range", bytes(AckBody{8, 5, 1, 944, 8, 1, 0, 1, {{7, 7}}})},
      {"more ranges than the body holds", bytes(AckBody{8, 5, 2, 944, 8, 1, 0, 1, {{7, 8}, {9, 10}}}, 4)},
      {"shorter than its fixed part", std::vector<unsigned char>(kAckFixedSize - 1, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AckBody a{};
    EXPECT_FALSE(decode_ack(c.body.data(), c.body.size(), local, &a));
  }
  AckBody sane{};
  // The counterpart of the first case: the same body with the range starting at 6 instead of 5,
  // the lowest start above the cumulative point. It shows that the start alone caused that
  // refusal.
  const std::vector<unsigned char> ok = bytes(AckBody{8, 5, 1, 944, 8, 1, 0, 1, {{6, 9}}});
  EXPECT_TRUE(decode_ack(ok.data(), ok.size(), local, &sane));
}

TEST(AnnounceBody, ReadInTheSendersOrderWithItsName) {
  const std::vector<unsigned char> be = {0, 0, 0, 1, 2, 3, 4, 5, 0x03, 0xb0, 0x7f, 0xff, 0, 3, 0, 5, 0x01, 0xed,
                                         0x3b, 0x9a, 0xc9, 0xff, 0, 0, 0, 0, 0x6a, 0x01, 0x02, 0x03, 'a', '.', 'b'};
  // Here the 64-bit length and seconds are reversed over all eight bytes, which moves their zero
  // bytes to the far end. The name is a byte string and reads the same in both orders.
  const std::vector<unsigned char> le = {5, 4, 3, 2, 1, 0, 0, 0, 0xb0, 0x03, 0xff, 0x7f, 3, 0, 5, 0, 0xed, 0x01,
                                         0xff, 0xc9, 0x9a, 0x3b, 3, 2, 1, 0x6a, 0, 0, 0, 0, 'a', '.', 'b'};
  for (const auto& [bytes, drep0] : {std::pair{be, kBigEndian}, std::pair{le, kLittleEndian}}) {
    AnnounceBody a{};
    ASSERT_TRUE(decode_announce(bytes.data(), bytes.size(), drep0, &a));
    EXPECT_EQ(a.length, 0x0102030405ull);
    EXPECT_EQ(a.frag_size, 944);
    EXPECT_EQ(a.frags_per_call, 32767);
    // The name travels as a length and three bytes without a terminator, so the decoder has to
    // supply the one this comparison needs.
    EXPECT_STREQ(a.name, "a.b");
    EXPECT_EQ(a.flags, kAnnounceHasMeta | kAnnounceNoResume);
    EXPECT_EQ(a.mode, 0755);
    EXPECT_EQ(a.mtime_nsec, 999'999'999u);
    EXPECT_EQ(a.mtime_sec, 0x6a010203);
  }
  AnnounceBody a{0x0102030405ull, 944, 32767, 3, "a.b", kAnnounceHasMeta | kAnnounceNoResume, 0755, 999'999'999,
                 0x6a010203};
  std::vector<unsigned char> out(kAnnounceFixedSize + kMaxNameLen);
  out.resize(encode_announce(a, out.data()));
  EXPECT_EQ(out, kLocalLittle ? le : be);
}

TEST(AnnounceBody, OutOfRangeFieldsAreRefused) {
  const std::uint8_t local = rpc__local_drep.int_char_rep;
  // A negative `extra` cuts into the name, and a positive one leaves bytes of the 'n' filling
  // behind it. The 8 spare bytes keep the resize within what was filled.
  auto bytes = [](AnnounceBody a, int extra) {
    std::vector<unsigned char> v(kAnnounceFixedSize + kMaxNameLen + 8, 'n');
    const std::size_t n = encode_announce(a, v.data());
    v.resize(static_cast<std::size_t>(static_cast<int>(n) + extra));
    return v;
  };
  const struct {
    const char* what;
    std::vector<unsigned char> body;
  } cases[] = {
      {"fragment size 0", bytes(AnnounceBody{10, 0, 8, 0, ""}, 0)},
      {"no fragments per call", bytes(AnnounceBody{10, 944, 0, 0, ""}, 0)},
      {"more fragments per call than the numbering allows", bytes(AnnounceBody{10, 944, 32768, 0, ""}, 0)},
      {"a name longer than the body", bytes(AnnounceBody{10, 944, 8, 4, "abcd"}, -1)},
      {"bytes after the name", bytes(AnnounceBody{10, 944, 8, 4, "abcd"}, 1)},
      {"an unknown flag", bytes(AnnounceBody{10, 944, 8, 0, "", 0x0100, 0, 0, 0}, 0)},
      {"a mode beyond the permission bits", bytes(AnnounceBody{10, 944, 8, 0, "", kAnnounceHasMeta, 010000, 0, 0}, 0)},
      {"a second's worth of nanoseconds", bytes(AnnounceBody{10, 944, 8, 0, "", kAnnounceHasMeta, 0644, 1'000'000'000, 0}, 0)},
      {"a name over 255 bytes", [&] {
         std::vector<unsigned char> v(kAnnounceFixedSize + 256, 'n');
         encode_announce(AnnounceBody{10, 944, 8, 0, ""}, v.data());
         // Bytes 12 and 13 hold the name's length in host order; this makes it 0x0100, or 256. The
         // body does carry 256 name bytes, so the lengths agree and the limit is what refuses it.
         v[12] = kLocalLittle ? 0x00 : 0x01;
         v[13] = kLocalLittle ? 0x01 : 0x00;
         return v;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AnnounceBody a{};
    EXPECT_FALSE(decode_announce(c.body.data(), c.body.size(), local, &a));
  }
}

TEST(CloseAndResponseBodies, ReadInTheSendersOrder) {
  const std::vector<unsigned char> d = digest_bytes();
  std::vector<unsigned char> close_be = {0, 0, 0, 0, 0, 0x10, 0, 0};
  std::vector<unsigned char> close_le = {0, 0, 0x10, 0, 0, 0, 0, 0};
  std::vector<unsigned char> resp_be = {0x1c, 0x0a, 0x00, 0x0c, 0, 0, 0, 28, 0, 0, 0, 3, 0, 0, 0, 0,
                                        0,    0,    0,    0,    0, 0x10, 0, 0};
  std::vector<unsigned char> resp_le = {0x0c, 0x00, 0x0a, 0x1c, 28, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0,
                                        0,    0,    0x10, 0,    0,  0, 0, 0};
  // The digest is appended unchanged to both orders, since it is a string of bytes and not a
  // number.
  for (auto* v : {&close_be, &close_le, &resp_be, &resp_le}) v->insert(v->end(), d.begin(), d.end());
  for (const auto& [bytes, drep0] : {std::pair{close_be, kBigEndian}, std::pair{close_le, kLittleEndian}}) {
    CloseBody c{};
    ASSERT_TRUE(decode_close(bytes.data(), bytes.size(), drep0, &c));
    EXPECT_EQ(c.length, 0x100000ull);
    EXPECT_EQ(std::memcmp(c.digest, d.data(), 16), 0);
  }
  for (const auto& [bytes, drep0] : {std::pair{resp_be, kBigEndian}, std::pair{resp_le, kLittleEndian}}) {
    ResponseBody r{};
    ASSERT_TRUE(decode_response(bytes.data(), bytes.size(), drep0, &r));
    EXPECT_EQ(r.status, kStatusStoreFailed);
    EXPECT_EQ(r.cause, 28u);
    EXPECT_EQ(r.dups, 3u);
    EXPECT_EQ(r.length, 0x100000ull);
    EXPECT_EQ(std::memcmp(r.digest, d.data(), 16), 0);
  }
  CloseBody c{0x100000, {}};
  std::memcpy(c.digest, d.data(), 16);
  std::vector<unsigned char> out(kCloseBodySize);
  encode_close(c, out.data());
  EXPECT_EQ(out, kLocalLittle ? close_le : close_be);
  ResponseBody r{kStatusStoreFailed, 28, 3, 0x100000, {}};
  std::memcpy(r.digest, d.data(), 16);
  // Bytes 12 to 15 of the expected response are zero and belong to none of the fields checked
  // above. With 0xee in the buffer, the encoder must write those zeros itself.
  out.assign(kResponseBodySize, 0xee);
  encode_response(r, out.data());
  EXPECT_EQ(out, kLocalLittle ? resp_le : resp_be);
  // Short bodies are not read.
  CloseBody c2{};
  ResponseBody r2{};
  EXPECT_FALSE(decode_close(close_be.data(), kCloseBodySize - 1, kBigEndian, &c2));
  EXPECT_FALSE(decode_response(resp_be.data(), kResponseBodySize - 1, kBigEndian, &r2));
}

TEST(CallShapes, EnoughCallsForTheBodyAndAtLeastOne) {
  constexpr std::uint32_t kF = 944, kPer = 4443;
  // 944 x 4443 is 4194192 bytes, 112 short of 4 MiB. Sixteen calls therefore leave 1792 bytes of a
  // 64 MiB body, which is why that case needs 17.
  constexpr std::uint64_t kCall = std::uint64_t{kF} * kPer;
  const struct {
    std::uint64_t length;
    std::uint32_t calls;
  } cases[] = {{0, 1}, {1, 1}, {kCall, 1}, {kCall + 1, 2}, {64ull << 20, 17}, {kCall * 70000, 70000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(data_calls(Grant{c.length, kF, kPer}), c.calls);
  }
  // A body needs at least one call, even when empty, so 0 is free to mean that a grant cannot be
  // carried out. A zero fragment size, next, gets the same answer.
  EXPECT_EQ(data_calls(Grant{~std::uint64_t{0}, 1, 1}), 0u) << "more calls than the numbering holds";
  EXPECT_EQ(data_calls(Grant{10, 0, 1}), 0u);
  // The last call holds the rest, its last fragment the rest of that.
  const Grant g{kCall + 1000, kF, kPer};
  const CallShape first = call_shape(g, 1);
  EXPECT_EQ(first.offset, 0u);
  EXPECT_EQ(first.frags, kPer);
  // A last fragment that is exactly full reports the whole 944, not a remainder of 0.
  EXPECT_EQ(first.last_len, kF);
  const CallShape second = call_shape(g, 2);
  EXPECT_EQ(second.offset, kCall);
  EXPECT_EQ(second.length, 1000u);
  EXPECT_EQ(second.frags, 2u);
  // The remaining 1000 bytes make one fragment of 944 and one of 56.
  EXPECT_EQ(second.last_len, 1000u - kF);
  // Data calls are numbered from 1, so with two of them call 3 is the one that carries the close
  // body.
  const CallShape closing = call_shape(g, 3);
  EXPECT_EQ(closing.frags, 1u);
  EXPECT_EQ(closing.length, kCloseBodySize);
  // An empty body still gets one fragment, of no bytes, so its single data call has something to
  // send.
  const CallShape empty = call_shape(Grant{0, kF, kPer}, 1);
  EXPECT_EQ(empty.frags, 1u);
  EXPECT_EQ(empty.last_len, 0u);
}

}  // namespace
