// The program's check of the port text in a socket name.
#include "name_port.h"

#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "tool/tool_testing.h"

namespace {

using corvane::tool::check_name_port;
using corvane::tool::NamePort;

// Checks how the text between the brackets of a socket name is judged as a port, and what the tool
// does with the verdict. The first test calls check_name_port directly and compares both the state
// and the text it cut out. The other two check what is built on that verdict: the addr command
// still answers and only warns, while require_valid_port refuses. Both compare standard error in
// full, so a changed word or an extra message fails them.
TEST(NamePort, OnlyADecimalNumberUpTo65535IsAPort) {
  const struct {
    const char* name;
    // The state has to be checked as well as the text: "ip:" and "ip:[]" both give an empty text,
    // but the first has no port and the second has a bad one.
    NamePort state;
    const char* text;
  } cases[] = {
      {"ip:#127.0.0.1[5135]", NamePort::kValid, "5135"},
      {"ip:[0]", NamePort::kValid, "0"},
      {"ip:[65535]", NamePort::kValid, "65535"},
      {"ip:[00080]", NamePort::kValid, "00080"},
      {"ip:#127.0.0.1", NamePort::kNone, ""},
      {"ip:", NamePort::kNone, ""},
      {"ip:[12", NamePort::kNone, ""},  // the library refuses it itself
      {"ip:[65536]", NamePort::kInvalid, "65536"},
      {"ip:[000065535]", NamePort::kValid, "000065535"},
      {"ip:[000065536]", NamePort::kInvalid, "000065536"},
      {"ip:[99999999999999999999]", NamePort::kInvalid, "99999999999999999999"},
      {"ip:[]", NamePort::kInvalid, ""},
      {"ip:[-1]", NamePort::kInvalid, "-1"},
      {"ip:[+80]", NamePort::kInvalid, "+80"},
      {"ip:[ 80]", NamePort::kInvalid, " 80"},
      {"ip:[80x]", NamePort::kInvalid, "80x"},
      {"ip:[0x50]", NamePort::kInvalid, "0x50"},
      // The first "[" and the first "]" after it, as the library reads them;
      // what follows the "]" is ignored.
      {"ip:host[80]junk[90]", NamePort::kValid, "80"},
      {"ip:host[8]0]", NamePort::kValid, "8"},
      {"ip:#1.2.3.4[12:34]", NamePort::kInvalid, "12:34"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = check_name_port(c.name);
    EXPECT_EQ(got.state, c.state);
    EXPECT_EQ(std::string(got.text), c.text);
  }
}

TEST(NamePort, AddrWarnsBesideItsAnswer) {
  const auto r = corvane::test::corvane({"addr", "ip:#127.0.0.1[70000]", "ip:#127.0.0.1[7]"});
  EXPECT_EQ(r.exit_code, 0);
  // The answer stands, with the port the library read (70000 - 65536).
  EXPECT_NE(r.out.find(" 4464\n"), std::string::npos) << r.out;
  // The second name has a valid port. The exact comparison of standard error below therefore also
  // shows that no warning is printed for it.
  EXPECT_NE(r.out.find(" 7\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err,
            "corvane: addr: warning: 'ip:#127.0.0.1[70000]': the port '70000' is not a number 0-65535 (listen, "
            "send and demo refuse it)\n");
}

TEST(NamePort, RequireValidPortRefusesWithTheNameAndText) {
  // Starts as true, so the refusal has to change it; the first good name below then has to turn it
  // back.
  bool ok = true;
  std::string err = corvane::test::capture_fd(2, [&] { ok = corvane::tool::require_valid_port("listen", "ip:[x1]"); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "corvane: listen: 'ip:[x1]': the port 'x1' is not a number 0-65535\n");
  // A name with no port at all passes too; only a port that is present and bad is refused.
  for (const char* good : {"ip:[80]", "ip:#127.0.0.1", "ip:"}) {
    err = corvane::test::capture_fd(2, [&] { ok = corvane::tool::require_valid_port("listen", good); });
    EXPECT_TRUE(ok) << good;
    EXPECT_EQ(err, "") << good;
  }
}

}  // namespace
