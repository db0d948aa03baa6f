// The sliding window of received counters of one receiving key: a counter
// is new when it lies above the highest accepted or within the window below
// it and was not accepted yet. A bitmap of kWords 64-bit words, used as a
// ring; one word is always being recycled, so the window is one word short
// of the bitmap.
#ifndef CORVANE_SECURE_REPLAY_WINDOW_H
#define CORVANE_SECURE_REPLAY_WINDOW_H

#include <corvane/secure.h>

#include <cstddef>
#include <cstdint>

namespace corvane::secure {

constexpr std::size_t kWindowWords = 64;
constexpr std::uint64_t kReplayWindow = (kWindowWords - 1) * 64;
static_assert(kReplayWindow == secure__replay_window, "the public header states the window");
static_assert(kReplayWindow >= 2048, "at least 2,048 packets");

struct ReplayWindow {
  std::uint64_t top;  // one above the highest counter accepted; 0: none yet
  std::uint64_t bits[kWindowWords];
};

// True when counter c would be accepted. Changes nothing.
bool replay_fresh(const ReplayWindow& w, std::uint64_t c);
// Records c as accepted; c must have passed replay_fresh.
void replay_accept(ReplayWindow* w, std::uint64_t c);

}  // namespace corvane::secure

#endif
