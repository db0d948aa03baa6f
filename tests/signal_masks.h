// Test helpers: the process's signal mask, and comparing two masks.
#ifndef CORVANE_TESTS_SIGNAL_MASKS_H
#define CORVANE_TESTS_SIGNAL_MASKS_H

#include <signal.h>

namespace corvane::test {

inline sigset_t current_mask() {
  sigset_t m;
  sigprocmask(SIG_SETMASK, nullptr, &m);
  return m;
}

inline bool same_mask(const sigset_t& a, const sigset_t& b) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&a, sig) != sigismember(&b, sig)) return false;
  }
  return true;
}

}  // namespace corvane::test

#endif
