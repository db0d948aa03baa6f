// The Internet family's own operations, called through its operations
// record, and the host name query.
#include <corvane/pfm.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "fault_stream.h"
#include "offline.h"
#include "socket_testing.h"

namespace {

using corvane::test::bytes_of;
using corvane::test::FakeHost;
using corvane::test::filled_record;
using corvane::test::in_bytes;
using corvane::test::in_record;
using corvane::test::own_host_name;

// Exercises the Internet operations with outputs filled beforehand with marker bytes, so that each
// test can tell a refused call from one that wrote part of its result. This status is what those
// operations give for a socket address shorter than 16 bytes or an address record shorter than 6.
// Constructing a FakeHost replaces the machine's host name for the rest of that scope, which is
// how a missing or overlong name is produced. The last test interrupts real lookups many times and
// then checks that the same process can still resolve a name.
constexpr status_t kTooShort = 0xFFFFFFFFu;
const socket_handler& inet = inet__socket_handler;

TEST(InetHandler, MaxPacketSizeIgnoresTheFamily) {
  for (std::int32_t family : {0, 2, 77, -1}) {
    status_t st = 12345;
    EXPECT_EQ(inet.max_pkt_size(family, &st), 1024u);
    EXPECT_EQ(st, 0u);
  }
}

// Each length is one byte below what is needed: 15 for a socket address, 5 for an address record,
// whose two family bytes and four address bytes make 6. Texts, records and lengths must all keep
// their marker values.
TEST(InetHandler, ShortLengthsWriteNothing) {
  const sockaddr a = in_record("10.1.2.3", 99);
  sockaddr out = filled_record(0xCC);
  std::uint32_t len = 15;
  char text[32];
  std::memset(text, 'x', sizeof text);
  std::uint32_t text_len = sizeof text;
  socket_netaddr na;
  std::memset(&na, 0xCC, sizeof na);
  std::uint32_t na_len = 0;
  socket_hostid id;
  std::memset(&id, 0xCC, sizeof id);
  std::uint32_t id_len = 0;
  status_t st;
  const auto untouched = bytes_of(filled_record(0xCC));

  // The status goes back to 0 ahead of a call so that the error from the one before cannot pass
  // for its own.
  st = 0;
  inet.inq_port(&a, 15, &st);
  EXPECT_EQ(st, kTooShort);
  st = 0;
  inet.set_port(&out, &len, 5, &st);
  EXPECT_EQ(st, kTooShort);
  st = 0;
  inet.set_wk_port(&out, &len, 0, &st);
  EXPECT_EQ(st, kTooShort);
  EXPECT_EQ(bytes_of(out), untouched);
  EXPECT_EQ(len, 15u);
  st = 0;
  inet.to_numeric_name(&a, 15, text, &text_len, &st);
  EXPECT_EQ(st, kTooShort);
  st = 0;
  inet.to_name(&a, 15, text, &text_len, &st);
  EXPECT_EQ(st, kTooShort);
  EXPECT_EQ(std::string(text, sizeof text), std::string(32, 'x'));
  EXPECT_EQ(text_len, sizeof text);
  st = 0;
  inet.inq_netaddr(&a, 15, &na, &na_len, &st);
  EXPECT_EQ(st, kTooShort);
  st = 0;
  inet.inq_hostid(&a, 15, &id, &id_len, &st);
  EXPECT_EQ(st, kTooShort);
  EXPECT_EQ(na_len + id_len, 0u);
  EXPECT_EQ(na.data[0], 0xCC);
  EXPECT_EQ(id.data[0], 0xCC);
  st = 0;
  // Only the second address is short here, so checking the first length alone would not be enough.
  inet.eq_network(&a, 16, &a, 15, &st);
  EXPECT_EQ(st, kTooShort);

  // The address record lengths: 5 is too short, 6 enough; the socket
  // address length is not consulted.
  na.family = AF_INET;
  std::memset(na.data, 0, sizeof na.data);
  na.data[0] = 10;
  na.data[3] = 1;
  // Zero would be too short for the other setters; here the length is an output, and becomes 16 on
  // success.
  len = 0;
  st = 0;
  inet.set_netaddr(&out, &len, &na, 5, &st);
  EXPECT_EQ(st, kTooShort);
  inet.set_hostid(&out, &len, reinterpret_cast<const socket_hostid*>(&na), 5, &st);
  EXPECT_EQ(st, kTooShort);
  EXPECT_EQ(bytes_of(out), untouched);
  inet.set_netaddr(&out, &len, &na, 6, &st);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(len, 16u);
  // Only bytes 4 to 7 change. Family and port keep the marker, so this operation completes an
  // existing record and does not build one.
  auto expected = untouched;
  expected[4] = 10, expected[5] = 0, expected[6] = 0, expected[7] = 1;
  EXPECT_EQ(bytes_of(out), expected);
}

// The numeric forms follow the classic inet_addr rules: the last part fills all remaining bytes,
// so 258 in 10.258 becomes 0.1.2, a leading 0 means octal (017 is 15), and 0x means hexadecimal.
// The address of all ones is refused in numeric form although it is well formed.
TEST(InetHandler, FromNameBuildsAFreshRecord) {
  struct Case {
    const char* text;
    bool numeric;
    status_t status;
    const char* address;
  } cases[] = {
      {"10.1.2.3", true, 0, "10.1.2.3"},
      {"10.258", true, 0, "10.0.1.2"},
      {"0x7f.1", true, 0, "127.0.0.1"},
      {"017.1.2.3", true, 0, "15.1.2.3"},
      {"4294967294", true, 0, "255.255.255.254"},
      {"255.255.255.255", true, socket_st_bad_numeric_name, nullptr},
      {"1.2.3.4.5", true, socket_st_bad_numeric_name, nullptr},
      {"1.2.3.256", true, socket_st_bad_numeric_name, nullptr},
      {"localhost", true, socket_st_bad_numeric_name, nullptr},
      {"localhost", false, 0, "127.0.0.1"},
      {"10.1.2.3", false, 0, "10.1.2.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sockaddr a = filled_record(0xCC);
    // A length below 16 is no obstacle, unlike in the port setters, because the record is written
    // from scratch. On failure the 3 must survive.
    std::uint32_t len = 3;
    status_t st = 12345;
    // The numeric flag is passed as 0xFF here and as 1 further down, so any test of it must be for
    // nonzero and not for one particular value.
    inet.from_name(c.text, static_cast<std::uint32_t>(std::strlen(c.text)), c.numeric ? 0xFF : 0, 1234, &a, &len,
                   &st);
    EXPECT_EQ(st, c.status);
    if (c.status == 0) {
      EXPECT_EQ(len, 16u);
      EXPECT_EQ(bytes_of(a), in_bytes(c.address, 1234));
    } else {
      EXPECT_EQ(len, 3u);
      EXPECT_EQ(bytes_of(a), bytes_of(filled_record(0xCC)));
    }
  }
  // Only the given length of the text is read.
  sockaddr a;
  std::uint32_t len = 0;
  status_t st = 12345;
  // Eight characters end just after the 3; reading on to the terminator would give 39999 as the
  // last part, which is out of range.
  inet.from_name("10.1.2.39999", 8, 1, 0, &a, &len, &st);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(bytes_of(a), in_bytes("10.1.2.3", 0));
  const std::string long_text(101, '1');
  a = filled_record(0xCC);
  inet.from_name(long_text.data(), 101, 1, 0, &a, &len, &st);
  EXPECT_EQ(st, socket_st_input_too_large);
  EXPECT_EQ(bytes_of(a), bytes_of(filled_record(0xCC)));
}

// The text has 15 characters and needs 16 bytes with its terminator, yet the length handed back is
// 15. A capacity of 15 is therefore refused, with the text and the length left alone.
TEST(InetHandler, NumericNameNeedsRoomForTheTerminator) {
  const sockaddr a = in_record("110.100.200.255", 1);  // 15 characters
  for (std::uint32_t capacity : {15u, 16u}) {
    SCOPED_TRACE(capacity);
    char text[20];
    std::memset(text, 'x', sizeof text);
    std::uint32_t len = capacity;
    status_t st = 12345;
    inet.to_numeric_name(&a, 16, text, &len, &st);
    if (capacity == 15) {
      EXPECT_EQ(st, socket_st_output_too_small);
      EXPECT_EQ(len, 15u);
      EXPECT_EQ(std::string(text, sizeof text), std::string(20, 'x'));
    } else {
      EXPECT_EQ(st, 0u);
      EXPECT_EQ(len, 15u);
      // The explicit length of 17 keeps the embedded zero in the comparison and takes in one
      // marker byte after it, which shows that nothing follows the terminator.
      EXPECT_EQ(std::string(text, 17), std::string("110.100.200.255\0x", 17));
    }
  }
}

TEST(InetHandler, ToNameOfAddressZeroIsTheLocalName) {
  const std::string own = own_host_name();
  const sockaddr a = in_record("0.0.0.0", 0);
  char text[128];
  std::uint32_t len = sizeof text;
  status_t st = 12345;
  inet.to_name(&a, 16, text, &len, &st);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(std::string(text, len), own);

  FakeHost host;
  // With no host name to give, the operation must report an error and not an empty name.
  host.host_name = nullptr;
  len = sizeof text;
  inet.to_name(&a, 16, text, &len, &st);
  EXPECT_EQ(st, socket_st_no_local_name);
}

// Only number 0 selects a port. Other numbers, even 135 itself, leave the record's port at 77 and
// still report success.
TEST(InetHandler, WellKnownPortZeroIs135) {
  struct Case {
    std::int32_t number;
    int port;
  } cases[] = {{0, 135}, {1, 77}, {135, 77}, {-1, 77}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    sockaddr a = in_record("10.1.2.3", 77);
    std::uint32_t len = 16;
    status_t st = 12345;
    inet.set_wk_port(&a, &len, c.number, &st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(bytes_of(a), in_bytes("10.1.2.3", c.port));
  }
}

// The first byte decides how much is compared: one byte up to 127, two for 128 to 191, three for
// 192 to 223. From 224 on there is no network part, so even identical addresses are not on the
// same network.
TEST(InetHandler, ClassfulNetworks) {
  struct Case {
    const char *a, *b;
    socket_boolean same;
  } cases[] = {
      {"10.1.2.3", "10.250.0.9", 1},      {"172.16.1.1", "172.16.200.7", 1}, {"172.16.1.1", "172.17.1.1", 0},
      {"192.168.1.1", "192.168.1.200", 1}, {"192.168.1.1", "192.168.2.1", 0}, {"10.1.2.3", "172.16.1.1", 0},
      {"224.0.0.1", "224.0.0.1", 0},       {"240.1.1.1", "240.1.1.1", 0},     {"0.0.0.0", "0.255.1.1", 1},
      {"127.0.0.1", "128.0.0.1", 0},       {"191.255.1.1", "191.255.9.9", 1}, {"191.255.1.1", "192.255.1.1", 0},
      {"10.0.0.1", "11.0.0.1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b);
    const sockaddr a = in_record(c.a, 1);
    // The ports differ in every pair to show that they play no part.
    const sockaddr b = in_record(c.b, 2);
    status_t st = 12345;
    EXPECT_EQ(inet.eq_network(&a, 16, &b, 16, &st), c.same);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(inet.eq_network(&b, 16, &a, 16, &st), c.same);
  }
}

// On failure the length still becomes 6 and the 12 data bytes are cleared, so a caller that
// ignores the status sees zeros and not old contents.
TEST(InetHandler, MyNetaddrZeroesItsOutputEvenOnFailure) {
  FakeHost host;
  host.host_name = nullptr;
  socket_netaddr na;
  std::memset(&na, 0xCC, sizeof na);
  std::uint32_t na_len = 14;
  status_t st = 12345;
  inet.inq_my_netaddr(AF_INET, &na, &na_len, &st);
  EXPECT_EQ(st, socket_st_no_local_name);
  EXPECT_EQ(na_len, 6u);
  EXPECT_EQ(na.family, 0xCCCC);  // the family field is the generic layer's
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(na.data), 12), std::string(12, '\0'));

  host.host_name = "localhost";
  inet.inq_my_netaddr(AF_INET, &na, &na_len, &st);
  EXPECT_EQ(st, 0u);
  // The initializer zeroes the other eight bytes, so the comparison also covers the space after
  // the address.
  const unsigned char loopback[12] = {127, 0, 0, 1};
  EXPECT_EQ(std::memcmp(na.data, loopback, 12), 0);
}

TEST(KalvHostname, CutsToTheCapacity) {
  const std::string own = own_host_name();
  // The capacity-2 check below relies on the name having a first character.
  ASSERT_FALSE(own.empty());
  char buffer[300];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(kalv_hostname(buffer, 300), 0);
  EXPECT_EQ(std::string(buffer), own);

  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(kalv_hostname(buffer, 2), 0);
  // Capacity 2 leaves room for one character and the terminator. The third byte must still be the
  // marker.
  EXPECT_EQ(std::string(buffer, 3), own.substr(0, 1) + std::string("\0x", 2));
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(kalv_hostname(buffer, 1), 0);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'x');
  // Without room for a terminator the call fails and leaves the buffer as the capacity-1 call left
  // it.
  EXPECT_EQ(kalv_hostname(buffer, 0), -1);
  EXPECT_EQ(kalv_hostname(buffer, -5), -1);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'x');

  FakeHost host;
  const std::string long_name(150, 'h');
  host.host_name = long_name.c_str();
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(kalv_hostname(buffer, 100), 0);
  // A name of 150 characters in 100 bytes gives 99 characters and the terminator; cutting is not
  // reported as an error.
  EXPECT_EQ(std::string(buffer), std::string(99, 'h'));
  host.host_name = nullptr;
  EXPECT_EQ(kalv_hostname(buffer, 100), -1);
}

// ---------------------------------------------------------------- faults in the resolver

constexpr int kLookupFaults = 1000;

// One round of work for the interrupt stream. A fault may unwind out of either call, so the locals
// are plain data with nothing to destroy. The statuses are not examined here; the verdict comes
// from a fresh lookup afterwards.
void look_up_both_ways() {
  sockaddr a;
  std::uint32_t len = 0;
  status_t st = 0;
  char name[100];
  std::uint32_t name_len = sizeof name;
  inet.from_name("localhost", 9, 0, 135, &a, &len, &st);
  inet.to_name(&a, 16, name, &name_len, &st);
}

// Returns what went wrong, or null.
const char* resolve_under_interrupts() {
  // A resolver lock left held hangs the next lookup: the default action of
  // this alarm ends the process then.
  alarm(25);
  // Taken before the stream starts, as the reference for the leak check after it.
  const int before = corvane::test::open_descriptors();
  corvane::test::FaultStream stream;
  stream.work = look_up_both_ways;
  stream.faults_wanted = kLookupFaults;
  // At 29 microseconds a period, 1000 periods take about 29 milliseconds, far below the 25 seconds
  // of the alarm.
  stream.period_ns = 29 * 1000;
  const int faults = corvane::test::run_under_interrupts(stream);
  std::fprintf(stderr, "%d faults\n", faults);
  // A run with few faults would prove nothing, so it counts as a failure and not as a pass.
  if (faults < kLookupFaults) return "too few faults arrived";
  if (corvane::test::open_descriptors() != before) return "descriptors left open";
  sockaddr a;
  std::uint32_t len = 0;
  // Starts nonzero, so a lookup that returns without writing a status is also reported.
  status_t got = 1;
  inet.from_name("localhost", 9, 0, 135, &a, &len, &got);
  if (got != 0) return "the name is not found any more";
  return nullptr;
}

// Interrupts arriving as faults anywhere in name and address lookups leave
// the resolver usable and no descriptor open. Offline, so that no query
// leaves the machine whatever the hosts file holds.
TEST(InetHandlerDeathTest, FaultsDuringLookupsLeaveTheResolverUsable) {
  // run_offline runs the body in a child process of its own.
  corvane::test::run_offline([] {
    // The reason is a string literal, so it stays valid after the function returns and needs no
    // release.
    const char* wrong = resolve_under_interrupts();
    if (wrong != nullptr) ADD_FAILURE() << wrong;
  });
}

}  // namespace
