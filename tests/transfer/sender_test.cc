// The sending end (`corvane send`) facing a stand-in listener: which answers
// it takes as the listener's, what it asks again when an answer is lost or
// late, and what it tells the listener when it gives up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fake_listener.h"
#include "program.h"
#include "raw_peer.h"
#include "transfer/codec.h"

namespace {

using namespace corvane::transfer;
using corvane::test::FakeListener;
using corvane::test::has_line;
using corvane::test::Program;
using corvane::test::ProgramResult;
using corvane::test::random_bytes;
using corvane::test::TempDir;
using corvane::test::write_file;
namespace wire = corvane::rpc::wire;

const std::string kTool = CORVANE_TOOL;
constexpr std::uint16_t kFrag = 944;
constexpr std::uint16_t kPerCall = 4443;

// What an honest listener keeps of one activity, over a FakeListener: one
// call open at a time, the body as it arrives, acknowledgements when a
// request asks or a call completes.
class HonestFake {
 public:
  explicit HonestFake(FakeListener* fake, std::uint32_t window = 64) : fake_(fake), window_(window) {}

  // Answers request req (the fake's latest, from *from) as the listener
  // would: the grant for the announcement, an acknowledgement for a data
  // fragment (unless ack is false). Returns false for anything else (the
  // closing call, bare packets): the test answers those.
  bool take(const rpc__pkt_t* req, rpc__addr_t* from, bool ack = true) {
    if (wire::get8(req, wire::kPtype) != rpc__request_ptype) return false;
    const std::uint32_t seq = wire::get32(req, wire::kSeq);
    if (seq == kAnnounceCall) {
      AnnounceBody a{};
      EXPECT_TRUE(decode_announce(wire::body(req), wire::body_len(req), wire::get8(req, wire::kDrep), &a));
      grant_ = Grant{a.length, kFrag, kPerCall};
      body_.assign(a.length, '\0');
      granted_ = true;
      if (ack) send_ack(req, from, kAnnounceCall, 1, 1);
      return true;
    }
    if (!granted_ || seq > data_calls(grant_)) return false;
    const CallShape sh = call_shape(grant_, seq);
    if (arrived_.size() != sh.frags || call_ != seq) {
      arrived_.assign(sh.frags, false);
      call_ = seq;
    }
    const std::uint32_t f = wire::get16(req, wire::kFragnum);
    if (f >= sh.frags) return false;
    std::memcpy(body_.data() + sh.offset + std::uint64_t{f} * sh.frag_len, wire::body(req), wire::body_len(req));
    arrived_[f] = true;
    const bool want = (wire::get8(req, wire::kFlags) & kFlagWantAck) != 0;
    std::uint32_t cum = 0;
    while (cum < sh.frags && arrived_[cum]) ++cum;
    if (ack && (want || cum == sh.frags)) send_ack(req, from, seq, cum, sh.frags);
    return true;
  }

  std::uint32_t close_call() const { return data_calls(grant_) + 1; }
  bool is_close(const rpc__pkt_t* req) const {
    return granted_ && wire::get8(req, wire::kPtype) == rpc__request_ptype &&
           wire::get32(req, wire::kSeq) == close_call();
  }
  // What a listener that stored the body answers: status 0, its length and digest.
  ResponseBody stored() const {
    ResponseBody r{0, 0, 0, body_.size(), {}};
    const std::vector<unsigned char> d = corvane::test::body_digest_of(body_);
    std::memcpy(r.digest, d.data(), 16);
    return r;
  }
  void respond(rpc__addr_t* to, const ResponseBody& r) { respond_from(fake_, to, r); }
  // The same answer from another socket (which never saw the request).
  void respond_from(FakeListener* other, rpc__addr_t* to, const ResponseBody& r) {
    unsigned char b[kResponseMaxSize];
    const std::size_t n = encode_response(r, b);
    other->answer_like(last_, to, rpc__response_ptype, close_call(), b, static_cast<std::uint16_t>(n));
  }
  // The closing call acknowledged like a data call (as an early one is).
  void ack_close(const rpc__pkt_t* req, rpc__addr_t* from) { send_ack(req, from, close_call(), 1, 1); }
  // The request the fake took last (still in its buffer).
  void keep(const rpc__pkt_t* req) { last_ = req; }
  const rpc__pkt_t* last() const { return last_; }

 private:
  void send_ack(const rpc__pkt_t* req, rpc__addr_t* to, std::uint32_t seq, std::uint32_t cum, std::uint32_t frags) {
    AckBody a{window_, static_cast<std::uint16_t>(cum), 0, kFrag, kPerCall, wire::get16(req, wire::kAhint),
              static_cast<std::uint8_t>(kAckAsked | (cum == frags ? kAckComplete : 0)), 1, {}};
    for (std::uint32_t f = cum; seq == call_ && f < arrived_.size() && a.ranges < kMaxRanges; ++f) {
      if (!arrived_[f] || (f > cum && arrived_[f - 1])) continue;
      std::uint32_t end = f;
      while (end < arrived_.size() && arrived_[end]) ++end;
      a.range[a.ranges++] = AckRange{static_cast<std::uint16_t>(f), static_cast<std::uint16_t>(end)};
    }
    unsigned char b[kAckMaxSize];
    fake_->answer_like(req, to, rpc__fack_ptype, seq, b, static_cast<std::uint16_t>(encode_ack(a, b)));
  }

  FakeListener* fake_;
  std::uint32_t window_;
  Grant grant_{};
  bool granted_ = false;
  std::string body_;
  std::uint32_t call_ = 0;
  std::vector<bool> arrived_;
  const rpc__pkt_t* last_ = nullptr;
};

// The count of answers the sender's --stats line says it ignored; -1 when
// the line is missing.
int ignored_of(const std::string& err) {
  const std::size_t at = err.find("sender: ");
  if (at == std::string::npos || err.find(" answers ignored", at) == std::string::npos) return -1;
  return std::atoi(err.c_str() + at + 8);
}

// Serves the sender honestly up to its closing call, which it returns
// (null when none came in time).
const rpc__pkt_t* serve_to_close(FakeListener* fake, HonestFake* h, rpc__addr_t* from) {
  for (;;) {
    const rpc__pkt_t* req = fake->next(from);
    if (req == nullptr) return nullptr;
    h->keep(req);
    if (h->is_close(req)) return req;
    h->take(req, from);
  }
}

// A response that says 0 is the listener's word that it stored the body
// whole: with a length or digest other than the body's it is no answer of
// an honest listener (which says kStatusDigestMismatch then), and the sender
// waits for the real one, whatever it says.
TEST(Sender, SuccessWithAnotherLengthOrDigestIsIgnored) {
  const struct {
    const char* what;
    bool wrong_length;  // else a wrong digest
    bool real_ok;       // the real answer: stored, else a store failure
  } cases[] = {
      {"wrong digest, then a failure", false, false},
      {"wrong length, then a failure", true, false},
      {"wrong digest, then the real success", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeListener fake;
    HonestFake h(&fake);
    Program sender({kTool, "send", "--quiet", "--stats", "--size", "2500", fake.name()});
    rpc__addr_t from{};
    ASSERT_NE(serve_to_close(&fake, &h, &from), nullptr);
    ResponseBody forged = h.stored();
    if (c.wrong_length) {
      forged.length += 1;
    } else {
      forged.digest[7] ^= 0x40;
    }
    h.respond(&from, forged);
    usleep(100000);
    ResponseBody real = h.stored();
    if (!c.real_ok) {
      real.status = kStatusStoreFailed;
      real.cause = ENOSPC;
    }
    h.respond(&from, real);
    const ProgramResult s = sender.Finish(20);
    if (c.real_ok) {
      EXPECT_EQ(s.status, 0) << s.out << s.err;
      EXPECT_TRUE(has_line(s.out, "2500 bytes, 3 fragments, %d resends, %d duplicate fragments received, %d "
                                  "acknowledgements, %f s, %f MiB/s"))
          << s.out;
    } else {
      EXPECT_EQ(s.status, 1) << s.out << s.err;
      EXPECT_NE(s.err.find("could not store the body: file I/O error (corvane/data access manager) [1c0a000c] (No space left on device)"), std::string::npos)
          << s.err;
    }
    EXPECT_GE(ignored_of(s.err), 1) << s.err;
  }
}

// Only the listener's own address speaks for it: a refusal, or a
// response, from any other address or port is ignored.
TEST(Sender, RepliesFromAnotherAddressAreIgnored) {
  const struct {
    const char* what;
    const char* ip;     // of the other socket
    bool same_port;     // as the listener's
    bool refusal;       // it refuses at once; else it claims success at the close
  } cases[] = {
      {"a refusal from another port", "127.0.0.1", false, true},
      {"a refusal from another address, the listener's port", "127.0.0.2", true, true},
      {"a success from another address, the listener's port", "127.0.0.2", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeListener fake;
    FakeListener other(c.ip, c.same_port ? fake.port() : 0);
    HonestFake h(&fake);
    Program sender({kTool, "send", "--quiet", "--stats", "--size", "2500", fake.name()});
    rpc__addr_t from{};
    const rpc__pkt_t* req = fake.next(&from);
    ASSERT_NE(req, nullptr);
    h.keep(req);
    if (c.refusal) {
      const status_t busy = kStatusBusy;
      unsigned char st[4];
      std::memcpy(st, &busy, 4);
      other.answer_like(req, &from, rpc__reject_ptype, kAnnounceCall, st, 4);
      usleep(50000);
    }
    h.take(req, &from);
    ASSERT_NE(serve_to_close(&fake, &h, &from), nullptr);
    if (!c.refusal) {
      h.respond_from(&other, &from, h.stored());
      usleep(50000);
    }
    ResponseBody real = h.stored();
    real.status = kStatusStoreFailed;
    real.cause = ENOSPC;
    h.respond(&from, real);
    const ProgramResult s = sender.Finish(20);
    EXPECT_EQ(s.status, 1) << s.out << s.err;
    EXPECT_NE(s.err.find("could not store the body"), std::string::npos) << s.err;
    EXPECT_GE(ignored_of(s.err), 1) << s.err;
  }
}

// The closing call acknowledged early (as a listener does while the last
// data call is incomplete), and the response that follows lost: the sender
// asks again until the response comes.
TEST(Sender, ClosingCallIsAskedAgainUntilTheResponseComes) {
  FakeListener fake;
  HonestFake h(&fake);
  Program sender({kTool, "send", "--quiet", "--stats", "--size", "2500", fake.name()});
  rpc__addr_t from{};
  const rpc__pkt_t* req = serve_to_close(&fake, &h, &from);
  ASSERT_NE(req, nullptr);
  h.ack_close(req, &from);  // and the response is lost
  req = serve_to_close(&fake, &h, &from);
  ASSERT_NE(req, nullptr) << "the closing call never came again";
  EXPECT_NE(wire::get8(req, wire::kFlags) & kFlagWantAck, 0) << "it asks for an answer";
  h.respond(&from, h.stored());
  const ProgramResult s = sender.Finish(20);
  EXPECT_EQ(s.status, 0) << s.out << s.err;
  EXPECT_LT(s.seconds, 5) << "asked again within a few time-outs, not at the silence limit";
}

// A closing call acknowledged while the listener stores the body (here for
// 800 ms): the sender waits for the response, asking again at gaps that
// grow from 50 ms, and none of its asks is a time-out.
TEST(Sender, AcknowledgedCloseWaitsForTheResponseWithoutTimeOuts) {
  FakeListener fake;
  HonestFake h(&fake);
  Program sender({kTool, "send", "--quiet", "--stats", "--size", "2500", fake.name()});
  rpc__addr_t from{};
  const rpc__pkt_t* req = serve_to_close(&fake, &h, &from);
  ASSERT_NE(req, nullptr);
  h.ack_close(req, &from);
  const auto start = std::chrono::steady_clock::now();
  std::vector<double> asks;  // seconds after the acknowledgement
  for (;;) {
    const auto left = std::chrono::milliseconds(800) - (std::chrono::steady_clock::now() - start);
    if (left.count() <= 0) break;
    req = fake.next(&from, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
    if (req == nullptr) break;
    if (!h.is_close(req)) continue;
    asks.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    h.ack_close(req, &from);
  }
  h.respond(&from, h.stored());
  const ProgramResult s = sender.Finish(20);
  EXPECT_EQ(s.status, 0) << s.out << s.err;
  // A time-out may fire before the acknowledgement reaches a loaded host;
  // after it, none.
  EXPECT_TRUE(has_line(s.err, "corvane: send: sender: %d answers ignored, 0 time-outs, %d datagrams sent") ||
              has_line(s.err, "corvane: send: sender: %d answers ignored, 1 time-outs, %d datagrams sent"))
      << s.err;
  // What such a time-out sent comes within the first few milliseconds; the
  // asks proper wait 50, 100, 200 and 400 ms, which fit 800 ms four times
  // (five on a slow run).
  std::vector<double> waited;
  for (double at : asks) {
    if (at >= 0.045) waited.push_back(at);
  }
  EXPECT_LE(asks.size() - waited.size(), 2u) << "asks before the first 50 ms";
  EXPECT_GE(waited.size(), 3u);
  EXPECT_LE(waited.size(), 5u);
  for (std::size_t i = 2; i < waited.size(); ++i) {
    EXPECT_GT(waited[i] - waited[i - 1], waited[i - 1] - waited[i - 2]) << "gaps grow, ask " << i;
  }
}

// The fragments the sender sends without being acknowledged, up to and
// including the first one sent twice and the one after it.
std::vector<std::uint32_t> unanswered_run(FakeListener* fake, HonestFake* h, rpc__addr_t* from,
                                          std::vector<bool>* asked) {
  std::vector<std::uint32_t> frags;
  std::vector<bool> seen;
  bool again = false;
  for (;;) {
    const rpc__pkt_t* req = fake->next(from, 3000);
    EXPECT_NE(req, nullptr) << "after " << frags.size() << " fragments";
    if (req == nullptr) return frags;
    h->keep(req);
    EXPECT_TRUE(h->take(req, from, false));
    const std::uint32_t f = wire::get16(req, wire::kFragnum);
    frags.push_back(f);
    asked->push_back((wire::get8(req, wire::kFlags) & kFlagWantAck) != 0);
    if (again) return frags;
    if (seen.size() <= f) seen.resize(f + 1);
    again = seen[f];
    seen[f] = true;
  }
}

// A time-out declares nothing lost and does not resend the window: it sends
// the oldest fragment outstanding and the newest again, each asking, and
// what their acknowledgement shows decides the rest. Nor does one time-out
// cut the window: as many go after it as before.
TEST(Sender, TimeOutProbesTheOldestAndNewestFragment) {
  FakeListener fake;
  HonestFake h(&fake);
  Program sender({kTool, "send", "--quiet", "--stats", "--size", std::to_string(400 * kFrag), fake.name()});
  rpc__addr_t from{};
  const rpc__pkt_t* req = fake.next(&from);
  ASSERT_NE(req, nullptr);
  h.keep(req);
  h.take(req, &from);
  // A window of fragments arrives and is not acknowledged: then come the probes.
  std::vector<bool> asked;
  const std::vector<std::uint32_t> frags = unanswered_run(&fake, &h, &from, &asked);
  ASSERT_GE(frags.size(), 4u);
  const std::size_t n = frags.size() - 2;
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(frags[i], i) << "a window in order first";
  EXPECT_EQ(frags[n], 0u) << "the oldest outstanding";
  EXPECT_EQ(frags[n + 1], n - 1) << "the newest outstanding";
  EXPECT_TRUE(asked[n] && asked[n + 1]);
  // Acknowledged now: the window is whole.
  h.take(h.last(), &from);
  asked.clear();
  const std::vector<std::uint32_t> after = unanswered_run(&fake, &h, &from, &asked);
  ASSERT_GE(after.size(), 2u);
  EXPECT_GE(after.size() - 2, n) << "the window was cut";
  EXPECT_EQ(after.front(), n);
  h.take(h.last(), &from);
  req = serve_to_close(&fake, &h, &from);
  ASSERT_NE(req, nullptr);
  h.respond(&from, h.stored());
  const ProgramResult s = sender.Finish(20);
  EXPECT_EQ(s.status, 0) << s.out << s.err;
}

// A sender that cannot read its body tells the listener it gave up, so that
// the listener drops the activity at once instead of holding it until its
// idle limit.
TEST(Sender, UnreadableBodyEndsWithAQuit) {
  TempDir dir;
  write_file(dir.file("body"), random_bytes(20000, 5));
  FakeListener fake;
  HonestFake h(&fake);
  Program sender({kTool, "send", "--quiet", fake.name(), dir.file("body")});
  rpc__addr_t from{};
  const rpc__pkt_t* req = fake.next(&from);
  ASSERT_NE(req, nullptr);
  ASSERT_EQ(wire::get32(req, wire::kSeq), kAnnounceCall);
  // The file shrinks after its length was announced.
  ASSERT_EQ(truncate(dir.file("body").c_str(), 0), 0);
  h.take(req, &from);
  bool quit = false;
  while (!quit && (req = fake.next(&from, 3000)) != nullptr) {
    quit = wire::get8(req, wire::kPtype) == rpc__quit_ptype;
  }
  EXPECT_TRUE(quit) << "no quit came";
  const ProgramResult s = sender.Finish(20);
  EXPECT_EQ(s.status, 1) << s.out << s.err;
  EXPECT_NE(s.err.find("cannot read the body: Input/output error"), std::string::npos) << s.err;
}

// The name a listener says it stored the body under is shown only when it
// is one a listener takes as announced: printable UTF-8, a base name.
TEST(Sender, StoredNameShownOnlyWhenValid) {
  const struct {
    const char* what;
    std::string name;
    const char* shown;  // the summary's tail
  } cases[] = {
      {"a plain name", "plain.txt", ", stored as plain.txt"},
      {"a name beyond ASCII", "r\xc3\xa9sum\xc3\xa9", ", stored as r\xc3\xa9sum\xc3\xa9"},
      {"a newline", "a\nreceived 1 bytes", ""},
      {"an escape sequence", "\x1b[2Jx", ""},
      {"a path", "../x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeListener fake;
    HonestFake h(&fake);
    Program sender({kTool, "send", "--quiet", "--size", "2500", fake.name()});
    rpc__addr_t from{};
    ASSERT_NE(serve_to_close(&fake, &h, &from), nullptr);
    ResponseBody r = h.stored();
    r.name_len = static_cast<std::uint16_t>(c.name.size());
    std::memcpy(r.name, c.name.c_str(), c.name.size() + 1);
    h.respond(&from, r);
    const ProgramResult s = sender.Finish(20);
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_TRUE(has_line(s.out, std::string("2500 bytes, 3 fragments, %d resends, %d duplicate fragments received, "
                                            "%d acknowledgements, %f s, %f MiB/s") +
                                    c.shown))
        << s.out;
  }
}

}  // namespace
