// `corvane listen` spoken to packet by packet: facks, responses, refusals.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "program.h"
#include "rpc_util/wire.h"
#include "transfer.h"

namespace {

using namespace corvane::tool::transfer;
namespace wire = corvane::rpc::wire;
using corvane::test::Program;
using corvane::test::ProgramResult;

const std::string kTool = CORVANE_TOOL;

std::vector<unsigned char> md4(const std::string& s) {
  MD4Context c;
  MD4Init(&c);
  MD4Update(&c, reinterpret_cast<const unsigned char*>(s.data()), static_cast<std::uint32_t>(s.size()));
  MD4Final(&c);
  return std::vector<unsigned char>(c.digest, c.digest + 16);
}

// A sender built by hand on the packet layer.
class RawSender {
 public:
  explicit RawSender(const std::string& listener) {
    EXPECT_EQ(parse_name(listener.c_str(), &peer_), 0u);
    rpc__addr_t any;
    parse_name("ip:#127.0.0.1[0]", &any);
    rpc__addr_t bound;
    sock_ = open_socket(any, &bound);
    uuid__gen(&act_);
    out_ = rpc__alloc_pkt(2048);
    in_ = rpc__alloc_pkt(2048);
  }
  ~RawSender() {
    rpc__free_pkt(out_);
    rpc__free_pkt(in_);
    close(sock_);
  }

  // One request fragment; flags are added to the fragment flag.
  void request(std::uint32_t seq, std::uint16_t opnum, std::uint16_t fragnum, std::uint8_t flags, const void* body,
               std::uint16_t len, const uuid_t& if_id = kTransferInterface) {
    build(seq, opnum, fragnum, flags, body, len, if_id);
    ASSERT_EQ(rpc__sendto(sock_, out_, &peer_, nullptr), rpc__send_ok);
  }

  // The announcement of a `length`-byte body as a datagram of its own, with
  // the integrity trailer; corrupt flips one body byte after the trailer was
  // computed.
  void protected_announce(std::uint64_t length, bool corrupt) {
    unsigned char b[kAnnounceBodySize];
    encode_announce(AnnounceBody{length, data_calls(length, 928, 2048), 928, 2048}, b);
    build(0, kOpAnnounce, 0, rpc__pf_last_frag | kFlagWantFack, b, sizeof b, kTransferInterface);
    std::memcpy(wire::bytes(out_) + wire::kDrep, rpc__local_drep_packed, 4);
    wire::set8(out_, wire::kAuthType, kIntegrityType);
    const std::size_t n = 80 + sizeof b;
    MD4Context c;
    MD4Init(&c);
    MD4Update(&c, wire::bytes(out_), n);
    MD4Final(&c);
    std::memcpy(wire::bytes(out_) + n, c.digest, 16);
    if (corrupt) wire::bytes(out_)[90] ^= 0x20;
    ASSERT_EQ(sendto(sock_, out_, n + 16, 0, &peer_.sa, sizeof peer_.sa), static_cast<ssize_t>(n + 16));
  }

  void build(std::uint32_t seq, std::uint16_t opnum, std::uint16_t fragnum, std::uint8_t flags, const void* body,
             std::uint16_t len, const uuid_t& if_id) {
    std::memset(out_, 0, 80);
    wire::set8(out_, wire::kRpcVers, 4);
    wire::set8(out_, wire::kPtype, rpc__request_ptype);
    wire::set8(out_, wire::kFlags, static_cast<std::uint8_t>(rpc__pf_frag | flags));
    std::memcpy(wire::bytes(out_) + wire::kIfId, &if_id, 16);
    std::memcpy(wire::bytes(out_) + wire::kActuid, &act_, 16);
    wire::set32(out_, wire::kIfVers, kTransferIfVers);
    wire::set32(out_, wire::kSeq, seq);
    wire::set16(out_, wire::kOpnum, opnum);
    wire::set16(out_, wire::kAhint, ++serial_);
    wire::set16(out_, wire::kFragnum, fragnum);
    wire::set16(out_, wire::kLen, len);
    std::memcpy(wire::body(out_), body, len);
  }

  void bare(std::uint8_t ptype, std::uint32_t seq) {
    std::memset(out_, 0, 80);
    wire::set8(out_, wire::kRpcVers, 4);
    wire::set8(out_, wire::kPtype, ptype);
    std::memcpy(wire::bytes(out_) + wire::kActuid, &act_, 16);
    wire::set32(out_, wire::kSeq, seq);
    rpc__sendto(sock_, out_, &peer_, nullptr);
  }

  // The next packet from the listener, or null after two seconds.
  const rpc__pkt_t* reply() {
    pollfd p = {sock_, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return nullptr;
    rpc__addr_t from;
    return rpc__recvfrom(sock_, in_, 2048, &from, nullptr) == rpc__unpack_ok ? in_ : nullptr;
  }

  // The next reply, which must be of type ptype, answering call seq.
  const rpc__pkt_t* expect(std::uint8_t ptype, std::uint32_t seq) {
    const rpc__pkt_t* r = reply();
    EXPECT_NE(r, nullptr);
    if (r == nullptr) return nullptr;
    EXPECT_EQ(wire::get8(r, wire::kPtype), ptype);
    EXPECT_EQ(wire::get32(r, wire::kSeq), seq);
    EXPECT_EQ(std::memcmp(wire::bytes(r) + wire::kActuid, &act_, 16), 0);
    return r;
  }

  FackBody fack(std::uint32_t seq) {
    const rpc__pkt_t* r = expect(rpc__fack_ptype, seq);
    if (r == nullptr) return FackBody{};
    EXPECT_EQ(wire::get16(r, wire::kAhint), serial_) << "a fack echoes the blast serial";
    EXPECT_EQ(wire::body_len(r), kFackBodySize);
    return decode_fack(wire::body(r), wire::get8(r, wire::kDrep));
  }

  void announce(std::uint64_t length, std::uint16_t frags_per_call = 2048) {
    unsigned char b[kAnnounceBodySize];
    encode_announce(AnnounceBody{length, data_calls(length, 944, frags_per_call), 944, frags_per_call}, b);
    request(0, kOpAnnounce, 0, rpc__pf_last_frag | kFlagWantFack, b, sizeof b);
  }

  void close_call(std::uint32_t seq, std::uint64_t length, const std::vector<unsigned char>& digest) {
    CloseBody c{length, {}};
    std::memcpy(c.digest, digest.data(), 16);
    unsigned char b[kCloseBodySize];
    encode_close(c, b);
    request(seq, kOpClose, 0, rpc__pf_last_frag | kFlagWantFack, b, sizeof b);
  }

 private:
  int sock_ = -1;
  rpc__addr_t peer_{};
  uuid_t act_{};
  std::uint16_t serial_ = 0;
  rpc__pkt_t* out_;
  rpc__pkt_t* in_;
};

std::string start_listener(Program& t) {
  const std::string line = t.FirstLine();
  return line.rfind("listening on ", 0) == 0 ? line.substr(13) : std::string();
}

// A body whose closing digest is wrong: the listener's response says so,
// carries its own length and digest, and --once ends with status 1.
TEST(ListenProtocol, WrongDigestIsAnsweredAndReported) {
  Program listener({kTool, "listen", "--once", "ip:#127.0.0.1[0]"});
  const std::string name = start_listener(listener);
  ASSERT_FALSE(name.empty());
  RawSender s(name);
  const std::string body = "0123456789";

  s.announce(body.size());
  FackBody f = s.fack(0);
  EXPECT_EQ(f.consec, 0);
  EXPECT_EQ(f.asked, kFackAsked);
  EXPECT_GT(f.window, 0);

  s.request(1, kOpData, 0, rpc__pf_last_frag | kFlagWantFack, body.data(), static_cast<std::uint16_t>(body.size()));
  f = s.fack(1);
  EXPECT_EQ(f.consec, 0);

  s.close_call(2, body.size(), md4("not the body"));
  EXPECT_EQ(s.fack(2).consec, 0);
  const rpc__pkt_t* r = s.expect(rpc__response_ptype, 2);
  ASSERT_NE(r, nullptr);
  status_t st = 0;
  rpc__get_pkt_body_st(r, &st);
  EXPECT_EQ(st, kStatusDigestMismatch);
  const ResponseBody resp = decode_response(wire::body(r), wire::get8(r, wire::kDrep));
  EXPECT_EQ(resp.length, body.size());
  EXPECT_EQ(std::vector<unsigned char>(resp.digest, resp.digest + 16), md4(body));

  s.bare(rpc__ack_ptype, 2);
  const ProgramResult l = listener.Finish(10);
  EXPECT_EQ(l.status, 1);
  EXPECT_NE(l.out.find("received 10 bytes in 1 fragments from ip:#127.0.0.1["), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("digest DOES NOT MATCH\n"), std::string::npos) << l.out;
}

// Fragments out of order: the mask shows what arrived beyond consec, a
// duplicate is counted, and the fack that completes the list reports it.
TEST(ListenProtocol, FackMaskAndCompletion) {
  Program listener({kTool, "listen", "--once", "ip:#127.0.0.1[0]"});
  const std::string name = start_listener(listener);
  ASSERT_FALSE(name.empty());
  RawSender s(name);
  std::string body(944 * 4 + 100, 'x');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  auto frag = [&](std::uint16_t n, std::uint8_t flags) {
    const std::size_t off = std::size_t{n} * 944;
    const std::uint16_t len = static_cast<std::uint16_t>(n == 4 ? 100 : 944);
    s.request(1, kOpData, n, static_cast<std::uint8_t>(flags | (n == 4 ? rpc__pf_last_frag : 0)), body.data() + off,
              len);
  };
  s.announce(body.size());
  s.fack(0);

  frag(0, 0);
  frag(2, 0);
  frag(4, kFlagWantFack);
  FackBody f = s.fack(1);
  EXPECT_EQ(f.consec, 0);
  EXPECT_EQ(f.mask[0], 0x0A) << "fragments 2 and 4 are bits 1 and 3 after consec 0";
  frag(2, kFlagWantFack);  // a duplicate
  EXPECT_EQ(s.fack(1).mask[0], 0x0A);
  frag(1, 0);
  frag(3, 0);  // completes the list without asking
  f = s.fack(1);
  EXPECT_EQ(f.consec, 4);
  EXPECT_EQ(f.asked, 0);

  s.close_call(2, body.size(), md4(body));
  s.fack(2);
  const rpc__pkt_t* r = s.expect(rpc__response_ptype, 2);
  ASSERT_NE(r, nullptr);
  const ResponseBody resp = decode_response(wire::body(r), wire::get8(r, wire::kDrep));
  EXPECT_EQ(resp.status, 0u);
  EXPECT_EQ(resp.dups, 1u);
  s.bare(rpc__ack_ptype, 2);
  const ProgramResult l = listener.Finish(10);
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_NE(l.out.find("received 3876 bytes in 5 fragments"), std::string::npos) << l.out;
}

// With --integrity a packet whose trailer does not match its bytes is
// dropped unanswered; the same packet intact is answered, with a trailer.
TEST(ListenProtocol, IntegrityTrailerIsChecked) {
  Program listener({kTool, "listen", "--integrity", "ip:#127.0.0.1[0]"});
  const std::string name = start_listener(listener);
  ASSERT_FALSE(name.empty());
  RawSender s(name);
  s.protected_announce(5000, true);
  EXPECT_EQ(s.reply(), nullptr) << "a corrupted packet was answered";
  s.protected_announce(5000, false);
  const rpc__pkt_t* r = s.expect(rpc__fack_ptype, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(wire::get8(r, wire::kAuthType), kIntegrityType);
  kill(listener.pid(), SIGTERM);
  listener.Finish(10);
}

// What the listener refuses, and with which status.
TEST(ListenProtocol, Refusals) {
  Program listener({kTool, "listen", "ip:#127.0.0.1[0]"});
  const std::string name = start_listener(listener);
  ASSERT_FALSE(name.empty());
  const unsigned char body[kAnnounceBodySize] = {};
  const uuid_t other_if = {1, 2, 0, 2, {3}};
  struct Case {
    const char* what;
    std::uint32_t seq;
    std::uint16_t opnum;
    const uuid_t* if_id;
    status_t status;
  } cases[] = {
      {"another interface", 0, kOpAnnounce, &other_if, kStatusUnknownInterface},
      {"an operation it does not know", 0, 9, &kTransferInterface, kStatusBadOpnum},
      {"data of an activity it never heard of", 1, kOpData, &kTransferInterface, kStatusNotInCall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawSender s(name);
    s.request(c.seq, c.opnum, 0, rpc__pf_last_frag | kFlagWantFack, body, sizeof body, *c.if_id);
    const rpc__pkt_t* r = s.expect(rpc__reject_ptype, c.seq);
    ASSERT_NE(r, nullptr);
    status_t st = 0;
    rpc__get_pkt_body_st(r, &st);
    EXPECT_EQ(st, c.status);
  }
  // A second transfer while one is in progress: too busy.
  RawSender first(name);
  first.announce(100000);
  first.fack(0);
  const ProgramResult second = corvane::test::run_program({kTool, "send", "--size", "10", name}, 30);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("refused the transfer: server is too busy to handle call"), std::string::npos)
      << second.err;
  // The first one gives up: the listener drops it and says so.
  first.bare(rpc__quit_ptype, 1);
  usleep(200000);
  kill(listener.pid(), SIGTERM);
  const ProgramResult l = listener.Finish(10);
  EXPECT_NE(l.err.find("abandoned: the sender gave up"), std::string::npos) << l.err;
}

}  // namespace
