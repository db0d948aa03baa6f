// A transfer across an emulated link with delay and loss (linklab's
// link.sh: two network namespaces, a delaying switch between them, loss
// drawn at each end), made and removed by the test itself; skipped where
// the machine does not allow it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "program.h"

namespace {

using corvane::test::has_line;
using corvane::test::Program;
using corvane::test::ProgramResult;
using corvane::test::run_program;

const std::string kTool = CORVANE_TOOL;
// linklab beside the project (as CI lays it out), or where LINKLAB names.
std::string link_script() {
  const char* dir = std::getenv("LINKLAB");
  return dir != nullptr && *dir != 0 ? std::string(dir) + "/link.sh"
                                     : std::string(CORVANE_TEST_SOURCE_DIR) + "/../../shared/linklab/link.sh";
}
const std::string kLink = link_script();

bool have(const std::string& tool) { return run_program({"sh", "-c", "command -v " + tool}, 10).status == 0; }

// One link under a name of this process's own, taken down on exit.
class Link {
 public:
  Link(int delay_ms, int loss_permille) : prefix_("cvl" + std::to_string(getpid())) {
    const ProgramResult r = run_program(
        {"bash", kLink, "-p", prefix_, "up", std::to_string(delay_ms), std::to_string(loss_permille)}, 60);
    up_ = r.status == 0;
    error_ = r.err;
    if (!up_) down();  // whatever part of it was made
  }
  ~Link() { down(); }
  bool up() const { return up_; }
  const std::string& error() const { return error_; }
  // A command in side a (198.51.100.1) or b (198.51.100.2), ended after
  // limit seconds whatever happens.
  std::vector<std::string> in(const std::string& side, int limit, std::vector<std::string> args) const {
    args.insert(args.begin(), {"bash", kLink, "-p", prefix_, side, "timeout", std::to_string(limit)});
    return args;
  }

 private:
  void down() { run_program({"bash", kLink, "-p", prefix_, "down"}, 60); }
  std::string prefix_;
  bool up_ = false;
  std::string error_;
};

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
