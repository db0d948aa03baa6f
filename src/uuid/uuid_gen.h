// UUID generation internals: the time stamp rule, the monotonic adjustment
// against the host's last-identifier file, and the seams through which tests
// steer the clock and the file's path.
#ifndef CORVANE_UUID_UUID_GEN_H
#define CORVANE_UUID_UUID_GEN_H

#include <corvane/uuid.h>
#include <sys/time.h>

#include <cstdint>

namespace corvane::uuid {

// The last-identifier file shared by every generating process of the host.
inline constexpr const char* kLastUuidPath = "/tmp/last_uuid";

struct Stamp {
  std::uint32_t time_high;
  std::uint16_t time_low;
};

// The stamp of a clock reading: ticks of 4 us since 1980-01-01 00:00:00 UTC,
// divided by 65535 for time_high (taken modulo 2^32, so the field wraps), and
// the reading's tick within its second, modulo 65536, for time_low.
Stamp stamp_from_clock(long long seconds, long microseconds);

// Makes the stamp of *uuid later than the last one on the host (or, when the
// file cannot be used, the last one of this process) and records it.
void check_uuid(uuid_t* uuid);

// Test seams. A null reader restores gettimeofday; a null path restores
// kLastUuidPath (a path is copied; one longer than 4095 bytes is refused and
// leaves the path as it was, reported by false).
using ClockReader = int (*)(struct timeval* tv);
void set_clock_reader(ClockReader reader);
bool set_last_uuid_path(const char* path);

// Forgets the process's last stamp, as at start.
void forget_last_stamp();

}  // namespace corvane::uuid

#endif
