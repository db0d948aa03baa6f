// A transfer across an emulated link with delay and loss (linklab's
// link.sh: two network namespaces, a delaying switch between them, loss
// drawn at each end), made and removed by the test itself; skipped where
// the machine does not allow it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "linklab.h"
#include "program.h"

namespace {

using corvane::test::have;
using corvane::test::kLink;
using corvane::test::Link;
using corvane::test::has_line;
using corvane::test::Program;
using corvane::test::ProgramResult;
using corvane::test::run_program;

const std::string kTool = CORVANE_TOOL;

// 16 MiB across 20 ms of round trip with 2 % loss each way arrives whole,
// within a bound generous enough for a small machine.
TEST(Link, DelayAndLossBodyArrivesWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
  if (access(kLink.c_str(), R_OK) != 0) GTEST_SKIP() << "no linklab at " << kLink;
  if (!have("vde_switch") || !have("wirefilter") || !have("nft") || !have("gcc")) {
    GTEST_SKIP() << "the emulated link needs vde2, nftables and gcc (scripts/setup.sh)";
  }
  Link link(10, 20);
  if (!link.up()) GTEST_SKIP() << "this machine does not allow the emulated link: " << link.error();
  Program listener(link.in("b", 200, {kTool, "listen", "--once", "ip:#198.51.100.2[5135]"}));
  ASSERT_EQ(listener.FirstLine(), "listening on ip:#198.51.100.2[5135]");
  const ProgramResult s = run_program(link.in("a", 180, {kTool, "send", "--size", "16M", "ip:#198.51.100.2[5135]"}), 190);
  const ProgramResult l = listener.Finish(30);
  ASSERT_EQ(s.status, 0) << s.err;
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_TRUE(has_line(l.out, "received 16777216 bytes in %d fragments from ip:#198.51.100.1[%d], activity "
                              "%x.%x.%x.%x.%x.%x.%x.%x.%x: digest matches"))
      << l.out;
  EXPECT_TRUE(has_line(s.out, "16777216 bytes, %d fragments, %d resends, %d duplicate fragments received, "
                              "%d acknowledgements, %f s, %f MiB/s"))
      << s.out;
  EXPECT_LT(s.seconds, 120.0) << s.out;
}

}  // namespace
