// A fault at every instruction of establishing and re-arming a cleanup
// handler. The processor's trap flag stops the establishment after each
// instruction, and the stop numbered k delivers a fault from the trap
// handler, as a fault signal arriving at that instant would. Wherever it
// lands, the list of records must be whole: the outer handler's record is
// the newest again, or, when the fault found the outer one, the list is
// empty, and the inhibition depth is one above the landing record's.
#include <corvane/pfm.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>

#include "pfm/u_pfm.h"

namespace {

#if defined(__x86_64__) && defined(__linux__)

using corvane::pfm::newest_record;

constexpr status_t kStepFault = 0x00120005;
constexpr long kTrapFlag = 0x100;
// Far more stops than an establishment takes, sigsetjmp's system call included.
constexpr long kMaxSteps = 20000;

volatile sig_atomic_t stepping = 0;
volatile long steps_left = 0;

void on_step(int, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  if (stepping == 0) {
    uc->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
    return;
  }
  steps_left = steps_left - 1;
  if (steps_left == 0) {
    stepping = 0;
    // The kernel cleared the trap flag for this handler, and the fault
    // leaves it for good.
    corvane::pfm::signal_in_handler(kStepFault);
  }
}

// Sets the trap flag: the processor stops after every instruction from the
// next one on.
inline void start_stepping(long k) {
  steps_left = k;
  stepping = 1;
  asm volatile("pushfq\n\torq $0x100, (%%rsp)\n\tpopfq" ::: "memory", "cc");
}

// A record no handler owns, planted as a stale next: reaching it means the
// list was published before it was whole.
pfm__crec_t stale;

enum Outcome { kNoFault, kLandedOuter, kLandedInner, kBroken };

// Checks the list as a landing finds it.
Outcome check_landing(Outcome where, const pfm__crec_t* expected_newest) {
  if (newest_record() != expected_newest) return kBroken;
  if (pfm__fault_inh_count != 1) return kBroken;
  return where;
}

// The inner handler: established (or, with rearm, established, faulted and
// re-armed) with the fault at stop k.
[[gnu::noinline]] Outcome inner(long k, bool rearm, pfm__crec_t* outer) {
  // A fault may unwind through here: no objects with destructors.
  pfm__crec_t rec;
  rec.next = &stale;
  rec.saved_inh_count = 77;
  volatile int landings = 0;
  volatile Outcome outcome = kNoFault;
  if (!rearm) start_stepping(k);
  status_t st = pfm__cleanup(&rec);
  stepping = 0;
  if (st != pfm__cleanup_set) {
    landings = landings + 1;
    if (!rearm || landings == 2) {
      outcome = check_landing(kLandedInner, outer);
      pfm__enable_faults();
      return outcome;
    }
    // The first landing of the re-arm case: re-arm with a stale next
    // planted, the fault at stop k.
    rec.next = &stale;
    start_stepping(k);
    status_t reset = 1;
    pfm___reset_cleanup(&rec, &reset);
    stepping = 0;
    status_t released = 0;
    pfm___rls_cleanup(&rec, &released);
    return released == 0 ? kNoFault : kBroken;
  }
  if (rearm) {
    const status_t first = kStepFault;
    pfm__signal(&first);
  }
  status_t released = 0;
  pfm___rls_cleanup(&rec, &released);
  return released == 0 ? kNoFault : kBroken;
}

[[gnu::noinline]] Outcome fault_at_stop(long k, bool rearm) {
  // A fault may unwind through here: no objects with destructors.
  pfm__crec_t outer;
  status_t st = pfm__cleanup(&outer);
  if (st != pfm__cleanup_set) {
    const Outcome o = check_landing(kLandedOuter, nullptr);
    pfm__enable_faults();
    return o;
  }
  const Outcome o = inner(k, rearm, &outer);
  status_t released = 0;
  pfm___rls_cleanup(&outer, &released);
  return released == 0 ? o : kBroken;
}

// Runs a fault at every stop until one comes after the work is done.
// Returns 0, or 1 after saying what went wrong.
int every_stop(bool rearm) {
  struct sigaction sa = {};
  sa.sa_sigaction = on_step;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTRAP, &sa, nullptr);
  // Once without stepping, so that no stop falls in the lazy binding of a
  // library call.
  fault_at_stop(kMaxSteps, rearm);
  int inner_landings = 0, outer_landings = 0;
  for (long k = 1; k <= kMaxSteps; ++k) {
    const Outcome o = fault_at_stop(k, rearm);
    if (o == kBroken) {
      std::fprintf(stderr, "fault at stop %ld unwound through a record that was not whole\n", k);
      return 1;
    }
    if (o == kNoFault) {
      std::fprintf(stderr, "%d inner and %d outer landings\n", inner_landings, outer_landings);
      return inner_landings > 0 && outer_landings > 0 ? 0 : 1;
    }
    ++(o == kLandedInner ? inner_landings : outer_landings);
  }
  std::fprintf(stderr, "the work never ended\n");
  return 1;
}

class PfmEstablishDeathTest : public ::testing::TestWithParam<bool> {};

TEST_P(PfmEstablishDeathTest, FaultAtEveryInstructionFindsTheListWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const bool rearm = GetParam();
  EXPECT_EXIT(_exit(every_stop(rearm)), ::testing::ExitedWithCode(0), "inner and [1-9][0-9]* outer landings");
}

INSTANTIATE_TEST_SUITE_P(EstablishAndRearm, PfmEstablishDeathTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("Rearm") : std::string("Establish");
                         });

#else

TEST(PfmEstablishDeathTest, FaultAtEveryInstructionFindsTheListWhole) {
  GTEST_SKIP() << "stepping by the trap flag is written for x86-64 Linux";
}

#endif

}  // namespace
