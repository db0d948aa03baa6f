/*
 * Stamps are written from the real-time clock or a given Unix time, then ordered either as raw
 * bytes or folded into one 64-bit number.
 */
#include "secure/tai64n.h"

#include <time.h>

#include <cstring>

#include "common/bytes.h"

namespace corvane::secure {
namespace {

constexpr std::uint64_t kTai64Base = (std::uint64_t{1} << 62) + 10;
constexpr std::uint64_t kTai64Label = std::uint64_t{1} << 62;
constexpr unsigned kPackedNanoBits = 30;
constexpr std::uint64_t kPackedMaxSeconds = (std::uint64_t{1} << 34) - 1;
constexpr std::uint32_t kPackedMaxNanos = (std::uint32_t{1} << kPackedNanoBits) - 1;

}  // namespace

void tai64n_from_unix(std::uint64_t seconds, std::uint32_t nanoseconds, std::uint8_t out[kTai64nLen]) {
  bytes::store64_be(out, kTai64Base + seconds);
  bytes::store32_be(out + 8, nanoseconds);
}

void tai64n_now(std::uint8_t out[kTai64nLen]) {
  struct timespec ts = {};
  clock_gettime(CLOCK_REALTIME, &ts);
  tai64n_from_unix(static_cast<std::uint64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec), out);
}

bool tai64n_later(const std::uint8_t a[kTai64nLen], const std::uint8_t b[kTai64nLen]) {
  // Equal stamps give false, so a repeated stamp is not later.
  return std::memcmp(a, b, kTai64nLen) > 0;
}

std::uint64_t tai64n_packed(const std::uint8_t stamp[kTai64nLen]) {
  const std::uint64_t label = bytes::load64_be(stamp);
  // Without the test, a label below 2^62 would wrap to a huge count and clamp to the latest stamp,
  // not the earliest.
  std::uint64_t seconds = label < kTai64Label ? 0 : label - kTai64Label;
  std::uint32_t nanos = bytes::load32_be(stamp + 8);
  if (label < kTai64Label) nanos = 0;
  if (seconds > kPackedMaxSeconds) {
    seconds = kPackedMaxSeconds;
    // Nanoseconds rise too, or this could pack below an in-range stamp of the last second.
    nanos = kPackedMaxNanos;
  }
  // A larger value would spill into the seconds' bits.
  if (nanos > kPackedMaxNanos) nanos = kPackedMaxNanos;
  // Unix second 0 with 5 ns gives 10 * 2^30 + 5 = 10737418245.
  return seconds << kPackedNanoBits | nanos;
}

}  // namespace corvane::secure
