#include "secure/replay_window.h"

namespace corvane::secure {
namespace {

constexpr std::uint64_t kBitsPerWord = 64;

std::size_t word_of(std::uint64_t c) { return static_cast<std::size_t>((c / kBitsPerWord) % kWindowWords); }
std::uint64_t bit_of(std::uint64_t c) { return std::uint64_t{1} << (c % kBitsPerWord); }

}  // namespace

bool replay_fresh(const ReplayWindow& w, std::uint64_t c) {
  if (c >= w.top) return true;
  // top - 1 is the highest accepted; c at kReplayWindow below it or more is
  // too old to tell.
  if (w.top - 1 - c >= kReplayWindow) return false;
  return (w.bits[word_of(c)] & bit_of(c)) == 0;
}

void replay_accept(ReplayWindow* w, std::uint64_t c) {
  if (c >= w->top) {
    // The words the window moves past are cleared as they come round; a
    // jump of a whole bitmap or more clears it all.
    const std::uint64_t old_word = w->top == 0 ? 0 : (w->top - 1) / kBitsPerWord;
    const std::uint64_t new_word = c / kBitsPerWord;
    std::uint64_t moved = w->top == 0 ? kWindowWords : new_word - old_word;
    if (moved > kWindowWords) moved = kWindowWords;
    for (std::uint64_t i = 1; i <= moved; ++i) w->bits[(old_word + i) % kWindowWords] = 0;
    w->top = c + 1;
  }
  w->bits[word_of(c)] |= bit_of(c);
}

}  // namespace corvane::secure
