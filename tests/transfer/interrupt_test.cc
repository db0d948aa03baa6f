// Interrupts at chosen moments of each transfer command: before the
// engine's cleanup handler is set up, while it runs, and as the work ends.
// An interrupted command says so and exits 130, or exits as its finished
// work did; it never ends outside every handler (status 255), and leaves no
// temporary file behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "program.h"
#include "raw_peer.h"

namespace {

using corvane::test::listening_name;
using corvane::test::port_of;
using corvane::test::Program;
using corvane::test::ProgramResult;
using corvane::test::random_bytes;
using corvane::test::RawPeer;
using corvane::test::read_file;
using corvane::test::run_program;
using corvane::test::TempDir;
using corvane::test::write_file;

const std::string kTool = CORVANE_TOOL;
const std::string kOutside = "*** Exiting";

// A --once listener has one transfer to wait for: interrupted before any
// arrived, its work is cut short.
TEST(Interrupt, IdleOnceListenerIsInterrupted) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Program listener({kTool, "listen", "--once", "ip:#127.0.0.1[0]"});
    const std::string name = listening_name(listener);
    ASSERT_FALSE(name.empty());
    kill(listener.pid(), sig);
    const ProgramResult r = listener.Finish(10);
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(r.out, "listening on " + name + "\n");
    EXPECT_EQ(r.err, "corvane: listen: interrupted\n");
  }
}

// The moment a --once --output listener ends: its body stored, another
// transfer under way with a temporary beside FILE. Interrupted just then,
// it keeps the body and leaves nothing else.
TEST(Interrupt, OnceListenerEndingLeavesNothingBehind) {
  TempDir in;
  const std::string body = random_bytes(200000, 21);
  write_file(in.file("body"), body);
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TempDir store;
    Program listener({kTool, "listen", "-q", "--once", "--output", store.file("out"), "ip:#127.0.0.1[0]"});
    const std::string name = listening_name(listener);
    ASSERT_FALSE(name.empty());
    RawPeer other("127.0.0.1", port_of(name));
    other.announce(1 << 20);
    other.ack(0);
    other.send_body(std::string(944 * 3, 'o'));
    const ProgramResult s = run_program({kTool, "send", "-q", name, in.file("body")}, 30);
    usleep(static_cast<useconds_t>(250 * run));
    kill(listener.pid(), SIGINT);
    const ProgramResult r = listener.Finish(10);
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_TRUE(r.status == 0 || r.status == 130) << r.status << " " << r.signal << ": " << r.err;
    EXPECT_EQ(r.err.find(kOutside), std::string::npos) << r.err;
    EXPECT_EQ(store.listing(), "out ");
    EXPECT_TRUE(read_file(store.file("out")) == body);
  }
}

// A demo interrupted from its first line on: while the ends set up, while
// the body goes, and while the listener ends after the sender did.
TEST(Interrupt, DemoEndsCleanlyAtAnyMoment) {
  TempDir in;
  const std::string body = random_bytes(3 << 20, 22);
  write_file(in.file("body"), body);
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TempDir store;
    Program demo({kTool, "demo", "-q", "--output", store.file("out"), in.file("body")});
    ASSERT_FALSE(demo.FirstLine().empty());
    usleep(static_cast<useconds_t>(2000 * run));
    kill(demo.pid(), run % 2 == 0 ? SIGINT : SIGTERM);
    const ProgramResult r = demo.Finish(20);
    EXPECT_EQ(r.err.find(kOutside), std::string::npos) << r.err;
    if (r.status == 0) {
      EXPECT_EQ(store.listing(), "out ");
      EXPECT_TRUE(read_file(store.file("out")) == body);
    } else {
      EXPECT_EQ(r.status, 130) << r.signal << ": " << r.err;
      EXPECT_NE(r.err.find("corvane: demo: interrupted\n"), std::string::npos) << r.err;
      const std::string left = store.listing();
      EXPECT_TRUE(left.empty() || (left == "out " && read_file(store.file("out")) == body)) << left;
    }
  }
}

// A send interrupted from its start to its end, most often about when its
// transfer ends (the packet log dumped then makes that time long enough to
// be hit): before its work began the signal's own action ends it, with
// nothing said; after, it is interrupted or done, never ended outside a
// handler.
TEST(Interrupt, SendEndsCleanlyAtAnyMoment) {
  Program listener({kTool, "listen", "-q", "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  const std::vector<std::string> send = {kTool, "send", "-q", "--log", "--size", "2M", name};
  const ProgramResult whole = run_program(send, 30);
  ASSERT_EQ(whole.status, 0) << whole.err;
  for (int run = 0; run < 40; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Program sender(send);
    const double at = run == 0 ? 0.0 : whole.seconds * (0.6 + 0.025 * run);
    usleep(static_cast<useconds_t>(at * 1e6));
    kill(sender.pid(), run % 2 == 0 ? SIGINT : SIGTERM);
    const ProgramResult r = sender.Finish(20);
    EXPECT_EQ(r.err.find(kOutside), std::string::npos) << r.err;
    if (r.status == -1) {
      EXPECT_TRUE(r.signal == SIGINT || r.signal == SIGTERM) << r.signal;
      EXPECT_EQ(r.out + r.err, "");
    } else if (r.status != 0) {
      EXPECT_EQ(r.status, 130) << r.err;
      EXPECT_NE(r.err.find("corvane: send: interrupted\n"), std::string::npos) << r.err;
    }
  }
  kill(listener.pid(), SIGINT);
  const ProgramResult l = listener.Finish(10);
  EXPECT_EQ(l.err.find(kOutside), std::string::npos) << l.err;
}

}  // namespace
