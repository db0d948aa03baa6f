// The transfer commands run as programs: corvane demo, listen and send.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "program.h"
#include "raw_peer.h"
#include "tool_run.h"
#include "transfer/protocol.h"

namespace {

using corvane::test::listening_name;
using corvane::test::SilentPort;
using corvane::test::has_line;
using corvane::test::Program;
using corvane::test::ProgramResult;
using corvane::test::random_bytes;
using corvane::test::read_file;
using corvane::test::run_program;
using corvane::test::TempDir;
using corvane::test::write_file;

// Runs the built tool as separate processes on loopback and judges it from outside, by exit
// status, by the text on both output streams and by the bytes written. Tests that send to a real
// listener start it first on port 0, take the name it was given from listening_name and pass that
// to send, so the order is fixed. The demo tests need a single process, since demo runs both ends,
// and they sweep options against body sizes. Expected statuses are 0 for work done, 1 for failed
// work, 2 for bad usage and 130 for an interrupted sender.
const std::string kTool = CORVANE_TOOL;
// The fragment a transfer over loopback uses: the largest datagram less
// its header.
constexpr std::size_t kLoopbackFrag = corvane::transfer::kMaxDatagram - 80;

// ---------------------------------------------------------------- demo

struct DemoCase {
  const char* mode;  // options given to the demo
  std::size_t size;
};

// gtest finds this by the argument's type, so it must stay in the same namespace as DemoCase.
// Without it a failing case would be shown as raw bytes, a pointer among them.
void PrintTo(const DemoCase& c, std::ostream* os) { *os << '"' << c.mode << "\" " << c.size << " bytes"; }

// gtest takes only letters, digits and underscores in a case name, and each name must be unique.
// Dashes and spaces are dropped, so "--lossy --integrity" with size 1 becomes lossyintegrity_1,
// and no options with size 0 becomes plain_0.
std::string case_name(const testing::TestParamInfo<DemoCase>& info) {
  std::string m = info.param.mode;
  std::string out;
  for (char c : m) {
    if (std::isalnum(static_cast<unsigned char>(c))) out += c;
  }
  return (out.empty() ? "plain" : out) + "_" + std::to_string(info.param.size);
}

class DemoTest : public testing::TestWithParam<DemoCase> {};

// The body given as a file arrives byte for byte, in the expected number of
// fragments, and both ends say so.
TEST_P(DemoTest, BodyArrivesWhole) {
  const DemoCase& c = GetParam();
  TempDir dir;
  const std::string body = random_bytes(c.size, static_cast<unsigned>(c.size) + 7);
  write_file(dir.file("in"), body);
  std::vector<std::string> args = {kTool, "demo", "--output", dir.file("out")};
  std::istringstream modes(c.mode);
  // Splits the options at blanks, so the empty mode adds no argument at all rather than an empty
  // one.
  for (std::string m; modes >> m;) args.push_back(m);
  args.push_back(dir.file("in"));

  const ProgramResult r = run_program(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(read_file(dir.file("out")) == body) << "the body written by the listener differs";

  // The expected fragment count below follows from the options, so both are read back from the
  // mode string.
  const bool integrity = std::string(c.mode).find("--integrity") != std::string::npos;
  // Loopback carries the largest datagram both ends take; the lossy
  // simulation keeps the default fragment.
  const bool lossy = std::string(c.mode).find("--lossy") != std::string::npos;
  // With --integrity the trailer takes its room from each fragment, so fewer body bytes fit. A
  // body of exactly kLoopbackFrag bytes is one fragment without it and spills into a second with
  // it.
  const std::size_t frag = (lossy ? corvane::transfer::kDefaultFragSize : kLoopbackFrag) -
                           (integrity ? corvane::transfer::kIntegrityTrailer : 0);
  // Rounds up, so one byte more than a full fragment counts as two. An empty body still takes one
  // fragment, which the division alone would give as 0.
  const std::size_t frags = c.size == 0 ? 1 : (c.size + frag - 1) / frag;
  const std::string n = std::to_string(c.size);
  EXPECT_NE(r.out.find("received " + n + " bytes in " + std::to_string(frags) + " fragments from ip:#127.0.0.1["),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("digest matches"), std::string::npos) << r.out;
  // Under --lossy the summary says what the simulation did at the sender.
  EXPECT_TRUE(has_line(r.out, n + " bytes, " + std::to_string(frags) +
                                  " fragments, %d resends, %d duplicate fragments received, "
                                  "%d acknowledgements, %f s, %f MiB/s, stored as out" +
                                  (lossy ? "; lossy simulation at this end: %d dropped, %d held back, %d repeated"
                                         : "")))
      << r.out;
  // The listener's line, then the sender's summary, whichever finished first.
  const std::size_t listener_line = r.out.find("\nreceived ");
  // The newline and the comma pick out the summary: the opening line and the listener's line also
  // hold the size and "bytes", but not at the start of a line followed by a comma.
  const std::size_t summary_line = r.out.find("\n" + n + " bytes, ");
  ASSERT_NE(listener_line, std::string::npos) << r.out;
  // A missing summary gives npos, which would pass this comparison; the has_line check above is
  // what fails the test then.
  EXPECT_LT(listener_line, summary_line) << r.out;
}

// The edges of the fragment arithmetic: nothing, one byte, exactly one full loopback fragment, one
// byte over, and 5 MiB for a body of many fragments.
constexpr std::size_t kSizes[] = {0, 1, kLoopbackFrag, kLoopbackFrag + 1, 5 << 20};
constexpr const char* kModes[] = {"", "--lossy", "--integrity", "--lossy --integrity"};

// Crosses the four modes with the five sizes, 20 cases in all. DemoCase keeps only a pointer to
// its mode, which is fine for the string literals in kModes but not for a temporary string.
std::vector<DemoCase> demo_cases() {
  std::vector<DemoCase> v;
  for (const char* m : kModes) {
    for (std::size_t s : kSizes) v.push_back({m, s});
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Modes, DemoTest, testing::ValuesIn(demo_cases()), case_name);

// Without arguments: 1 MiB of generated data, the two ends' names first.
TEST(Demo, DefaultBodyIsOneMebibyte) {
  const ProgramResult r = run_program({kTool, "demo"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Only the text up to the first newline is passed on, so the line must come first and not merely
  // appear somewhere.
  EXPECT_TRUE(has_line(r.out.substr(0, r.out.find('\n')),
                       "listening on ip:#127.0.0.1[%d], sending 1048576 bytes from ip:#127.0.0.1[%d]"))
      << r.out;
  // 130 fragments pins the fragment size as well: 1048576 bytes need that many only at 8066 to
  // 8128 bytes each.
  EXPECT_NE(r.out.find("\n1048576 bytes, 130 fragments, "), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "") << "no progress lines for a transfer shorter than a second";
}

// With --stats and --log both ends dump the packet layer's records.
TEST(Demo, StatsAndLogAtTheEnd) {
  const ProgramResult r = run_program({kTool, "demo", "--stats", "--log", "--size", "10000"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::size_t dumps = 0;
  // Stepping one character past each match keeps find from returning the same place forever. The
  // count must be two, one dump for each end.
  for (std::size_t at = 0; (at = r.err.find("\t# of pkts sent:\t", at)) != std::string::npos; ++at) ++dumps;
  EXPECT_EQ(dumps, 2u) << r.err;
  EXPECT_NE(r.err.find("ver ptyp f1 f2"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nR 4 fack "), std::string::npos) << "the sender logged no received fack\n" << r.err;
}

// ---------------------------------------------------------------- listen and send

// Two programs: the listener writes what it received, with --once it ends.
TEST(ListenSend, FileArrivesAndListenerEnds) {
  TempDir dir;
  const std::string body = random_bytes(300000, 3);
  write_file(dir.file("in"), body);
  // Port 0 lets the system choose a free port, so tests running side by side do not collide.
  Program listener({kTool, "listen", "--once", "--output", dir.file("out"), "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  const ProgramResult s = run_program({kTool, "send", name, dir.file("in")});
  // No signal is needed here: --once makes the listener end by itself after the one body.
  const ProgramResult l = listener.Finish(30);
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_TRUE(read_file(dir.file("out")) == body);
  EXPECT_NE(l.out.find("received 300000 bytes in 37 fragments"), std::string::npos) << l.out;
}

// A body of several calls, the next one sent while the last one's holes
// are repaired, is stored whole and in order.
TEST(ListenSend, BodyOfSeveralCallsArrivesWhole) {
  TempDir dir;
  const std::size_t size = 40 << 20;  // three calls of the default grant
  const std::string body = random_bytes(size, 11);
  write_file(dir.file("in"), body);
  Program listener({kTool, "listen", "--once", "--output", dir.file("out"), "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  const ProgramResult s = run_program({kTool, "send", "-q", name, dir.file("in")});
  const ProgramResult l = listener.Finish(60);
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_TRUE(read_file(dir.file("out")) == body);
  // One rounded-up division over the whole body, not one for each call: a short fragment at the
  // end of an earlier call could push the real count past this.
  const std::size_t frags = (size + kLoopbackFrag - 1) / kLoopbackFrag;
  EXPECT_NE(l.out.find("received " + std::to_string(size) + " bytes in " + std::to_string(frags) + " fragments"),
            std::string::npos)
      << l.out;
}

// Both ends must agree on the integrity trailer; the sender names the refusal.
TEST(ListenSend, IntegrityOnOneEndOnlyIsRefused) {
  struct Case {
    const char* listen_opt;
    // Each row puts --integrity on one end, and --trace fills the option slot of the other, so
    // both directions of the mismatch run through the same command lines.
    const char* send_opt;
  } cases[] = {{"--integrity", "--trace"}, {"--trace", "--integrity"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("listen ") + c.listen_opt + ", send " + c.send_opt);
    Program listener({kTool, "listen", "--once", c.listen_opt, "ip:#127.0.0.1[0]"});
    const std::string name = listening_name(listener);
    ASSERT_FALSE(name.empty());
    const ProgramResult s = run_program({kTool, "send", c.send_opt, "--size", "5000", name});
    kill(listener.pid(), SIGTERM);
    // Only collects the process; its status is not checked, as the test is about what the sender
    // reports.
    listener.Finish(10);
    EXPECT_EQ(s.status, 1);
    EXPECT_NE(s.err.find("refused the transfer: invalid authentication type"), std::string::npos) << s.err;
  }
}

TEST(Send, NoListenerFailsWithinSeconds) {
  SilentPort port;
  const ProgramResult r = run_program({kTool, "send", "--size", "1000", port.name()}, 30);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("corvane: send: no answer from " + port.name() + " within 3 seconds"), std::string::npos)
      << r.err;
  // Three seconds of waiting plus room for a slow machine, and well below the 30 seconds
  // run_program is given.
  EXPECT_LT(r.seconds, 10.0);
  // The attempt lasts seconds: a progress line each second meanwhile.
  EXPECT_TRUE(has_line(r.err, "corvane send: 0% 0 B of 1000 B, 0 B/s, %d resends, --:-- left")) << r.err;
}

// A listener that is gone mid-transfer: its host reports the port closed,
// and the sender ends about a second later, long before the silence limit.
TEST(Send, ListenerGoneEndsWithinAboutASecond) {
  Program listener({kTool, "listen", "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  // Large enough to be still running when the listener is killed: finishing 8G in 0.7 seconds
  // would take more than 11 GB/s.
  Program sender({kTool, "send", "--size", "8G", name});
  usleep(700'000);  // granted and under way
  // SIGKILL cannot be caught, so the listener has no chance to say goodbye and the sender must
  // learn of it from the host.
  kill(listener.pid(), SIGKILL);
  // The listener is collected before the clock is read, so the measured time starts with the
  // process already gone.
  listener.Finish(10);
  timespec killed;
  clock_gettime(CLOCK_MONOTONIC, &killed);
  const ProgramResult r = sender.Finish(30);
  timespec ended;
  clock_gettime(CLOCK_MONOTONIC, &ended);
  // The nanosecond difference may be negative and the sum still comes out right: from 10.9 s to
  // 12.1 s is 2 - 0.8 = 1.2 s.
  const double after = static_cast<double>(ended.tv_sec - killed.tv_sec) +
                       static_cast<double>(ended.tv_nsec - killed.tv_nsec) / 1e9;
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("corvane: send: the listener at " + name +
                       " is gone: its host reports nothing listening on the port"),
            std::string::npos)
      << r.err;
  EXPECT_LT(after, 5.0) << "long before the silence limit of 10 s";
}

// An interrupt ends either end through its cleanup handler, saying so: the
// sender's work is cut short (130), an idle listener's was done (0).
TEST(Interrupt, EndsSayingInterrupted) {
  SilentPort port;
  // A port that never answers keeps the sender waiting, so the interrupt finds its work
  // unfinished.
  Program sender({kTool, "send", "--size", "1M", port.name()});
  Program listener({kTool, "listen", "ip:#127.0.0.1[0]"});
  ASSERT_FALSE(listening_name(listener).empty());
  usleep(1'200'000);  // the sender is well into its 3 seconds of waiting
  kill(sender.pid(), SIGINT);
  kill(listener.pid(), SIGINT);
  const ProgramResult s = sender.Finish(10);
  const ProgramResult l = listener.Finish(10);
  EXPECT_EQ(s.status, 130);
  EXPECT_NE(s.err.find("corvane: send: interrupted\n"), std::string::npos) << s.err;
  EXPECT_EQ(l.status, 0);
  // Compared whole, since an idle listener has nothing else to say. The sender's text is only
  // searched, because a progress line may have come out within the 1.2 seconds.
  EXPECT_EQ(l.err, "corvane: listen: interrupted\n");
}

// Results that cannot be written make the work fail, with a message.
TEST(Results, UnwritableOutputFails) {
  // Serves only the first case, whose send reaches it and then fails on its own summary. The other
  // two cases do not use it.
  Program listener({kTool, "listen", "--once", "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{kTool, "send", "--size", "1000", name}, "corvane: send: cannot write the summary: No space left on device"},
      {{kTool, "demo", "--size", "1000"}, "corvane: demo: cannot write the results: No space left on device"},
      {{kTool, "listen", "ip:#127.0.0.1[0]"}, "corvane: listen: cannot write: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    corvane::test::ToolOptions opt;
    // Writes to /dev/full fail with "No space left on device", the text each message ends in. The
    // plain listen case has no --once, so it ends only if the failed write ends it.
    opt.stdout_path = "/dev/full";
    const corvane::test::ToolResult r = corvane::test::run_command(c.args, opt);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  listener.Finish(10);
}

// ---------------------------------------------------------------- usage

TEST(Usage, HelpOnEverySubcommand) {
  for (const char* cmd : {"demo", "listen", "send"}) {
    SCOPED_TRACE(cmd);
    const ProgramResult r = run_program({kTool, cmd, "--help"});
    EXPECT_EQ(r.status, 0);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // help begins with the usage line.
    EXPECT_EQ(r.out.rfind(std::string("usage: corvane ") + cmd + " ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("--integrity"), std::string::npos);
    EXPECT_NE(r.out.find("not against anyone reading or"), std::string::npos) << "the help must say it is no secrecy";
    EXPECT_EQ(r.err, "");
  }
}

// Each command line must be turned down before any work starts: status 2, the reason on stderr and
// nothing on stdout, not even a listener's first line.
TEST(Usage, BadInputIsStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"send", "127.0.0.1:x"}, "corvane: send: '127.0.0.1:x' is not a usable socket name: the port 'x' is not"},
      {{"send", "ip:#127.0.0.1[5"}, "is not a usable socket name: invalid name format"},
      {{"listen", "xx:#host"}, "corvane: listen: 'xx:#host' is not a usable socket name: address family invalid"},
      {{"send", "--fast", "ip:#127.0.0.1[1]"}, "corvane: send: unknown option '--fast'"},
      {{"send"}, "corvane: send: too few arguments (see 'corvane send --help')\n"},
      {{"listen"}, "corvane: listen: too few arguments (see 'corvane listen --help')\n"},
      {{"send", "--size", "lots", "ip:#127.0.0.1[1]"}, "--size wants a size"},
      {{"send", "ip:#127.0.0.1[99999]"}, "corvane: send: 'ip:#127.0.0.1[99999]': the port '99999' is not a number 0-65535\n"},
      {{"listen", "ip:#127.0.0.1[-1]"}, "corvane: listen: 'ip:#127.0.0.1[-1]': the port '-1' is not a number 0-65535\n"},
      {{"listen", "--max-transfers=5000", "ip:#127.0.0.1[0]"}, "--max-transfers wants a count from 1 to 4096"},
      {{"demo", "--size", "1", "/etc/hostname"}, "give either FILE or --size"},
      {{"demo", "/tmp"}, "is not a regular file"},
      {{"listen", "--output", "/tmp/x", "ip:#127.0.0.1[0]"}, "corvane: listen: --output keeps one body: it needs --once"},
      {{"listen", "--dir", "/nonexistent/dir", "ip:#127.0.0.1[0]"}, "/nonexistent/dir cannot be opened as a directory"},
      {{"listen", "--once", "--output", "/tmp/x", "--dir", "/tmp", "ip:#127.0.0.1[0]"}, "either --output or --dir"},
      {{"listen", "--max-transfers", "0", "ip:#127.0.0.1[0]"}, "--max-transfers wants a count from 1 to 4096"},
      {{"listen", "--once", "--output", "/tmp/", "ip:#127.0.0.1[0]"}, "/tmp/ is not a usable file name"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {kTool};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Several cases share their last argument, so this label alone may not tell which one failed;
    // the stderr printed with the check does.
    SCOPED_TRACE(c.args.empty() ? "" : c.args.back());
    const ProgramResult r = run_program(args, 30);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
