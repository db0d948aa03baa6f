// Broadcast addresses of the host's interfaces: the walk over a listing fed
// by a fake host, the Linux interface requests, and real veth interfaces in
// a network namespace of the test's own.
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "capture.h"
#include "socket_testing.h"

namespace {

using corvane::test::bytes_of;
using corvane::test::capture_fd;
using corvane::test::FakeHost;
using corvane::test::FakeInterface;
using corvane::test::in_bytes;
using corvane::test::system_broadcasts;
using Bytes16 = std::array<unsigned char, 16>;

// Checks which broadcast addresses socket__inq_broad_addrs reports, at three depths. The fixture
// tests describe interfaces and failures in a FakeHost, run the walk through broadcasts(), and
// then read back both the records and the fake's log of opens, closes and queries. The Linux tests
// send kalv_ioctl requests to the running kernel and compare raw 32-byte records. The last test
// forks a child that builds veth pairs in a private network namespace and sends a plain struct
// back over a pipe, so that the assertions run in the parent.
constexpr std::uint16_t kUpBroadcast = kalv_iff_up | kalv_iff_broadcast;

// The status starts at 12345, so a call that never writes it fails a comparison with 0 or with an
// error code. The count is kept just as the call left it; after a failure it can still be the
// capacity, and the records then hold filler bytes.
struct Found {
  status_t status = 12345;
  std::uint32_t count = 0;
  std::vector<Bytes16> records;
  std::vector<std::uint32_t> lens;
  std::string diagnostics;
};

// Runs one query with marked output arrays and gathers everything it produced. The arrays have one
// slot more than the call is told about, so there is a guard slot even when all the others are
// filled, and a valid element when the capacity is 0.
Found broadcasts(std::uint32_t capacity, std::int32_t port) {
  Found f;
  std::vector<sockaddr> addrs(capacity + 1);
  std::vector<std::uint32_t> lens(capacity + 1, 0xDEAD);
  std::memset(addrs.data(), 0xCC, addrs.size() * sizeof(sockaddr));
  f.count = capacity;
  // Descriptor 2 is captured around the call because the walk reports a failed broadcast query
  // there as text, not through its status.
  f.diagnostics = capture_fd(2, [&] {
    socket__inq_broad_addrs(AF_INET, port, addrs.data(), lens.data(), &f.count, &f.status);
  });
  // The second bound keeps a count larger than the capacity from reading past the arrays.
  for (std::uint32_t i = 0; i < f.count && i < capacity; ++i) {
    f.records.push_back(bytes_of(addrs[i]));
    f.lens.push_back(lens[i]);
  }
  // Nothing is written past the records found.
  EXPECT_EQ(bytes_of(addrs[std::min(f.count, capacity)]), bytes_of(corvane::test::filled_record(0xCC)));
  // The slot checked is the first one after the records: with capacity 4 and one record found it
  // is slot 1, and with a full result it is slot 4, the extra one.
  EXPECT_EQ(lens[std::min(f.count, capacity)], 0xDEADu);
  return f;
}

class InterfaceWalk : public ::testing::Test {
 protected:
  // Runs after the body of each test in this fixture, while the fake is still alive, so the tests
  // need no balance check of their own. Closing twice breaks the equality just as a leak does.
  void TearDown() override { EXPECT_EQ(host.opens, host.closes) << "descriptor left open"; }
  FakeHost host;
};

// A usable interface is listed, so the error can only come from the capacity. No open is counted,
// which shows that the capacity is tested before the endpoint is made.
TEST_F(InterfaceWalk, CapacityZeroTouchesNothing) {
  host.interfaces = {{"eth0", "192.168.1.7", kUpBroadcast, "192.168.1.255"}};
  Found f = broadcasts(0, 135);
  EXPECT_EQ(f.status, socket_st_output_too_small);
  EXPECT_EQ(f.count, 0u);
  EXPECT_EQ(host.opens, 0);
}

// The two failures differ in what has to be undone. When the open fails there is no descriptor and
// so no close; when the listing fails the endpoint exists and must be closed. In both cases the
// caller's count keeps its input value of 4.
TEST_F(InterfaceWalk, EndpointAndListingFailures) {
  host.interfaces = {{"eth0", "192.168.1.7", kUpBroadcast, "192.168.1.255"}};
  host.open_fails = true;
  Found f = broadcasts(4, 135);
  EXPECT_EQ(f.status, socket_st_no_internal_socket);
  EXPECT_EQ(f.count, 4u);
  EXPECT_EQ(host.closes, 0);

  host.open_fails = false;
  host.list_fails = true;
  f = broadcasts(4, 135);
  EXPECT_EQ(f.status, socket_st_no_if_config);
  EXPECT_EQ(f.count, 4u);
  // One open after two calls: the fake does not count the attempt that failed.
  EXPECT_EQ(host.opens, 1);
  EXPECT_EQ(host.closes, 1);
}

// A fault out of any interface request (a signal that arrives there, or a
// fault that the request itself signals) unwinds past the walk; the
// endpoint is closed on the way, once.
TEST_F(InterfaceWalk, FaultDuringTheWalkClosesTheEndpoint) {
  constexpr status_t kFault = 0x00120014;
  host.interfaces = {{"lo", "127.0.0.1", kalv_iff_up | kalv_iff_loopback},
                     {"eth0", "192.168.1.7", kUpBroadcast, "192.168.1.255"}};
  host.fault_status = kFault;
  // Requests: 1 the listing, 2 flags of lo, 3 flags of eth0, 4 broadcast of eth0.
  for (int at = 1; at <= 4; ++at) {
    SCOPED_TRACE(at);
    // The request number is counted from the start of a walk, so it goes back to zero for each
    // round; otherwise the chosen request would already be passed in the second round.
    host.requests = 0;
    host.fault_at_request = at;
    // The fake lives through all four rounds and its open count keeps growing, so each round is
    // measured against its own start.
    const int opens_before = host.opens;
    sockaddr addrs[4];
    std::uint32_t lens[4];
    std::uint32_t count = 4;
    status_t st = 0;
    // A fault may unwind through here: no objects with destructors.
    pfm__crec_t rec;
    // Control can come back here a second time. The first return is pfm__cleanup_set and leads
    // into the walk; when the fault unwinds, the same call returns again with the fault's status,
    // and the else branch runs.
    const status_t landed = pfm__cleanup(&rec);
    if (landed == pfm__cleanup_set) {
      socket__inq_broad_addrs(AF_INET, 135, addrs, lens, &count, &st);
      status_t released = 0;
      // The record lives in this stack frame, so it has to be released on the path where no fault
      // used it up; a later fault would otherwise unwind to a dead frame.
      pfm___rls_cleanup(&rec, &released);
      ADD_FAILURE() << "no fault arrived";
    } else {
      EXPECT_EQ(landed, kFault);
      // Faults are enabled again before the inhibit count is compared with zero below, so that the
      // next round starts from the same state.
      pfm__enable_faults();
    }
    EXPECT_EQ(host.opens, opens_before + 1);
    // These are totals over the rounds so far. Equality means that this round's single open was
    // matched by exactly one close.
    EXPECT_EQ(host.closes, host.opens) << "descriptor left open by the unwind";
    EXPECT_EQ(pfm__fault_inh_count, 0);
  }
}

// Follows one record byte by byte. lo lacks the broadcast flag, so it costs a flags query and
// nothing more, while eth0 costs two; that accounts for the three queries of 32 bytes.
TEST_F(InterfaceWalk, LoopbackAndOneBroadcastInterface) {
  host.interfaces = {{"lo", "127.0.0.1", kalv_iff_up | kalv_iff_loopback},
                     {"eth0", "192.168.1.7", kUpBroadcast, "192.168.1.255"}};
  const Found f = broadcasts(4, 135);
  EXPECT_EQ(f.status, 0u);
  ASSERT_EQ(f.count, 1u);
  const std::uint16_t family = AF_INET;
  // Port 135 is 0x0087, stored high byte first in bytes 2 and 3, and the address follows in bytes
  // 4 to 7. The family is copied in separately because it is held in the machine's own byte order.
  Bytes16 golden = {0, 0, 0x00, 0x87, 192, 168, 1, 255, 0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(golden.data(), &family, 2);
  EXPECT_EQ(f.records[0], golden);
  EXPECT_EQ(f.lens[0], 16u);
  EXPECT_EQ(f.diagnostics, "");
  // The listing gets the whole 1024-byte buffer, each query one record.
  EXPECT_EQ(host.list_lengths, std::vector<std::int32_t>{1024});
  EXPECT_EQ(host.query_lengths, (std::vector<std::int32_t>{32, 32, 32}));
  EXPECT_EQ(host.queried, (std::vector<std::string>{"flags lo", "flags eth0", "broadcast eth0"}));
}

// Each rejected interface fails for one reason: not up, no broadcast flag, private, a family other
// than AF_INET, or a failed flags request. None of them changes the status or writes a diagnostic.
// The extra bit 0x40 on eth0 must not exclude it.
TEST_F(InterfaceWalk, FiltersSkipSilently) {
  // Flags and address would pass, so the family alone decides here.
  FakeInterface not_inet{"ipx0", "10.0.0.1", kUpBroadcast, "10.255.255.255"};
  not_inet.family = 6;
  FakeInterface no_flags{"eth5", "10.0.0.5", kUpBroadcast, "10.0.0.255"};
  no_flags.flags_fail = true;
  host.interfaces = {{"down0", "10.0.0.2", kalv_iff_broadcast, "10.0.0.255"},
                     {"ptp0", "10.0.0.3", kalv_iff_up, "10.0.0.255"},
                     {"priv0", "10.0.0.4", kUpBroadcast | kalv_iff_private, "10.0.0.255"},
                     not_inet,
                     no_flags,
                     {"eth0", "172.16.0.1", kUpBroadcast | 0x40, "172.16.255.255"}};
  const Found f = broadcasts(8, 9);
  EXPECT_EQ(f.status, 0u);
  ASSERT_EQ(f.count, 1u);
  EXPECT_EQ(f.records[0], in_bytes("172.16.255.255", 9));
  EXPECT_EQ(f.diagnostics, "");
  // Only interfaces that pass the flags are asked for a broadcast address.
  EXPECT_EQ(std::count(host.queried.begin(), host.queried.end(), "broadcast eth0"), 1);
  // Six queries fit one flags request for each of the five AF_INET interfaces plus the one
  // broadcast request; ipx0 is dropped on its family before anything is asked about it.
  EXPECT_EQ(host.queried.size(), 6u);
}

TEST_F(InterfaceWalk, ListingOrderAndCapacity) {
  host.interfaces = {{"eth1", "10.1.1.1", kUpBroadcast, "10.1.1.255"},
                     {"eth0", "10.2.2.2", kUpBroadcast, "10.2.255.255"}};
  Found f = broadcasts(1, 1);
  ASSERT_EQ(f.count, 1u);
  EXPECT_EQ(f.records[0], in_bytes("10.1.1.255", 1));
  f = broadcasts(4, 1);
  ASSERT_EQ(f.count, 2u);
  EXPECT_EQ(f.records[0], in_bytes("10.1.1.255", 1));
  EXPECT_EQ(f.records[1], in_bytes("10.2.255.255", 1));
}

// The queried names matter as much as the result. Reading the records from the wrong offset would
// send shifted names to the host.
TEST_F(InterfaceWalk, PrefixedListingIsReadFourBytesOn) {
  host.prefixed = true;
  host.interfaces = {{"lo", "127.0.0.1", kalv_iff_up | kalv_iff_loopback},
                     {"eth0", "192.168.1.7", kUpBroadcast, "192.168.1.255"}};
  const Found f = broadcasts(4, 135);
  EXPECT_EQ(f.status, 0u);
  ASSERT_EQ(f.count, 1u);
  EXPECT_EQ(f.records[0], in_bytes("192.168.1.255", 135));
  EXPECT_EQ(host.queried, (std::vector<std::string>{"flags lo", "flags eth0", "broadcast eth0"}));
}

// One interface that cannot give its broadcast address does not end the walk or change the status.
// It takes no output slot, so eth1 becomes record 0.
TEST_F(InterfaceWalk, FailingBroadcastQueryWritesOneLineAndGoesOn) {
  FakeInterface broken{"eth0", "192.168.1.7", kUpBroadcast, "192.168.1.255"};
  broken.broadcast_errno = EADDRNOTAVAIL;
  host.interfaces = {broken, {"eth1", "10.1.1.1", kUpBroadcast, "10.1.1.255"}};
  const Found f = broadcasts(4, 2);
  EXPECT_EQ(f.status, 0u);
  ASSERT_EQ(f.count, 1u);
  EXPECT_EQ(f.records[0], in_bytes("10.1.1.255", 2));
  EXPECT_EQ(f.diagnostics,
            std::string("(socket_inet/get interface broadcast address): ") + std::strerror(EADDRNOTAVAIL) + "\n");
}

TEST_F(InterfaceWalk, LoopbackWithBroadcastFlagGivesItsOwnAddress) {
  host.interfaces = {{"lo", "127.0.0.1", kUpBroadcast | kalv_iff_loopback, "127.255.255.255"}};
  const Found f = broadcasts(4, 7);
  ASSERT_EQ(f.count, 1u);
  EXPECT_EQ(f.records[0], in_bytes("127.0.0.1", 7));
}

// Finding nothing is a success. The count drops from the capacity of 4 to 0, which is how a caller
// tells an empty result from the failures that leave it alone.
TEST_F(InterfaceWalk, NoBroadcastInterface) {
  host.interfaces = {{"lo", "127.0.0.1", kalv_iff_up | kalv_iff_loopback}};
  const Found f = broadcasts(4, 7);
  EXPECT_EQ(f.status, 0u);
  EXPECT_EQ(f.count, 0u);
}

TEST_F(InterfaceWalk, AtMostWhatTheBufferHolds) {
  for (int i = 0; i < 40; ++i) {
    const std::string net = "10.0." + std::to_string(i);
    host.interfaces.push_back({"eth" + std::to_string(i), net + ".1", kUpBroadcast, net + ".255"});
  }
  for (bool prefixed : {false, true}) {
    SCOPED_TRACE(prefixed);
    host.prefixed = prefixed;
    const Found f = broadcasts(64, 5);
    const std::uint32_t expected = prefixed ? 31 : 32;
    EXPECT_EQ(f.status, 0u);
    ASSERT_EQ(f.count, expected);
    EXPECT_EQ(f.records.front(), in_bytes("10.0.0.255", 5));
    EXPECT_EQ(f.records.back(), in_bytes(("10.0." + std::to_string(expected - 1) + ".255").c_str(), 5));
  }
}

// The returned length is 32 with and without the prefix, so it counts record bytes only. The
// pointer is both input and output: it goes in at the buffer's start and comes back at the first
// record.
TEST(KalvIfconf, SkipsThePrefix) {
  FakeHost host;
  host.interfaces = {{"eth0", "10.0.0.1", kUpBroadcast, "10.0.0.255"}};
  char buffer[1024];
  for (bool prefixed : {false, true}) {
    SCOPED_TRACE(prefixed);
    host.prefixed = prefixed;
    char* p = buffer;
    EXPECT_EQ(kalv_ifconf(FakeHost::kFd, &p, sizeof buffer), 32);
    EXPECT_EQ(p, buffer + (prefixed ? 4 : 0));
    EXPECT_STREQ(p, "eth0");
  }
  // A count too short to carry the prefix is no listing.
  host.listed_bytes = 2;
  // The fake is still in prefixed form from the loop's last round, so two bytes cannot even cover
  // the prefix. The pointer must stay where it was on failure.
  char* p = buffer;
  EXPECT_EQ(kalv_ifconf(FakeHost::kFd, &p, sizeof buffer), -1);
  EXPECT_EQ(p, buffer);
  host.listed_bytes = -1;
  host.list_fails = true;
  EXPECT_EQ(kalv_ifconf(FakeHost::kFd, &p, sizeof buffer), -1);
}

// ---------------------------------------------------------------- Linux requests

class InetSocket {
 public:
  // A failed socket call is kept as a negative descriptor; the tests that use this class assert on
  // it before their first request.
  InetSocket() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {}
  // Closing here also covers the early return that a failing ASSERT makes.
  ~InetSocket() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

TEST(LinuxInterfaceRequests, ListingInRecordForm) {
  const InetSocket s;
  ASSERT_GE(s.fd(), 0);
  std::vector<unsigned char> buffer(1100, 0x5A);
  // Of the 1000 bytes offered, 31 whole records use 992; the remaining 8 must stay unwritten, as
  // must the 100 bytes beyond the offered length.
  const std::int32_t n = kalv_ioctl(s.fd(), kalv_siocgifconf, buffer.data(), 1000);
  ASSERT_GE(n, 32);
  EXPECT_EQ(n % 32, 0);
  EXPECT_LE(n, 992);
  EXPECT_TRUE(std::all_of(buffer.begin() + n, buffer.end(), [](unsigned char b) { return b == 0x5A; }));

  bool saw_loopback = false;
  for (std::int32_t off = 0; off < n; off += 32) {
    const unsigned char* rec = buffer.data() + off;
    // A name may fill all 16 bytes without a terminator, so its length is bounded by the field.
    std::string name(reinterpret_cast<const char*>(rec), strnlen(reinterpret_cast<const char*>(rec), 16));
    SCOPED_TRACE(name);
    std::uint16_t family;
    std::memcpy(&family, rec + 16, 2);
    EXPECT_EQ(family, AF_INET);
    // An address label such as eth0:1 is cut at the colon, because the index belongs to the device
    // eth0.
    EXPECT_NE(if_nametoindex(name.substr(0, name.find(':')).c_str()), 0u);
    if (name != "lo") continue;
    saw_loopback = true;
    // The address structure starts at byte 16 of the record: two bytes of family, two of port,
    // then the address at 20 to 23.
    EXPECT_EQ(std::vector<unsigned char>(rec + 20, rec + 24), (std::vector<unsigned char>{127, 0, 0, 1}));
    // Ask its flags from an odd address.
    std::vector<unsigned char> odd(33);
    // The 32-byte record starts one byte into a 33-byte buffer, so a request that used its fields
    // through aligned pointers could fail here. The flags come back at byte 16 of the record, over
    // the family, which is byte 17 of this buffer.
    std::memcpy(odd.data() + 1, rec, 32);
    EXPECT_GE(kalv_ioctl(s.fd(), kalv_siocgifflags, odd.data() + 1, 32), 0);
    std::uint16_t flags;
    std::memcpy(&flags, odd.data() + 17, 2);
    EXPECT_EQ(flags, kalv_iff_up | kalv_iff_loopback);
  }
  EXPECT_TRUE(saw_loopback);
}

// A length of 31 is one byte short of a record. The single-interface requests call that an error,
// whereas the listing returns 0, since no whole record fits.
TEST(LinuxInterfaceRequests, RefusalsWriteNothing) {
  const InetSocket s;
  ASSERT_GE(s.fd(), 0);
  unsigned char rec[40];
  std::memset(rec, 0, sizeof rec);
  std::memcpy(rec, "lo", 2);
  // Marks the 16 bytes after the name and 8 more past the end of the record, so a write in either
  // place shows.
  std::memset(rec + 16, 0x5A, 24);
  struct Case {
    int fd;
    std::uint32_t command;
    std::int32_t len;
    std::int32_t result;
    int error;
  } cases[] = {
      {s.fd(), kalv_siocgifflags, 31, -1, EINVAL},
      {s.fd(), kalv_siocgifbrdaddr, 31, -1, EINVAL},
      {s.fd(), 0x8913, 32, -1, EINVAL},  // Linux's own number is no request here
      {s.fd(), kalv_siocgifconf, 31, 0, 0},
      {s.fd(), kalv_siocgifconf, -1, -1, EINVAL},
      {-1, kalv_siocgifflags, 32, -1, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.command << " " << std::dec << c.len);
    // Cleared for each case so that an error number left by an earlier one cannot satisfy the
    // check.
    errno = 0;
    EXPECT_EQ(kalv_ioctl(c.fd, c.command, rec, c.len), c.result);
    if (c.result < 0) {
      EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + 16), 24), std::string(24, 0x5A));
  }
  // Twelve bytes take in the terminator of the eleven-character name; without it the marker bytes
  // or older contents could run on into the name.
  std::memcpy(rec, "no-such-if0", 12);
  EXPECT_EQ(kalv_ioctl(s.fd(), kalv_siocgifflags, rec, 32), -1);
}

// Of the Linux bits used here, only up, broadcast and loopback survive the conversion. Running,
// multicast, point-to-point and dynamic vanish without a trace in the record.
TEST(LinuxInterfaceRequests, FlagsInTheRecordLayout) {
  struct Case {
    unsigned linux_flags;
    std::uint16_t record;
  } cases[] = {
      {IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST, kUpBroadcast},
      {IFF_UP | IFF_BROADCAST | IFF_DYNAMIC, kUpBroadcast},  // a dynamic address is no exclusion
      {IFF_DYNAMIC, 0},
      {IFF_UP | IFF_LOOPBACK | IFF_RUNNING, kalv_iff_up | kalv_iff_loopback},
      {IFF_BROADCAST | IFF_POINTOPOINT, kalv_iff_broadcast},
      {0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linux_flags);
    EXPECT_EQ(corvane::socket::platform::record_flags(c.linux_flags), c.record);
  }
}

// The address sits in bytes 4 to 7. INET_ADDRSTRLEN covers the longest dotted form with its
// terminator, so the conversion cannot run out of room.
std::string dotted_of(const Bytes16& b) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, b.data() + 4, text, sizeof text);
  return text;
}

// A multiset compares without regard to order but keeps duplicates, since two interfaces may share
// one broadcast address.
TEST(HostBroadcasts, MatchTheSystemsList) {
  const std::multiset<std::string> expected = system_broadcasts();
  if (expected.size() > 32) GTEST_SKIP() << "more interfaces than one listing holds";
  const Found f = broadcasts(32, 135);
  ASSERT_EQ(f.status, 0u);
  std::multiset<std::string> got;
  for (const Bytes16& r : f.records) {
    got.insert(dotted_of(r));
    // Building the record again from its own address also checks the family, the port and the
    // remaining bytes.
    EXPECT_EQ(r, in_bytes(dotted_of(r).c_str(), 135));
  }
  EXPECT_EQ(got, expected);
}

// ---------------------------------------------------------------- namespace

// What a child in its own network namespace reports back.
struct NamespaceReport {
  // Fixed arrays and plain numbers throughout, because the bytes are copied through a pipe between
  // processes; a pointer or a std::string would mean nothing on the other side.
  int stage;  // 0 done; 1 no namespace; 2 the interfaces could not be made
  char detail[160];
  unsigned index0, index1;  // interface indexes of cvn0, cvn1
  status_t all_status;
  std::uint32_t all_count;
  unsigned char all[8][16];
  std::uint32_t all_lens[8];
  status_t one_status;
  std::uint32_t one_count;
  unsigned char one[16];
  status_t set_status;
  unsigned char set[16];
  std::uint32_t set_len;
  int free_fd_before, free_fd_after;
};

const char* find_ip() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(p, X_OK) == 0) return p;
  return nullptr;
}

// The argument list is taken by value because it is completed here with the program name in front
// and the null pointer that execv requires at the end.
bool run_ip(const char* ip, std::vector<const char*> args) {
  args.insert(args.begin(), "ip");
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(ip, const_cast<char* const*>(args.data()));
    // Reached only when execv fails. _exit skips the exit handlers and stream flushing inherited
    // from the parent, and the nonzero code makes the call return false.
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// dup picks the lowest unused number, so a leaked descriptor raises the answer, for instance from
// 5 to 6. Descriptor 0 must be open.
int lowest_free_fd() {
  const int fd = dup(0);
  close(fd);
  return fd;
}

// Must run in a process of its own, since unshare moves the caller out of the host's network
// namespace. Obstacles are recorded as a stage and a text, which the parent turns into a skip.
void namespace_child(NamespaceReport* r) {
  if (unshare(CLONE_NEWNET) != 0) {
    r->stage = 1;
    std::snprintf(r->detail, sizeof r->detail, "unshare: %s", std::strerror(errno));
    return;
  }
  const char* ip = find_ip();
  if (ip == nullptr) {
    r->stage = 2;
    std::snprintf(r->detail, sizeof r->detail, "no ip program");
    return;
  }
  // Order matters: a pair must exist before it gets addresses. The broadcast address of cvn1 is
  // not the usual one for a /24, so a result computed from the mask would give .255 and fail. cvn2
  // has an address but is never brought up.
  const std::vector<std::vector<const char*>> commands = {
      {"link", "set", "lo", "up"},
      {"link", "add", "cvn0", "type", "veth", "peer", "name", "cvn1"},
      {"link", "add", "cvn2", "type", "veth", "peer", "name", "cvn3"},
      {"addr", "add", "192.0.2.1/24", "broadcast", "192.0.2.255", "dev", "cvn0"},
      {"addr", "add", "192.0.2.9/24", "broadcast", "192.0.2.127", "dev", "cvn1"},
      {"addr", "add", "192.0.2.17/24", "broadcast", "192.0.2.63", "dev", "cvn2"},
      {"link", "set", "cvn0", "up"},
      {"link", "set", "cvn1", "up"},
      {"link", "set", "cvn1", "dynamic", "on"},
  };
  for (const auto& c : commands) {
    if (!run_ip(ip, c)) {
      r->stage = 2;
      std::string line = "ip";
      for (const char* a : c) line += std::string(" ") + a;
      std::snprintf(r->detail, sizeof r->detail, "failed: %s", line.c_str());
      return;
    }
  }
  r->index0 = if_nametoindex("cvn0");
  r->index1 = if_nametoindex("cvn1");

  r->free_fd_before = lowest_free_fd();
  sockaddr addrs[8];
  r->all_count = 8;
  // Room for eight where two are expected, so the count shows what the walk found and not where it
  // was cut off.
  socket__inq_broad_addrs(AF_INET, 4321, addrs, r->all_lens, &r->all_count, &r->all_status);
  std::memcpy(r->all, addrs, sizeof addrs);

  sockaddr one;
  r->one_count = 1;
  std::uint32_t one_len = 0;
  socket__inq_broad_addrs(AF_INET, 4321, &one, &one_len, &r->one_count, &r->one_status);
  std::memcpy(r->one, &one, 16);

  // Neither this address nor its port occurs elsewhere in the setup, so the parent can tell the
  // replaced address from the kept port.
  sockaddr mine = corvane::test::in_record("10.9.8.7", 555);
  r->set_len = 16;
  socket__set_broadcast(&mine, &r->set_len, &r->set_status);
  std::memcpy(r->set, &mine, 16);
  r->free_fd_after = lowest_free_fd();
  r->stage = 0;
}

TEST(NamespaceBroadcasts, VethInterfacesWithKnownBroadcastAddresses) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Empties the output buffers before the fork, so the child does not inherit pending text.
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    NamespaceReport r{};
    namespace_child(&r);
    const ssize_t w = write(fds[1], &r, sizeof r);
    _exit(w == static_cast<ssize_t>(sizeof r) ? 0 : 1);
  }
  // The parent has to give up its write end; otherwise read would never report the end of the data
  // if the child died early.
  close(fds[1]);
  NamespaceReport r{};
  std::size_t got = 0;
  // A pipe read may deliver less than asked for. An early end leaves the total short, and the size
  // check after the child is reaped turns that into a failure.
  while (got < sizeof r) {
    const ssize_t n = read(fds[0], reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(got, sizeof r);
  if (r.stage != 0) GTEST_SKIP() << r.detail;

  // cvn0 and cvn1 are up; cvn1 carries Linux's dynamic-address bit; cvn2 is
  // down and cvn3 has no address. Expected in the system's listing order,
  // which follows the interface indexes.
  const bool first_is_0 = r.index0 < r.index1;
  const Bytes16 b0 = in_bytes("192.0.2.255", 4321);
  const Bytes16 b1 = in_bytes("192.0.2.127", 4321);
  const Bytes16& first = first_is_0 ? b0 : b1;
  const Bytes16& second = first_is_0 ? b1 : b0;

  EXPECT_EQ(r.all_status, 0u);
  ASSERT_EQ(r.all_count, 2u);
  Bytes16 a0, a1;
  std::memcpy(a0.data(), r.all[0], 16);
  std::memcpy(a1.data(), r.all[1], 16);
  EXPECT_EQ(a0, first);
  EXPECT_EQ(a1, second);
  EXPECT_EQ(r.all_lens[0], 16u);
  EXPECT_EQ(r.all_lens[1], 16u);

  EXPECT_EQ(r.one_status, 0u);
  ASSERT_EQ(r.one_count, 1u);
  Bytes16 one;
  std::memcpy(one.data(), r.one, 16);
  EXPECT_EQ(one, first);

  EXPECT_EQ(r.set_status, 0u);
  EXPECT_EQ(r.set_len, 16u);
  Bytes16 set;
  std::memcpy(set.data(), r.set, 16);
  // Port 555 is 0x022B, so the bytes are 0x02 and 0x2B; family and address are those of the first
  // interface listed.
  Bytes16 want = first;
  want[2] = 555 >> 8;
  want[3] = 555 & 0xFF;
  EXPECT_EQ(set, want);

  EXPECT_EQ(r.free_fd_after, r.free_fd_before) << "a descriptor was left open";
}

}  // namespace
