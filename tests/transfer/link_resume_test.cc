// Resuming across an emulated link (linklab) that goes out mid-transfer:
// the sender gives up, the listener keeps what it wrote, and once the link
// carries again the same send sends only the rest. Skipped where the
// machine cannot make the link.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "linklab.h"
#include "program.h"
#include "raw_peer.h"
#include "resume_fixture.h"

namespace {

using corvane::test::Link;
using corvane::test::link_unavailable;
using corvane::test::Program;
using corvane::test::ProgramResult;
using corvane::test::random_bytes;
using corvane::test::read_file;
using corvane::test::run_program;
using corvane::test::TempDir;
using corvane::test::write_file;

const std::string kTool = CORVANE_TOOL;
const std::string kListenAt = "ip:#198.51.100.2[5135]";
constexpr std::size_t kBodySize = std::size_t{128} << 20;

using corvane::test::entry;
using corvane::test::json_number;
using corvane::test::part_size;

TEST(LinkResume, SendAfterAnOutageResumes) {
  if (const std::string why = link_unavailable(); !why.empty()) GTEST_SKIP() << why;
  Link link(5, 0);
  if (!link.up()) GTEST_SKIP() << "this machine does not allow the emulated link: " << link.error();
  TempDir dir;
  const std::string store = dir.file("store");
  ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
  const std::string file = dir.file("body.bin");
  const std::string body = random_bytes(kBodySize, 5);
  write_file(file, body);
  // --once: an abandoned transfer does not end it, the resumed one does.
  Program listener(link.in("b", 300, {kTool, "listen", "-q", "--once", "--dir", store, kListenAt}));
  ASSERT_EQ(listener.FirstLine(), "listening on " + kListenAt);
  {
    Program sender(link.in("a", 120, {kTool, "send", "-q", "--json", kListenAt, file}));
    for (int i = 0; i < 600'000 && part_size(store) < kBodySize / 2; ++i) usleep(100);
    ASSERT_GE(part_size(store), kBodySize / 2) << "the body never reached half way";
    ASSERT_TRUE(link.outage(true));
    const ProgramResult r = sender.Finish(60);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("stopped answering"), std::string::npos) << r.err;
  }
  // The listener gives the silent transfer up after its idle limit.
  for (int i = 0; i < 3000 && entry(store, ".corvane-resume-").empty(); ++i) usleep(10'000);
  ASSERT_FALSE(entry(store, ".corvane-resume-").empty());
  ASSERT_TRUE(link.outage(false));
  const ProgramResult r = run_program(link.in("a", 120, {kTool, "send", "-q", "--json", kListenAt, file}), 130);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GE(json_number(r.out, "resumed"), kBodySize / 4) << r.out;
  EXPECT_LT(json_number(r.out, "resumed"), kBodySize) << r.out;
  const ProgramResult l = listener.Finish(30);
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_NE(l.out.find("resumed at " + std::to_string(json_number(r.out, "resumed")) + " bytes"), std::string::npos)
      << l.out;
  EXPECT_TRUE(read_file(store + "/body.bin") == body);
  EXPECT_EQ(entry(store, ".corvane-"), "");
}

}  // namespace
