// A secure transfer between two network namespaces of linklab's emulated
// link, with delay and loss: keys made for both hosts, the listener serving
// only the sender's key. Skipped where the machine does not allow the link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "linklab.h"
#include "program.h"
#include "raw_peer.h"

namespace {

using corvane::test::has_line;
using corvane::test::Link;
using corvane::test::link_unavailable;
using corvane::test::Program;
using corvane::test::ProgramResult;
using corvane::test::run_program;
using corvane::test::TempDir;
using corvane::test::write_file;

const std::string kTool = CORVANE_TOOL;

TEST(LinkSecure, KeyedTransferArrivesWholeAcrossTheLink) {
  if (const std::string why = link_unavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const ProgramResult lk = run_program({kTool, "keygen", "--comment", "b", dir.file("b.key")}, 10);
  const ProgramResult sk = run_program({kTool, "keygen", "--comment", "a", dir.file("a.key")}, 10);
  ASSERT_EQ(lk.status, 0) << lk.err;
  ASSERT_EQ(sk.status, 0) << sk.err;
  write_file(dir.file("authorized"), sk.out);
  const std::string listener_key = lk.out.substr(0, lk.out.size() - 1);
  Link link(10, 10);
  if (!link.up()) GTEST_SKIP() << "this machine does not allow the emulated link: " << link.error();
  Program listener(link.in("b", 200, {kTool, "listen", "--once", "-q", "--key", dir.file("b.key"), "--authorized",
                                      dir.file("authorized"), "--output", dir.file("out"), "ip:#198.51.100.2[5135]"}));
  ASSERT_EQ(listener.FirstLine(), "listening on ip:#198.51.100.2[5135]");
  const ProgramResult s = run_program(
      link.in("a", 180, {kTool, "send", "-q", "--key", dir.file("a.key"), "--peer", listener_key, "--size", "8M",
                         "ip:#198.51.100.2[5135]"}),
      190);
  const ProgramResult l = listener.Finish(30);
  ASSERT_EQ(s.status, 0) << s.err;
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_TRUE(has_line(l.out, "received 8388608 bytes in %d fragments from ip:#198.51.100.1[%d], activity "
                              "%x.%x.%x.%x.%x.%x.%x.%x.%x: digest matches"))
      << l.out;
  // A sender whose key the listener does not list gets nowhere.
  // It ends on its own time limit, a few seconds after the stranger gave up.
  Program strict(link.in("b", 8, {kTool, "listen", "--once", "-q", "--key", dir.file("b.key"), "--authorized",
                                    dir.file("authorized"), "--output", dir.file("out2"), "ip:#198.51.100.2[5136]"}));
  ASSERT_EQ(strict.FirstLine(), "listening on ip:#198.51.100.2[5136]");
  const ProgramResult stranger = run_program(
      link.in("a", 30, {kTool, "send", "-q", "--key", dir.file("b.key"), "--peer", listener_key, "--size", "1M",
                        "ip:#198.51.100.2[5136]"}),
      40);
  EXPECT_EQ(stranger.status, 1) << stranger.err;
  const ProgramResult st = strict.Finish(20);
  EXPECT_NE(st.err.find("key not authorized"), std::string::npos) << st.err;
  EXPECT_EQ(access(dir.file("out2").c_str(), F_OK), -1);
}

}  // namespace
