// The set-up the transfer commands share: each opens its capture first,
// then its socket, and a step that fails ends the command with status 1,
// one message naming the command and the reason, and nothing on standard
// output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program.h"
#include "raw_peer.h"

namespace {

using corvane::test::ProgramResult;
using corvane::test::run_program;
using corvane::test::SilentPort;
using corvane::test::TempDir;

const std::string kTool = CORVANE_TOOL;

TEST(TransferSetup, EveryCommandFailsItsSetUpTheSameWay) {
  TempDir dir;
  SilentPort taken;  // a loopback port already bound
  const std::string no_dir = dir.file("no/such/dir");
  const std::string missing = no_dir + ": No such file or directory\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"send", "--pcap", no_dir, "--size", "1k", taken.name()}, "corvane: send: " + missing},
      {{"listen", "--pcap", no_dir, "ip:#127.0.0.1[0]"}, "corvane: listen: " + missing},
      {{"demo", "--pcap", no_dir, "--size", "1k"}, "corvane: demo: " + missing},
      {{"listen", taken.name()},
       "corvane: listen: cannot bind a UDP socket at " + taken.name() + ": Address already in use\n"},
      // The capture comes first: its failure is the one told.
      {{"listen", "--pcap", no_dir, taken.name()}, "corvane: listen: " + missing},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {kTool};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.front() + " " + c.args[1]);
    const ProgramResult r = run_program(args, 30);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
