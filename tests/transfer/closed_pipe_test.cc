// A listener whose standard error or standard output is a pipe nobody
// reads: a write there fails like any failed write. Messages that cannot be
// written are lost and the listener goes on; result lines that cannot be
// written fail it, with nothing of an unfinished transfer left behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "program.h"
#include "raw_peer.h"
#include "transfer/protocol.h"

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
namespace tr = corvane::transfer;

const std::string kTool = CORVANE_TOOL;

// One small datagram draws a refusal, logged on the closed standard error
// (its 4 body bytes let the 84-byte reject go to a source that proved
// nothing); the listener still serves the next sender and ends as an idle
// one does.
TEST(ClosedPipe, StandardErrorLosesItsLinesOnly) {
  Program listener({kTool, "listen", "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  listener.CloseErrors();
  RawPeer peer("127.0.0.1", port_of(name));
  const unsigned char pad[4] = {};
  peer.request(0, 99, 0, rpc__pf_last_frag | tr::kFlagWantAck, pad, sizeof pad);
  EXPECT_EQ(peer.reject_status(0), tr::kStatusBadOpnum);
  const ProgramResult s = run_program({kTool, "send", "--size", "100000", name}, 30);
  EXPECT_EQ(s.status, 0) << s.err;
  kill(listener.pid(), SIGINT);
  const ProgramResult l = listener.Finish(10);
  EXPECT_EQ(l.signal, 0);
  EXPECT_EQ(l.status, 0);
  EXPECT_NE(l.out.find("received 100000 bytes"), std::string::npos) << l.out;
}

// The first result line after standard output was closed: the body it
// reports was stored and answered already, and stays; the listener ends at
// once with status 1, and the transfer under way beside it leaves no
// temporary in --dir.
TEST(ClosedPipe, StandardOutputFailsTheListener) {
  TempDir in;
  TempDir store;
  const std::string body = random_bytes(150000, 9);
  write_file(in.file("body.bin"), body);
  Program listener({kTool, "listen", "-q", "--dir", store.path(), "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  listener.CloseOutput();
  RawPeer other("127.0.0.1", port_of(name));
  other.announce(1 << 20, "other.bin");
  other.ack(0);
  other.send_body(std::string(944 * 3, 'o'));
  const ProgramResult s = run_program({kTool, "send", "-q", name, in.file("body.bin")}, 30);
  EXPECT_EQ(s.status, 0) << s.err;
  const ProgramResult l = listener.Finish(10);
  EXPECT_EQ(l.signal, 0);
  EXPECT_EQ(l.status, 1);
  EXPECT_NE(l.err.find("corvane: listen: cannot write the results: Broken pipe\n"), std::string::npos) << l.err;
  EXPECT_LT(l.seconds, 5.0) << "ended by itself";
  EXPECT_EQ(store.listing(), "body.bin ");
  EXPECT_TRUE(read_file(store.file("body.bin")) == body);
}

}  // namespace
