// Packet header: names, normalisation, acceptance, the trace primitives.
#include <corvane/rpc_util.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"

namespace {

// Checks how an 80-byte packet header is accepted and converted to host byte order, along with the
// packet names, the local data representation and the trace and abort output. The header tests
// build the bytes by hand, pass them through as_pkt and then look at the same buffer, because
// conversion happens in place. Expected values are worked out with shifts from the big-endian
// image, so they hold on either kind of host. The rejection tests set the global rpc__debug
// themselves and read descriptor 2 through capture_fd.
const std::uint8_t kForeignIntRep = (rpc__local_drep.int_char_rep & 0xF0) == 0 ? 0x10 : 0x00;

// A header with every multi-byte field distinct, written in big-endian order.
std::array<std::uint8_t, 80> big_endian_header() {
  std::array<std::uint8_t, 80> h{};
  // The last value is 0xA0 + 79 = 0xEF, so the fill neither wraps nor repeats, and a swap of the
  // wrong bytes shows.
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(0xA0 + i);
  h[0] = 4;     // rpc_vers
  h[1] = 9;     // fack
  h[2] = 0x06;  // flags
  h[3] = 0x80;  // flags2
  h[4] = 0x00;  // big-endian, ASCII
  h[5] = 0x00;
  h[6] = 0x00;
  h[7] = 0x00;
  h[74] = 0x00;  // len = 0x0010
  h[75] = 0x10;
  return h;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
// Copies instead of dereferencing, because fields are also read from a header placed at an odd
// address.
std::uint32_t host32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint16_t host16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

rpc__pkt_t* as_pkt(std::uint8_t* p) { return reinterpret_cast<rpc__pkt_t*>(p); }

TEST(PktName, NamesEveryTypeAndBogusOutside) {
  const char* names[] = {"request", "ping", "response", "fault", "working", "nocall",
                         "reject",  "ack",  "quit",     "fack",  "quack"};
  for (int t = 0; t <= 10; ++t) EXPECT_STREQ(rpc__pkt_name(t), names[t]);
  // 1 << 20 has a zero low byte, so cutting the argument to a byte would wrongly give "request".
  for (int t : {11, -1, 255, 1 << 20}) EXPECT_STREQ(rpc__pkt_name(t), "BOGUS PACKET TYPE") << t;
}

TEST(LocalDrep, MatchesHostByteOrder) {
  const std::uint16_t probe = 1;
  std::uint8_t first;
  std::memcpy(&first, &probe, 1);
  const std::uint8_t expected = first == 1 ? 0x10 : 0x00;
  EXPECT_EQ(rpc__local_drep.int_char_rep, expected);
  EXPECT_EQ(rpc__local_drep.float_rep, 0);
  const std::uint8_t packed[4] = {expected, 0, 0, 0};
  EXPECT_EQ(std::memcmp(rpc__local_drep_packed, packed, 4), 0);
}

TEST(SwabHeader, ReversesExactlyTheListedFields) {
  auto h = big_endian_header();
  auto orig = h;
  rpc__swab_header(as_pkt(h.data()));
  const std::size_t four[] = {8, 24, 40, 56, 60, 64};
  const std::size_t two[] = {12, 28, 44, 68, 70, 72, 74, 76};
  std::vector<bool> touched(80, false);
  // At offset 8, for example, A8 A9 AA AB must become AB AA A9 A8.
  for (std::size_t o : four) {
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(h[o + i], orig[o + 3 - i]) << "offset " << o;
      touched[o + i] = true;
    }
  }
  for (std::size_t o : two) {
    EXPECT_EQ(h[o], orig[o + 1]) << "offset " << o;
    EXPECT_EQ(h[o + 1], orig[o]) << "offset " << o;
    touched[o] = touched[o + 1] = true;
  }
  for (std::size_t i = 0; i < 80; ++i) {
    if (!touched[i]) {
      EXPECT_EQ(h[i], orig[i]) << "byte " << i << " must travel unconverted";
    }
  }
  rpc__swab_header(as_pkt(h.data()));
  EXPECT_EQ(h, orig) << "swapping twice restores the header";
}

// Acceptance of a header in the other byte order, from an odd address.
TEST(UnpackHdr, NormalisesForeignHeaderAtOddAddress) {
  auto h = big_endian_header();
  h[4] = kForeignIntRep | 0x01;  // foreign int_rep; char_rep kept
  // On a little-endian host the big-endian image is already foreign and needs no swap.
  if (kForeignIntRep == 0x10) {
    // The foreign order is little-endian: write the fields that way.
    rpc__swab_header(as_pkt(h.data()));
  }
  // Taken after any swap, so the later comparisons are with the bytes as sent.
  const auto wire = h;
  std::vector<std::uint8_t> storage(80 + 16 + 1);
  std::memcpy(storage.data() + 1, h.data(), 80);
  std::uint8_t* p = storage.data() + 1;
  // The count is exactly 80 + 16. Checking the length before converting it would fail here: the
  // foreign bytes of 16 read as 4096 in host order.
  ASSERT_EQ(rpc__unpack_hdr(as_pkt(p), 80 + 16), rpc__unpack_ok);

  const auto ref = big_endian_header();  // field values in readable form
  EXPECT_EQ(host32(p + 64), be32(ref.data() + 64));  // seq
  EXPECT_EQ(host16(p + 74), 16u);                    // len
  EXPECT_EQ(host16(p + 76), be16(ref.data() + 76));  // fragnum
  EXPECT_EQ(host16(p + 68), be16(ref.data() + 68));  // opnum
  EXPECT_EQ(host32(p + 56), be32(ref.data() + 56));  // server_boot
  EXPECT_EQ(host32(p + 40), be32(ref.data() + 40));  // actuid.time_high
  EXPECT_EQ(host16(p + 44), be16(ref.data() + 44));  // actuid.time_low
  EXPECT_EQ(std::memcmp(p + 4, wire.data() + 4, 4), 0) << "drep stays as received";
  for (std::size_t o : {14, 30, 46}) {
    EXPECT_EQ(p[o], wire[o]);
    EXPECT_EQ(p[o + 1], wire[o + 1]) << "UUID reserved fields travel unconverted";
  }
}

TEST(UnpackHdr, LocalOrderHeaderIsLeftAsItIs) {
  auto h = big_endian_header();
  h[4] = rpc__local_drep.int_char_rep;
  const auto before = h;
  // The count follows the same bytes in host order: 00 10 is 4096 on a little-endian host and 16
  // on a big-endian one, so the length check is just met on both.
  ASSERT_EQ(rpc__unpack_hdr(as_pkt(h.data()), 80 + host16(h.data() + 74)), rpc__unpack_ok);
  EXPECT_EQ(h, before);
}

struct RejectCase {
  const char* name;
  std::uint8_t vers, ptype;
  long n;  // bytes received; the header's len is 16 in local order
  int code;
  const char* trace;
};

// The checks run version, then type, then length: version 7 is reported even for a 1-byte
// datagram.
TEST(UnpackHdr, RejectionsInOrderWithTraces) {
  // With len 16, 96 bytes pass and 95 fail. Below 80 bytes the trace gives the data length as 0,
  // although the buffer holds 16.
  const RejectCase cases[] = {
      {"bad version wins over bad type", 5, 11, 96, rpc__unpack_bad_vers,
       "(rpc__unpack_hdr) Bad RPC version (5)\n"},
      {"type 11", 4, 11, 96, rpc__unpack_bad_ptype, "(rpc__unpack_hdr) Bad pkt type (11)\n"},
      {"type 255", 4, 255, 96, rpc__unpack_bad_ptype, "(rpc__unpack_hdr) Bad pkt type (255)\n"},
      {"quack accepted", 4, 10, 96, rpc__unpack_ok, ""},
      {"exactly 80 + len", 4, 0, 96, rpc__unpack_ok, ""},
      {"one byte short", 4, 0, 95, rpc__unpack_too_short,
       "(rpc__unpack_hdr) Packet too short; is 95, data len is 16\n"},
      {"shorter than a header", 4, 0, 79, rpc__unpack_too_short,
       "(rpc__unpack_hdr) Packet too short; is 79, data len is 0\n"},
      {"bad version in a 1-byte datagram", 7, 0, 1, rpc__unpack_bad_vers,
       "(rpc__unpack_hdr) Bad RPC version (7)\n"},
      {"empty datagram", 4, 0, 0, rpc__unpack_too_short,
       "(rpc__unpack_hdr) Packet too short; is 0, data len is 0\n"},
  };
  rpc__debug = 1;
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<std::uint8_t, 96> buf{};
    buf[0] = c.vers;
    buf[1] = c.ptype;
    buf[4] = rpc__local_drep.int_char_rep;
    // Host order matches the local drep set in buf[4], so no conversion applies.
    const std::uint16_t len = 16;
    std::memcpy(buf.data() + 74, &len, 2);
    // Cleared so that an EINVAL seen afterwards comes from this case and not an earlier one.
    errno = 0;
    std::string err = corvane::test::capture_fd(2, [&] {
      EXPECT_EQ(rpc__unpack_hdr(as_pkt(buf.data()), c.n), c.code);
    });
    EXPECT_EQ(err, c.trace);
    if (c.code != rpc__unpack_ok) {
      EXPECT_EQ(errno, EINVAL);
    }
  }
  // The flag is global. The loop uses only EXPECT checks, so a failed one still reaches this
  // reset.
  rpc__debug = 0;
}

TEST(UnpackHdr, SilentWithoutDebug) {
  std::array<std::uint8_t, 80> buf{};
  // Version 3 is a rejection that would be traced with debugging on.
  buf[0] = 3;
  rpc__debug = 0;
  EXPECT_EQ(corvane::test::capture_fd(2, [&] { rpc__unpack_hdr(as_pkt(buf.data()), 80); }), "");
}

TEST(RpcPrintf, WritesWholeTextAndCutsLongOnes) {
  EXPECT_EQ(corvane::test::capture_fd(2, [] { rpc__printf("a%db", 12); }), "a12b");
  const std::string long_text(500, 'x');
  // The formatted text is 501 characters; only the first 199 come out, so the final "!" is lost
  // too.
  const std::string out = corvane::test::capture_fd(2, [&] { rpc__printf("%s!", long_text.c_str()); });
  EXPECT_EQ(out, std::string(199, 'x'));
}

TEST(RpcDieDeathTest, NamesBaseFileAndLineThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The directory part is dropped, and a literal backslash separates file and line. The pattern
  // runs onto a second line because the message ends in a newline.
  EXPECT_DEATH(rpc__die("boom", "/a/b/c.c", 12), R"(^\(rpc\) \*\*\* FATAL ERROR "boom" at c\.c\\12 \*\*\*
$)");
  EXPECT_DEATH(rpc__die("x", "plain.c", 7), R"(^\(rpc\) \*\*\* FATAL ERROR "x" at plain\.c\\7 \*\*\*
$)");
}

}  // namespace
