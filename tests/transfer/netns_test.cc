// A transfer between two network namespaces joined by a veth pair, with
// documentation addresses; skipped where namespaces cannot be made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "program.h"

namespace {

using corvane::test::Program;
using corvane::test::ProgramResult;
using corvane::test::run_program;

const std::string kTool = CORVANE_TOOL;

bool ip(const std::vector<std::string>& args) {
  std::vector<std::string> v = {"ip"};
  v.insert(v.end(), args.begin(), args.end());
  return run_program(v, 30).status == 0;
}

// Two namespaces, "a" at 192.0.2.1 and "b" at 192.0.2.2, removed on exit.
class Namespaces {
 public:
  Namespaces() : a_("cvtr" + std::to_string(getpid()) + "a"), b_("cvtr" + std::to_string(getpid()) + "b") {
    if (!ip({"netns", "add", a_})) return;
    made_a_ = true;
    if (!ip({"netns", "add", b_})) return;
    made_b_ = true;
    ok_ = ip({"link", "add", "cvtra", "netns", a_, "type", "veth", "peer", "name", "cvtrb", "netns", b_}) &&
          ip({"-n", a_, "addr", "add", "192.0.2.1/24", "dev", "cvtra"}) &&
          ip({"-n", b_, "addr", "add", "192.0.2.2/24", "dev", "cvtrb"}) &&
          ip({"-n", a_, "link", "set", "cvtra", "up"}) && ip({"-n", b_, "link", "set", "cvtrb", "up"}) &&
          ip({"-n", a_, "link", "set", "lo", "up"}) && ip({"-n", b_, "link", "set", "lo", "up"});
  }
  ~Namespaces() {
    // Deleting a namespace deletes its end of the pair, and so the pair.
    if (made_a_) ip({"netns", "del", a_});
    if (made_b_) ip({"netns", "del", b_});
  }
  bool ok() const { return ok_; }
  std::vector<std::string> in(const std::string& ns, std::vector<std::string> args) const {
    args.insert(args.begin(), {"ip", "netns", "exec", ns});
    return args;
  }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  std::string a_, b_;
  bool made_a_ = false, made_b_ = false, ok_ = false;
};

std::uint64_t rx_bytes(const Namespaces& n, const std::string& ns, const std::string& dev) {
  const ProgramResult r = run_program(n.in(ns, {"cat", "/sys/class/net/" + dev + "/statistics/rx_bytes"}), 30);
  return r.status == 0 ? std::strtoull(r.out.c_str(), nullptr, 10) : 0;
}

TEST(Namespaces, TransferOverVethStaysInside) {
  if (geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
  Namespaces n;
  if (!n.ok()) GTEST_SKIP() << "this machine does not allow network namespaces with veth pairs";

  Program listener(n.in(n.a(), {kTool, "listen", "--once", "ip:#192.0.2.1[5135]"}));
  ASSERT_EQ(listener.FirstLine(), "listening on ip:#192.0.2.1[5135]");
  const ProgramResult s = run_program(n.in(n.b(), {kTool, "send", "--size", "300000", "ip:#192.0.2.1[5135]"}));
  const ProgramResult l = listener.Finish(30);
  ASSERT_EQ(s.status, 0) << s.err;
  ASSERT_EQ(l.status, 0) << l.err;
  // The pair's MTU of 1500 carries fragments of 1392 bytes.
  EXPECT_TRUE(corvane::test::has_line(
      l.out,
      "received 300000 bytes in 216 fragments from ip:#192.0.2.2[%d], activity %x.%x.%x.%x.%x.%x.%x.%x.%x: "
      "digest matches"))
      << l.out;
  // The body crossed the pair: each end received at least its share.
  EXPECT_GT(rx_bytes(n, n.a(), "cvtra"), 300000u);
  EXPECT_GT(rx_bytes(n, n.b(), "cvtrb"), 0u);
}

}  // namespace
