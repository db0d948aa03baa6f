// Tracing and dumps: UUID and packet names, the header, raw and statistics
// dumps, the status report and the packet log.
#include "rpc_util/trace.h"

#include <corvane/rpc_util.h>
#include <gtest/gtest.h>
#include <stdio_ext.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "tool_run.h"

namespace {

// A packet buffer at an odd address, its fields written in host order as a
// header is after acceptance or while being built for a send.
class Packet {
 public:
  // The one extra byte in store_ is padding that bytes() skips. A packet with a 16-byte body takes
  // 97 bytes of storage. The constructor sets the version to 4 and the body length at offset 74,
  // so a test sets those only to override them.
  explicit Packet(std::size_t body = 16) : store_(1 + 80 + body, 0) {
    set8(0, 4);
    set16(74, static_cast<std::uint16_t>(body));
  }
  // The vector's storage starts on an aligned address, so adding one puts the 16 and 32-bit header
  // fields on misaligned addresses. That is why the setters go through memcpy instead of storing
  // through typed pointers.
  unsigned char* bytes() { return store_.data() + 1; }
  rpc__pkt_t* pkt() { return reinterpret_cast<rpc__pkt_t*>(bytes()); }
  // Leaves out the padding byte, so this is 80 plus the body: the readable length that the log
  // tests pass to log_pkt.
  std::size_t size() const { return store_.size() - 1; }
  // Offsets are not checked here or in the other setters; callers must keep the whole field below
  // size(). Returning the packet lets the tests chain field writes.
  Packet& set8(std::size_t off, std::uint8_t v) {
    bytes()[off] = v;
    return *this;
  }
  Packet& set16(std::size_t off, std::uint16_t v) {
    std::memcpy(bytes() + off, &v, 2);
    return *this;
  }
  Packet& set32(std::size_t off, std::uint32_t v) {
    std::memcpy(bytes() + off, &v, 4);
    return *this;
  }
  Packet& uuid(std::size_t off, const uuid_t& u) {
    std::memcpy(bytes() + off, &u, 16);
    return *this;
  }

 private:
  std::vector<unsigned char> store_;
};

// The seven host bytes count up from host0, so 0xc0 gives c0 to c6. Distinct bytes make a swapped
// or skipped byte visible in the text. Members not assigned here stay zero through the empty
// initializer.
uuid_t make_uuid(std::uint32_t th, std::uint16_t tl, std::uint8_t family, std::uint8_t host0) {
  uuid_t u{};
  u.time_high = th;
  u.time_low = tl;
  u.family = family;
  for (int i = 0; i < 7; ++i) u.host_part[i] = static_cast<std::uint8_t>(host0 + i);
  return u;
}

const uuid_t kObject = make_uuid(0x8F827133, 0x7890, 2, 0xc0);
const uuid_t kIfId = make_uuid(0x00000001, 0x0002, 3, 0x04);
const uuid_t kAct = make_uuid(0xFFFFFFFF, 0xFFFF, 0xFF, 0xF9);
// The text is 36 characters: time_high and time_low run together as 12 hex digits, then the family
// and seven host bytes, each as a dot and two digits. The truncation cases below count on this
// length.
constexpr const char* kObjectText = "8f8271337890.02.c0.c1.c2.c3.c4.c5.c6";
constexpr const char* kIfIdText = "000000010002.03.04.05.06.07.08.09.0a";
constexpr const char* kActText = "ffffffffffff.ff.f9.fa.fb.fc.fd.fe.ff";

// The first text is compared before the second call, because that call overwrites the buffer both
// pointers refer to.
TEST(UuidString, FillsOneStaticBuffer) {
  char* first = rpc__uuid_string(&kObject);
  EXPECT_STREQ(first, kObjectText);
  char* second = rpc__uuid_string(&kIfId);
  EXPECT_EQ(first, second);
  EXPECT_STREQ(second, kIfIdText);
}

// The UUID takes 36 characters and the separator 2, which leaves 11 of the 49 for the numbers.
// 123456789 and its dot use 10, so one digit of 1234 survives; 4294967295 and its dot use all 11,
// so the fragment number vanishes.
TEST(ActSeqString, NamesActivitySequenceAndFragment) {
  const struct {
    std::uint32_t seq;
    std::uint16_t fragnum;
    std::string expected;
  } cases[] = {
      {17, 0, std::string(kActText) + ", 17.0"},
      {1234567, 65, std::string(kActText) + ", 1234567.65"},  // 48 characters
      // Longer texts are cut to the 49 characters the buffer holds.
      {123456789, 1234, std::string(kActText) + ", 123456789.1"},
      {4294967295u, 65535, std::string(kActText) + ", 4294967295."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Packet p;
    p.uuid(40, kAct).set32(64, c.seq).set16(76, c.fragnum);
    const char* text = rpc__act_seq_string(p.pkt());
    EXPECT_EQ(std::string(text), c.expected);
    EXPECT_LE(std::strlen(text), 49u);
  }
  // The UUID text went through rpc__uuid_string's buffer.
  EXPECT_STREQ(rpc__uuid_string(&kAct), kActText);
}

// Sets every header field to a recognizable value and compares the whole text. The second flags
// byte (0x77) and the bytes at 78 and 79 are set too but have no line in the dump. Boot time and
// interface version are expected as signed numbers, the operation number as unsigned: 0xFFFFFFFF
// gives -1, while 65535 stays 65535.
TEST(DumpPktHdr, WritesSeventeenLines) {
  Packet p(4);
  // Byte 4 carries both the integer and the character representation, one in each half. From 0xA3
  // in byte 5 only the 3 is expected as the floating-point representation.
  p.set8(1, 9).set8(2, 0x06).set8(3, 0x77).set8(4, 0x11).set8(5, 0xA3).set8(78, 5).set8(79, 0x99);
  p.uuid(8, kObject).uuid(24, kIfId).uuid(40, kAct);
  p.set32(56, 0xFFFFFFFF).set32(60, 0x80000000).set32(64, 17);
  p.set16(68, 65535).set16(70, 0x1234).set16(72, 0).set16(76, 3);
  const std::string out = corvane::test::capture_fd(2, [&] { rpc__dump_pkt_hdr(p.pkt()); });
  EXPECT_EQ(out, std::string("rpc_vers: 4\n"
                             "xptype: 9 (fack)\n"
                             "flags: 0x6\n"
                             "int_rep: 1\n"
                             "char_rep: 1\n"
                             "float_rep: 3\n"
                             "object uuid: ") +
                     kObjectText + "\ninterface uuid: " + kIfIdText + "\nactivity uuid: " + kActText +
                     "\n"
                     "server boot time: -1\n"
                     "interface version: -2147483648\n"
                     "sequence number: 17\n"
                     "operation number: 65535\n"
                     "interface hint: 4660\n"
                     "activity hint: 0\n"
                     "fragment #: 3\n"
                     "length of body: 4\n");
  // A type without a name must still print its number, followed by the fallback text.
  p.set8(1, 200);
  const std::string bogus = corvane::test::capture_fd(2, [&] { rpc__dump_pkt_hdr(p.pkt()); });
  EXPECT_NE(bogus.find("\nxptype: 200 (BOGUS PACKET TYPE)\n"), std::string::npos) << bogus;
}

// The values step by 7 and wrap past 0xFF, so a shifted or repeated byte shows. The lengths sit on
// the format's edges: the middle blank appears only once a ninth byte follows, 16 bytes do not
// open an empty second row, and zero or negative lengths give a bare newline.
TEST(DumpRawPkt, RowsOfSixteenWithABlankInTheMiddle) {
  std::vector<unsigned char> data(40);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(0xF0 + i * 7);
  const struct {
    int length;
    const char* expected;
  } cases[] = {
      {0, "\n"},
      {-3, "\n"},
      {1, "0000: f0 \n"},
      {8, "0000: f0 f7 fe 05 0c 13 1a 21 \n"},
      {9, "0000: f0 f7 fe 05 0c 13 1a 21  28 \n"},
      {16, "0000: f0 f7 fe 05 0c 13 1a 21  28 2f 36 3d 44 4b 52 59 \n"},
      {20,
       "0000: f0 f7 fe 05 0c 13 1a 21  28 2f 36 3d 44 4b 52 59 \n"
       "0010: 60 67 6e 75 \n"},
      {40,
       "0000: f0 f7 fe 05 0c 13 1a 21  28 2f 36 3d 44 4b 52 59 \n"
       "0010: 60 67 6e 75 7c 83 8a 91  98 9f a6 ad b4 bb c2 c9 \n"
       "0020: d0 d7 de e5 ec f3 fa 01 \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(corvane::test::capture_fd(2, [&] { rpc__dump_raw_pkt(data.data(), c.length); }), c.expected);
  }
}

// Four digits are a minimum width. With 0x10003 bytes the last full row starts at fff0 and the
// remaining three bytes at 10000, which needs a fifth digit.
TEST(DumpRawPkt, OffsetsGrowPastFourDigits) {
  std::vector<unsigned char> data(0x10000 + 3, 0xAB);
  const std::string out = corvane::test::capture_fd(2, [&] {
    rpc__dump_raw_pkt(data.data(), static_cast<int>(data.size()));
  });
  const std::string tail = "\nfff0: ab ab ab ab ab ab ab ab  ab ab ab ab ab ab ab ab \n10000: ab ab ab \n";
  ASSERT_GT(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

TEST(DumpStats, WritesTwentyEightLines) {
  // The counters are process-wide, so they are copied here and put back once the dump has been
  // taken, before the text is compared.
  const rpc__stats_t saved = rpc__stats;
  rpc__stats.calls_out = 1;
  rpc__stats.calls_in = 2;
  rpc__stats.pkts_sent = 4294967295u;
  rpc__stats.pkts_rcvd = 4;
  // Covers the eleven packet types 0 to 10. Sent counts start at 100 and received counts at 200,
  // so a value printed under the wrong type or direction shows.
  for (int t = 0; t <= 10; ++t) {
    rpc__stats.ptype_stats[t].sent = static_cast<std::uint32_t>(100 + t);
    rpc__stats.ptype_stats[t].rcvd = static_cast<std::uint32_t>(200 + t);
  }
  rpc__stats.frag_resends = 5;
  rpc__stats.dup_frags_rcvd = 6;
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  rpc__dump_stats(out);
  // The stream's text and size are only dependable after a flush or close, so the close comes
  // before the string is built. The buffer belongs to the caller, hence the free.
  std::fclose(out);
  const std::string got(text, size);
  std::free(text);
  rpc__stats = saved;
  EXPECT_EQ(got,
            "\t# of remote calls out:\t1\n"
            "\t# of remote calls in:\t2\n"
            "\t# of pkts sent:\t4294967295\n"
            "\t\trequest\t100\n\t\tping\t101\n\t\tresponse\t102\n\t\tfault\t103\n\t\tworking\t104\n"
            "\t\tnocall\t105\n\t\treject\t106\n\t\tack\t107\n\t\tquit\t108\n\t\tfack\t109\n\t\tquack\t110\n"
            "\t# of pkts rcvd:\t4\n"
            "\t\trequest\t200\n\t\tping\t201\n\t\tresponse\t202\n\t\tfault\t203\n\t\tworking\t204\n"
            "\t\tnocall\t205\n\t\treject\t206\n\t\tack\t207\n\t\tquit\t208\n\t\tfack\t209\n\t\tquack\t210\n"
            "\t# of frag resends:\t5\n"
            "\t# of dup frags rcvd:\t6\n");
  // Two call lines, two packet totals with eleven type lines each, and two fragment lines: 2 + 12
  // + 12 + 2 = 28.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 28);
}

TEST(StatusPrint, WritesPrefixAndTextToStandardOutput) {
  for (status_t st : {0x00000000u, 0x1C010001u, 0x1C010019u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(st);
    // The expected text comes from error__c_text itself, so this checks the prefix, the newline
    // and the stream, not the wording of the messages.
    char text[100];
    const std::string expected = std::string("(test) ") + error__c_text(&st, text, sizeof text) + "\n";
    // Flushed by the call itself: nothing is left in stdout's buffer.
    const std::string out = corvane::test::capture_fd(1, [&] {
      rpc__status_print("(test) ", st);
      // Has to be checked inside the captured function, straight after the call, before anything
      // else can flush stdout.
      EXPECT_EQ(__fpending(stdout), 0u);
    });
    EXPECT_EQ(out, expected);
  }
}

// The packet log is process-wide and nothing clears it. Each test runs in
// a process of its own under ctest; the tests below work from whatever
// state they find, except the one that needs a log never written to.
class PktLog : public ::testing::Test {
 protected:
  // A nonzero level turns packet logging on; at 0, log_pkt records nothing. TearDown puts it back
  // to 0 for whatever runs next in the process.
  void SetUp() override { rpc__max_debug = 1; }
  void TearDown() override { rpc__max_debug = 0; }

  // Splits the dump into lines that keep their newline. Two header lines come first, so slot n is
  // found at lines[2 + n].
  static std::vector<std::string> dump_lines() {
    const std::string out = corvane::test::capture_fd(2, [] { rpc__dump_pkt_log(); });
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(out.substr(start, nl + 1 - start));
    }
    // After the loop, start is one past the last newline, so any leftover text makes it differ
    // from the size. EXPECT is used because ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_EQ(start, out.size()) << "output does not end with a newline";
    return lines;
  }
  // Copies one slot: 80 header bytes and 16 body bytes. While the log has no storage the slot
  // pointer is null and counts as 96 zero bytes, so a snapshot taken before the first entry can be
  // compared with one taken after it.
  static std::vector<unsigned char> slot_bytes(std::size_t slot) {
    const unsigned char* p = corvane::rpc::pkt_log_slot(slot);
    return p == nullptr ? std::vector<unsigned char>(96, 0) : std::vector<unsigned char>(p, p + 96);
  }
};

const std::string kColumns =
    "ver ptyp f1 f2    seq/fnum  ihnt ahnt  len              interface/ver/op                            activity"
    "                  sboot                    object                drep   at\n";
const std::string kRule = std::string(182, '-') + "\n";

TEST_F(PktLog, EmptyLogDumpsOnlyTheColumnsAndTheRule) {
  // A slot pointer that is not null means storage exists, so the log may hold entries and the
  // empty case can no longer be observed.
  if (corvane::rpc::pkt_log_slot(0) != nullptr) GTEST_SKIP() << "an earlier test in this process logged packets";
  EXPECT_EQ(corvane::test::capture_fd(2, [] { rpc__dump_pkt_log(); }), kColumns + kRule);
  // 182 characters and the newline, the same width as the rule of dashes.
  EXPECT_EQ(kColumns.size(), 183u);
}

// Compares the next index, the slot's address and its contents before and after. If the log had no
// storage yet, the address must still be null, which shows that nothing was allocated.
TEST_F(PktLog, OffRecordsAndAllocatesNothing) {
  rpc__max_debug = 0;
  const unsigned next = corvane::rpc::pkt_log_next();
  const unsigned char* slot = corvane::rpc::pkt_log_slot(next);
  const std::vector<unsigned char> before = slot_bytes(next);
  Packet p;
  p.set32(64, 99);
  corvane::rpc::log_pkt(p.pkt(), 0, p.size());
  corvane::rpc::log_pkt(p.pkt(), 1, p.size());
  EXPECT_EQ(corvane::rpc::pkt_log_next(), next);
  EXPECT_EQ(corvane::rpc::pkt_log_slot(next), slot);
  EXPECT_EQ(slot_bytes(next), before);
}

TEST_F(PktLog, DumpLineShowsEveryValue) {
  // The position is read before logging because earlier tests may have moved it; the expected
  // lines are found relative to it.
  const unsigned first = corvane::rpc::pkt_log_next();
  Packet sent(4);
  sent.set8(1, 0).set8(2, 0x20).set8(3, 0x01).set8(4, 0x10).set8(78, 0);
  sent.uuid(8, kObject).uuid(24, kIfId).uuid(40, kAct);
  sent.set32(56, 123456789).set32(60, 3).set32(64, 17).set16(68, 7).set16(70, 0xbeef).set16(72, 1).set16(76, 3);
  corvane::rpc::log_pkt(sent.pkt(), 0, sent.size());

  // Every number at its widest, on a received packet.
  Packet rcvd(16);
  rcvd.set8(1, 10).set8(2, 0xff).set8(3, 0xff).set8(4, 0x01).set8(5, 0xa3).set8(78, 0xff);
  rcvd.set32(56, 0xFFFFFFFF).set32(60, 0xFFFFFFFF).set32(64, 0xFFFFFFFF);
  rcvd.set16(68, 0xFFFF).set16(70, 0xFFFF).set16(72, 0xFFFF).set16(74, 0xFFFF).set16(76, 0xFFFF);
  corvane::rpc::log_pkt(rcvd.pkt(), 1, rcvd.size());
  EXPECT_EQ(rcvd.bytes()[0], 4) << "the packet itself is not marked";

  const std::vector<std::string> lines = dump_lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], kColumns);
  EXPECT_EQ(lines[1], kRule);
  // The ring has 256 slots, so an entry after slot 255 lands in slot 0. The size check that
  // follows uses the larger index because the second slot may come before the first.
  const unsigned second = (first + 1) % 256;
  ASSERT_GT(lines.size(), 2 + std::max(first, second));
  EXPECT_EQ(lines[2 + first],
            std::string("  4 requ 20 01     17/00003 beef 0001    4 ") + kIfIdText + "/03/007 " + kActText +
                " 123456789 " + kObjectText + " 10000000 00\n");
  const std::string nil = "000000000000.00.00.00.00.00.00.00.00";
  // R marks a received packet and the star the newest entry. Type names are cut to four letters,
  // so quack becomes quac. The UUIDs were never set and print as zeros, and the four
  // representation bytes from offset 4 print together as 01a30000.
  EXPECT_EQ(lines[2 + second], "R*4 quac ff ff 4294967295/65535 ffff ffff 65535 " + nil + "/4294967295/65535 " + nil +
                                   " 4294967295 " + nil + " 01a30000 ff\n");
}

TEST_F(PktLog, CopiesHeaderAndUpToSixteenBodyBytes) {
  const unsigned at = corvane::rpc::pkt_log_next();
  Packet big(1000);
  for (std::size_t i = 80; i < big.size(); ++i) big.set8(i, static_cast<std::uint8_t>(i));
  corvane::rpc::log_pkt(big.pkt(), 0, big.size());
  // The large packet and 255 fillers make 256 entries, which brings the next position back to
  // where the test began.
  for (int i = 0; i < 255; ++i) {
    Packet filler(0);
    corvane::rpc::log_pkt(filler.pkt(), 0, filler.size());
  }
  ASSERT_EQ(corvane::rpc::pkt_log_next(), at);
  // The ring comes back to the same slot: a len 4 packet fills 84 bytes of it.
  Packet small(4);
  for (std::size_t i = 80; i < small.size(); ++i) small.set8(i, 0xEE);
  small.set32(64, 257);
  corvane::rpc::log_pkt(small.pkt(), 1, small.size());
  EXPECT_EQ(corvane::rpc::pkt_log_next(), (at + 1) % 256);

  // The small packet replaces only 80 + 4 bytes. The last 12 bytes of the slot still hold the
  // large packet's body, as a slot is not cleared when it is reused. The top bit of the first byte
  // marks the copy as received.
  std::vector<unsigned char> want(small.bytes(), small.bytes() + 84);
  want[0] |= 0x80;
  want.insert(want.end(), big.bytes() + 84, big.bytes() + 96);
  EXPECT_EQ(slot_bytes(at), want);

  // All 256 slots are in use; the newest entry is the one marked.
  const std::vector<std::string> lines = dump_lines();
  ASSERT_EQ(lines.size(), 2u + 256u);
  for (unsigned slot = 0; slot < 256; ++slot) {
    EXPECT_EQ(lines[2 + slot][1], slot == at ? '*' : ' ') << "slot " << slot;
  }
  EXPECT_EQ(lines[2 + at].substr(0, 21), "R*4 requ 00 00    257");
}

TEST_F(PktLog, NeverReadsPastTheReadableBytes) {
  // Buffers exactly as long as what may be read: any read beyond shows under
  // the address sanitizer, whatever len claims.
  for (std::size_t readable : {std::size_t{90}, std::size_t{80}, std::size_t{77}, std::size_t{40}, std::size_t{0}}) {
    SCOPED_TRACE(readable);
    const unsigned at = corvane::rpc::pkt_log_next();
    const std::vector<unsigned char> before = slot_bytes(at);
    // For 0 the buffer still gets one byte, so the pointer passed is a real one while the readable
    // length says that nothing may be read.
    std::vector<unsigned char> buf(readable == 0 ? 1 : readable, 0x5A);
    // The length field sits at offsets 74 and 75, so only buffers that reach past it can have it
    // set; in the 40-byte one these writes would be out of bounds.
    if (readable > 76) {
      buf[74] = 0xE8;  // len 1000 or 59395, either way more than there is
      buf[75] = 0x03;
    }
    corvane::rpc::log_pkt(reinterpret_cast<rpc__pkt_t*>(buf.data()), 0, readable);
    std::vector<unsigned char> want(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(readable));
    // A header cut short is filled with zeros up to 80. Bytes beyond what was copied keep the
    // slot's earlier contents: with 40 readable, 40 bytes are copied, 40 are zero and the last 16
    // come from the snapshot.
    if (want.size() < 80) want.resize(80, 0);
    want.insert(want.end(), before.begin() + static_cast<std::ptrdiff_t>(want.size()), before.end());
    EXPECT_EQ(slot_bytes(at), want);
  }
}

TEST(HexdumpTool, PrintsFileOrInputInTheRawDumpFormat) {
  std::string data;
  for (int i = 0; i < 40; ++i) data.push_back(static_cast<char>(0xF0 + i * 7));
  // The same text as the library's own raw dump of the same bytes.
  const std::string expected = corvane::test::capture_fd(2, [&] {
    rpc__dump_raw_pkt(data.data(), static_cast<int>(data.size()));
  });
  // Pins the library's text as well, so the comparisons with the tool cannot pass merely because
  // both changed in the same way.
  ASSERT_EQ(expected,
            "0000: f0 f7 fe 05 0c 13 1a 21  28 2f 36 3d 44 4b 52 59 \n"
            "0010: 60 67 6e 75 7c 83 8a 91  98 9f a6 ad b4 bb c2 c9 \n"
            "0020: d0 d7 de e5 ec f3 fa 01 \n");

  const auto piped = corvane::test::run_tool(CORVANE_TOOL, {"hexdump"}, data);
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out, expected);

  // Must be a writable array, as mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/corvane-hexdump-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/data";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(data.data(), 1, data.size(), f);
  // Closing flushes the data to the file before the tool opens it.
  std::fclose(f);
  const auto named = corvane::test::run_tool(CORVANE_TOOL, {"hexdump", path});
  EXPECT_EQ(named.exit_code, 0) << named.err;
  EXPECT_EQ(named.out, expected);
  // The file goes first, since rmdir only removes an empty directory.
  std::remove(path.c_str());
  rmdir(dir);

  // A dash names standard input. Empty input gives a single newline, as a raw dump of length 0
  // does.
  const auto empty = corvane::test::run_tool(CORVANE_TOOL, {"hexdump", "-"}, "");
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "\n");
}

TEST(HexdumpTool, LargeInputKeepsRowsAcrossReads) {
  // More than one read buffer of input, ending in a short row.
  std::string data(16 * 4096 * 2 + 5, '\x11');
  const auto r = corvane::test::run_tool(CORVANE_TOOL, {"hexdump"}, data);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 8193);
  const std::string tail = "\n1fff0: 11 11 11 11 11 11 11 11  11 11 11 11 11 11 11 11 \n20000: 11 11 11 11 11 \n";
  ASSERT_GT(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

// Exit status 1 stands for a file that cannot be read and 2 for wrong usage. In both cases
// standard output stays empty, and for the missing file the error text names the path.
TEST(HexdumpTool, MissingFileFailsAndBadUsageExitsTwo) {
  const auto missing = corvane::test::run_tool(CORVANE_TOOL, {"hexdump", "/nonexistent/corvane-file"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("/nonexistent/corvane-file"), std::string::npos) << missing.err;
  const auto two = corvane::test::run_tool(CORVANE_TOOL, {"hexdump", "a", "b"});
  EXPECT_EQ(two.exit_code, 2);
  EXPECT_EQ(two.out, "");
  const auto help = corvane::test::run_tool(CORVANE_TOOL, {"hexdump", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix
  // and leaves the rest of the help text open.
  EXPECT_EQ(help.out.rfind("usage: corvane hexdump [FILE]\n", 0), 0u);
}

}  // namespace
