// Test helper: runs some work over and over under a stream of SIGINTs that
// arrive as faults (pfm__init(1)) wherever the work is, each landing in a
// cleanup handler of the helper's own. Meant for a child process: it turns
// the fault signals on for good.
#ifndef CORVANE_TESTS_FAULT_STREAM_H
#define CORVANE_TESTS_FAULT_STREAM_H

#include <corvane/pfm.h>
#include <dirent.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace corvane::test {

// Descriptors this process has open.
[[gnu::noinline]] inline int open_descriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

struct FaultStream {
  void (*work)();                  // what the faults interrupt
  void (*on_landing)() = nullptr;  // run after each landing, faults enabled again, SIGINT held
  int faults_wanted = 1000;
  long period_ns = 37 * 1000;  // an odd period, so that faults fall at every point of the work
  int seconds = 15;            // gives up after this long
};

namespace fault_stream_detail {

[[gnu::noinline]] inline int land_faults(const FaultStream& s, const sigset_t& intr) {
  const std::time_t deadline = std::time(nullptr) + s.seconds;
  volatile int faults = 0;
  // A fault may unwind through here: no objects with destructors.
  while (faults < s.faults_wanted && std::time(nullptr) < deadline) {
    pfm__crec_t rec;
    const status_t st = pfm__cleanup(&rec);
    if (st != pfm__cleanup_set) {
      // The record's own mask, saved at its establishment, holds SIGINT.
      faults = faults + 1;
      pfm__enable_faults();
      if (s.on_landing != nullptr) s.on_landing();
      continue;
    }
    sigprocmask(SIG_UNBLOCK, &intr, nullptr);
    s.work();
    sigprocmask(SIG_BLOCK, &intr, nullptr);
    status_t released = 0;
    pfm___rls_cleanup(&rec, &released);
  }
  return faults;
}

}  // namespace fault_stream_detail

// Runs s.work under the stream until s.faults_wanted faults have landed or
// s.seconds have passed; returns how many landed (-1: no timer). SIGINT is
// let through only while the work runs, and is held again on return.
inline int run_under_interrupts(const FaultStream& s) {
  pfm__init(1);
  sigset_t intr;
  sigemptyset(&intr);
  sigaddset(&intr, SIGINT);
  sigprocmask(SIG_BLOCK, &intr, nullptr);
  timer_t timer;
  struct sigevent ev = {};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = SIGINT;
  if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) return -1;
  const struct itimerspec period = {{0, s.period_ns}, {0, s.period_ns}};
  timer_settime(timer, 0, &period, nullptr);
  const int faults = fault_stream_detail::land_faults(s, intr);
  const struct itimerspec off = {};
  timer_settime(timer, 0, &off, nullptr);
  timer_delete(timer);
  return faults;
}

// Ends a death test's child: status 0 when the check found nothing wrong
// (wrong is null), otherwise status 1 with what went wrong on standard error.
[[noreturn]] inline void exit_with_check(const char* wrong) {
  if (wrong != nullptr) {
    std::fprintf(stderr, "%s\n", wrong);
    _exit(1);
  }
  _exit(0);
}

}  // namespace corvane::test

#endif
