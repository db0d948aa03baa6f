// UUID generation: a 4-us time stamp kept strictly increasing across the
// processes of a host through a small locked file, and the host's network
// identity, asked of the socket layer once per process.
#include "uuid/uuid_gen.h"

#include <corvane/pfm.h>
#include <corvane/socket.h>
#include <corvane/uuid.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"

namespace corvane::uuid {
namespace {

constexpr long long kSecondsFrom1970To1980 = 315532800;
constexpr double kTicksPerSecond = 250000.0;
constexpr double kTicksPerTimeHigh = 65535.0;
constexpr double kTwoTo32 = 4294967296.0;
constexpr std::size_t kFileBytes = 16;
constexpr std::size_t kMaxPath = 4096;
constexpr std::uint32_t kFamilyCapacity = 32;
constexpr std::size_t kHostPartBytes = sizeof(uuid_t{}.host_part);

// Process-wide state, zero at start. Generation is for one thread at a time.
Stamp last_uuid = {};
socket_hostid host = {};
std::int32_t dlen = 0;

ClockReader clock_reader = nullptr;
char last_uuid_path[kMaxPath] = "/tmp/last_uuid";

int read_clock(struct timeval* tv) {
  return clock_reader != nullptr ? clock_reader(tv) : gettimeofday(tv, nullptr);
}

// Asks for the file type alone: a full stat of the descriptor measurably
// slows the read and write that follow it on ext4.
bool is_regular_file(int fd) {
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE, &sx) == 0 && (sx.stx_mask & STATX_TYPE) != 0) {
    return S_ISREG(sx.stx_mode);
  }
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// The file lives in a directory that every user may write to, so a link
// planted there is never followed and only a regular file is used. Its mode
// stays 0666: sharing the stamp between users is the point of it.
int open_last_file() {
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  int fd = open(last_uuid_path, kFlags);
  if (fd < 0 && errno == ENOENT) {
    fd = open(last_uuid_path, kFlags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      // Widen what the umask narrowed, on the file just made, not by name.
      (void)fchmod(fd, 0666);
    } else if (errno == EEXIST) {
      // Another process made it in between: use theirs.
      fd = open(last_uuid_path, kFlags);
    }
  }
  if (fd < 0) return -1;
  if (!is_regular_file(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Takes the whole-file write lock without waiting: 1 taken, 0 held by
// another process, -1 an error.
int try_lock_whole_file(int fd) {
  struct flock lk = {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;
  if (fcntl(fd, F_SETLK, &lk) == 0) return 1;
  return errno == EAGAIN || errno == EACCES ? 0 : -1;
}

// Waits for the whole-file write lock.
bool lock_whole_file(int fd) {
  struct flock lk = {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;
  for (;;) {
    if (fcntl(fd, F_SETLKW, &lk) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool not_later(const Stamp& s, const Stamp& last) {
  return s.time_high < last.time_high || (s.time_high == last.time_high && s.time_low <= last.time_low);
}

// One tick after the last stamp; time_high carries modulo 2^32.
Stamp one_tick_after(const Stamp& last) {
  Stamp next = last;
  next.time_low = static_cast<std::uint16_t>(last.time_low + 1);
  if (next.time_low == 0) next.time_high = last.time_high + 1;
  return next;
}

void probe_host() {
  std::uint32_t count = kFamilyCapacity;
  std::uint16_t families[kFamilyCapacity];
  status_t st = 0;
  socket__valid_families(&count, families, &st);
  if (count > kFamilyCapacity) count = kFamilyCapacity;

  socket_netaddr netaddr = {};
  std::uint32_t netaddr_len = 0;
  bool found = false;
  for (std::uint32_t i = 0; i < count && !found; ++i) {
    netaddr_len = sizeof netaddr;
    socket__inq_my_netaddr(families[i], &netaddr, &netaddr_len, &st);
    found = st == 0;
  }
  if (!found) return;

  struct sockaddr addr = {};
  std::uint32_t addr_len = 0;
  socket__set_netaddr(&addr, &addr_len, &netaddr, netaddr_len, &st);
  std::memset(&host, 0, sizeof host);
  std::uint32_t host_len = sizeof host;
  socket__inq_hostid(&addr, addr_len, &host, &host_len, &st);
  dlen = static_cast<std::int32_t>(host_len) - 2;
}

void fill_host(uuid_t* uuid) {
  std::uint8_t raw[sizeof host];
  std::memcpy(raw, &host, sizeof raw);
  // The family field is 16 bits in host order; the UUID keeps its low byte.
  uuid->family = static_cast<std::uint8_t>(bytes::load16(raw));
  std::memset(uuid->host_part, 0, kHostPartBytes);
  // A length above 7, or a negative one taken as unsigned, counts as 7.
  const std::uint32_t n = static_cast<std::uint32_t>(dlen);
  std::memcpy(uuid->host_part, raw + 2, n < kHostPartBytes ? n : kHostPartBytes);
}

}  // namespace

Stamp stamp_from_clock(long long seconds, long microseconds) {
  const double t = static_cast<double>(seconds - kSecondsFrom1970To1980);
  const long q = microseconds / 4;
  const double x = (t * kTicksPerSecond + static_cast<double>(q)) / kTicksPerTimeHigh;
  // Truncate toward zero, then keep the value modulo 2^32 without converting
  // an out-of-range double (the reading may be before 1980 or far ahead).
  double m = std::fmod(std::trunc(x), kTwoTo32);
  if (m < 0) m += kTwoTo32;
  return Stamp{static_cast<std::uint32_t>(m), static_cast<std::uint16_t>(q)};
}

// A fault may unwind through here: no objects with destructors. The
// descriptor, and with it the host-wide lock, is released by this function's
// own cleanup handler. Faults are inhibited from before open() until after
// close(), except while waiting for a lock that another process holds: no
// fault finds the descriptor held but unrecorded, and none is kept waiting
// behind another process.
void check_uuid(uuid_t* uuid) {
  volatile int fd = -1;
  pfm__crec_t rec;
  status_t fault = pfm__cleanup(&rec);
  if (fault != pfm__cleanup_set) {
    // Faults are inhibited here. Closing the descriptor releases the lock.
    if (fd >= 0) close(fd);
    pfm__enable_faults();
    pfm__signal(&fault);
  }

  pfm__inhibit_faults();
  fd = open_last_file();
  bool locked = false;
  if (fd >= 0) {
    const int taken = try_lock_whole_file(fd);
    if (taken == 0) {
      // The wait may be long; a fault during it lands above.
      pfm__enable_faults();
      locked = lock_whole_file(fd);
      pfm__inhibit_faults();
    } else {
      locked = taken == 1;
    }
  }

  bool compare = true;
  if (locked) {
    unsigned char buf[kFileBytes];
    if (read(fd, buf, sizeof buf) == static_cast<ssize_t>(sizeof buf)) {
      last_uuid = Stamp{bytes::load32_be(buf), bytes::load16_be(buf + 4)};
    } else {
      compare = false;  // a new or empty file
    }
  }

  Stamp s{uuid->time_high, uuid->time_low};
  if (compare && not_later(s, last_uuid)) s = one_tick_after(last_uuid);
  uuid->time_high = s.time_high;
  uuid->time_low = s.time_low;
  last_uuid = s;

  if (locked) {
    // Only the stamp means anything in the file; the other ten bytes are
    // zero, so nothing of the caller's record reaches a world-readable file.
    unsigned char out[kFileBytes] = {};
    bytes::store32_be(out, s.time_high);
    bytes::store16_be(out + 4, s.time_low);
    (void)!pwrite(fd, out, sizeof out, 0);
  }

  status_t released = 0;
  pfm___rls_cleanup(&rec, &released);
  // Closing the descriptor releases the lock.
  if (fd >= 0) close(fd);
  fd = -1;
  pfm__enable_faults();
}

void set_clock_reader(ClockReader reader) { clock_reader = reader; }

bool set_last_uuid_path(const char* path) {
  if (path == nullptr) path = kLastUuidPath;
  const std::size_t n = std::strlen(path);
  if (n >= sizeof last_uuid_path) return false;
  std::memcpy(last_uuid_path, path, n + 1);
  return true;
}

void forget_last_stamp() { last_uuid = Stamp{}; }

}  // namespace corvane::uuid

void uuid__gen(uuid_t* uuid) {
  using namespace corvane::uuid;
  struct timeval tv = {};
  if (read_clock(&tv) != 0) tv = {};
  const Stamp s = stamp_from_clock(static_cast<long long>(tv.tv_sec), static_cast<long>(tv.tv_usec));
  uuid->time_high = s.time_high;
  uuid->time_low = s.time_low;
  check_uuid(uuid);
  if (dlen == 0) {
    // The socket layer's queries allocate and lock inside the C library; a
    // fault in the middle would leave both behind.
    pfm__inhibit_faults();
    probe_host();
    pfm__enable_faults();
  }
  uuid->reserved = 0;
  fill_host(uuid);
}
