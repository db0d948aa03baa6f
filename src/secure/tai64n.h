// TAI64N time stamps, the 12 bytes an initiation carries so that a
// responder can refuse one not newer than the last it accepted from the same
// key: 8 bytes big-endian of 2^62 + 10 + the Unix seconds (the TAI64 label;
// the 10 is the TAI - UTC offset of 1970, leap seconds since are not
// counted), then 4 bytes big-endian of nanoseconds. Later times compare
// greater byte by byte.
#ifndef CORVANE_SECURE_TAI64N_H
#define CORVANE_SECURE_TAI64N_H

#include <cstddef>
#include <cstdint>

namespace corvane::secure {

constexpr std::size_t kTai64nLen = 12;

// The stamp of a Unix time.
void tai64n_from_unix(std::uint64_t seconds, std::uint32_t nanoseconds, std::uint8_t out[kTai64nLen]);
// The stamp of the real-time clock now.
void tai64n_now(std::uint8_t out[kTai64nLen]);
// True when a is later than b.
bool tai64n_later(const std::uint8_t a[kTai64nLen], const std::uint8_t b[kTai64nLen]);

// The stamp as one number that orders as the stamps do, so that it can be
// compared and replaced in one atomic step: 34 bits of seconds since the
// label 2^62 (until the year 2514), 30 of nanoseconds. A stamp outside that
// range is clamped to its nearest end (a peer's clock gone wild compares as
// the earliest or the latest stamp); 0 is no later than any stamp.
std::uint64_t tai64n_packed(const std::uint8_t stamp[kTai64nLen]);

}  // namespace corvane::secure

#endif
