// Socket buffer sizing on real UDP sockets: as asked within the system's
// limit, the limit when asked beyond it, beyond it only when privileged.
#include "socket_buffers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <string>

namespace {

using corvane::transfer::BufferKind;
using corvane::transfer::BufferSize;
using corvane::transfer::size_socket_buffer;

// Ties each buffer kind to the socket option that reads its size back and the proc file holding
// its system-wide ceiling, so one loop can check both directions against the kernel's own numbers.
struct Kind {
  const char* name;
  BufferKind kind;
  int option;
  const char* limit_file;
};

const Kind kKinds[] = {
    {"receive", BufferKind::kReceive, SO_RCVBUF, "/proc/sys/net/core/rmem_max"},
    {"send", BufferKind::kSend, SO_SNDBUF, "/proc/sys/net/core/wmem_max"},
};

class Udp {
 public:
  Udp() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Udp() { close(fd_); }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;
  int fd() const { return fd_; }
  // Linux doubles the size it is asked for to cover its bookkeeping, and getsockopt returns the
  // doubled figure. Halving puts it back in the caller's units: a request for 131072 reads back as
  // 262144 and is reported as 131072.
  std::size_t reported(int option) const {
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(fd_, SOL_SOCKET, option, &v, &len);
    return static_cast<std::size_t>(v) / 2;
  }

 private:
  int fd_;
};

// An unreadable file yields 0, which makes the precondition in the within-the-limit test fail
// instead of passing quietly.
std::size_t system_limit(const char* file) {
  std::ifstream in(file);
  std::size_t v = 0;
  in >> v;
  return v;
}

TEST(SocketBuffers, GrantsARequestWithinTheLimit) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    Udp s;
    ASSERT_GE(s.fd(), 0);
    const std::size_t want = 128 * 1024;
    ASSERT_LE(want, system_limit(k.limit_file)) << "the machine's limit is below the case";
    const BufferSize r = size_socket_buffer(s.fd(), k.kind, want);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.requested, want);
    // At least, not exactly: a socket whose default buffer is already larger than 128 KiB keeps
    // it.
    EXPECT_GE(r.obtained, want);
    EXPECT_FALSE(r.capped);
    EXPECT_EQ(r.obtained, s.reported(k.option));
  }
}

// What an unprivileged process gets for far more than the limit: the limit,
// reported as capped. Run in a child that gives up root where it has it.
TEST(SocketBuffers, UnprivilegedRequestBeyondTheLimitIsCappedAndSaysSo) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Giving up root cannot be undone in this process, so a child does it and the later tests keep
    // their privileges.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
      Udp s;
      BufferSize r = size_socket_buffer(s.fd(), k.kind, std::size_t{512} << 20);
      const std::size_t reported = s.reported(k.option);
      // Both values go as raw bytes, which works because parent and child are the same program
      // image. They fit in the pipe's buffer, so the child can exit before the parent reads.
      const bool ok = write(fds[1], &r, sizeof r) == sizeof r && write(fds[1], &reported, sizeof reported) == sizeof reported;
      _exit(ok ? 0 : 4);
    }
    // With the parent's write end closed, a child that exits early gives a short read and a failed
    // assertion, not a read that blocks forever.
    close(fds[1]);
    BufferSize r = {};
    std::size_t reported = 0;
    ASSERT_EQ(read(fds[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
    ASSERT_EQ(read(fds[0], &reported, sizeof reported), static_cast<ssize_t>(sizeof reported));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(r.forced);
    EXPECT_TRUE(r.capped);
    EXPECT_EQ(r.obtained, system_limit(k.limit_file));
    EXPECT_EQ(r.obtained, reported);
  }
}

// CAP_NET_ADMIN in the process's effective set, from /proc/self/status.
bool may_force() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The mask is hexadecimal after the seven characters of the label, and CAP_NET_ADMIN is bit
    // 12: a mask of 0x1000 shifts down to 1, 0x0800 to 0.
    if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> 12) & 1;
  }
  return false;
}

TEST(SocketBuffers, PrivilegedRequestGoesBeyondTheLimit) {
  if (!may_force()) GTEST_SKIP() << "needs CAP_NET_ADMIN for SO_*BUFFORCE";
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    Udp s;
    const std::size_t want = system_limit(k.limit_file) * 4;
    const BufferSize r = size_socket_buffer(s.fd(), k.kind, want);
    EXPECT_TRUE(r.forced);
    EXPECT_FALSE(r.capped);
    EXPECT_GE(r.obtained, want);
    EXPECT_EQ(r.obtained, s.reported(k.option));
  }
}

TEST(SocketBuffers, NeverShrinksALargerBuffer) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    Udp s;
    // Large enough that the 4096 asked for next would be a real reduction.
    const std::size_t big = 192 * 1024;
    ASSERT_FALSE(size_socket_buffer(s.fd(), k.kind, big).capped);
    const std::size_t had = s.reported(k.option);
    const BufferSize r = size_socket_buffer(s.fd(), k.kind, 4096);
    EXPECT_EQ(r.obtained, had);
    EXPECT_FALSE(r.capped);
    EXPECT_EQ(s.reported(k.option), had);
  }
}

TEST(SocketBuffers, ABadDescriptorIsAnErrorNotASize) {
  const BufferSize r = size_socket_buffer(-1, BufferKind::kReceive, 4096);
  EXPECT_EQ(r.error, EBADF);
  EXPECT_TRUE(r.capped);
  EXPECT_EQ(r.obtained, 0u);
}

}  // namespace
