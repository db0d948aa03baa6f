// Resuming on loopback: a send interrupted at about half and sent again
// sends about the rest and stores the whole; a changed file, --no-resume
// and another sender's key start over; a candidate outlives its listener.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "program.h"
#include "raw_peer.h"
#include "resume_fixture.h"

namespace {

using corvane::test::Program;
using corvane::test::ProgramResult;
using corvane::test::random_bytes;
using corvane::test::read_file;
using corvane::test::run_program;
using corvane::test::TempDir;
using corvane::test::write_file;

const std::string kTool = CORVANE_TOOL;
// Large enough for a dozen calls of the loopback's grant, so that half of
// it is whole calls, kOpenCalls of them at least.
constexpr std::size_t kBodySize = std::size_t{192} << 20;

using corvane::test::entry;
using corvane::test::json_number;
using corvane::test::part_size;

// Waits (up to limit_s) until the body's temporary in dir holds `bytes`.
bool wait_for_part(const std::string& dir, std::uint64_t bytes, double limit_s = 30) {
  for (int i = 0; i < static_cast<int>(limit_s * 5000); ++i) {
    if (part_size(dir) >= bytes) return true;
    usleep(200);
  }
  return false;
}

bool wait_for_candidate(const std::string& dir, double limit_s = 30) {
  for (int i = 0; i < static_cast<int>(limit_s * 100); ++i) {
    if (!entry(dir, ".corvane-resume-").empty()) return true;
    usleep(10000);
  }
  return false;
}

class Resume : public ::testing::Test {
 protected:
  Resume() : store_(dir_.file("store")), file_(dir_.file("body.bin")) {
    EXPECT_EQ(mkdir(store_.c_str(), 0700), 0);
    body_ = random_bytes(kBodySize, 77);
    write_file(file_, body_);
  }

  void start_listener(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {kTool, "listen", "-q", "--json", "--dir", store_};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("ip:#127.0.0.1[" + std::to_string(port_) + "]");
    listener_ = std::make_unique<Program>(args);
    // {"event":"listening","socket":"NAME"}
    const std::string first = listener_->FirstLine();
    const std::string head = "{\"event\":\"listening\",\"socket\":\"";
    ASSERT_EQ(first.rfind(head, 0), 0u) << first;
    name_ = first.substr(head.size(), first.size() - head.size() - 2);
    port_ = std::stoi(name_.substr(name_.find('[') + 1));
  }

  std::vector<std::string> send_args(std::vector<std::string> extra) const {
    std::vector<std::string> args = {kTool, "send", "-q", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(name_);
    args.push_back(file_);
    return args;
  }

  // A send interrupted (SIGINT) once the listener holds about half the
  // body; then the candidate it left is waited for.
  void interrupted_send(std::vector<std::string> extra = {}) {
    Program sender(send_args(extra));
    ASSERT_TRUE(wait_for_part(store_, kBodySize / 2)) << "the body never reached half way";
    kill(sender.pid(), SIGINT);
    const ProgramResult r = sender.Finish(30);
    ASSERT_EQ(r.status, 130) << r.err;
    ASSERT_TRUE(wait_for_candidate(store_)) << "no candidate was kept";
  }

  ProgramResult send(std::vector<std::string> extra = {}) { return run_program(send_args(extra), 120); }

  ProgramResult stop_listener() {
    kill(listener_->pid(), SIGTERM);
    return listener_->Finish(30);
  }

  TempDir dir_;
  std::string store_;
  std::string file_;
  std::string body_;
  std::unique_ptr<Program> listener_;
  std::string name_;
  int port_ = 0;
};

// The second send starts where the stored prefix ends: it sends the rest's
// fragments only, and the file stored is the source.
TEST_F(Resume, InterruptedSendSendsOnlyTheRest) {
  start_listener();
  const ProgramResult full = send({"--no-resume"});
  ASSERT_EQ(full.status, 0) << full.err;
  const std::uint64_t all_frags = json_number(full.out, "fragments");
  interrupted_send();
  const ProgramResult r = send();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::uint64_t resumed = json_number(r.out, "resumed");
  EXPECT_GE(resumed, kBodySize / 4) << r.out;
  EXPECT_LT(resumed, kBodySize) << r.out;
  // Fragments are of one size but the last: the rest's share of them.
  const double expected = static_cast<double>(all_frags) * static_cast<double>(kBodySize - resumed) / kBodySize;
  EXPECT_NEAR(static_cast<double>(json_number(r.out, "fragments")), expected, 2.0) << r.out << full.out;
  EXPECT_TRUE(read_file(store_ + "/body.bin") == body_);
  const ProgramResult l = stop_listener();
  EXPECT_NE(l.out.find("\"event\":\"resumed\""), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("\"resumed\":" + std::to_string(resumed)), std::string::npos) << l.out;
  // Nothing is left behind but the body.
  EXPECT_EQ(entry(store_, ".corvane-"), "");
}

// Starting over: one byte changed in the prefix (same name and length), or
// --no-resume. The whole body goes, and the new content is what is stored.
TEST_F(Resume, ChangedPrefixOrNoResumeStartsOver) {
  const struct {
    const char* what;
    bool change;
    std::vector<std::string> flags;
  } cases[] = {
      {"a byte of the prefix changed", true, {}},
      {"--no-resume", false, {"--no-resume"}},
  };
  start_listener();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    interrupted_send();
    if (c.change) {
      body_[kBodySize / 8] = static_cast<char>(body_[kBodySize / 8] ^ 0x01);
      write_file(file_, body_);
    }
    const ProgramResult r = send(c.flags);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json_number(r.out, "resumed"), 0u) << r.out;
    EXPECT_TRUE(read_file(store_ + "/body.bin") == body_);
    EXPECT_EQ(entry(store_, ".corvane-"), "");
  }
}

// A listener stopped mid-transfer keeps the candidate; the next listener
// on the same directory offers it.
TEST_F(Resume, CandidateOutlivesTheListener) {
  start_listener();
  {
    // The sender is killed as it goes out of scope.
    Program sender(send_args({}));
    ASSERT_TRUE(wait_for_part(store_, kBodySize / 2));
    const ProgramResult l = stop_listener();
    EXPECT_NE(l.status, 0) << l.err;
  }
  ASSERT_FALSE(entry(store_, ".corvane-resume-").empty());
  start_listener();
  const ProgramResult r = send();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GE(json_number(r.out, "resumed"), kBodySize / 4) << r.out;
  EXPECT_TRUE(read_file(store_ + "/body.bin") == body_);
}

// Generated data is named after its activity, so nothing could ever take
// its prefix: an abandoned one leaves nothing behind.
TEST_F(Resume, GeneratedDataLeavesNothing) {
  start_listener();
  Program sender({kTool, "send", "-q", "--size", std::to_string(kBodySize), name_});
  ASSERT_TRUE(wait_for_part(store_, kBodySize / 2));
  kill(sender.pid(), SIGINT);
  EXPECT_EQ(sender.Finish(30).status, 130);
  EXPECT_TRUE(listener_->WaitForOutput("\"event\":\"abandoned\"", 1, 30));
  EXPECT_EQ(entry(store_, ".corvane-"), "");
}

// With keys a candidate is its sender's own: another authorized sender of
// the same name and length is offered nothing and sends the whole body;
// the first sender's candidate stays for it.
TEST_F(Resume, AnotherSendersKeyIsOfferedNothing) {
  std::string authorized;
  for (const char* who : {"listener", "alice", "bob"}) {
    const ProgramResult k = run_program({kTool, "keygen", "--comment", who, dir_.file(std::string(who) + ".key")}, 10);
    ASSERT_EQ(k.status, 0) << k.err;
    write_file(dir_.file(std::string(who) + ".pub"), k.out);
    if (std::string(who) != "listener") authorized += k.out;
  }
  write_file(dir_.file("authorized"), authorized);
  start_listener({"--key", dir_.file("listener.key"), "--authorized", dir_.file("authorized")});
  auto as = [&](const std::string& who) {
    return std::vector<std::string>{"--key", dir_.file(who + ".key"), "--peer-file", dir_.file("listener.pub")};
  };
  interrupted_send(as("alice"));
  const ProgramResult bob = send(as("bob"));
  ASSERT_EQ(bob.status, 0) << bob.err;
  EXPECT_EQ(json_number(bob.out, "resumed"), 0u) << bob.out;
  EXPECT_FALSE(entry(store_, ".corvane-resume-").empty());
  const ProgramResult alice = send(as("alice"));
  ASSERT_EQ(alice.status, 0) << alice.err;
  EXPECT_GE(json_number(alice.out, "resumed"), kBodySize / 4) << alice.out;
  EXPECT_TRUE(read_file(store_ + "/body.bin") == body_);
}

}  // namespace
