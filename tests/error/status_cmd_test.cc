// The corvane program's status command, run as a separate process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct ToolRun {
  std::string out, err;
  int status = -1;  // exit status, or -1 if it did not exit normally
};

std::string slurp(int fd) {
  std::string s;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return s;
}

int scratch_file() {
  char path[] = "/tmp/corvane-status-cmd-XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) unlink(path);
  return fd;
}

// Runs the program with the given arguments; stdout and stderr go to
// separate files, stdin is /dev/null.
ToolRun run_tool(const std::vector<std::string>& args) {
  ToolRun r;
  const int out = scratch_file(), err = scratch_file();
  if (out < 0 || err < 0) {
    ADD_FAILURE() << "no scratch file";
    return r;
  }
  std::vector<char*> argv;
  std::string tool = CORVANE_TOOL;
  argv.push_back(tool.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  pid_t pid;
  const int rc = posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << tool;
    close(out);
    close(err);
    return r;
  }
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0) {
  }
  if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

TEST(StatusCommand, PrintsOneLinePerCode) {
  const ToolRun r = run_tool({"status", "1c010001", "0x0012002C", "0X1C0700FF", "000E0008", "0",
                          "FFFFFFFF", "0x000000001C0E0001", "9c010001"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "communications failure (corvane/RPC runtime) [1c010001]\n"
            "fault(s) lost; process suspended or pfm__enable/pfm__inhibit mismatch? "
            "(OS/fault handler) [12002c]\n"
            "Generic kerberos error (corvane/Kerberos) [1c0700ff]\n"
            "status e0008 (OS/naming server)\n"
            "status 0 (OS)\n"
            "status ffffffff\n"
            "status 1c0e0001 (corvane)\n"
            "communications failure (corvane/RPC runtime) [9c010001]\n");
}

TEST(StatusCommand, RejectsBadInputWithOneMessageAndNoOutput) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"status"}, "corvane: status: no status code given (see 'corvane status --help')\n"},
      {{"status", "xyz"}, "corvane: status: 'xyz' is not a 32-bit hexadecimal status code\n"},
      {{"status", "100000000"},
       "corvane: status: '100000000' is not a 32-bit hexadecimal status code\n"},
      {{"status", "0x1ffffffff"},
       "corvane: status: '0x1ffffffff' is not a 32-bit hexadecimal status code\n"},
      {{"status", "0x"}, "corvane: status: '0x' is not a 32-bit hexadecimal status code\n"},
      {{"status", ""}, "corvane: status: '' is not a 32-bit hexadecimal status code\n"},
      {{"status", "-1"}, "corvane: status: '-1' is not a 32-bit hexadecimal status code\n"},
      {{"status", "1c01 0001"},
       "corvane: status: '1c01 0001' is not a 32-bit hexadecimal status code\n"},
      // A bad code after good ones: still nothing on standard output.
      {{"status", "1c010001", "0x1c01000g"},
       "corvane: status: '0x1c01000g' is not a 32-bit hexadecimal status code\n"},
      {{"frobnicate"}, "corvane: unknown command 'frobnicate' (see 'corvane --help')\n"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += " [" + a + "]";
    SCOPED_TRACE(joined);
    const ToolRun r = run_tool(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message);
  }
}

TEST(StatusCommand, HelpGoesToStandardOutput) {
  const ToolRun sub = run_tool({"status", "--help"});
  EXPECT_EQ(sub.status, 0);
  EXPECT_EQ(sub.err, "");
  EXPECT_EQ(sub.out,
            "usage: corvane status CODE...\n"
            "Prints the text of each status code, one line each. A code is hexadecimal,\n"
            "with or without a leading 0x, at most 32 bits.\n");

  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const ToolRun top = run_tool({flag});
    EXPECT_EQ(top.status, 0);
    EXPECT_EQ(top.err, "");
    EXPECT_EQ(top.out.rfind("usage: corvane COMMAND [ARGS...]\n", 0), 0u) << top.out;
    EXPECT_NE(top.out.find("\n  status     print the texts of status codes\n"), std::string::npos)
        << top.out;
  }

  // Without a command the usage is an error: on standard error, status 2.
  const ToolRun none = run_tool({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err.rfind("usage: corvane COMMAND [ARGS...]\n", 0), 0u) << none.err;
}

}  // namespace
