// The family-independent layer: families and their names, socket-name
// parsing and printing, comparison, network addresses, broadcast conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "offline.h"
#include "socket_testing.h"

namespace {

using corvane::test::bytes_of;
using corvane::test::FakeHost;
using corvane::test::FakeInterface;
using corvane::test::filled_record;
using corvane::test::in_bytes;
using corvane::test::in_record;
using corvane::test::own_host_name;
using corvane::test::resolver_addresses;
using corvane::test::resolver_name;

// Drives the socket layer through its status-pointer calls and checks status, lengths and raw
// bytes. Tests usually seed the status with 12345 and fill records or buffers with a pattern, so
// an output that was not written, or a byte that should have been left alone, shows up. Records
// are built from dotted text and compared with 16 golden bytes. Expectations that depend on the
// machine are taken from its resolver at run time, and a FakeHost is installed where interfaces or
// the host name must be fixed. The constant is the status expected for a record or address length
// that is too small.
constexpr status_t kTooShort = 0xFFFFFFFFu;

// Reads the address from bytes 4 to 7 of the record and leaves it in network order, so it compares
// directly with the values from resolver_addresses. The copy avoids an unaligned or aliased read.
std::uint32_t addr_of(const sockaddr& a) {
  std::uint32_t v;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(&a) + 4, 4);
  return v;
}

// ---------------------------------------------------------------- families

TEST(SocketFamily, ValidFamilyIsOnlyTheInternet) {
  // The counter is wider than 16 bits on purpose: a uint16_t would wrap from 0xFFFF to 0 and the
  // loop would not end.
  for (unsigned f = 0; f <= 0xFFFF; ++f) {
    status_t st = 12345;
    const socket_boolean ok = socket__valid_family(static_cast<std::uint16_t>(f), &st);
    if (f == AF_INET) {
      EXPECT_EQ(ok, 0xFF);
      EXPECT_EQ(st, 0u);
    } else if (ok != 0 || st != socket_st_family_invalid) {
      // Only the first wrong family is reported, because a general breakage would otherwise print
      // tens of thousands of failures.
      ADD_FAILURE() << "family " << f;
      break;
    }
  }
}

// The count goes in as the capacity and comes out as the number of families stored. Capacity 1
// already holds the one family yet still expects the too-small status, so 2 is the smallest
// capacity that succeeds.
TEST(SocketFamily, ValidFamiliesStopsWhenFull) {
  struct Case {
    std::uint32_t capacity, count;
    status_t status;
  } cases[] = {{0, 0, socket_st_output_too_small},
               {1, 1, socket_st_output_too_small},
               {2, 1, 0},
               {32, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    std::uint16_t families[32];
    // The pattern marks slots the call has not written, which lets the last check of the loop see
    // a write past the reported count.
    std::fill(std::begin(families), std::end(families), 0xBEEF);
    std::uint32_t count = c.capacity;
    status_t st = 12345;
    socket__valid_families(&count, families, &st);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(st, c.status);
    if (c.count == 1) {
      EXPECT_EQ(families[0], AF_INET);
    }
    // With capacity 0 this is the first slot, so nothing may be stored at all; with a count of 1
    // it is the slot right after AF_INET.
    EXPECT_EQ(families[c.count], 0xBEEF);
  }
}

// The length alone decides how much text is read: "ipxyz" with length 3 is "ipx" and gives 6,
// while "ipx" with length 2 is "ip" and gives 2. Two names, "ns" and "ipx", share family 6, so the
// mapping cannot be inverted.
TEST(SocketFamily, NamesParseByExactLengthAndCase) {
  struct Case {
    const char* text;
    std::uint32_t len;
    std::int32_t family;
  } cases[] = {{"ip", 2, 2},       {"dds", 3, 13},  {"ns", 2, 6},   {"ipx", 3, 6},    {"dn", 2, 12},
               {"unspec", 6, 0},   {"ipxyz", 3, 6}, {"ip:", 2, 2},  {"IP", 2, -1},    {"ipx", 2, 2},
               {"ip", 1, -1},      {"", 0, -1},     {"inet", 4, -1}, {"unspe", 5, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text, c.len));
    status_t st = 12345;
    EXPECT_EQ(socket__family_from_name(c.text, c.len, &st), c.family);
    // A result of -1 must come with the invalid-family status; family 0 for "unspec" is a success,
    // so callers cannot treat zero as failure.
    EXPECT_EQ(st, c.family < 0 ? socket_st_family_invalid : 0u);
  }
}

// Printing is the reverse of parsing but loses information: family 6 comes back as "ipx", not
// "ns", and at capacity 2 it is cut to "ip", which reads as family 2, still with status 0.
TEST(SocketFamily, PrintedNamesFillOrCutTheBuffer) {
  struct Case {
    std::int32_t family;
    std::uint32_t capacity;
    const char* text;  // bytes expected in the buffer, nullptr: failure
    std::uint32_t len;
  } cases[] = {{0, 10, "unspec", 6}, {2, 10, "ip", 2},   {6, 10, "ipx", 3},  {12, 10, "dn", 2},
               {13, 10, "dds", 3},   {6, 3, "ipx", 3},   {6, 2, "ip", 2},    {1, 10, nullptr, 10},
               {14, 10, nullptr, 10}, {-1, 10, nullptr, 10}, {7, 10, nullptr, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.family << "/" << c.capacity);
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    std::uint32_t len = c.capacity;
    status_t st = 12345;
    socket__family_to_name(c.family, buffer, &len, &st);
    // On failure the length keeps the capacity passed in, 10 in those rows, so it says nothing
    // about text being present.
    EXPECT_EQ(len, c.len);
    if (c.text == nullptr) {
      EXPECT_EQ(st, socket_st_family_invalid);
      EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(16, 'x'));
      continue;
    }
    EXPECT_EQ(st, 0u);
    std::string expected(c.text);
    // For "ipx" with capacity 10 this gives 3 letters, 7 NULs and then 6 untouched 'x' bytes. When
    // the name fills the capacity, as "ipx" does at 3, there is no terminator.
    expected.resize(c.capacity, '\0');  // NUL-filled up to the capacity, nothing beyond
    expected.resize(sizeof buffer, 'x');
    EXPECT_EQ(std::string(buffer, sizeof buffer), expected);
  }
}

TEST(SocketFamily, MaxPacketSizeDispatches) {
  status_t st = 12345;
  EXPECT_EQ(socket__max_pkt_size(AF_INET, &st), 1024u);
  EXPECT_EQ(st, 0u);
  // 0x10002 has 2 in its low 16 bits, so it would pass as AF_INET if the family were narrowed
  // before the check.
  for (std::int32_t f : {0, 3, 6, 14, -1, 0x10002}) {
    st = 12345;
    socket__max_pkt_size(f, &st);
    EXPECT_EQ(st, socket_st_family_invalid) << f;
  }
}

// ---------------------------------------------------------------- parsing

struct ParseCase {
  // 0 makes the text carry its own family prefix; another value names the family and the whole
  // text is then host and port.
  std::int32_t family;
  const char* text;
  // Used only when the text has no brackets: "[]" with 7 here still expects port 0.
  std::int32_t port_arg;
  status_t status;
  const char* address;  // expected on success
  int port;
};

TEST(SocketFromName, ParsesPrefixHostAndPort) {
  const ParseCase cases[] = {
      {0, "ip:#10.1.2.3[99]", 0, 0, "10.1.2.3", 99},
      {0, "ip:#10.1.2.3", 42, 0, "10.1.2.3", 42},
      {0, "ip:#10.258[ \t+12]", 0, 0, "10.0.1.2", 12},
      {0, "ip:#10.1.2.3[-1]", 0, 0, "10.1.2.3", 65535},
      {0, "ip:#10.1.2.3[70000]", 0, 0, "10.1.2.3", 4464},
      {0, "ip:#10.1.2.3[12x]tail", 0, 0, "10.1.2.3", 12},
      {0, "ip:#10.1.2.3[]", 7, 0, "10.1.2.3", 0},
      {0, "ip:#0x0a.0.0.012[1]", 0, 0, "10.0.0.10", 1},
      {0, "ip:localhost[5]", 0, 0, "127.0.0.1", 5},
      {2, "#10.1.2.3[7]", 0, 0, "10.1.2.3", 7},
      {0, "10.1.2.3", 0, socket_st_bad_name_format, nullptr, 0},
      {0, "ip:host[12", 0, socket_st_bad_name_format, nullptr, 0},
      {0, "ip:#1.2.3.4]5[6", 0, socket_st_bad_name_format, nullptr, 0},
      {0, "xx:host", 0, socket_st_family_invalid, nullptr, 0},
      {0, "IP:#1.2.3.4", 0, socket_st_family_invalid, nullptr, 0},
      {0, "unspec:host", 0, socket_st_family_invalid, nullptr, 0},
      {0, "ns:host", 0, socket_st_family_invalid, nullptr, 0},
      {0, "ipx:host", 0, socket_st_family_invalid, nullptr, 0},
      {0, "dn:host", 0, socket_st_family_invalid, nullptr, 0},
      {0, "dds:host", 0, socket_st_family_invalid, nullptr, 0},
      {3, "#1.2.3.4", 0, socket_st_family_invalid, nullptr, 0},
      {-1, "#1.2.3.4", 0, socket_st_family_invalid, nullptr, 0},
      {0x10002, "#1.2.3.4", 0, socket_st_family_invalid, nullptr, 0},
      {0, "ip:#255.255.255.255", 0, socket_st_bad_numeric_name, nullptr, 0},
      {0, "ip:#1.2.3.4.5", 0, socket_st_bad_numeric_name, nullptr, 0},
      {0, "ip:#", 0, socket_st_bad_numeric_name, nullptr, 0},
      // With a family argument the prefix is host text, not a prefix.
      {2, "ip:#10.1.2.3", 0, socket_st_host_not_found, nullptr, 0},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.family << " " << c.text);
    sockaddr a = filled_record(0xCC);
    std::uint32_t len = 0;
    status_t st = 12345;
    socket__from_name(c.family, c.text, static_cast<std::uint32_t>(std::strlen(c.text)), c.port_arg, &a, &len,
                      &st);
    EXPECT_EQ(st, c.status);
    // The length is set to 16 on failures too, so it cannot serve as a sign of success.
    EXPECT_EQ(len, 16u);
    if (c.status == 0) {
      EXPECT_EQ(bytes_of(a), in_bytes(c.address, c.port));
      continue;
    }
    // A failure leaves the record as it was, except the family field once
    // the family is known (every failure but an unknown family or a
    // missing prefix).
    auto expected = bytes_of(filled_record(0xCC));
    const bool family_known = c.status != socket_st_family_invalid && std::strchr(c.text, ':') != nullptr;
    if (family_known || c.family == AF_INET) {
      const std::uint16_t family = AF_INET;
      std::memcpy(expected.data(), &family, 2);
    }
    EXPECT_EQ(bytes_of(a), expected);
  }
}

TEST(SocketFromName, TextLengthLimits) {
  // 275 characters pass the layer (the tail after "]" is ignored), 276 do not.
  std::string name = "ip:#10.1.2.3[99]";
  // The name itself has 16 characters, so 259 of padding follow the closing bracket.
  name.resize(275, 'z');
  sockaddr a;
  std::uint32_t len = 0;
  status_t st = 12345;
  socket__from_name(0, name.data(), 275, 0, &a, &len, &st);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(bytes_of(a), in_bytes("10.1.2.3", 99));

  name.push_back('z');
  a = filled_record(0xCC);
  len = 0;
  socket__from_name(0, name.data(), 276, 0, &a, &len, &st);
  EXPECT_EQ(st, socket_st_input_too_large);
  EXPECT_EQ(len, 16u);
  // The prefix is valid, yet not even the family field is written: the length is rejected before
  // the record is touched, although the record length is still set.
  EXPECT_EQ(bytes_of(a), bytes_of(filled_record(0xCC)));

  // The text ends at its length even when more follows in memory, or at an
  // earlier NUL.
  const char longer[] = "ip:#10.1.2.3[99]9";
  // Length 15 stops just before "]", leaving an open bracket, which is a format error even though
  // the bracket follows in memory.
  socket__from_name(0, longer, 15, 0, &a, &len, &st);
  EXPECT_EQ(st, socket_st_bad_name_format);
  const char with_nul[] = "ip:#10.1.2.3\0[99]";
  // The length passed is 17 and covers "[99]", but the text ends at the NUL after 12 characters,
  // so no port is seen and the argument 5 applies.
  socket__from_name(0, with_nul, sizeof with_nul - 1, 5, &a, &len, &st);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(bytes_of(a), in_bytes("10.1.2.3", 5));
}

// The host part has a limit of its own: 100 characters pass and 101 do not.
TEST(SocketFromName, HostTextOfAHundredCharacters) {
  // 0x, 91 zeros and "a.1.2.3": 100 characters naming 10.1.2.3.
  const std::string host = "0x" + std::string(91, '0') + "a.1.2.3";
  ASSERT_EQ(host.size(), 100u);
  for (const auto& [text, status] : {std::pair{host, status_t{0}}, std::pair{"0" + host, socket_st_input_too_large}}) {
    SCOPED_TRACE(text.size());
    // The full names have 107 and 108 characters, far below the 275 allowed for the whole text, so
    // only the host limit can cause the failure.
    const std::string name = "ip:#" + text + "[3]";
    sockaddr a = filled_record(0xCC);
    std::uint32_t len = 0;
    status_t st = 12345;
    socket__from_name(0, name.data(), static_cast<std::uint32_t>(name.size()), 0, &a, &len, &st);
    EXPECT_EQ(st, status);
    if (status == 0) {
      EXPECT_EQ(bytes_of(a), in_bytes("10.1.2.3", 3));
    }
  }
}

TEST(SocketFromName, EmptyHostIsTheLocalHost) {
  // The own name may resolve to several addresses, and the layer may pick a different one than the
  // resolver lists first, so the test accepts any in this list.
  const std::vector<std::uint32_t> own = resolver_addresses(own_host_name().c_str());
  if (own.empty()) GTEST_SKIP() << "the host's own name does not resolve";
  // Both rows pass 5 as the port argument: "ip:" has no brackets and takes it, "ip:[7]" overrides
  // it.
  struct Case {
    const char* text;
    int port;
  } cases[] = {{"ip:", 5}, {"ip:[7]", 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sockaddr a = filled_record(0xCC);
    std::uint32_t len = 0;
    status_t st = 12345;
    socket__from_name(0, c.text, static_cast<std::uint32_t>(std::strlen(c.text)), 5, &a, &len, &st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(len, 16u);
    const auto b = bytes_of(a);
    EXPECT_EQ(std::memcmp(b.data(), in_bytes("0.0.0.0", 0).data(), 2), 0);
    // The port is in network order, high byte first, and is put together by hand so the check does
    // not depend on the machine's byte order.
    EXPECT_EQ((b[2] << 8) | b[3], c.port);
    EXPECT_NE(std::find(own.begin(), own.end(), addr_of(a)), own.end());
    // Only family, port and address are written on this path.
    EXPECT_EQ(std::vector<unsigned char>(b.begin() + 8, b.end()), std::vector<unsigned char>(8, 0xCC));
  }
}

TEST(SocketFromName, LocalHostWithoutANameGivesAddressZero) {
  // Must stay alive across the call, because its constructor installs the fake services and its
  // destructor takes them out again.
  FakeHost host;
  host.host_name = nullptr;
  sockaddr a = filled_record(0xCC);
  std::uint32_t len = 0;
  status_t st = 12345;
  socket__from_name(0, "ip:[7]", 6, 0, &a, &len, &st);
  EXPECT_EQ(st, 0u);
  auto expected = in_bytes("0.0.0.0", 7);
  // Only the first 8 bytes of the golden record apply; the tail keeps the fill, as on the path
  // with a known host name.
  std::fill(expected.begin() + 8, expected.end(), 0xCC);
  EXPECT_EQ(bytes_of(a), expected);
}

// ---------------------------------------------------------------- printing

struct Printed {
  std::string text;  // the buffer up to the reported length
  std::string whole; // the whole buffer
  // Holds the capacity before the call and the text length after it.
  std::uint32_t len;
  std::int32_t port;
  status_t status;
};

// Runs one of the two printing calls on a patterned 300-byte buffer and returns all outputs, so
// tests can check both what was written and what was left alone. The capacity must not exceed 300,
// since the callee is told it may write that much.
Printed print(bool by_name, const sockaddr& a, std::uint32_t addr_len, std::uint32_t capacity) {
  char buffer[300];
  std::memset(buffer, 'x', sizeof buffer);
  Printed p{};
  p.len = capacity;
  // No valid port is negative, so a -7 afterwards means the call did not store one.
  p.port = -7;
  p.status = 12345;
  if (by_name)
    socket__to_name(&a, addr_len, buffer, &p.len, &p.port, &p.status);
  else
    socket__to_numeric_name(&a, addr_len, buffer, &p.len, &p.port, &p.status);
  // Bounds the copy by the buffer, so a wrong reported length gives a failed comparison and not a
  // read past the end.
  p.text.assign(buffer, std::min<std::uint32_t>(p.len, sizeof buffer));
  p.whole.assign(buffer, sizeof buffer);
  return p;
}

TEST(SocketToName, NumericForm) {
  const Printed p = print(false, in_record("10.1.2.3", 99), 16, 100);
  EXPECT_EQ(p.status, 0u);
  EXPECT_EQ(p.text, "ip:#10.1.2.3");
  EXPECT_EQ(p.port, 99);
  // The rest of the capacity is NUL-filled, nothing beyond it is touched.
  EXPECT_EQ(p.whole.substr(12, 88), std::string(88, '\0'));
  EXPECT_EQ(p.whole.substr(100), std::string(200, 'x'));
}

TEST(SocketToName, ByHostNameWithNumericFallback) {
  // Offline, so that looking up the unnamed address asks no name server.
  corvane::test::run_offline([] {
    // The expected names are looked up inside the offline function, under the same conditions as
    // the calls being tested; names found earlier, with a name server reachable, could differ.
    const std::string loopback = resolver_name("127.0.0.1");
    const std::string unnamed = resolver_name("192.0.2.77");
    struct Case {
      const char* address;
      std::string expected;
      bool skip;
    } cases[] = {
        {"127.0.0.1", "ip:" + loopback, loopback.empty()},
        {"0.0.0.0", "ip:" + own_host_name(), false},
        {"192.0.2.77", "ip:#192.0.2.77", !unnamed.empty()},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.address);
      if (c.skip) continue;
      const Printed p = print(true, in_record(c.address, 4242), 16, 100);
      EXPECT_EQ(p.status, 0u);
      EXPECT_EQ(p.text, c.expected);
      EXPECT_EQ(p.len, c.expected.size());
      EXPECT_EQ(p.port, 4242);
    }
  });
}

// "ip:localhost" has 12 characters; capacity 4 keeps "ip:l" and reports length 4 with status 0. A
// caller cannot tell a cut name from the status.
TEST(SocketToName, CutAtTheCapacityWithoutError) {
  if (resolver_name("127.0.0.1") != "localhost") GTEST_SKIP() << "127.0.0.1 is not named localhost here";
  const Printed p = print(true, in_record("127.0.0.1", 1), 16, 4);
  EXPECT_EQ(p.status, 0u);
  EXPECT_EQ(p.len, 4u);
  // The fifth character is still the fill, so no NUL is placed after the cut text.
  EXPECT_EQ(p.whole.substr(0, 5), "ip:lx");
  EXPECT_EQ(p.port, 1);
}

TEST(SocketToName, FailuresWriteNoPort) {
  struct Case {
    bool by_name;
    sockaddr record;
    std::uint32_t len, capacity;
    status_t status;
  } cases[] = {
      {true, filled_record(0), 16, 100, socket_st_family_invalid},
      {false, in_record("10.1.2.3", 9), 15, 100, kTooShort},
      {true, in_record("10.1.2.3", 9), 15, 100, kTooShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const Printed p = print(c.by_name, c.record, c.len, c.capacity);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.port, -7);
    // The text buffer is untouched as well, without even the NUL filling that a success leaves.
    EXPECT_EQ(p.whole, std::string(300, 'x'));
  }
}

TEST(SocketToName, NoLocalNameFallsBackToNumeric) {
  FakeHost host;
  host.host_name = nullptr;
  const Printed p = print(true, in_record("0.0.0.0", 3), 16, 100);
  EXPECT_EQ(p.status, 0u);
  EXPECT_EQ(p.text, "ip:#0.0.0.0");
}

// ---------------------------------------------------------------- comparison

TEST(SocketEqual, FlagsAndPrecedence) {
  sockaddr dn1 = in_record("10.1.2.3", 1);
  sockaddr dn2 = in_record("10.1.2.3", 1);
  // Family 12 has a name but no support in this layer, so these records reach the byte-wise
  // comparison.
  const std::uint16_t decnet = 12;
  std::memcpy(&dn1, &decnet, 2);
  std::memcpy(&dn2, &decnet, 2);
  sockaddr dn3 = dn2;
  // Only the last byte differs from dn1, so the records are unequal over 16 bytes and equal over
  // 15.
  reinterpret_cast<unsigned char*>(&dn3)[15] = 1;
  sockaddr other_family = in_record("10.1.2.3", 1);
  std::memcpy(&other_family, &decnet, 2);

  const std::uint32_t all = socket_match_hostid | socket_match_netaddr | socket_match_port | socket_match_network;
  struct Case {
    const char* what;
    sockaddr a, b;
    std::uint32_t la, lb, flags;
    // True has two values: 0xFF in the rows decided by the family, and 1 where the byte-wise
    // comparison gives the answer. The check therefore compares the exact value, and callers
    // should test for non-zero.
    socket_boolean expected;
  } cases[] = {
      {"port differs, address flag", in_record("10.1.2.3", 1), in_record("10.1.2.3", 2), 16, 16,
       socket_match_netaddr, 0xFF},
      {"port differs, address and port", in_record("10.1.2.3", 1), in_record("10.1.2.3", 2), 16, 16,
       socket_match_netaddr | socket_match_port, 0},
      {"same address and port", in_record("10.1.2.3", 1), in_record("10.1.2.3", 1), 16, 16,
       socket_match_netaddr | socket_match_port, 0xFF},
      {"host identities differ", in_record("10.1.2.3", 1), in_record("10.1.2.4", 1), 16, 16, socket_match_hostid,
       0},
      {"host identities equal", in_record("10.1.2.3", 1), in_record("10.1.2.3", 9), 16, 16, socket_match_hostid,
       0xFF},
      {"same class A network", in_record("10.1.2.3", 1), in_record("10.200.0.1", 2), 16, 16, socket_match_network,
       0xFF},
      {"network wins over address", in_record("10.1.2.3", 1), in_record("10.200.0.1", 1), 16, 16,
       socket_match_network | socket_match_netaddr, 0xFF},
      {"address wins over host identity", in_record("10.1.2.3", 1), in_record("10.1.2.4", 1), 16, 16,
       socket_match_netaddr | socket_match_hostid, 0},
      {"other networks", in_record("10.1.2.3", 1), in_record("11.1.2.3", 1), 16, 16, socket_match_network, 0},
      {"flags 0", in_record("10.1.2.3", 1), in_record("172.16.0.1", 2), 16, 16, 0, 0xFF},
      {"different families", in_record("10.1.2.3", 1), other_family, 16, 16, all, 0},
      {"different families, flags 0", in_record("10.1.2.3", 1), other_family, 16, 16, 0, 0},
      {"unknown family, same bytes", dn1, dn2, 16, 16, all, 1},
      {"unknown family, other bytes", dn1, dn3, 16, 16, 0, 0},
      {"unknown family, bytes equal over length", dn1, dn3, 15, 15, 0, 1},
      {"unknown family, other lengths", dn1, dn2, 16, 15, 0, 0},
      // Records too short for the family: the byte-wise comparison answers
      // in place of a failed address test (true is 1 there) and decides the
      // port test.
      {"short, identical", in_record("10.1.2.3", 1), in_record("10.1.2.3", 1), 8, 8,
       socket_match_netaddr | socket_match_port, 1},
      {"short, other bytes", in_record("10.1.2.3", 1), in_record("10.1.2.4", 1), 8, 8, socket_match_netaddr, 0},
      {"short, port bytes differ", in_record("10.1.2.3", 1), in_record("10.1.2.3", 2), 8, 8, socket_match_port, 0},
      {"short, port bytes equal, tail ignored", in_record("10.1.2.3", 1), in_record("10.1.2.4", 1), 4, 4,
       socket_match_port, 0xFF},
      {"short against full", in_record("10.1.2.3", 1), in_record("10.1.2.3", 1), 8, 16, socket_match_port, 0},
      {"short network test", in_record("10.1.2.3", 1), in_record("10.9.9.9", 1), 15, 16, socket_match_network, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    status_t st = 12345;
    EXPECT_EQ(socket__equal(&c.a, c.la, &c.b, c.lb, c.flags, &st), c.expected);
    // Holds in all rows, including those with short records or unknown families: the comparison
    // answers "not equal" and does not report an error.
    EXPECT_EQ(st, 0u);
  }
}

// ---------------------------------------------------------------- ports, addresses

TEST(SocketPorts, SetAndInquire) {
  sockaddr a = in_record("10.1.2.3", 1);
  std::uint32_t len = 3;  // the layer sets 16 before the family checks it
  status_t st = 12345;
  // The port is narrowed to 16 bits without an error, so 70000 is read back as 4464.
  socket__set_port(&a, &len, 70000, &st);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(socket__inq_port(&a, 16, &st), 4464);
  EXPECT_EQ(st, 0u);
  // Selector 1 succeeds but changes nothing, so the record still holds 4464; selector 0 below
  // stores port 135.
  socket__set_wk_port(&a, &len, 1, &st);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(bytes_of(a), in_bytes("10.1.2.3", 4464));
  socket__set_wk_port(&a, &len, 0, &st);
  EXPECT_EQ(bytes_of(a), in_bytes("10.1.2.3", 135));
  socket__inq_port(&a, 15, &st);
  EXPECT_EQ(st, kTooShort);

  sockaddr bad = filled_record(0x07);
  len = 3;
  for (auto op : {socket__set_port, socket__set_wk_port}) {
    op(&bad, &len, 5, &st);
    EXPECT_EQ(st, socket_st_family_invalid);
    // With an unknown family the length keeps its 3, so the family is checked before the length is
    // set to 16.
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(bytes_of(bad), bytes_of(filled_record(0x07)));
  }
  socket__inq_port(&bad, 16, &st);
  EXPECT_EQ(st, socket_st_family_invalid);
}

TEST(SocketNetaddr, InquireAndSetKeepTheRest) {
  socket_netaddr na;
  std::memset(&na, 0xCC, sizeof na);
  std::uint32_t na_len = 0;
  status_t st = 12345;
  const sockaddr source = in_record("10.1.2.3", 99);
  socket__inq_netaddr(&source, 16, &na, &na_len, &st);
  EXPECT_EQ(st, 0u);
  // Two bytes of family plus four of address; the rest of the structure is not counted.
  EXPECT_EQ(na_len, 6u);
  EXPECT_EQ(na.family, AF_INET);
  // The remaining eight elements are zero, so the call must also clear the data bytes beyond the
  // reported length.
  const unsigned char want[12] = {10, 1, 2, 3};
  EXPECT_EQ(std::memcmp(na.data, want, 12), 0);

  // Setting 10.0.0.1 into a record keeps its port and tail.
  sockaddr a = in_record("192.168.7.7", 99);
  // A non-zero tail byte proves that setting an address preserves the tail; a zero one could not
  // be told from a cleared tail.
  reinterpret_cast<unsigned char*>(&a)[15] = 0x5A;
  inet_pton(AF_INET, "10.0.0.1", na.data);
  std::uint32_t len = 0;
  socket__set_netaddr(&a, &len, &na, 6, &st);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(len, 16u);
  auto expected = in_bytes("10.0.0.1", 99);
  expected[15] = 0x5A;
  EXPECT_EQ(bytes_of(a), expected);

  // One byte less than the 6 needed is refused, and the record keeps the address set before.
  socket__set_netaddr(&a, &len, &na, 5, &st);
  EXPECT_EQ(st, kTooShort);
  EXPECT_EQ(bytes_of(a), expected);

  // The family field and the length are written before validation.
  na.family = 6;
  a = filled_record(0xCC);
  len = 0;
  socket__set_netaddr(&a, &len, &na, 6, &st);
  EXPECT_EQ(st, socket_st_family_invalid);
  EXPECT_EQ(len, 16u);
  auto partial = bytes_of(filled_record(0xCC));
  // Bytes 0 and 1 take the unsupported family in host order while the other 14 keep the fill, so
  // after this failure the record no longer has its old family.
  partial[0] = reinterpret_cast<const unsigned char*>(&na.family)[0];
  partial[1] = reinterpret_cast<const unsigned char*>(&na.family)[1];
  EXPECT_EQ(bytes_of(a), partial);
}

// The identity has the 6-byte form of a network address and carries no port: copied from a record
// with port 7 into one with port 8, it leaves the 8 in place.
TEST(SocketNetaddr, HostIdentityIsTheAddress) {
  socket_hostid id;
  std::uint32_t id_len = 0;
  status_t st = 12345;
  const sockaddr a = in_record("172.16.5.6", 7);
  socket__inq_hostid(&a, 16, &id, &id_len, &st);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(id_len, 6u);
  sockaddr b = in_record("0.0.0.0", 8);
  std::uint32_t len = 0;
  socket__set_hostid(&b, &len, &id, id_len, &st);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(bytes_of(b), in_bytes("172.16.5.6", 8));
  socket__inq_hostid(&a, 15, &id, &id_len, &st);
  EXPECT_EQ(st, kTooShort);
}

TEST(SocketNetaddr, MyNetaddrIsTheOwnNamesAddress) {
  const std::vector<std::uint32_t> own = resolver_addresses(own_host_name().c_str());
  socket_netaddr na;
  std::memset(&na, 0xCC, sizeof na);
  std::uint32_t na_len = 0;
  status_t st = 12345;
  socket__inq_my_netaddr(AF_INET, &na, &na_len, &st);
  EXPECT_EQ(na.family, AF_INET);
  EXPECT_EQ(na_len, 6u);
  // Checked before the branch because the tail is cleared whether or not the own name resolves.
  EXPECT_EQ(std::vector<unsigned char>(na.data + 4, na.data + 12), std::vector<unsigned char>(8, 0));
  if (own.empty()) {
    EXPECT_EQ(st, socket_st_host_not_found);
  } else {
    EXPECT_EQ(st, 0u);
    std::uint32_t got;
    std::memcpy(&got, na.data, 4);
    EXPECT_NE(std::find(own.begin(), own.end(), got), own.end());
  }

  std::memset(&na, 0xCC, sizeof na);
  na_len = 0;
  // An unsupported family leaves both outputs alone, unlike a failed lookup for AF_INET, which
  // still sets the family and the length 6.
  socket__inq_my_netaddr(3, &na, &na_len, &st);
  EXPECT_EQ(st, socket_st_family_invalid);
  EXPECT_EQ(na_len, 0u);
  EXPECT_EQ(na.family, 0xCCCC);
}

TEST(SocketLocalRep, RoundTripClearsTheTail) {
  sockaddr a = in_record("10.9.8.7", 4321);
  // Puts non-zero bytes in the tail, so the comparison with a zero tail below shows that the
  // conversion clears it and does not copy it.
  std::memset(reinterpret_cast<unsigned char*>(&a) + 8, 0x77, 8);
  socket_local_rep local;
  std::memset(&local, 0xCC, sizeof local);
  status_t st = 12345;
  socket__to_local_rep(&a, &local, &st);
  EXPECT_EQ(st, 0u);
  const auto want = in_bytes("10.9.8.7", 4321);
  EXPECT_EQ(std::memcmp(&local, want.data(), 16), 0);

  sockaddr back = filled_record(0xCC);
  socket__from_local_rep(&back, &local, &st);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(bytes_of(back), want);

  local.family = 6;
  back = filled_record(0xCC);
  socket__from_local_rep(&back, &local, &st);
  EXPECT_EQ(st, socket_st_family_invalid);
  EXPECT_EQ(bytes_of(back), bytes_of(filled_record(0xCC)));
  sockaddr bad = filled_record(0x06);
  socket__to_local_rep(&bad, &local, &st);
  EXPECT_EQ(st, socket_st_family_invalid);
}

// ---------------------------------------------------------------- broadcast

TEST(SocketSetBroadcast, FirstBroadcastInterfaceKeepsThePort) {
  FakeHost host;
  // The loopback entry is up but lacks the broadcast flag, so it must be passed over; eth0 and
  // eth1 both qualify, and the listing order decides for eth0.
  host.interfaces = {{"lo", "127.0.0.1", kalv_iff_up | kalv_iff_loopback},
                     {"eth0", "192.168.1.7", kalv_iff_up | kalv_iff_broadcast, "192.168.1.255"},
                     {"eth1", "10.1.1.1", kalv_iff_up | kalv_iff_broadcast, "10.255.255.255"}};
  sockaddr a = in_record("172.16.0.9", 4321);
  // The golden record expected below has a zero tail, so this byte must be cleared by the
  // conversion while port 4321 survives.
  reinterpret_cast<unsigned char*>(&a)[12] = 0x42;
  std::uint32_t len = 16;
  status_t st = 12345;
  socket__set_broadcast(&a, &len, &st);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(bytes_of(a), in_bytes("192.168.1.255", 4321));
  EXPECT_EQ(host.opens, 1);
  // The endpoint opened for the interface queries is closed exactly once.
  EXPECT_EQ(host.closes, 1);
}

TEST(SocketSetBroadcast, FailuresLeaveTheRecord) {
  struct Case {
    const char* what;
    bool open_fails;
    bool no_broadcast;
    sockaddr record;
    std::uint32_t len;
    status_t status;
  } cases[] = {
      {"no broadcast interface", false, true, in_record("10.1.2.3", 77), 16, socket_st_no_if_config},
      {"no endpoint", true, false, in_record("10.1.2.3", 77), 16, socket_st_no_internal_socket},
      {"record too short", false, false, in_record("10.1.2.3", 77), 12, kTooShort},
      {"unknown family", false, false, filled_record(0x06), 16, socket_st_family_invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each row, so counters start at zero and interfaces do not carry over. The
    // fake keeps one static pointer to the current instance, so two must not be alive at once.
    FakeHost host;
    host.open_fails = c.open_fails;
    host.interfaces = {{"lo", "127.0.0.1", kalv_iff_up | kalv_iff_loopback}};
    if (!c.no_broadcast)
      host.interfaces.push_back({"eth0", "192.168.1.7", kalv_iff_up | kalv_iff_broadcast, "192.168.1.255"});
    sockaddr a = c.record;
    std::uint32_t len = c.len;
    status_t st = 12345;
    socket__set_broadcast(&a, &len, &st);
    EXPECT_EQ(st, c.status);
    EXPECT_EQ(len, c.len);
    EXPECT_EQ(bytes_of(a), bytes_of(c.record));
    // Holds on the path without an endpoint too: a failed open is not counted, so both are 0, and
    // closing the fake descriptor after it would break the balance.
    EXPECT_EQ(host.opens, host.closes);
  }
}

}  // namespace
