// The transfer as a service under the conditions that used to break it: a
// fake listener's early answer, a full disk, interrupts during teardown, an
// interrupted traced send, many senders at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fake_listener.h"
#include "program.h"
#include "raw_peer.h"
#include "transfer/codec.h"
#include "transfer/source.h"

namespace {

using namespace corvane::transfer;
using corvane::test::FakeListener;
using corvane::test::listening_name;
using corvane::test::has_line;
using corvane::test::port_of;
using corvane::test::Program;
using corvane::test::ProgramResult;
using corvane::test::random_bytes;
using corvane::test::RawPeer;
using corvane::test::read_file;
using corvane::test::run_program;
using corvane::test::TempDir;
using corvane::test::write_file;
namespace wire = corvane::rpc::wire;

const std::string kTool = CORVANE_TOOL;

// A response that comes before the closing call is no success, even with
// the right length and digest, nor is one with a wrong digest: the sender
// ignores them and reports what really happened.
TEST(Sender, EarlyResponsesAreNoSuccess) {
  constexpr std::uint64_t kLength = 10 << 20;
  FakeListener fake;
  Program sender({kTool, "send", "--stats", "--size", "10M", fake.name()});
  rpc__addr_t from{};
  const rpc__pkt_t* req = fake.next(&from);
  ASSERT_NE(req, nullptr);
  ASSERT_EQ(wire::get32(req, wire::kSeq), kAnnounceCall);
  AckBody grant{64, 1, 0, 944, 4443, wire::get16(req, wire::kAhint), kAckAsked | kAckComplete, 1, {}};
  unsigned char b[kAckMaxSize];
  fake.answer(&from, rpc__fack_ptype, 0, b, static_cast<std::uint16_t>(encode_ack(grant, b)));
  // The right digest of the generated body, and a zero one, both early.
  std::vector<unsigned char> body(kLength);
  generate_body(0, body.size(), body.data());
  BodyDigest md;
  body_digest_init(&md);
  body_digest_update(&md, body.data(), body.size());
  body_digest_final(&md);
  const std::uint32_t close_call = data_calls(Grant{kLength, 944, 4443}) + 1;
  for (bool right : {true, false}) {
    ResponseBody r{0, 0, 0, kLength, {}};
    if (right) std::memcpy(r.digest, md.digest, 16);
    unsigned char rb[kResponseBodySize];
    encode_response(r, rb);
    fake.answer(&from, rpc__response_ptype, close_call, rb, kResponseBodySize);
  }
  usleep(200000);
  unsigned char st[4];
  std::memcpy(st, "\x1c\x01\x00\x14", 4);  // busy, in big-endian order
  wire::set8(reinterpret_cast<rpc__pkt_t*>(st), 0, 0x1c);
  const status_t busy = kStatusBusy;
  std::memcpy(st, &busy, 4);
  fake.answer(&from, rpc__reject_ptype, 1, st, 4);
  const ProgramResult s = sender.Finish(20);
  EXPECT_EQ(s.status, 1) << s.out << s.err;
  EXPECT_EQ(s.out, "") << "no summary of a transfer that did not happen";
  EXPECT_NE(s.err.find("refused the transfer: server is too busy"), std::string::npos) << s.err;
  EXPECT_TRUE(has_line(s.err, "corvane: send: sender: %d answers ignored, %d time-outs, %d datagrams sent")) << s.err;
  EXPECT_EQ(s.err.find("corvane: send: sender: 0 answers ignored"), std::string::npos) << s.err;
}

// Whether this machine lets the test mount a tmpfs in a mount namespace of
// its own.
// A user who is not root makes it inside a user namespace of its own.
std::vector<std::string> in_mount_namespace(std::vector<std::string> command) {
  std::vector<std::string> v{"unshare", "--mount", "--propagation", "private"};
  if (geteuid() != 0) v.insert(v.begin() + 1, {"--user", "--map-root-user"});
  v.insert(v.end(), command.begin(), command.end());
  return v;
}

bool can_mount_tmpfs() {
  return run_program(in_mount_namespace({"sh", "-c",
                                         "d=$(mktemp -d) && mount -t tmpfs -o size=64k tmpfs \"$d\" && umount \"$d\"; "
                                         "r=$?; rmdir \"$d\"; exit $r"}),
                     30)
             .status == 0;
}

// A body that does not fit the disk fails at both ends, with the cause, and
// leaves nothing behind.
TEST(Listener, FullDiskFailsBothEnds) {
  if (!can_mount_tmpfs()) GTEST_SKIP() << "no private mount namespace with a tmpfs here";
  TempDir dir;
  Program listener(in_mount_namespace({"sh", "-c",
                                       "mount -t tmpfs -o size=1m tmpfs \"$1\" || exit 9; \"$2\" listen --once "
                                       "--output \"$1/out\" ip:#127.0.0.1[0]; echo \"rc=$?\"; ls -A \"$1\"",
                                       "sh", dir.path(), kTool}));
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  const ProgramResult s = run_program({kTool, "send", "--size", "3M", name}, 60);
  const ProgramResult l = listener.Finish(30);
  EXPECT_EQ(s.status, 1);
  EXPECT_NE(s.err.find("could not store the body: file I/O error"), std::string::npos) << s.err;
  EXPECT_NE(s.err.find("(No space left on device)\n"), std::string::npos) << s.err;
  EXPECT_EQ(s.out, "");
  EXPECT_NE(l.err.find("failed: cannot store the body: No space left on device"), std::string::npos) << l.err;
  EXPECT_EQ(l.out.substr(l.out.find("rc=")), "rc=1\n") << "the listener failed and nothing stayed on the disk";
  EXPECT_EQ(l.out.find("received"), std::string::npos) << l.out;
}

// The child processes of pid, from /proc.
std::vector<pid_t> children(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> v;
  for (pid_t c; in >> c;) v.push_back(c);
  return v;
}

// Interrupts at any point of a transfer and of its teardown end both ends
// within seconds, through their cleanup handlers, never by a crash.
TEST(Interrupt, AnyMomentEndsCleanly) {
  for (int run = 0; run < 24; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Program demo({kTool, "demo", "--size", "3M"});
    ASSERT_FALSE(demo.FirstLine().empty());
    usleep(static_cast<useconds_t>(1000 + 2000 * (run % 12)));
    const std::vector<pid_t> kids = children(demo.pid());
    kill(demo.pid(), run % 2 == 0 ? SIGINT : SIGTERM);
    // Every other time the listener is hit at once too, mid-teardown.
    if (run % 4 >= 2) {
      for (pid_t k : kids) kill(k, SIGTERM);
    }
    const ProgramResult r = demo.Finish(15);
    EXPECT_LT(r.seconds, 10.0);
    // Interrupted, or done before the signal came: never ended by the fault
    // handler outside every cleanup handler.
    const std::string kOutside = "*** Exiting: exception caught by PFM system cleanup handler\n*** ";
    EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 130)
        << "ended by a signal (" << r.status << "): " << r.err << r.out;
    EXPECT_EQ(r.err.find(kOutside), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("free()"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("the listener was ended by signal"), std::string::npos) << r.err;
    for (std::size_t at = r.err.find(kOutside); at != std::string::npos; at = r.err.find(kOutside, at + 1)) {
      EXPECT_EQ(r.err.compare(at + kOutside.size(), 17, "process interrupt"), 0) << "a fault of its own: " << r.err;
    }
  }
}

// A traced send interrupted at any moment ends within seconds, saying it was
// interrupted: nothing in the landing waits on a lock the fault left held.
TEST(Interrupt, TracedSendEndsWithinSeconds) {
  Program listener({kTool, "listen", "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Program sender({kTool, "send", "--trace", "--size", "4M", name});
    usleep(static_cast<useconds_t>(20000 + 7000 * run));
    kill(sender.pid(), SIGINT);
    const ProgramResult s = sender.Finish(20);
    EXPECT_LT(s.seconds, 10.0);
    if (s.status != 0) {
      EXPECT_EQ(s.status, 130);
      EXPECT_NE(s.err.find("corvane: send: interrupted\n"), std::string::npos)
          << s.err.substr(s.err.size() > 2000 ? s.err.size() - 2000 : 0);
    }
  }
  kill(listener.pid(), SIGTERM);
  listener.Finish(10);
}

// Sixteen senders at once to one listener: every body arrives whole, under
// its own name.
TEST(Listener, SixteenSendersAtOnce) {
  TempDir in;
  TempDir store;
  Program listener({kTool, "listen", "--dir", store.path(), "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  constexpr int kSenders = 16;
  std::vector<std::string> bodies;
  std::vector<std::unique_ptr<Program>> senders;
  for (int i = 0; i < kSenders; ++i) {
    bodies.push_back(random_bytes((1 << 20) + 1000 * i, static_cast<unsigned>(100 + i)));
    write_file(in.file("body" + std::to_string(i)), bodies.back());
  }
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(std::make_unique<Program>(std::vector<std::string>{kTool, "send", name, in.file("body" + std::to_string(i))}));
  }
  for (int i = 0; i < kSenders; ++i) {
    const ProgramResult s = senders[static_cast<std::size_t>(i)]->Finish(60);
    EXPECT_EQ(s.status, 0) << i << ": " << s.err;
  }
  kill(listener.pid(), SIGTERM);
  const ProgramResult l = listener.Finish(10);
  EXPECT_EQ(l.status, 0) << l.err;
  for (int i = 0; i < kSenders; ++i) {
    EXPECT_TRUE(read_file(store.file("body" + std::to_string(i))) == bodies[static_cast<std::size_t>(i)]) << i;
  }
}

}  // namespace
