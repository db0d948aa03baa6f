// The wildcard listener's socket: each answer from the address it was asked
// at, for any number of local addresses, with nothing opened for what
// arrives.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "program.h"
#include "raw_peer.h"
#include "rpc_util/sendrecv.h"
#include "rpc_util/wire.h"
#include "transfer/codec.h"
#include "transfer/endpoint.h"
#include "transfer/listener.h"

namespace {

using corvane::test::inet_addr_of;
using corvane::test::listening_name;
using corvane::test::port_of;
using corvane::test::Program;
using corvane::test::ProgramResult;
using corvane::test::RawPeer;
using corvane::test::run_program;

const std::string kTool = CORVANE_TOOL;

// The descriptors a process holds.
int descriptors_of(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

int port_of_addr(const rpc__addr_t& a) { return ntohs(reinterpret_cast<const sockaddr_in*>(&a.sa)->sin_port); }

std::string address_of(const rpc__addr_t& a) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a.sa)->sin_addr, text, sizeof text);
  return text;
}

// One-byte datagrams to twenty local addresses first, which the listener
// must neither answer nor open anything for; then a sender at a further
// address is answered from that address, and a whole transfer there works.
TEST(WildcardListener, AnswersEveryAddressFromItselfAndOpensNothing) {
  Program listener({kTool, "listen", "-q", "ip:#0.0.0.0[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  const int port = port_of(name);
  const int before = descriptors_of(listener.pid());
  ASSERT_GT(before, 0);

  const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  for (int host = 2; host <= 21; ++host) {
    const std::string ip = "127.0.0." + std::to_string(host);
    const rpc__addr_t to = inet_addr_of(ip.c_str(), port);
    ASSERT_EQ(sendto(probe, "x", 1, 0, &to.sa, sizeof(sockaddr_in)), 1) << ip;
  }
  close(probe);

  RawPeer peer("127.0.0.30", port);
  peer.announce(1000);
  rpc__addr_t from{};
  const rpc__pkt_t* grant = peer.reply(2000, &from);
  ASSERT_NE(grant, nullptr);
  EXPECT_EQ(address_of(from), "127.0.0.30");
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&from.sa)->sin_port), port);

  const ProgramResult sent = run_program({kTool, "send", "-q", "--size", "300000", "ip:#127.0.0.30[" +
                                                                                       std::to_string(port) + "]"},
                                         30);
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(descriptors_of(listener.pid()), before);
  kill(listener.pid(), SIGINT);
  const ProgramResult l = listener.Finish(10);
  EXPECT_NE(l.out.find("received 300000 bytes"), std::string::npos) << l.out;
}

namespace tr = corvane::transfer;
namespace wire = corvane::rpc::wire;
using corvane::test::TempDir;

// --------------------------------------------------- coalesced receives

struct SplitCase {
  const char* name;
  std::size_t got;
  std::size_t seg;
  bool truncated;
  std::size_t max;
  std::vector<tr::Piece> pieces;
  std::size_t dropped;
};

TEST(ReceivedSplit, CutsACoalescedBufferIntoItsDatagrams) {
  const SplitCase cases[] = {
      {"no segment size: one datagram", 1000, 0, false, 64, {{0, 1000}}, 0},
      {"segment as long as the buffer", 1000, 1000, false, 64, {{0, 1000}}, 0},
      {"segment longer than the buffer", 600, 1000, false, 64, {{0, 600}}, 0},
      {"nothing received", 0, 0, false, 64, {{0, 0}}, 0},
      {"whole segments", 3000, 1000, false, 64, {{0, 1000}, {1000, 1000}, {2000, 1000}}, 0},
      {"a short last segment", 2500, 1000, false, 64, {{0, 1000}, {1000, 1000}, {2000, 500}}, 0},
      {"cut short mid-datagram", 2500, 1000, true, 64, {{0, 1000}, {1000, 1000}}, 1},
      {"cut short at a boundary", 2000, 1000, true, 64, {{0, 1000}, {1000, 1000}}, 0},
      {"one datagram cut short", 8192, 0, true, 64, {{0, 8192}}, 0},
      {"more than the room", 5, 1, false, 3, {{0, 1}, {1, 1}, {2, 1}}, 2},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    tr::Piece out[tr::kMaxPieces];
    std::size_t dropped = 99;
    const std::size_t n = tr::split_received(c.got, c.seg, c.truncated, out, c.max, &dropped);
    ASSERT_EQ(n, c.pieces.size());
    for (std::size_t k = 0; k < n; ++k) {
      EXPECT_EQ(out[k].offset, c.pieces[k].offset) << k;
      EXPECT_EQ(out[k].len, c.pieces[k].len) << k;
    }
    EXPECT_EQ(dropped, c.dropped);
  }
}

// Control messages as the system writes them, built by hand.
struct Control {
  alignas(cmsghdr) unsigned char bytes[256] = {};
  std::size_t used = 0;
  void add(int level, int type, const void* data, std::size_t len, std::size_t claimed_len) {
    auto* c = reinterpret_cast<cmsghdr*>(bytes + used);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(claimed_len);
    std::memcpy(CMSG_DATA(c), data, len);
    used += CMSG_SPACE(len);
  }
  msghdr header() {
    msghdr m{};
    m.msg_control = used == 0 ? nullptr : bytes;
    m.msg_controllen = used;
    return m;
  }
};

TEST(ReceivedSplit, ReadsTheSegmentSizeOnlyFromAWholeGroMessage) {
  const int seg = 1400;
  const int zero = 0;
  const int negative = -8;
  const in_pktinfo info{};
  struct Case {
    const char* name;
    std::vector<int> order;  // 0 pktinfo, 1 seg, 2 zero, 3 negative, 4 seg claimed too short
    std::size_t want;
  } const cases[] = {
      {"none at all", {}, 0},
      {"only the local address", {0}, 0},
      {"the segment size", {1}, 1400},
      {"after the local address", {0, 1}, 1400},
      {"a zero segment size", {2}, 0},
      {"a negative segment size", {3}, 0},
      {"a message too short to hold it", {4}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Control ctl;
    for (const int what : c.order) {
      if (what == 0) ctl.add(IPPROTO_IP, IP_PKTINFO, &info, sizeof info, sizeof info);
      if (what == 1) ctl.add(SOL_UDP, UDP_GRO, &seg, sizeof seg, sizeof seg);
      if (what == 2) ctl.add(SOL_UDP, UDP_GRO, &zero, sizeof zero, sizeof zero);
      if (what == 3) ctl.add(SOL_UDP, UDP_GRO, &negative, sizeof negative, sizeof negative);
      if (what == 4) ctl.add(SOL_UDP, UDP_GRO, &seg, sizeof seg, 2);
    }
    const msghdr m = ctl.header();
    EXPECT_EQ(tr::received_segment_size(m), c.want);
  }
}

// Sends the datagrams as one segmented send (the kernel's segmentation
// offload), which a receiver with GRO takes as one coalesced buffer. All but
// the last must be seg bytes.
bool send_segmented(int fd, const rpc__addr_t& to, const std::vector<std::vector<unsigned char>>& datagrams,
                    std::uint16_t seg) {
  std::vector<iovec> iov;
  for (const auto& d : datagrams) iov.push_back(iovec{const_cast<unsigned char*>(d.data()), d.size()});
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof seg)] = {};
  msghdr m{};
  m.msg_name = const_cast<sockaddr*>(&to.sa);
  m.msg_namelen = sizeof(sockaddr_in);
  m.msg_iov = iov.data();
  m.msg_iovlen = iov.size();
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof seg);
  std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
  return sendmsg(fd, &m, 0) >= 0;
}

// A request packet of `len` bytes in all whose body bytes say its seq.
std::vector<unsigned char> request_datagram(const uuid_t& act, std::uint32_t seq, std::size_t len) {
  std::vector<unsigned char> d(len);
  auto* pkt = reinterpret_cast<rpc__pkt_t*>(d.data());
  tr::set_header(pkt, rpc__request_ptype, act, seq, tr::kOpData, static_cast<std::uint16_t>(len - rpc__pkt_hdr_size));
  std::memset(d.data() + rpc__pkt_hdr_size, static_cast<int>(seq), len - rpc__pkt_hdr_size);
  // Stamped as a send stamps it: this host's data representation.
  status_t st = 0;
  corvane::rpc::prepare_send(pkt, nullptr, &st);
  EXPECT_EQ(st, 0);
  return d;
}

struct TapCount {
  std::vector<std::size_t> lens;
};
void count_tap(void* context, const corvane::rpc::TapDatagram& d) {
  if (d.direction == corvane::rpc::TapDirection::kReceived) static_cast<TapCount*>(context)->lens.push_back(d.len);
}

// Six datagrams in one segmented send, the third forged (its header claims
// a body longer than what arrived): on a GRO socket they come as one
// buffer, and each is taken as a receive of its own would take it: five
// accepted, in order and intact, the forged one refused by itself, all from
// the one sender and (on the wildcard address) to the local address they
// were sent to; the wire tap sees six datagrams. For a segment size a
// packet may start at and one it may not.
TEST(CoalescedReceive, EachDatagramIsCheckedOnItsOwn) {
  struct Case {
    const char* bind_ip;
    std::size_t seg;
  } const cases[] = {{"127.0.0.1", 1000}, {"0.0.0.0", 1000}, {"127.0.0.1", 1001}, {"0.0.0.0", 1003}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bind_ip) + " segment " + std::to_string(c.seg));
    rpc__addr_t bound;
    const int rfd = tr::open_socket(inet_addr_of(c.bind_ip, 0), &bound);
    ASSERT_GE(rfd, 0);
    tr::Endpoint ep;
    tr::endpoint_init(&ep, rfd);
    if (!tr::endpoint_use_gro(&ep)) {
      close(rfd);
      GTEST_SKIP() << "the system offers no UDP_GRO";
    }
    rpc__addr_t sbound;
    const int sfd = tr::open_socket(inet_addr_of("127.0.0.1", 0), &sbound);
    ASSERT_GE(sfd, 0);
    uuid_t act;
    uuid__gen(&act);
    std::vector<std::vector<unsigned char>> sent;
    for (std::uint32_t k = 0; k < 6; ++k) sent.push_back(request_datagram(act, k + 1, k == 5 ? 300 : c.seg));
    // Claims 40 body bytes more than its datagram holds.
    wire::set16(reinterpret_cast<rpc__pkt_t*>(sent[2].data()), wire::kLen,
                static_cast<std::uint16_t>(c.seg - rpc__pkt_hdr_size + 40));
    const rpc__addr_t to = inet_addr_of("127.0.0.1", port_of_addr(bound));
    const std::uint64_t coalesced_before = tr::coalesced_receives();
    ASSERT_TRUE(send_segmented(sfd, to, sent, static_cast<std::uint16_t>(c.seg))) << std::strerror(errno);
    ASSERT_TRUE(tr::endpoint_wait(ep, 2'000'000'000));

    TapCount tap;
    corvane::rpc::set_wire_tap(count_tap, &tap);
    tr::RecvBatch* b = tr::recv_batch_create(tr::kMaxDatagram, true);
    ASSERT_NE(b, nullptr);
    const std::size_t got = tr::endpoint_recv_batch(ep, b);
    corvane::rpc::set_wire_tap(nullptr, nullptr);
    // A system that takes UDP_GRO delivers a segmented send on loopback as
    // the one buffer it was.
    EXPECT_EQ(tr::coalesced_receives(), coalesced_before + 1);
    ASSERT_EQ(got, 6u);
    EXPECT_EQ(tap.lens, (std::vector<std::size_t>{c.seg, c.seg, c.seg, c.seg, c.seg, 300}));
    const tr::RecvItem* items = tr::recv_batch_items(b);
    for (std::size_t k = 0; k < got; ++k) {
      SCOPED_TRACE(k);
      const tr::RecvItem& it = items[k];
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(it.pkt) % alignof(rpc__pkt_t), 0u);
      EXPECT_EQ(port_of_addr(it.from), port_of_addr(sbound));
      EXPECT_EQ(address_of(it.from), "127.0.0.1");
      EXPECT_EQ(it.local, std::strcmp(c.bind_ip, "0.0.0.0") == 0 ? htonl(INADDR_LOOPBACK) : 0u);
      if (k == 2) {
        EXPECT_EQ(it.result, rpc__unpack_too_short);
        continue;
      }
      ASSERT_EQ(it.result, rpc__unpack_ok);
      EXPECT_EQ(wire::get32(it.pkt, wire::kSeq), k + 1);
      EXPECT_EQ(std::memcmp(wire::bytes(it.pkt) + rpc__pkt_hdr_size, sent[k].data() + rpc__pkt_hdr_size,
                            sent[k].size() - rpc__pkt_hdr_size),
                0);
    }
    tr::recv_batch_free(b);
    close(sfd);
    close(rfd);
  }
}

// A whole transfer into an in-process listener whose socket coalesces: the
// body is stored whole, and the listener did take coalesced buffers.
TEST(CoalescedReceive, ATransferIsStoredWhole) {
  TempDir dir;
  rpc__addr_t bound;
  const int sock = tr::open_socket(inet_addr_of("127.0.0.1", 0), &bound);
  ASSERT_GE(sock, 0);
  {
    tr::Endpoint probe;
    tr::endpoint_init(&probe, sock);
    if (!tr::endpoint_use_gro(&probe)) {
      close(sock);
      GTEST_SKIP() << "the system offers no UDP_GRO";
    }
  }
  const int dir_fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  const std::string body = corvane::test::random_bytes(4 << 20, 7);
  corvane::test::write_file(dir.file("body"), body);
  ASSERT_EQ(mkdir(dir.file("in").c_str(), 0700), 0);
  const int in_fd = open(dir.file("in").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(in_fd, 0);

  const std::uint64_t coalesced_before = tr::coalesced_receives();
  Program sender({kTool, "send", "-q", "ip:#127.0.0.1[" + std::to_string(port_of_addr(bound)) + "]", dir.file("body")});
  tr::ListenConfig c{};
  c.sock = sock;
  c.sink = tr::SinkTarget{tr::SinkMode::kDir, in_fd, nullptr};
  c.once = true;
  c.max_transfers = tr::kDefaultMaxTransfers;
  c.max_call_bytes = tr::kDefaultCallBytes;
  c.max_buffer_bytes = tr::kDefaultBufferBytes;
  tr::ListenSummary s;
  EXPECT_EQ(tr::run_listen(c, &s), tr::ListenResult::kOk);
  const ProgramResult r = sender.Finish(30);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(s.received, 1u);
  EXPECT_TRUE(corvane::test::read_file(dir.file("in/body")) == body);
  EXPECT_GT(tr::coalesced_receives(), coalesced_before);
  close(in_fd);
  close(dir_fd);
  close(sock);
}

}  // namespace
