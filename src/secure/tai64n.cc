#include "secure/tai64n.h"

#include <time.h>

#include <cstring>

#include "common/bytes.h"

namespace corvane::secure {
namespace {

constexpr std::uint64_t kTai64Base = (std::uint64_t{1} << 62) + 10;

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
  return std::memcmp(a, b, kTai64nLen) > 0;
}

}  // namespace corvane::secure
