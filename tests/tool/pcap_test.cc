// The capture writer: its bytes, and its files as tshark reads them.
#include "pcap.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/helpers.h"
#include "tool_run.h"

namespace {

namespace pcap = corvane::tool::pcap;
using corvane::test::read_file;
using corvane::test::TempDir;

// Checks the capture writer from the inside out: the checksum function, the IPv4 and UDP headers
// made for a datagram, the bytes of a finished file, and the errors of a failing one. The last
// test hands a file to tshark, so that a reader which shares no code with the writer confirms the
// format. Addresses and payloads come from small helpers with fixed results, so the expected bytes
// can be worked out again after the file is written.
sockaddr_in address(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// The bytes depend only on the index and the seed. The i >> 8 term keeps the pattern from
// repeating every 256 bytes: with seed 1, byte 0 is 7 and byte 256 is 8, so a block written twice
// or out of place shows.
std::vector<unsigned char> payload(std::size_t len, unsigned seed) {
  std::vector<unsigned char> p(len);
  for (std::size_t i = 0; i < len; ++i) p[i] = static_cast<unsigned char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return p;
}

// Two lowercase digits for each byte, high half first, which is how tshark prints a payload; no
// bytes give an empty string.
std::string hex(const unsigned char* p, std::size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < len; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

TEST(PcapChecksum, KnownHeadersSumToTheirChecksums) {
  // An IPv4 header with its checksum field zeroed; its checksum is b861.
  const unsigned char ip[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                              0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  // The ten big-endian words add up to 0x2479c. Folding the carry back in gives 0x479c + 2 =
  // 0x479e, whose complement is 0xb861.
  EXPECT_EQ(pcap::internet_checksum(ip, sizeof ip), 0xb861);
  // With the checksum in place, the header sums to zero.
  unsigned char with[sizeof ip];
  std::memcpy(with, ip, sizeof ip);
  with[10] = 0xb8;
  with[11] = 0x61;
  EXPECT_EQ(pcap::internet_checksum(with, sizeof with), 0);
  // An odd length pads its last byte with a zero byte.
  const unsigned char odd[] = {0x01, 0x02, 0x03};
  // 0x0102 + 0x0300 is 0x0402, with the complement 0xfbfd. The cast is needed because ~ works on
  // an int and would leave the upper bits set.
  EXPECT_EQ(pcap::internet_checksum(odd, sizeof odd), static_cast<std::uint16_t>(~(0x0102 + 0x0300)));
}

TEST(PcapHeaders, CarryTheAddressesPortsAndLengths) {
  const sockaddr_in src = address("10.1.2.3", 5135), dst = address("192.0.2.9", 40000);
  const unsigned char body[] = {'h', 'e', 'l', 'l', 'o'};
  unsigned char h[pcap::kIpv4HeaderSize + pcap::kUdpHeaderSize];
  pcap::make_headers(src, dst, body, sizeof body, 0x1234, h);
  // The comparison stops before bytes 10 and 11, which hold the checksum. The length 33 is 20 + 8
  // + 5, or 0x21.
  EXPECT_EQ(hex(h, 10), "45000021123400004011");  // version, length 33, id, no fragment, ttl 64, UDP
  EXPECT_EQ(hex(h + 12, 8), "0a010203c0000209");
  EXPECT_EQ(pcap::internet_checksum(h, pcap::kIpv4HeaderSize), 0) << "IPv4 header checksum";
  EXPECT_EQ(hex(h + 20, 6), "140f9c40000d");  // ports 5135 and 40000, UDP length 13
  // The UDP checksum over pseudo header, header and payload comes to zero.
  unsigned char all[12 + 8 + sizeof body];
  // The pseudo header is built by hand: both addresses, a zero byte, protocol 17 for UDP and the
  // UDP length in two bytes. With header and payload it comes to 25 bytes, so the odd-length
  // padding is used here too.
  std::memcpy(all, h + 12, 8);
  all[8] = 0;
  all[9] = 17;
  all[10] = 0;
  all[11] = 13;
  std::memcpy(all + 12, h + 20, 8);
  std::memcpy(all + 20, body, sizeof body);
  // In UDP over IPv4 a checksum field of zero means that none was computed, so the field must hold
  // something.
  EXPECT_NE(h[26] | h[27], 0);
  EXPECT_EQ(pcap::internet_checksum(all, sizeof all), 0) << "UDP checksum";
}

TEST(PcapWriter, WritesTheFileHeaderAndWholeRecords) {
  TempDir dir;
  const std::string path = dir.file("a.pcap");
  pcap::Writer w;
  ASSERT_EQ(w.open(path.c_str()), 0);
  const std::vector<unsigned char> p = payload(300, 1);
  ASSERT_TRUE(w.record(1'700'000'000'123'456ull, address("127.0.0.1", 1), address("127.0.0.2", 2), p.data(),
                       p.size()));
  // Too long for an IPv4 datagram: refused, and the file stays usable.
  const std::vector<unsigned char> big = payload(pcap::kMaxPayload + 1, 2);
  // Cleared first, so that the EMSGSIZE found below was set by this call and not left over from an
  // earlier one.
  errno = 0;
  EXPECT_FALSE(w.record(0, address("127.0.0.1", 1), address("127.0.0.2", 2), big.data(), big.size()));
  EXPECT_EQ(errno, EMSGSIZE);
  // A refused payload is not a write failure: close still reports success, and the refused record
  // is not counted.
  EXPECT_EQ(w.close(), 0);
  EXPECT_EQ(w.records(), 1u);

  const std::string file = read_file(path).value_or("");
  // The 28 is the 20-byte IPv4 header and the 8-byte UDP header, which are stored in front of each
  // payload.
  ASSERT_EQ(file.size(), pcap::kFileHeaderSize + pcap::kRecordHeaderSize + 28 + p.size());
  const auto* b = reinterpret_cast<const unsigned char*>(file.data());
  std::uint32_t v;
  // The fields are copied out in the machine's own byte order. A pcap file is written in the order
  // of its writer, and the magic number tells a reader which one that is.
  std::memcpy(&v, b, 4);
  EXPECT_EQ(v, pcap::kMagic);
  std::memcpy(&v, b + 20, 4);
  EXPECT_EQ(v, pcap::kLinkTypeRaw);
  std::memcpy(&v, b + 16, 4);
  EXPECT_EQ(v, 65535u) << "snap length";
  const unsigned char* rec = b + pcap::kFileHeaderSize;
  std::uint32_t seconds, micros, incl, orig;
  std::memcpy(&seconds, rec, 4);
  std::memcpy(&micros, rec + 4, 4);
  std::memcpy(&incl, rec + 8, 4);
  std::memcpy(&orig, rec + 12, 4);
  // The time given in microseconds is split: 1'700'000'000'123'456 becomes 1'700'000'000 seconds
  // and 123'456 microseconds.
  EXPECT_EQ(seconds, 1'700'000'000u);
  EXPECT_EQ(micros, 123'456u);
  // 28 header bytes and 300 of payload. The captured and the original length are equal because
  // nothing was cut off.
  EXPECT_EQ(incl, 328u);
  EXPECT_EQ(orig, 328u);
  EXPECT_EQ(std::memcmp(rec + 16 + 28, p.data(), p.size()), 0);
}

TEST(PcapWriter, ReportsItsWriteAndOpenFailures) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  pcap::Writer w;
  ASSERT_EQ(w.open("/dev/full"), 0);
  const std::vector<unsigned char> p = payload(1000, 3);
  // Buffered until the buffer fills or the file is closed; then the failure
  // shows, and stays.
  for (int i = 0; i < 1000 && w.record(0, address("127.0.0.1", 1), address("127.0.0.1", 2), p.data(), p.size());
       ++i) {
  }
  // The loop ends at the first refused record, or after 1000 records of 1044 bytes each. This
  // further record must be refused as well, since a writer that has failed stays failed.
  EXPECT_FALSE(w.record(0, address("127.0.0.1", 1), address("127.0.0.1", 2), p.data(), p.size()));
  EXPECT_EQ(w.close(), ENOSPC);
  // A second close repeats the first error, so the cause is not lost to a caller that closes
  // again.
  EXPECT_EQ(w.close(), ENOSPC);

  pcap::Writer small;
  ASSERT_EQ(small.open("/dev/full"), 0);
  // So short a record still fits in the buffer, so record returns true although nothing has
  // reached the device. Only the result of close tells whether the file is whole.
  EXPECT_TRUE(small.record(0, address("127.0.0.1", 1), address("127.0.0.1", 2), p.data(), 10));
  EXPECT_EQ(small.close(), ENOSPC) << "the last buffer's failure is reported at close";

  TempDir dir;
  pcap::Writer nowhere;
  EXPECT_EQ(nowhere.open(dir.file("no/such/dir.pcap").c_str()), ENOENT);
}

bool have_tshark() { return access("/usr/bin/tshark", X_OK) == 0; }

// A capture of datagrams of many sizes, read back by tshark: as many packets,
// the same addresses and ports, checksums that tshark finds good, the time
// stamps, and every payload byte for byte.
TEST(PcapWriter, TsharkReadsEveryDatagramBack) {
  if (!have_tshark()) GTEST_SKIP() << "tshark is not installed";
  TempDir dir;
  const std::string path = dir.file("capture.pcap");
  struct Datagram {
    const char* src;
    int sport;
    const char* dst;
    int dport;
    // The lengths include both ends, 0 and kMaxPayload, and a single byte for the odd-length
    // checksum.
    std::size_t len;
    std::uint64_t us;
  } datagrams[] = {
      {"127.0.0.1", 5135, "127.0.0.1", 40000, 80, 1'000'000},         // a bare packet header
      {"127.0.0.1", 40000, "127.0.0.1", 5135, 80 + 1024 + 16, 1'000'050},  // body and a 16-byte trailer
      {"127.0.0.2", 1, "127.0.0.3", 65535, 1, 2'000'001},
      {"10.0.0.1", 5135, "10.0.0.2", 5135, 1472, 2'999'999},
      {"127.0.0.1", 5135, "127.0.0.1", 40000, 9000, 3'000'000},
      {"127.0.0.1", 5135, "127.0.0.1", 40000, pcap::kMaxPayload, 4'500'000},
      {"127.0.0.1", 5135, "127.0.0.1", 40000, 0, 5'000'000},
  };
  std::vector<std::vector<unsigned char>> payloads;
  {
    pcap::Writer w;
    ASSERT_EQ(w.open(path.c_str()), 0);
    unsigned seed = 0;
    for (const Datagram& d : datagrams) {
      // Each datagram gets its own seed, so payloads stored under the wrong record do not compare
      // equal.
      payloads.push_back(payload(d.len, seed++));
      ASSERT_TRUE(w.record(d.us, address(d.src, d.sport), address(d.dst, d.dport), payloads.back().data(), d.len));
    }
    // Has to come before tshark runs: until then the last records may still be in the writer's
    // buffer.
    ASSERT_EQ(w.close(), 0);
  }
  const std::string home = dir.file("home");
  // An empty home directory keeps a user's own tshark settings from changing the output that is
  // parsed below.
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  // Kept in a named string because env holds only a pointer to its characters, which must stay
  // valid while the command runs.
  const std::string home_env = "HOME=" + home;
  char* env[] = {const_cast<char*>(home_env.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  corvane::test::ToolOptions opt;
  opt.env = env;
  const corvane::test::ToolResult r = corvane::test::run_command(
      {"tshark", "-n", "-r", path, "-o", "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE", "-T", "fields",
       "-E", "separator=;", "-e", "ip.src", "-e", "udp.srcport", "-e", "ip.dst", "-e", "udp.dstport", "-e",
       "ip.checksum.status", "-e", "udp.checksum.status", "-e", "frame.time_epoch", "-e", "udp.length", "-e",
       "udp.payload"},
      opt);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  std::size_t n = 0;
  while (std::getline(lines, line)) {
    // Checked before the index is used; a surplus line would otherwise read past the table. Too
    // few lines are caught by the count after the loop.
    ASSERT_LT(n, std::size(datagrams)) << line;
    const Datagram& d = datagrams[n];
    SCOPED_TRACE("datagram " + std::to_string(n) + " of " + std::to_string(d.len) + " bytes");
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, ';');) f.push_back(x);
    // For an empty payload the line ends in ";" and getline yields no field after it, which leaves
    // eight. The resize adds the empty ninth, which equals the hex of zero bytes.
    f.resize(9);
    EXPECT_EQ(f[0], d.src);
    EXPECT_EQ(f[1], std::to_string(d.sport));
    EXPECT_EQ(f[2], d.dst);
    EXPECT_EQ(f[3], std::to_string(d.dport));
    EXPECT_EQ(f[4], "1") << "IPv4 checksum good (0 bad, 1 good, 2 unverified)";
    EXPECT_EQ(f[5], "1") << "UDP checksum good";
    char stamp[32];
    // 1'000'050 microseconds becomes "1.000050", zeros kept. Only that many characters are
    // compared, so further decimals from tshark do not matter.
    std::snprintf(stamp, sizeof stamp, "%llu.%06llu", static_cast<unsigned long long>(d.us / 1000000),
                  static_cast<unsigned long long>(d.us % 1000000));
    EXPECT_EQ(f[6].substr(0, std::strlen(stamp)), stamp);
    EXPECT_EQ(f[7], std::to_string(8 + d.len));
    // EXPECT_TRUE in place of EXPECT_EQ keeps a mismatch from printing both strings, which for the
    // 9000-byte payload are 18000 digits each.
    EXPECT_TRUE(f[8] == hex(payloads[n].data(), d.len)) << "payload differs";
    ++n;
  }
  EXPECT_EQ(n, std::size(datagrams));
}

}  // namespace
