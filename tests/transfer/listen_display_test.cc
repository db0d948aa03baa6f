// The listener's progress display as a terminal shows it: the transfers
// under way only, each named, within the terminal's width, each finished
// or abandoned transfer leaving one line.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "program.h"
#include "raw_peer.h"

namespace {

using corvane::test::like;
using corvane::test::Program;
using corvane::test::ProgramResult;
using corvane::test::run_program;
using corvane::test::TempDir;

const std::string kTool = CORVANE_TOOL;
constexpr std::size_t kColumns = 60;

// What a terminal shows for the text written to it: a carriage return goes
// back to the line's start, a line feed to the next line, a character
// overwrites the one under the cursor. Lines are not wrapped; trailing
// blanks are dropped.
std::vector<std::string> screen_of(const std::string& text) {
  std::vector<std::string> lines(1);
  std::size_t col = 0;
  for (const char c : text) {
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      col = 0;
    } else {
      std::string& l = lines.back();
      if (l.size() <= col) l.resize(col + 1, ' ');
      l[col++] = c;
    }
  }
  for (std::string& l : lines) l.erase(l.find_last_not_of(' ') + 1);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Each state of the progress line: the text after a carriage return up to
// the next control character, when it is a progress line.
std::vector<std::string> progress_lines(const std::string& text) {
  std::vector<std::string> v;
  for (std::size_t at = text.find("\rcorvane listen: "); at != std::string::npos;
       at = text.find("\rcorvane listen: ", at + 1)) {
    const std::size_t end = text.find_first_of("\r\n", at + 1);
    v.push_back(text.substr(at + 1, end - at - 1));
  }
  return v;
}

// Whether line is a progress line of the short form ("NAME P%, RATE, TIME
// left") for huge.bin or big.bin; its name in *name.
bool progress_shape(const std::string& line, std::string* name) {
  for (const char* n : {"huge.bin", "big.bin"}) {
    for (const char* rate : {"-- B/s", "%d B/s", "%f KiB/s", "%f MiB/s", "%f GiB/s"}) {
      for (const char* left : {"--:--", "%d:%d", "%d:%d:%d"}) {
        const std::string pattern = std::string("corvane listen: ") + n + " %d%, " + rate + ", " + left + " left";
        if (like(line.c_str(), pattern.c_str())) {
          *name = n;
          return true;
        }
      }
    }
  }
  return false;
}

TEST(ListenDisplay, AfterAFinishedAndAnAbandonedTransfer) {
  if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script is not installed";
  TempDir dir;
  // Bodies of zeros as sparse files: large, quick to read, no disk used.
  const std::string huge = dir.path() + "/huge.bin";
  const std::string big = dir.path() + "/big.bin";
  ASSERT_EQ(truncate((corvane::test::write_file(huge, ""), huge.c_str()), std::int64_t{64} << 30), 0);
  // Large enough to take a few of the display's seconds at loopback's speed.
  ASSERT_EQ(truncate((corvane::test::write_file(big, ""), big.c_str()), std::int64_t{3} << 30), 0);
  int port = 0;
  {
    corvane::test::SilentPort free_port;
    port = corvane::test::port_of(free_port.name());
  }
  const std::string log = dir.path() + "/typescript";
  // The listener on a terminal 60 columns wide; it ends after the body that
  // arrives (the abandoned one does not count).
  Program terminal({"script", "-q", "-e", "-c",
                    "stty cols " + std::to_string(kColumns) + "; exec '" + kTool + "' listen --once 127.0.0.1:" +
                        std::to_string(port),
                    log});
  usleep(500'000);
  const std::string peer = "127.0.0.1:" + std::to_string(port);
  {
    Program sender({kTool, "send", "-q", peer, huge});
    usleep(2'500'000);
    kill(sender.pid(), SIGINT);
    EXPECT_EQ(sender.Finish(30).status, 130);
  }
  const ProgramResult sent = run_program({kTool, "send", "-q", peer, big}, 120);
  EXPECT_EQ(sent.status, 0) << sent.err;
  const ProgramResult shown = terminal.Finish(30);
  EXPECT_EQ(shown.status, 0) << shown.out;
  std::string text = corvane::test::read_file(log);
  // The typescript's own head and foot lines go; the terminal turned each
  // line feed into CR LF.
  text = text.substr(text.find('\n') + 1);
  text = text.substr(0, text.rfind("\nScript done"));
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);

  // What stays on the screen: one line for each transfer, no progress.
  const std::vector<std::string> screen = screen_of(text);
  ASSERT_EQ(screen.size(), 3u) << text;
  EXPECT_EQ(screen[0], "listening on ip:#127.0.0.1[" + std::to_string(port) + "]");
  EXPECT_TRUE(like(screen[1].c_str(), "corvane: listen: transfer %x.%x.%x.%x.%x.%x.%x.%x.%x from ip:#127.0.0.1[%d] "
                                      "abandoned: the sender gave up"))
      << screen[1];
  EXPECT_TRUE(like(screen[2].c_str(), "received 3221225472 bytes in %d fragments from ip:#127.0.0.1[%d], activity "
                                      "%x.%x.%x.%x.%x.%x.%x.%x.%x: digest matches"))
      << screen[2];

  // On the way: lines within the width, naming their file, the second
  // transfer's counted alone (it reaches 100%: the abandoned one's bytes are
  // not among its totals).
  const std::vector<std::string> progress = progress_lines(text);
  ASSERT_FALSE(progress.empty()) << text;
  std::size_t huge_lines = 0, big_lines = 0;
  int last_big_percent = -1;
  for (const std::string& raw : progress) {
    EXPECT_LT(raw.size(), kColumns) << raw;
    // A line shorter than the one it replaces is padded with blanks to hide it.
    const std::string line = raw.substr(0, raw.find_last_not_of(' ') + 1);
    std::string name;
    ASSERT_TRUE(progress_shape(line, &name)) << line;
    if (name == "huge.bin") {
      ++huge_lines;
      EXPECT_EQ(big_lines, 0u) << "the abandoned transfer's line came after the finished one's";
    } else {
      ++big_lines;
      last_big_percent = std::stoi(line.substr(std::string("corvane listen: big.bin ").size()));
    }
  }
  EXPECT_GE(huge_lines, 1u);
  EXPECT_GE(big_lines, 1u);
  // Counted with the abandoned body, the second would not pass 2%.
  EXPECT_GE(last_big_percent, 30) << text;
}

}  // namespace
