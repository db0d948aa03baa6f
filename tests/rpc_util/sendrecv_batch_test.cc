// The batch forms of send and receive against the same datagrams moved one
// call at a time: trace text, statistics, packet log, wire tap, results and
// the bytes on a real loopback socket must be the same. Also the wire tap
// itself.
#include <corvane/pfm.h>
#include <fcntl.h>
#include <corvane/rpc_util.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "capture.h"
#include "rpc_util/sendrecv.h"
#include "rpc_util/sendrecv_testing.h"
#include "rpc_util/trace.h"

namespace {

namespace rpc = corvane::rpc;
using corvane::test::capture_fd;
using corvane::test::kHeader;
using corvane::test::Packet;
using corvane::test::UdpSocket;
using Bytes = std::vector<unsigned char>;

// ------------------------------------------------------------ encryption
// XORs the body, writes the low byte of seq as an 8-byte trailer; decryption
// fails for a trailer that starts with 0xEE.
constexpr int kTrailer = 8;
constexpr unsigned kAuthType = 9;
// Encryption of the packet with this seq fails.
std::uint32_t fail_seq = 0;

void xor_encrypt(rpc__encr_ctx_t*, rpc__pkt_t* pkt, long len, std::uint32_t seq, unsigned char* trailer,
                 status_t* st) {
  auto* b = reinterpret_cast<unsigned char*>(pkt);
  for (long i = kHeader; i < len; ++i) b[i] ^= 0x5A;
  std::memset(trailer, static_cast<unsigned char>(seq), kTrailer);
  *st = seq == fail_seq ? 0x1C010077 : 0;
}

rpc__encr_type_t xor_type = {kAuthType, kTrailer, xor_encrypt, nullptr, nullptr, nullptr};
rpc__encr_ctx_t xor_ctx = {&xor_type};

rpc__encr_ctx_t* xor_decrypt(rpc__pkt_t* pkt, long len, status_t* st) {
  auto* b = reinterpret_cast<unsigned char*>(pkt);
  for (long i = kHeader; i < len; ++i) b[i] ^= 0x5A;
  *st = b[len] == 0xEE ? 1 : 0;
  return &xor_ctx;
}

// ------------------------------------------------------------ the record

struct TapRecord {
  rpc::TapDirection direction;
  Bytes bytes;
  Bytes local;
  Bytes peer;
  bool operator==(const TapRecord&) const = default;
};

void record_tap(void* context, const rpc::TapDatagram& d) {
  auto* out = static_cast<std::vector<TapRecord>*>(context);
  const auto* local = reinterpret_cast<const unsigned char*>(d.local);
  const auto* peer = reinterpret_cast<const unsigned char*>(d.peer);
  out->push_back(TapRecord{d.direction, Bytes(d.bytes, d.bytes + d.len), Bytes(local, local + d.local_len),
                           Bytes(peer, peer + d.peer_len)});
}

// Everything a run of sends or receives leaves behind.
struct Observed {
  std::string trace;
  std::vector<int> results;
  std::vector<Bytes> wire;       // what the receiving socket got
  std::vector<Bytes> packets;    // the packet buffers afterwards
  std::vector<Bytes> from;       // per receive: the from record
  std::vector<bool> has_ctx;
  std::vector<Bytes> log;        // the packet log slots the run filled
  std::vector<TapRecord> tapped;
  rpc__stats_t stats_delta;
};

rpc__stats_t stats_minus(const rpc__stats_t& a, const rpc__stats_t& b) {
  rpc__stats_t d = {};
  d.pkts_sent = a.pkts_sent - b.pkts_sent;
  d.pkts_rcvd = a.pkts_rcvd - b.pkts_rcvd;
  for (int i = 0; i <= rpc__max_ptype; ++i) {
    d.ptype_stats[i].sent = a.ptype_stats[i].sent - b.ptype_stats[i].sent;
    d.ptype_stats[i].rcvd = a.ptype_stats[i].rcvd - b.ptype_stats[i].rcvd;
  }
  return d;
}

// Where two runs first part, in a line short enough to read.
template <typename T>
std::string first_difference(const std::vector<T>& a, const std::vector<T>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (!(a[i] == b[i])) return "first difference at " + std::to_string(i);
  }
  if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  return "";
}

std::string first_difference(const std::string& a, const std::string& b) {
  const auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (at.first == a.end() && at.second == b.end()) return "";
  const std::size_t i = static_cast<std::size_t>(at.first - a.begin());
  const std::size_t from = i < 80 ? 0 : i - 80;
  return "one by one:\n" + a.substr(from, 200) + "\nbatched:\n" + b.substr(from, 200);
}

void expect_same(const Observed& one, const Observed& batch) {
  EXPECT_EQ(first_difference(one.trace, batch.trace), "") << "trace";
  EXPECT_EQ(first_difference(one.results, batch.results), "") << "results";
  EXPECT_EQ(first_difference(one.wire, batch.wire), "") << "wire";
  EXPECT_EQ(first_difference(one.packets, batch.packets), "") << "packet buffers";
  EXPECT_EQ(first_difference(one.from, batch.from), "") << "from records";
  EXPECT_EQ(first_difference(one.has_ctx, batch.has_ctx), "") << "contexts";
  EXPECT_EQ(first_difference(one.log, batch.log), "") << "packet log";
  EXPECT_EQ(first_difference(one.tapped, batch.tapped), "") << "tap";
  EXPECT_EQ(std::memcmp(&one.stats_delta, &batch.stats_delta, sizeof one.stats_delta), 0) << "statistics";
}

// Captures trace, stats, log and tap around f.
template <typename F>
Observed observe(F&& f) {
  Observed o;
  // A slot keeps what an earlier, longer copy left past a short one: clear
  // them so that each run's copies stand alone.
  for (std::size_t i = 0; i < rpc::kPktLogSlots; ++i) {
    if (rpc::pkt_log_slot(i) != nullptr) std::memset(const_cast<unsigned char*>(rpc::pkt_log_slot(i)), 0, rpc::kPktLogSlotSize);
  }
  const rpc__stats_t before = rpc__stats;
  const unsigned first_slot = rpc::pkt_log_next();
  rpc::set_wire_tap(record_tap, &o.tapped);
  rpc__debug = 1;
  rpc__max_debug = 1;
  o.trace = capture_fd(2, f);
  rpc__debug = 0;
  rpc__max_debug = 0;
  rpc::set_wire_tap(nullptr, nullptr);
  o.stats_delta = stats_minus(rpc__stats, before);
  const unsigned filled = (rpc::pkt_log_next() + rpc::kPktLogSlots - first_slot) % rpc::kPktLogSlots;
  for (unsigned i = 0; i < filled; ++i) {
    const unsigned char* slot = rpc::pkt_log_slot((first_slot + i) % rpc::kPktLogSlots);
    o.log.emplace_back(slot, slot + rpc::kPktLogSlotSize);
  }
  return o;
}

// ------------------------------------------------------------------ send

struct SendCase {
  const char* name;
  int packets;
  bool encrypt;
  bool lossy;
  bool pending_error;  // a bounce waits on the socket before the first send
  bool resend_same;    // every third packet is the buffer of the one before, sent again
  bool too_long;       // every tenth packet is too long for a datagram
  bool equal_lengths;  // runs of one length, which go segmented
};

// Named by its name: gtest would otherwise print the record's bytes,
// padding included.
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

// The stash is the process's and outlives a run: a seed whose first draw
// stashes makes every run start from the same stash.
unsigned seed_first_stashing() {
  for (unsigned seed = 1;; ++seed) {
    std::srand(seed);
    if (rpc::lossy_draw() == 1) return seed;
  }
}

class SendBatch : public ::testing::TestWithParam<SendCase> {
 protected:
  void SetUp() override {
    // Room for a whole run's datagrams at the receiving socket.
    const int room = 4 << 20;
    if (setsockopt(rx_.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
      setsockopt(rx_.fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    status_t st = 1;
    rpc__register_encrtype(kAuthType, &xor_type, &st);
    ASSERT_EQ(st, 0u);
  }
  void TearDown() override { rpc__lossy = 0; }

  void make_bounce() {
    // A closed port answers with port unreachable, left pending on tx.
    rpc__addr_t gone = {};
    {
      UdpSocket dead;
      gone = dead.addr();
    }
    // Only a connected socket keeps the error; sends name rx all the same.
    ASSERT_EQ(connect(tx_.fd(), &gone.sa, sizeof gone.sa), 0);
    ASSERT_EQ(send(tx_.fd(), "x", 1, 0), 1);
    pollfd p = {tx_.fd(), 0, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ASSERT_TRUE(p.revents & POLLERR);
  }

  Observed run(const SendCase& c, bool batched) {
    std::vector<Packet> pkts;
    for (int i = 0; i < c.packets; ++i) {
      const bool long_one = c.too_long && i % 10 == 4;
      std::uint16_t len = long_one ? 65500 : static_cast<std::uint16_t>((i * 37) % 900);
      std::uint8_t flags = i % 5 == 0 ? rpc__pf_ext24 : 0;
      if (c.equal_lengths) {
        // Runs of 944-byte bodies (1024-byte datagrams) broken now and then;
        // the first one short, so that the stash (which a 1024-byte packet
        // and its trailer do not fit) starts each run the same.
        len = long_one ? 65500 : (i % 23 == 22 || (i == 0 && c.lossy)) ? 100 : 944;
        flags = 0;
      }
      pkts.emplace_back(static_cast<std::uint8_t>(i % 3), len, static_cast<std::uint32_t>(1000 + i), flags);
    }
    std::vector<rpc::SendSlot> slots;
    rpc__addr_t to = rx_.addr();
    for (int i = 0; i < c.packets; ++i) {
      const int use = c.resend_same && i % 3 == 2 ? i - 1 : i;
      slots.push_back(rpc::SendSlot{pkts[use].pkt(), &to, 0x77});
    }
    if (c.pending_error) make_bounce();
    if (c.lossy) {
      std::srand(seed_first_stashing());
      rpc__lossy = 1;
    }
    rpc__encr_ctx_t* ctx = c.encrypt ? &xor_ctx : nullptr;
    const std::uint64_t segmented = rpc::segmented_sends();
    Observed o = observe([&] {
      if (batched) {
        rpc::sendto_batch(tx_.fd(), slots.data(), slots.size(), ctx);
      } else {
        for (auto& s : slots) s.result = rpc__sendto(tx_.fd(), s.pkt, s.to, ctx);
      }
    });
    rpc__lossy = 0;
    segmented_ = rpc::segmented_sends() - segmented;
    for (const auto& s : slots) o.results.push_back(s.result);
    for (const auto& p : pkts) o.packets.push_back(p.bytes);
    lengths_.clear();
    for (const auto& p : pkts) lengths_.push_back(p.wire_len());
    while (rx_.has_datagram(100)) o.wire.push_back(rx_.recv_raw());
    return o;
  }

  UdpSocket rx_;
  UdpSocket tx_;
  std::uint64_t segmented_ = 0;  // segmented sends of the last run
  std::vector<std::size_t> lengths_;
};

// Segmented sends a queue of these lengths takes when nothing else breaks it
// up: each run of one length within a batch of 64, at most 63 datagrams of
// 1024 bytes a send, that holds two packets or more.
std::uint64_t expected_segmented(const std::vector<std::size_t>& lengths) {
  std::uint64_t sends = 0;
  for (std::size_t batch = 0; batch < lengths.size(); batch += rpc::kBatchMax) {
    const std::size_t end = std::min(lengths.size(), batch + rpc::kBatchMax);
    for (std::size_t i = batch; i < end;) {
      std::size_t n = 1;
      while (i + n < end && n < 65507 / lengths[i] && n < 64 && lengths[i + n] == lengths[i]) ++n;
      if (n > 1) ++sends;
      i += n;
    }
  }
  return sends;
}

TEST_P(SendBatch, LeavesWhatOneCallPerPacketLeaves) {
  const SendCase& c = GetParam();
  const Observed one = run(c, false);
  EXPECT_EQ(segmented_, 0u);
  const Observed batch = run(c, true);
  if (c.equal_lengths) {
    EXPECT_GT(segmented_, 0u) << "runs of one length went segmented";
    if (!c.lossy && !c.pending_error) {
      EXPECT_EQ(segmented_, expected_segmented(lengths_));
    }
  }
  expect_same(one, batch);
  // The comparison saw real work.
  EXPECT_FALSE(one.wire.empty());
  EXPECT_FALSE(one.trace.empty());
  for (int r : batch.results) EXPECT_NE(r, 0x77);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendBatch,
    ::testing::Values(SendCase{"plain", 150, false, false, false, false, false, false},
                      SendCase{"encrypted", 150, true, false, false, false, false, false},
                      SendCase{"lossy", 150, false, true, false, false, false, false},
                      SendCase{"lossy_encrypted", 150, true, true, false, false, false, false},
                      SendCase{"same_buffer_twice_encrypted", 90, true, false, false, true, false, false},
                      SendCase{"pending_error_and_too_long", 70, false, false, true, false, true, false},
                      SendCase{"one_packet", 1, true, false, false, false, false, false},
                      SendCase{"equal_lengths", 150, false, false, false, false, false, true},
                      SendCase{"equal_lengths_encrypted_lossy", 150, true, true, false, false, false, true},
                      SendCase{"equal_lengths_pending_error_too_long", 150, false, false, true, false, true, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The packets before the one whose encryption fails are on the wire and
// counted when the fault is raised, as they are with one call per packet.
TEST(SendBatchFault, PacketsBeforeAFailedEncryptionAreSent) {
  UdpSocket rx;
  UdpSocket tx;
  status_t st = 1;
  rpc__register_encrtype(kAuthType, &xor_type, &st);
  std::vector<Packet> pkts;
  for (std::uint32_t i = 0; i < 10; ++i) pkts.emplace_back(rpc__request_ptype, 20, 1000 + i);
  rpc__addr_t to = rx.addr();
  std::vector<rpc::SendSlot> slots;
  for (auto& p : pkts) slots.push_back(rpc::SendSlot{p.pkt(), &to, 0x77});
  const std::uint32_t sent_before = rpc__stats.pkts_sent;
  fail_seq = 1005;
  pfm__crec_t rec;
  volatile int reached = 0;
  st = pfm__cleanup(&rec);
  if (st == pfm__cleanup_set) {
    rpc::sendto_batch(tx.fd(), slots.data(), slots.size(), &xor_ctx);
    reached = 1;
    pfm___rls_cleanup(&rec, &st);
  } else {
    pfm__enable();
  }
  fail_seq = 0;
  EXPECT_EQ(reached, 0) << "the batch came back";
  EXPECT_EQ(st, 0x1C010077u);
  for (std::uint32_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const Bytes got = rx.recv_raw();
    ASSERT_EQ(got.size(), kHeader + 20 + kTrailer);
    EXPECT_EQ(got[kHeader + 20], static_cast<unsigned char>(1000 + i));
    EXPECT_EQ(slots[i].result, rpc__send_ok);
  }
  EXPECT_FALSE(rx.has_datagram(100)) << "nothing from the failed packet on";
  EXPECT_EQ(rpc__stats.pkts_sent - sent_before, 5u);
  for (std::size_t i = 5; i < slots.size(); ++i) EXPECT_EQ(slots[i].result, 0x77);
}

// ---------------------------------------------------------------- receive

// Datagrams of every kind the receive path tells apart.
std::vector<Bytes> hostile_mix() {
  std::vector<Bytes> out;
  for (int i = 0; i < 100; ++i) {
    Packet p(static_cast<std::uint8_t>(i % 4), static_cast<std::uint16_t>(i * 7), static_cast<std::uint32_t>(500 + i));
    Bytes b = p.wire();
    switch (i % 10) {
      case 1: b.resize(79); break;               // too short for a header
      case 2: b[0] = 3; break;                   // bad version
      case 3: b[1] = 40; break;                  // bad packet type
      case 4: b.clear(); break;                  // zero length
      case 5: {                                  // encrypted, good
        b[78] = kAuthType;
        for (std::size_t k = kHeader; k < b.size(); ++k) b[k] ^= 0x5A;
        b.insert(b.end(), kTrailer, 0x11);
        break;
      }
      case 6: b[78] = kAuthType; b.insert(b.end(), kTrailer, 0xEE); break;  // decryption fails
      case 7: b.resize(6); b[0] = rpc__version; break;                         // shorter than auth_type
      case 8: b.push_back(0x42); break;          // longer than its length says
      default: break;
    }
    out.push_back(b);
  }
  return out;
}

class RecvBatch : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    status_t st = 1;
    xor_type.decrypt = xor_decrypt;
    rpc__register_encrtype(kAuthType, &xor_type, &st);
    ASSERT_EQ(st, 0u);
  }

  Observed run(const std::vector<Bytes>& sent, bool batched, bool decrypt, std::size_t per_call) {
    for (const auto& b : sent) tx_.send_raw(b.data(), b.size(), rx_.addr());
    std::vector<Bytes> bufs(sent.size(), Bytes(2048, 0xCC));
    std::vector<rpc::RecvSlot> slots(sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      slots[i].pkt = reinterpret_cast<rpc__pkt_t*>(bufs[i].data());
      slots[i].size = bufs[i].size();
      std::memset(&slots[i].from, 0xAB, sizeof slots[i].from);  // kept by a zero-length datagram
      slots[i].ctx = reinterpret_cast<rpc__encr_ctx_t*>(&slots);
      slots[i].result = 0x77;
    }
    Observed o = observe([&] {
      if (batched) {
        for (std::size_t i = 0; i < slots.size();) {
          const std::size_t want = std::min(per_call, slots.size() - i);
          const std::size_t got = rpc::recvfrom_batch(rx_.fd(), &slots[i], want, decrypt);
          ASSERT_GE(got, 1u);
          ASSERT_LE(got, want);
          i += got;
        }
      } else {
        for (auto& s : slots) s.result = rpc__recvfrom(rx_.fd(), s.pkt, s.size, &s.from, decrypt ? &s.ctx : nullptr);
      }
    });
    for (std::size_t i = 0; i < slots.size(); ++i) {
      o.results.push_back(slots[i].result);
      o.packets.push_back(bufs[i]);
      const auto* f = reinterpret_cast<const unsigned char*>(&slots[i].from);
      o.from.emplace_back(f, f + sizeof slots[i].from);
      o.has_ctx.push_back(decrypt && slots[i].ctx == &xor_ctx);
    }
    return o;
  }

  UdpSocket rx_;
  UdpSocket tx_;
};

TEST_P(RecvBatch, GivesWhatOneCallPerDatagramGives) {
  const bool decrypt = GetParam();
  const auto mix = hostile_mix();
  const Observed one = run(mix, false, decrypt, 1);
  for (std::size_t per_call : {std::size_t{64}, std::size_t{7}, std::size_t{1}}) {
    SCOPED_TRACE(per_call);
    expect_same(one, run(mix, true, decrypt, per_call));
  }
  // Every kind of result came up.
  for (int code : {rpc__recv_nothing, rpc__unpack_ok, rpc__unpack_too_short, rpc__unpack_bad_vers,
                   rpc__unpack_bad_ptype}) {
    EXPECT_NE(std::count(one.results.begin(), one.results.end(), code), 0) << code;
  }
  if (decrypt) {
    EXPECT_NE(std::count(one.results.begin(), one.results.end(), rpc__recv_decrypt_bad), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutContext, RecvBatch, ::testing::Bool());

// Nothing queued: the first slot says so as rpc__recvfrom would.
TEST(RecvBatchEmpty, WouldBlockGivesOneSlotWithNothing) {
  UdpSocket rx;
  Bytes buf(2048);
  rpc::RecvSlot slot = {reinterpret_cast<rpc__pkt_t*>(buf.data()), buf.size(), {}, nullptr, 0x77};
  const int flags = fcntl(rx.fd(), F_GETFL);
  ASSERT_EQ(fcntl(rx.fd(), F_SETFL, flags | O_NONBLOCK), 0);
  const rpc__stats_t before = rpc__stats;
  EXPECT_EQ(rpc::recvfrom_batch(rx.fd(), &slot, 1, true), 1u);
  EXPECT_EQ(slot.result, rpc__recv_nothing);
  EXPECT_EQ(rpc::recvfrom_batch(-1, &slot, 1, true), 1u);
  EXPECT_EQ(slot.result, rpc__recv_failed);
  EXPECT_EQ(rpc::recvfrom_batch(rx.fd(), &slot, 0, true), 0u);
  EXPECT_EQ(std::memcmp(&before, &rpc__stats, sizeof before), 0);
}

// ---------------------------------------------------------------- the tap

sockaddr_in inet_of(const Bytes& b) {
  sockaddr_in a = {};
  std::memcpy(&a, b.data(), std::min(b.size(), sizeof a));
  return a;
}

// The tap sees what the wire carries: encrypted bytes both ways, nothing the
// simulation drops, a rejected datagram as it came, each with its addresses.
TEST(WireTap, SeesExactlyTheWireBytesWithBothAddresses) {
  UdpSocket rx;
  UdpSocket tx;
  status_t st = 1;
  xor_type.decrypt = xor_decrypt;
  rpc__register_encrtype(kAuthType, &xor_type, &st);
  std::vector<TapRecord> seen;
  rpc::set_wire_tap(record_tap, &seen);
  rpc__addr_t to = rx.addr();

  Packet a(rpc__request_ptype, 30, 1);
  Packet b(rpc__ping_ptype, 0, 2);
  Packet c(rpc__fack_ptype, 12, 3);
  ASSERT_EQ(rpc__sendto(tx.fd(), a.pkt(), &to, &xor_ctx), rpc__send_ok);
  rpc::SendSlot slots[] = {{b.pkt(), &to, 0}, {c.pkt(), &to, 0}};
  rpc::sendto_batch(tx.fd(), slots, 2, &xor_ctx);
  // A dropped send is not on the wire.
  for (unsigned seed = 1;; ++seed) {
    std::srand(seed);
    if (rpc::lossy_draw() == 0) {
      std::srand(seed);
      break;
    }
  }
  rpc__lossy = 1;
  Packet dropped(rpc__request_ptype, 5, 4);
  EXPECT_EQ(rpc__sendto(tx.fd(), dropped.pkt(), &to, nullptr), rpc__send_dropped);
  rpc__lossy = 0;

  ASSERT_EQ(seen.size(), 3u);
  std::vector<Bytes> wire;
  for (int i = 0; i < 3; ++i) wire.push_back(rx.recv_raw());
  EXPECT_FALSE(rx.has_datagram(100));
  const sockaddr_in rx_in = inet_of(Bytes(reinterpret_cast<const unsigned char*>(&to.sa),
                                          reinterpret_cast<const unsigned char*>(&to.sa) + 16));
  const rpc__addr_t tx_addr = tx.addr();
  const sockaddr_in tx_in = inet_of(Bytes(reinterpret_cast<const unsigned char*>(&tx_addr.sa),
                                          reinterpret_cast<const unsigned char*>(&tx_addr.sa) + 16));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].direction, rpc::TapDirection::kSent);
    EXPECT_EQ(seen[i].bytes, wire[i]);
    EXPECT_EQ(seen[i].bytes.back(), i + 1) << "the trailer is part of it";
    EXPECT_EQ(inet_of(seen[i].peer).sin_port, rx_in.sin_port);
    EXPECT_EQ(inet_of(seen[i].local).sin_port, tx_in.sin_port);
  }

  // Received, one by one and batched, before decryption and acceptance.
  seen.clear();
  Bytes bad = wire[0];
  bad[0] = 3;
  for (const Bytes* w : {&wire[0], &bad, &wire[1], &wire[2]}) tx.send_raw(w->data(), w->size(), rx.addr());
  Bytes buf(2048);
  rpc__addr_t from = {};
  rpc__encr_ctx_t* ctx = nullptr;
  EXPECT_EQ(rpc__recvfrom(rx.fd(), reinterpret_cast<rpc__pkt_t*>(buf.data()), buf.size(), &from, &ctx),
            rpc__unpack_ok);
  EXPECT_EQ(rpc__recvfrom(rx.fd(), reinterpret_cast<rpc__pkt_t*>(buf.data()), buf.size(), &from, &ctx),
            rpc__unpack_bad_vers);
  Bytes b1(2048), b2(2048);
  rpc::RecvSlot rs[] = {{reinterpret_cast<rpc__pkt_t*>(b1.data()), b1.size(), {}, nullptr, 0},
                        {reinterpret_cast<rpc__pkt_t*>(b2.data()), b2.size(), {}, nullptr, 0}};
  std::size_t got = 0;
  while (got < 2) got += rpc::recvfrom_batch(rx.fd(), rs + got, 2 - got, true);
  EXPECT_EQ(rs[1].result, rpc__unpack_ok);
  const std::vector<Bytes> expect = {wire[0], bad, wire[1], wire[2]};
  ASSERT_EQ(seen.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].direction, rpc::TapDirection::kReceived);
    EXPECT_EQ(seen[i].bytes, expect[i]);
    EXPECT_EQ(inet_of(seen[i].peer).sin_port, tx_in.sin_port);
    EXPECT_EQ(inet_of(seen[i].local).sin_port, rx_in.sin_port);
  }

  // Unset: nothing more is seen.
  rpc::set_wire_tap(nullptr, nullptr);
  Packet d(rpc__request_ptype, 3, 9);
  ASSERT_EQ(rpc__sendto(tx.fd(), d.pkt(), &to, nullptr), rpc__send_ok);
  EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
