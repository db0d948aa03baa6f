// `corvane listen` spoken to packet by packet: acknowledgements, responses,
// refusals, and what hostile or replayed packets may not do.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "program.h"
#include "raw_peer.h"
#include "transfer/protocol.h"

namespace {

using namespace corvane::transfer;
using corvane::test::listening_name;
using corvane::test::body_digest_of;
using corvane::test::port_of;
using corvane::test::Program;
using corvane::test::ProgramResult;
using corvane::test::RawPeer;
using corvane::test::read_file;
using corvane::test::run_program;
using corvane::test::TempDir;
using corvane::test::write_file;
namespace wire = corvane::rpc::wire;

const std::string kTool = CORVANE_TOOL;

// A body whose closing digest is wrong: the listener's response says so,
// carries its own length and digest, and --once ends with status 1.
TEST(ListenProtocol, WrongDigestIsAnsweredAndReported) {
  Program listener({kTool, "listen", "--once", "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  RawPeer s("127.0.0.1", port_of(name));
  const std::string body = "0123456789";

  s.announce(body.size());
  AckBody a = s.ack(0);
  EXPECT_EQ(a.cum, 1);
  EXPECT_EQ(a.flags & kAckComplete, kAckComplete);
  EXPECT_EQ(a.frag_size, 944) << "the grant: what both ends accept";
  EXPECT_EQ(a.frags_per_call, 1) << "no more than the body needs";
  EXPECT_GT(a.window, 0u);

  s.request(1, kOpData, 0, rpc__pf_last_frag | kFlagWantAck, body.data(), static_cast<std::uint16_t>(body.size()));
  a = s.ack(1);
  EXPECT_EQ(a.cum, 1);

  s.close_call(2, body.size(), body_digest_of("not the body"));
  const ResponseBody resp = s.response(2);
  EXPECT_EQ(resp.status, kStatusDigestMismatch);
  EXPECT_EQ(resp.length, body.size());
  EXPECT_EQ(std::vector<unsigned char>(resp.digest, resp.digest + 16), body_digest_of(body));

  s.bare(rpc__ack_ptype, 2);
  const ProgramResult l = listener.Finish(10);
  EXPECT_EQ(l.status, 1);
  EXPECT_NE(l.out.find("received 10 bytes in 1 fragments from ip:#127.0.0.1["), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("digest DOES NOT MATCH"), std::string::npos) << l.out;
}

// Fragments out of order: the ranges show what arrived above the cumulative
// point, the one holding the fragment that asked first; a duplicate is
// counted; the acknowledgement that completes the call says so unasked.
TEST(ListenProtocol, AckRangesAndCompletion) {
  Program listener({kTool, "listen", "--once", "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  RawPeer s("127.0.0.1", port_of(name));
  std::string body(944 * 6 + 100, 'x');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  auto frag = [&](std::uint16_t n, std::uint8_t flags) {
    const std::size_t off = std::size_t{n} * 944;
    const std::uint16_t len = static_cast<std::uint16_t>(n == 6 ? 100 : 944);
    s.request(1, kOpData, n, static_cast<std::uint8_t>(flags | (n == 6 ? rpc__pf_last_frag : 0)), body.data() + off,
              len);
  };
  s.announce(body.size());
  EXPECT_EQ(s.ack(0).frags_per_call, 7);

  frag(0, 0);
  frag(2, 0);
  frag(5, 0);
  frag(6, kFlagWantAck);
  AckBody a = s.ack(1);
  EXPECT_EQ(a.cum, 1);
  ASSERT_EQ(a.ranges, 2);
  EXPECT_EQ(a.range[0].start, 5) << "the asking fragment's range first";
  EXPECT_EQ(a.range[0].end, 7);
  EXPECT_EQ(a.range[1].start, 2);
  EXPECT_EQ(a.range[1].end, 3);
  EXPECT_EQ(a.echo, 5) << "the asking request's serial is echoed";
  frag(2, kFlagWantAck);  // a duplicate
  a = s.ack(1);
  EXPECT_EQ(a.cum, 1);
  EXPECT_EQ(a.echo, 6);
  frag(1, 0);
  frag(3, 0);
  frag(4, 0);  // completes the call without asking
  a = s.ack(1);
  EXPECT_EQ(a.cum, 7);
  EXPECT_EQ(a.flags, kAckComplete);

  s.close_call(2, body.size(), body_digest_of(body));
  const ResponseBody resp = s.response(2);
  EXPECT_EQ(resp.status, 0u);
  EXPECT_EQ(resp.dups, 1u);
  s.bare(rpc__ack_ptype, 2);
  const ProgramResult l = listener.Finish(10);
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_NE(l.out.find("received 5764 bytes in 7 fragments"), std::string::npos) << l.out;
}

// A protected announcement, as the integrity type builds it; `tamper`
// changes it after the trailer was computed.
std::vector<unsigned char> protected_announcement(RawPeer& s, int len_delta, bool flip) {
  AnnounceBody a{5000, 928, 32767, 4, "body"};
  unsigned char b[kAnnounceFixedSize + 4];
  encode_announce(a, b);
  s.build(0, kOpAnnounce, 0, rpc__pf_last_frag | kFlagWantAck, b, sizeof b);
  rpc__pkt_t* p = s.out();
  std::memcpy(wire::bytes(p) + wire::kDrep, rpc__local_drep_packed, 4);
  wire::set8(p, wire::kAuthType, kIntegrityType);
  const std::size_t n = 80 + sizeof b;
  MD4Context c;
  MD4Init(&c);
  MD4Update(&c, wire::bytes(p), static_cast<std::uint32_t>(n));
  MD4Final(&c);
  std::vector<unsigned char> d(wire::bytes(p), wire::bytes(p) + n);
  d.insert(d.end(), c.digest, c.digest + 16);
  if (len_delta != 0) {
    // The length field claims bytes of the trailer; the trailer is made to
    // match the packet as it now reads, so only the overlap can tell.
    wire::set16(p, wire::kLen, static_cast<std::uint16_t>(sizeof b + len_delta));
    MD4Init(&c);
    MD4Update(&c, wire::bytes(p), static_cast<std::uint32_t>(n));
    MD4Final(&c);
    d.assign(wire::bytes(p), wire::bytes(p) + n);
    d.insert(d.end(), c.digest, c.digest + 16);
  }
  if (flip) d[90] ^= 0x20;
  return d;
}

// With --integrity a packet whose trailer does not match its bytes, or whose
// length field reaches into its trailer, is dropped unanswered; the same
// packet intact is answered, with a trailer.
TEST(ListenProtocol, IntegrityTrailerIsChecked) {
  Program listener({kTool, "listen", "--integrity", "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  const struct {
    const char* what;
    int len_delta;
    bool flip;
    bool answered;
  } cases[] = {
      {"a flipped body byte", 0, true, false},
      {"a length into the trailer", 4, false, false},
      {"a length over the whole trailer", 16, false, false},
      {"intact", 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer s("127.0.0.1", port_of(name));
    const std::vector<unsigned char> d = protected_announcement(s, c.len_delta, c.flip);
    s.send_raw(d.data(), d.size());
    const rpc__pkt_t* r = s.reply(c.answered ? 2000 : 300);
    if (!c.answered) {
      EXPECT_EQ(r, nullptr) << "a damaged packet was answered";
      continue;
    }
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(wire::get8(r, wire::kPtype), rpc__fack_ptype);
    EXPECT_EQ(wire::get8(r, wire::kAuthType), kIntegrityType);
  }
  kill(listener.pid(), SIGTERM);
  listener.Finish(10);
}

// What the listener refuses, and with which status.
TEST(ListenProtocol, Refusals) {
  TempDir dir;
  Program listener({kTool, "listen", "--dir", dir.path(), "--max-transfers", "1", "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  const int port = port_of(name);
  const unsigned char body[kAnnounceFixedSize] = {};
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
      // Unanswered: the reject would be larger than the request.
      {"an announcement without a body", 0, kOpAnnounce, &kTransferInterface, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer s("127.0.0.1", port);
    s.request(c.seq, c.opnum, 0, rpc__pf_last_frag | kFlagWantAck, body,
              c.seq == 0 && c.opnum == kOpAnnounce && c.if_id == &kTransferInterface ? 0 : sizeof body, *c.if_id);
    if (c.status == 0) {
      EXPECT_EQ(s.reply(300), nullptr);
    } else {
      EXPECT_EQ(s.reject_status(c.seq), c.status);
    }
  }
  for (const char* bad : {".", "..", "a/b", ".corvane-0123.part"}) {
    SCOPED_TRACE(bad);
    RawPeer s("127.0.0.1", port);
    s.announce(10, bad);
    EXPECT_EQ(s.reject_status(0), kStatusBadName);
  }
  // With --max-transfers 1, a second transfer while one is under way is
  // refused as busy.
  RawPeer first("127.0.0.1", port);
  first.announce(100000, "first");
  first.ack(0);
  const ProgramResult second = run_program({kTool, "send", "--size", "10", name}, 30);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("refused the transfer: server is too busy to handle call"), std::string::npos)
      << second.err;
  // The first one gives up: the listener drops it, says so and keeps nothing.
  first.bare(rpc__quit_ptype, 1);
  usleep(200000);
  kill(listener.pid(), SIGTERM);
  const ProgramResult l = listener.Finish(10);
  EXPECT_EQ(l.status, 0) << "interrupted with nothing under way";
  EXPECT_NE(l.err.find("abandoned: the sender gave up"), std::string::npos) << l.err;
  EXPECT_EQ(dir.listing(), "") << "an abandoned transfer leaves no file behind";
}

// One 80-byte request with call 0, opnum 0 and no body opens nothing: an
// honest sender right after it is served, and --once still waits for a
// transfer that arrived.
TEST(ListenProtocol, OneBadDatagramLocksNothingOut) {
  Program listener({kTool, "listen", "--once", "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  RawPeer s("127.0.0.1", port_of(name));
  s.request(0, kOpAnnounce, 0, 0, nullptr, 0);
  s.request(0, kOpAnnounce, 0, 0, nullptr, 0);
  usleep(100000);
  const ProgramResult sent = run_program({kTool, "send", "--size", "50000", name}, 30);
  EXPECT_EQ(sent.status, 0) << sent.err;
  const ProgramResult l = listener.Finish(15);
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_NE(l.out.find("received 50000 bytes"), std::string::npos) << l.out;
}

// A sender that trickles (a duplicate now and then, as a lying or stuck peer
// would) holds only its own activity: others are served meanwhile.
TEST(ListenProtocol, TrickleHoldsOnlyItsOwnSlot) {
  Program listener({kTool, "listen", "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  RawPeer trickler("127.0.0.1", port_of(name));
  trickler.announce(1 << 20, "slow");
  trickler.ack(0);
  const std::string frag(944, 't');
  for (int i = 0; i < 3; ++i) {
    trickler.request(1, kOpData, 0, kFlagWantAck, frag.data(), 944);
    trickler.ack(1);
    const ProgramResult sent = run_program({kTool, "send", "--size", "300000", name}, 30);
    EXPECT_EQ(sent.status, 0) << sent.err;
  }
  // The listener answers the close before it prints its line: the last
  // sender may be gone before that line is out. Interrupted only once all
  // three are, with the trickler's transfer still under way.
  EXPECT_TRUE(listener.WaitForOutput("received 300000 bytes", 3));
  kill(listener.pid(), SIGTERM);
  const ProgramResult l = listener.Finish(10);
  std::size_t received = 0;
  for (std::size_t at = 0; (at = l.out.find("received 300000 bytes", at)) != std::string::npos; ++at) ++received;
  EXPECT_EQ(received, 3u) << l.out;
  EXPECT_EQ(l.status, 130) << "interrupted with a transfer under way";
  EXPECT_NE(l.err.find("abandoned: the listener ended first"), std::string::npos) << l.err;
}

// A finished transfer stays answerable for its linger, even while another
// activity arrives: a sender whose response was lost asks again and gets it.
TEST(ListenProtocol, FinishedTransferIsAnsweredAgainDuringItsLinger) {
  Program listener({kTool, "listen", "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  RawPeer s("127.0.0.1", port_of(name));
  const std::string body = "hello there";
  s.announce(body.size(), "greeting");
  s.ack(0);
  s.send_body(body);
  s.ack(1);
  s.close_call(2, body.size(), body_digest_of(body));
  EXPECT_EQ(s.response(2).status, 0u);
  // Another transfer starts; then the first asks again, twice.
  RawPeer other("127.0.0.1", port_of(name));
  other.announce(5000, "other");
  other.ack(0);
  for (int i = 0; i < 2; ++i) {
    s.close_call(2, body.size(), body_digest_of(body));
    const ResponseBody r = s.response(2);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.length, body.size());
  }
  // A replay of its announcement changes nothing either.
  s.announce(body.size(), "greeting");
  EXPECT_EQ(s.response(2).status, 0u);
  kill(listener.pid(), SIGTERM);
  listener.Finish(10);
}

// Replayed and hostile announcements never touch a file that holds a good
// body, and leave no file of their own.
TEST(ListenProtocol, AnnouncementsLeaveStoredFilesAlone) {
  TempDir dir;
  const std::string old = "the body stored before";
  write_file(dir.file("out"), old);
  {
    // --output: an announcement that goes nowhere, then the listener ends.
    Program listener({kTool, "listen", "--once", "--output", dir.file("out"), "ip:#127.0.0.1[0]"});
    const std::string name = listening_name(listener);
    ASSERT_FALSE(name.empty());
    RawPeer s("127.0.0.1", port_of(name));
    s.announce(1 << 20, "anything");
    s.ack(0);
    s.send_body(std::string(944 * 3, 'h'));
    usleep(100000);
    kill(listener.pid(), SIGTERM);
    const ProgramResult l = listener.Finish(10);
    EXPECT_EQ(l.status, 130) << "interrupted before the body arrived";
    EXPECT_EQ(read_file(dir.file("out")), old);
    EXPECT_EQ(dir.listing(), "out ");
  }
  {
    // --dir: a body arrives; its announcement replayed, and a new activity
    // announcing the same name and lying about its digest, change nothing.
    const std::string body = corvane::test::random_bytes(5000, 9);
    write_file(dir.file("in.bin"), body);
    TempDir store;
    Program listener({kTool, "listen", "--dir", store.path(), "ip:#127.0.0.1[0]"});
    const std::string name = listening_name(listener);
    ASSERT_FALSE(name.empty());
    const ProgramResult sent = run_program({kTool, "send", name, dir.file("in.bin")}, 30);
    ASSERT_EQ(sent.status, 0) << sent.err;
    RawPeer liar("127.0.0.1", port_of(name));
    liar.announce(10, "in.bin");
    liar.ack(0);
    liar.send_body("0123456789");
    liar.ack(1);
    liar.close_call(2, 10, body_digest_of("something else"));
    EXPECT_EQ(liar.response(2).status, kStatusDigestMismatch);
    liar.announce(10, "in.bin");
    EXPECT_EQ(liar.response(2).status, kStatusDigestMismatch) << "a replay is answered with the result";
    kill(listener.pid(), SIGTERM);
    const ProgramResult l = listener.Finish(10);
    EXPECT_EQ(read_file(store.file("in.bin")), body);
    EXPECT_EQ(store.listing(), "in.bin ");
    EXPECT_NE(l.out.find(", stored as in.bin"), std::string::npos) << l.out;
  }
}

// A listener bound to 0.0.0.0 answers from the address it was asked at.
TEST(ListenProtocol, WildcardListenerAnswersFromTheAddressAsked) {
  Program listener({kTool, "listen", "ip:#0.0.0.0[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  const int port = port_of(name);
  for (const char* ip : {"127.0.0.2", "127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(ip);
    RawPeer s(ip, port);
    s.announce(100);
    rpc__addr_t from{};
    const rpc__pkt_t* r = s.reply(2000, &from);
    ASSERT_NE(r, nullptr);
    char text[32];
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&from.sa)->sin_addr, text, sizeof text);
    EXPECT_STREQ(text, ip);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&from.sa)->sin_port), port);
    const std::string to = "ip:#" + std::string(ip) + "[" + std::to_string(port) + "]";
    const ProgramResult sent = run_program({kTool, "send", "--size", "100000", to}, 30);
    EXPECT_EQ(sent.status, 0) << sent.err;
  }
  kill(listener.pid(), SIGTERM);
  listener.Finish(10);
}

}  // namespace
