// The shared small utilities: 64-bit loads and stores, the bounded text
// builder, the whole-write helper and the descriptor owner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/text_builder.h"
#include "common/unique_fd.h"
#include "common/write_all.h"

namespace {

namespace bytes = corvane::bytes;

TEST(Bytes, SixtyFourBitValuesInBothOrdersAtAnyAddress) {
  struct Case {
    std::uint64_t value;
    unsigned char big_endian[8];
  };
  const Case cases[] = {
      {0x0102030405060708ull, {1, 2, 3, 4, 5, 6, 7, 8}},
      {0xFF00000000000001ull, {0xFF, 0, 0, 0, 0, 0, 0, 1}},
      {0x00000000FFFFFFFFull, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0xFFFFFFFF00000000ull, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    for (std::size_t offset : {0u, 1u, 3u}) {  // odd addresses as well
      unsigned char buf[16] = {};
      bytes::store64_be(buf + offset, c.value);
      EXPECT_EQ(std::memcmp(buf + offset, c.big_endian, 8), 0);
      EXPECT_EQ(bytes::load64_be(buf + offset), c.value);
      bytes::store64(buf + offset, c.value);
      EXPECT_EQ(bytes::load64(buf + offset), c.value);
      // Host order is big-endian order reversed on a little-endian host.
      const std::uint64_t as_big = bytes::load64_be(buf + offset);
      EXPECT_EQ(as_big, bytes::kHostLittleEndian ? bytes::swap64(c.value) : c.value);
    }
  }
  static_assert(bytes::swap64(0x0102030405060708ull) == 0x0807060504030201ull);
}

// A value written by a host of either order reads back the same, whichever
// order this host has: `swap` names a writer of the other order, the
// little-endian loads name the order itself.
TEST(Bytes, LoadsInTheWritersOrderAtAnyAddress) {
  const unsigned char big[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  const unsigned char little[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  const struct {
    const char* writer;
    const unsigned char* bytes;
    bool foreign;  // to this host
  } cases[] = {
      {"big-endian", big, bytes::kHostLittleEndian},
      {"little-endian", little, !bytes::kHostLittleEndian},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writer);
    for (std::size_t offset : {0u, 1u, 3u}) {
      unsigned char buf[16] = {};
      std::memcpy(buf + offset, c.bytes, 8);
      const unsigned char* at = buf + offset;
      EXPECT_EQ(bytes::load64(at, c.foreign), 0x0102030405060708ull);
      // The narrower fields of a writer of this order: its first bytes.
      const bool is_big = c.bytes == big;
      EXPECT_EQ(bytes::load32(at, c.foreign), is_big ? 0x01020304u : 0x05060708u);
      EXPECT_EQ(bytes::load16(at, c.foreign), is_big ? 0x0102 : 0x0708);
    }
  }
  for (std::size_t offset : {0u, 1u, 3u}) {
    unsigned char buf[16] = {};
    bytes::store64_le(buf + offset, 0x0102030405060708ull);
    EXPECT_EQ(std::memcmp(buf + offset, little, 8), 0);
    EXPECT_EQ(bytes::load64_le(buf + offset), 0x0102030405060708ull);
    bytes::store32_le(buf + offset, 0x05060708u);
    EXPECT_EQ(std::memcmp(buf + offset, little, 4), 0);
    EXPECT_EQ(bytes::load32_le(buf + offset), 0x05060708u);
  }
}

TEST(TextBuilder, StopsOneShortOfTheCapacityWhateverIsAppended) {
  struct Case {
    std::size_t cap;
    const char* expected;
  };
  // "ab" + "cdef"(at most 3) + 255 + ff: "abcde255ff" when nothing is cut.
  const Case cases[] = {{1, ""}, {2, "a"}, {5, "abcd"}, {7, "abcde2"}, {11, "abcde255ff"}, {40, "abcde255ff"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    std::vector<char> buf(c.cap + 1, '#');
    corvane::TextBuilder t(buf.data(), c.cap);
    t.text("ab").text("cdefgh", 3).decimal(255).hex(255);
    t.terminate();
    EXPECT_EQ(t.size(), std::strlen(c.expected));
    EXPECT_STREQ(buf.data(), c.expected);
    EXPECT_EQ(buf[c.cap], '#') << "wrote past the capacity";
  }
  char none = '#';
  corvane::TextBuilder empty(&none, 0);
  empty.text("x").decimal(1);
  empty.terminate();
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(none, '#');
}

TEST(TextBuilder, NumbersWithoutPaddingOrPrefix) {
  struct Case {
    std::uint64_t value;
    const char* decimal;
    const char* hex;
  };
  const Case cases[] = {{0, "0", "0"},
                        {10, "10", "a"},
                        {0x12001F, "1179679", "12001f"},
                        {UINT64_MAX, "18446744073709551615", "ffffffffffffffff"}};
  for (const Case& c : cases) {
    char buf[64];
    corvane::TextBuilder d(buf, sizeof buf);
    d.decimal(c.value).text(" ").hex(c.value);
    d.terminate();
    EXPECT_EQ(std::string(buf), std::string(c.decimal) + " " + c.hex);
  }
}

// Reads everything from fd until end of file, slowly, so that a writer
// fills the pipe and waits.
std::string drain_slowly(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
    const timespec pause = {0, 50 * 1000};
    nanosleep(&pause, nullptr);
  }
  return out;
}

void interrupt(int) {}

// A signal without restart interrupts the waiting writes: some come back
// short, some fail with EINTR before writing anything.
TEST(WriteAll, WritesEverythingThroughShortAndInterruptedWritesAndKeepsErrno) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string data(4 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    close(p[1]);
    const std::string got = drain_slowly(p[0]);
    _exit(got == data ? 0 : 1);
  }
  close(p[0]);
  // The handler stays installed to the end of the process: a tick that is
  // still on its way when the timer stops (valgrind delivers signals late)
  // must not meet the default action, which ends the process.
  struct sigaction act = {};
  act.sa_handler = interrupt;
  sigemptyset(&act.sa_mask);
  act.sa_flags = 0;  // no restart
  sigaction(SIGALRM, &act, nullptr);
  const itimerval every = {{0, 5000}, {0, 5000}};
  setitimer(ITIMER_REAL, &every, nullptr);
  errno = EDOM;
  const bool ok = corvane::write_all(p[1], data.data(), data.size());
  const int after = errno;
  const itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  EXPECT_TRUE(ok);
  EXPECT_EQ(after, EDOM);
  close(p[1]);
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader got other bytes";
}

TEST(WriteAll, ReportsADescriptorThatTakesNoMore) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  errno = 0;
  EXPECT_FALSE(corvane::write_all(p[1], "x", 1));
  EXPECT_EQ(errno, EPIPE);
  sigaction(SIGPIPE, &old, nullptr);
  close(p[1]);
  errno = 0;
  EXPECT_FALSE(corvane::write_all(p[1], "x", 1));
  EXPECT_EQ(errno, EBADF);
}

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceAndHandsOver) {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    corvane::UniqueFd a(fd);
    corvane::UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), fd);
    corvane::UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), fd);
    EXPECT_TRUE(is_open(fd));
  }
  EXPECT_FALSE(is_open(fd)) << "the owner did not close it";

  const int kept = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  {
    corvane::UniqueFd d(kept);
    EXPECT_EQ(d.release(), kept);
  }
  EXPECT_TRUE(is_open(kept)) << "a released descriptor was closed";
  corvane::UniqueFd e(kept);
  const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  e.reset(other);
  EXPECT_FALSE(is_open(kept));
  EXPECT_EQ(e.get(), other);
}

}  // namespace
