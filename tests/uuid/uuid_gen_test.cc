// UUID generation: the stamp rule on a steered clock, the monotonic
// adjustment through the last-identifier file, files that must not be used,
// the host identity, and many processes generating at once on the real clock.
#include <corvane/pfm.h>
#include <corvane/socket.h>
#include <dirent.h>
#include <corvane/uuid.h>
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fault_stream.h"
#include "private_tmp.h"
#include "uuid/uuid_gen.h"

namespace {

namespace gen = corvane::uuid;

struct timeval steered_reading = {};

int steered_clock(struct timeval* tv) {
  *tv = steered_reading;
  return 0;
}

// Sets the steered clock to a UTC date and time.
void set_clock(int year, int month, int day, int hour, int minute, int second, long usec) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  steered_reading.tv_sec = timegm(&tm);
  steered_reading.tv_usec = usec;
}

std::uint64_t stamp_of(const uuid_t& u) { return (std::uint64_t{u.time_high} << 16) | u.time_low; }

std::string read_file(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

void write_file(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

// The 16-byte file content that holds a stamp.
std::string file_bytes(std::uint32_t time_high, std::uint16_t time_low) {
  std::string b(16, '\0');
  b[0] = static_cast<char>(time_high >> 24);
  b[1] = static_cast<char>(time_high >> 16);
  b[2] = static_cast<char>(time_high >> 8);
  b[3] = static_cast<char>(time_high);
  b[4] = static_cast<char>(time_low >> 8);
  b[5] = static_cast<char>(time_low);
  return b;
}

// A private directory for the last-identifier file, the steered clock, and
// a process that has generated nothing yet.
class UuidGen : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-uuid-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/last_uuid";
    ASSERT_TRUE(gen::set_last_uuid_path(path_.c_str()));
    gen::set_clock_reader(steered_clock);
    gen::forget_last_stamp();
  }
  void TearDown() override {
    gen::set_clock_reader(nullptr);
    gen::set_last_uuid_path(nullptr);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  uuid_t generate() {
    uuid_t u;
    std::memset(&u, 0xAB, sizeof u);
    uuid__gen(&u);
    return u;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(UuidGen, StampsOfClockReadingsWithAnEmptyFile) {
  struct Case {
    const char* name;
    int date[6];
    long usec;
    std::uint32_t time_high;
    std::uint16_t time_low;
  };
  const Case cases[] = {
      {"2000-01-01 00:00:00.123456", {2000, 1, 1, 0, 0, 0}, 123456, 0x8F827133, 0x7890},
      {"2015-09-05 01:12:06.000000, just before the wrap", {2015, 9, 5, 1, 12, 6}, 0, 0xFFFFFFFC, 0x0000},
      {"2015-09-05 01:12:07.000000, just after the wrap", {2015, 9, 5, 1, 12, 7}, 0, 0x00000000, 0x0000},
      {"2020-01-01 00:00:00.400000", {2020, 1, 1, 0, 0, 0}, 400000, 0x1F04E267, 0x86A0},
      {"1980-01-01 00:00:00.000003, the first tick", {1980, 1, 1, 0, 0, 0}, 3, 0, 0},
      {"1979-12-31 23:59:59.000000, before the epoch", {1979, 12, 31, 23, 59, 59}, 0, 0xFFFFFFFD, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path_.c_str());
    gen::forget_last_stamp();
    set_clock(c.date[0], c.date[1], c.date[2], c.date[3], c.date[4], c.date[5], c.usec);
    const uuid_t u = generate();
    EXPECT_EQ(u.time_high, c.time_high);
    EXPECT_EQ(u.time_low, c.time_low);
    EXPECT_EQ(u.reserved, 0);
    EXPECT_EQ(read_file(path_), file_bytes(c.time_high, c.time_low));
  }
}

TEST_F(UuidGen, CreatesTheFileWithMode0666WhateverTheUmask) {
  const mode_t old = umask(077);
  set_clock(2000, 1, 1, 0, 0, 0, 123456);
  generate();
  umask(old);
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(st.st_size, 16);
  // The descriptor does not outlive the call.
  const int probe = open("/dev/null", O_RDONLY);
  for (int fd = 3; fd < probe; ++fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0) {
      EXPECT_NE(std::string(target, static_cast<std::size_t>(n)), path_) << "fd " << fd;
    }
  }
  close(probe);
}

// A clock that stands still, goes back or repeats a tick gives one tick after
// the last stamp; the carry out of time_low goes into time_high, and from the
// top of time_high to 0, after which the clock is followed again.
TEST_F(UuidGen, AdjustsNotLaterReadingsOneTickAfterTheLast) {
  struct Step {
    const char* name;
    const char* file;  // stamp placed in the file first, or null
    std::uint32_t file_high;
    std::uint16_t file_low;
    int date[6];
    long usec;
    std::uint32_t time_high;
    std::uint16_t time_low;
  };
  const Step steps[] = {
      {"first reading", nullptr, 0, 0, {2020, 1, 1, 0, 0, 0}, 400000, 0x1F04E267, 0x86A0},
      {"same 4-us tick", nullptr, 0, 0, {2020, 1, 1, 0, 0, 0}, 400003, 0x1F04E267, 0x86A1},
      {"clock went back", nullptr, 0, 0, {2019, 1, 1, 0, 0, 0}, 0, 0x1F04E267, 0x86A2},
      {"clock moved on", nullptr, 0, 0, {2020, 1, 1, 0, 0, 0}, 400020, 0x1F04E267, 0x86A5},
      {"carry out of time_low", "", 0x1F04E267, 0xFFFF, {2020, 1, 1, 0, 0, 0}, 400020, 0x1F04E268, 0x0000},
      {"saturated stamp of an older generator", "", 0xFFFFFFFF, 0xFFFE, {2020, 1, 1, 0, 0, 0}, 400000,
       0xFFFFFFFF, 0xFFFF},
      {"carry from the top of time_high", nullptr, 0, 0, {2020, 1, 1, 0, 0, 0}, 400000, 0x00000000, 0x0000},
      {"then the clock again", nullptr, 0, 0, {2020, 1, 1, 0, 0, 0}, 400000, 0x1F04E267, 0x86A0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.file != nullptr) write_file(path_, file_bytes(s.file_high, s.file_low));
    set_clock(s.date[0], s.date[1], s.date[2], s.date[3], s.date[4], s.date[5], s.usec);
    const uuid_t u = generate();
    EXPECT_EQ(u.time_high, s.time_high);
    EXPECT_EQ(u.time_low, s.time_low);
    EXPECT_EQ(read_file(path_), file_bytes(s.time_high, s.time_low)) << "the file holds the stamp";
  }
}

TEST_F(UuidGen, LastStampAtTheTopWrapsToZeroThenFollowsTheClock) {
  write_file(path_, file_bytes(0xFFFFFFFF, 0xFFFF));
  set_clock(2020, 1, 1, 0, 0, 0, 400000);
  const uuid_t first = generate();
  EXPECT_EQ(first.time_high, 0u);
  EXPECT_EQ(first.time_low, 0u);
  const uuid_t second = generate();
  EXPECT_EQ(second.time_high, 0x1F04E267u);
  EXPECT_EQ(second.time_low, 0x86A0u);
}

// A file that is new or shorter than 16 bytes is not compared against, not
// even against this process's own last stamp.
TEST_F(UuidGen, ShortFileSkipsTheComparison) {
  set_clock(2020, 1, 1, 0, 0, 0, 400000);
  generate();
  for (const char* content : {"", "\x1F\x04\xE2\x67\x86\xA0"}) {
    SCOPED_TRACE(std::strlen(content));
    write_file(path_, content);
    set_clock(2000, 1, 1, 0, 0, 0, 123456);
    const uuid_t u = generate();
    EXPECT_EQ(u.time_high, 0x8F827133u);
    EXPECT_EQ(u.time_low, 0x7890u);
  }
}

// Whatever stands at the path instead of a regular file is left alone and
// not written through; generation still succeeds, increasing within the
// process.
TEST_F(UuidGen, UsesNoLinkAndNoOtherKindOfFile) {
  enum class Kind { kLinkToFile, kDanglingLink, kDirectory, kFifo };
  struct Case {
    const char* name;
    Kind kind;
  };
  const Case cases[] = {
      {"link to a regular file", Kind::kLinkToFile},
      {"dangling link", Kind::kDanglingLink},
      {"directory", Kind::kDirectory},
      {"fifo", Kind::kFifo},
  };
  const std::string target = dir_ + "/target";
  const std::string target_content = "sixteen bytes!!!";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cmd = "rm -rf '" + path_ + "' '" + target + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    switch (c.kind) {
      case Kind::kLinkToFile:
        write_file(target, target_content);
        ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
        break;
      case Kind::kDanglingLink:
        ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
        break;
      case Kind::kDirectory:
        ASSERT_EQ(mkdir(path_.c_str(), 0777), 0);
        break;
      case Kind::kFifo:
        ASSERT_EQ(mkfifo(path_.c_str(), 0666), 0);
        break;
    }
    gen::forget_last_stamp();
    set_clock(2020, 1, 1, 0, 0, 0, 400000);
    const uuid_t a = generate();
    const uuid_t b = generate();
    set_clock(2019, 1, 1, 0, 0, 0, 0);
    const uuid_t c2 = generate();
    EXPECT_EQ(stamp_of(a), (std::uint64_t{0x1F04E267} << 16) | 0x86A0);
    EXPECT_EQ(stamp_of(b), stamp_of(a) + 1);
    EXPECT_EQ(stamp_of(c2), stamp_of(a) + 2);

    struct stat st;
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    switch (c.kind) {
      case Kind::kLinkToFile:
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(read_file(target), target_content) << "nothing written through the link";
        break;
      case Kind::kDanglingLink:
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_NE(access(target.c_str(), F_OK), 0) << "no file made through the link";
        break;
      case Kind::kDirectory:
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        break;
      case Kind::kFifo:
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        break;
    }
  }
}

// The family and host part come from the socket layer's host identity.
TEST_F(UuidGen, CarriesTheHostIdentity) {
  std::uint32_t count = 32;
  std::uint16_t families[32];
  status_t st = 1;
  socket__valid_families(&count, families, &st);
  socket_netaddr netaddr = {};
  std::uint32_t netaddr_len = 0;
  bool found = false;
  for (std::uint32_t i = 0; i < count && !found; ++i) {
    netaddr_len = sizeof netaddr;
    socket__inq_my_netaddr(families[i], &netaddr, &netaddr_len, &st);
    found = st == 0;
  }
  set_clock(2020, 1, 1, 0, 0, 0, 400000);
  const uuid_t u = generate();
  std::uint8_t expected[7] = {};
  std::uint8_t expected_family = 0;
  if (found) {
    struct sockaddr addr = {};
    std::uint32_t addr_len = 0;
    socket__set_netaddr(&addr, &addr_len, &netaddr, netaddr_len, &st);
    socket_hostid host = {};
    std::uint32_t host_len = sizeof host;
    socket__inq_hostid(&addr, addr_len, &host, &host_len, &st);
    std::uint8_t raw[sizeof host];
    std::memcpy(raw, &host, sizeof raw);
    std::uint16_t family;
    std::memcpy(&family, raw, 2);
    expected_family = static_cast<std::uint8_t>(family);
    const std::size_t n = std::min<std::size_t>(host_len - 2, 7);
    std::memcpy(expected, raw + 2, n);
    EXPECT_EQ(expected_family, 2) << "the Internet family";
  }
  EXPECT_EQ(u.family, expected_family);
  EXPECT_EQ(std::memcmp(u.host_part, expected, 7), 0);
  const uuid_t again = generate();
  EXPECT_EQ(again.family, u.family);
  EXPECT_EQ(std::memcmp(again.host_part, u.host_part, 7), 0);
}

// The real path and the real clock, as every process of the host uses them,
// in a child with a /tmp of its own: the machine's file is never touched.
// Returns what went wrong, or null.
const char* share_the_file_at_its_real_path() {
  if (access(gen::kLastUuidPath, F_OK) == 0) return "the private /tmp is not empty";
  uuid_t a, b;
  uuid__gen(&a);
  uuid__gen(&b);
  if (stamp_of(b) <= stamp_of(a)) return "stamps do not increase";
  struct stat st;
  if (lstat(gen::kLastUuidPath, &st) != 0 || !S_ISREG(st.st_mode)) return "no regular file at the real path";
  if ((st.st_mode & 07777) != 0666) return "a new file is not mode 0666";
  const std::string content = read_file(gen::kLastUuidPath);
  if (content != file_bytes(b.time_high, b.time_low)) return "the file does not hold the last stamp";
  return nullptr;
}

TEST(UuidGenRealDeathTest, SharesTheHostsFileAtItsRealPath) {
  if (!corvane::test::private_tmp_allowed()) GTEST_SKIP() << "no private /tmp on this machine";
  EXPECT_EXIT(
      {
        if (!corvane::test::enter_private_tmp()) _exit(3);
        corvane::test::exit_with_check(share_the_file_at_its_real_path());
      },
      ::testing::ExitedWithCode(0), "");
}

// Whether another process can take the whole-file write lock on path now.
[[gnu::noinline]] bool another_process_can_lock(const char* path) {
  const pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "fork: %s\n", std::strerror(errno));
    return false;
  }
  if (pid == 0) {
    const int fd = open(path, O_RDWR);
    // No file yet (every generation so far faulted before making it): no
    // lock to hold either.
    if (fd < 0) _exit(errno == ENOENT ? 0 : 2);
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    _exit(fcntl(fd, F_SETLK, &lk) == 0 ? 0 : 3);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  std::fprintf(stderr, "lock check: status %#x\n", static_cast<unsigned>(status));
  return false;
}

constexpr int kFaultsWanted = 2000;
const char* interrupted_path = nullptr;
int landings = 0;
int lock_held_at_landing = 0;

void generate_one() {
  uuid_t u;
  uuid__gen(&u);
}

// Every 16th landing asks another process to take the lock.
void check_lock_at_landing() {
  if (++landings % 16 == 0 && !another_process_can_lock(interrupted_path)) ++lock_held_at_landing;
}

// Generates under a stream of SIGINTs, each arriving as a fault wherever
// generation is, until kFaultsWanted faults have landed. Returns what went
// wrong, or null.
const char* generate_under_interrupts(const char* path) {
  interrupted_path = path;
  const int before = corvane::test::open_descriptors();
  corvane::test::FaultStream stream;
  stream.work = generate_one;
  stream.on_landing = check_lock_at_landing;
  stream.faults_wanted = kFaultsWanted;
  stream.seconds = 60;
  const int faults = corvane::test::run_under_interrupts(stream);
  std::fprintf(stderr, "%d faults\n", faults);
  if (faults < kFaultsWanted) return "too few faults arrived";
  if (pfm__fault_inh_count != 0) return "faults left inhibited";
  const int leaked = corvane::test::open_descriptors() - before;
  const bool lockable = another_process_can_lock(path);
  std::fprintf(stderr, "%d descriptors left open; lock held after %d of %d landings checked%s\n", leaked,
               lock_held_at_landing, kFaultsWanted / 16, lockable ? "" : " and at the end");
  if (leaked != 0) return "descriptors left open";
  if (lock_held_at_landing != 0 || !lockable) return "the lock was left held";
  return nullptr;
}

// In a child process of its own, under a stream of interrupts.
class UuidGenDeathTest : public UuidGen {};

TEST_F(UuidGenDeathTest, FaultsDuringGenerationLeaveNoDescriptorAndNoLock) {
  gen::set_clock_reader(nullptr);
  EXPECT_EXIT(
      {
        corvane::test::exit_with_check(generate_under_interrupts(path_.c_str()));
      },
      ::testing::ExitedWithCode(0), "faults");
}

// Holds the whole-file lock on path in a child process until `release` is
// readable; returns the child's pid once the lock is held, or -1.
pid_t hold_lock(const char* path, int release) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // Never outlives a test that fails to release it.
    alarm(30);
    const int fd = open(path, O_RDWR | O_CREAT, 0666);
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLK, &lk) != 0) _exit(2);
    if (write(ready[1], "x", 1) != 1) _exit(3);
    char c;
    (void)!read(release, &c, 1);
    _exit(0);
  }
  close(ready[1]);
  char c;
  const bool held = pid > 0 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
  return held ? pid : -1;
}

[[gnu::noinline]] status_t fault_while_generating() {
  // A fault may unwind through here: no objects with destructors.
  pfm__crec_t rec;
  const status_t st = pfm__cleanup(&rec);
  if (st != pfm__cleanup_set) {
    pfm__enable_faults();
    return st;
  }
  uuid_t u;
  uuid__gen(&u);
  status_t released = 0;
  pfm___rls_cleanup(&rec, &released);
  return 0;
}

// Returns what went wrong, or null.
const char* interrupt_the_wait(const char* path) {
  pfm__init(1);
  // A wait that no interrupt can end would never end: this alarm's default
  // action ends the process then.
  alarm(20);
  int release[2];
  if (pipe(release) != 0) return "no pipe";
  const pid_t holder = hold_lock(path, release[0]);
  if (holder < 0) return "the lock could not be taken first";
  const int before = corvane::test::open_descriptors();
  // An interrupt a while into the wait.
  timer_t timer;
  struct sigevent ev = {};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = SIGINT;
  if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) return "no timer";
  const struct itimerspec once = {{0, 0}, {0, 200 * 1000 * 1000}};
  timer_settime(timer, 0, &once, nullptr);
  const status_t st = fault_while_generating();
  timer_delete(timer);
  if (st != 0x0012001F) return "the interrupt did not arrive as a fault during the wait";
  if (corvane::test::open_descriptors() != before) return "the descriptor was left open";
  // Released, the lock is taken at once by the next generation.
  if (write(release[1], "x", 1) != 1) return "the holder cannot be told";
  int status = 0;
  waitpid(holder, &status, 0);
  if (fault_while_generating() != 0) return "generation after the wait failed";
  if (corvane::test::open_descriptors() != before) return "a descriptor was left open";
  return nullptr;
}

// A generation waiting for a lock that another process holds can be
// interrupted, and the interrupt leaves nothing open.
TEST_F(UuidGenDeathTest, InterruptWhileWaitingForTheLockLeavesNothingOpen) {
  gen::set_clock_reader(nullptr);
  EXPECT_EXIT(
      {
        corvane::test::exit_with_check(interrupt_the_wait(path_.c_str()));
      },
      ::testing::ExitedWithCode(0), "");
}

// Many processes at once on the real clock: every stamp distinct, each
// process's stamps strictly increasing.
TEST(UuidGenProcesses, SixteenProcessesAtOnceNeverRepeatAStamp) {
  constexpr int kProcesses = 16;
  constexpr int kEach = 5000;
  char tmpl[] = "/tmp/corvane-uuid-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/last_uuid";
  ASSERT_TRUE(gen::set_last_uuid_path(path.c_str()));

  const std::size_t bytes = sizeof(std::uint64_t) * kProcesses * kEach;
  void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* stamps = static_cast<std::uint64_t*>(mem);
  int start[2];
  ASSERT_EQ(pipe(start), 0);

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(start[1]);
      char c;
      // Wait until every process exists, then go.
      if (read(start[0], &c, 1) != 0) _exit(3);
      for (int i = 0; i < kEach; ++i) {
        uuid_t u;
        uuid__gen(&u);
        stamps[static_cast<std::size_t>(p) * kEach + static_cast<std::size_t>(i)] = stamp_of(u);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  close(start[0]);
  close(start[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  for (int p = 0; p < kProcesses; ++p) {
    const std::uint64_t* mine = stamps + static_cast<std::size_t>(p) * kEach;
    for (int i = 1; i < kEach; ++i) {
      ASSERT_GT(mine[i], mine[i - 1]) << "process " << p << " generation " << i;
    }
  }
  std::vector<std::uint64_t> all(stamps, stamps + kProcesses * kEach);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a stamp was handed out twice";
  EXPECT_NE(all.front(), 0u);

  munmap(mem, bytes);
  gen::set_last_uuid_path(nullptr);
  std::string cmd = "rm -rf '" + dir + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
