// A fault at every instruction of establishing and re-arming a cleanup
// handler, and of passing a fault on from one handler to the next. The
// processor's trap flag stops the code after each instruction, and the stop
// numbered k delivers a fault from the trap handler, as a fault signal
// arriving at that instant would. Wherever it lands, the list of records
// must be whole: the outer handler's record is the newest again, or, when
// the fault found the outer one, the list is empty, and the inhibition depth
// is one above the landing record's; a fault never finds the list empty
// while a handler is still there to take it; and a fault that comes while a
// jump is on its way to a landing lands there again when it is an interrupt
// and passes that record by when it is any other.
#include <corvane/pfm.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "pfm/u_pfm.h"

namespace {

#if defined(__x86_64__) && defined(__linux__)

using corvane::pfm::landing_record;
using corvane::pfm::newest_record;

constexpr status_t kStepFault = 0x00120005;
constexpr status_t kInterrupt = 0x0012001F;
constexpr status_t kOddAddress = 0x00120001;
constexpr long kTrapFlag = 0x100;
// Far more stops than any path here takes, system calls included.
constexpr long kMaxSteps = 20000;

volatile sig_atomic_t stepping = 0;
volatile long steps_left = 0;
// The fault of stop k: a maskable one (SIGINT) stays pending while the
// stopped code holds SIGINT back and arrives at the first stop that lets it
// through, as a real one would; an unmaskable one (SIGSEGV) arrives at stop
// k whatever the mask.
volatile sig_atomic_t maskable = 0;
volatile sig_atomic_t delivered = 0;
// Where the fault of the stop must land, by the state the stop found.
const pfm__crec_t* volatile expected_landing = nullptr;

// With a jump on its way to a landing, an interrupt lands there again and
// any other fault in the next older handler; otherwise the newest handler
// takes it.
const pfm__crec_t* landing_for(bool interrupt) {
  const pfm__crec_t* on_its_way = landing_record();
  if (on_its_way != nullptr) return interrupt ? on_its_way : on_its_way->next;
  return newest_record();
}

void on_step(int, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  if (stepping == 0) {
    uc->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
    return;
  }
  if (steps_left > 0) steps_left = steps_left - 1;
  if (steps_left != 0) return;
  if (maskable != 0 && sigismember(&uc->uc_sigmask, SIGINT) == 1) return;
  stepping = 0;
  delivered = 1;
  expected_landing = landing_for(maskable != 0);
  // The kernel cleared the trap flag for this handler, and the fault
  // leaves it for good.
  corvane::pfm::take_fault_signal(maskable != 0 ? SIGINT : SIGSEGV);
}

// Sets the trap flag: the processor stops after every instruction from the
// next one on. k 0 runs the path without stopping.
inline void start_stepping(long k) {
  steps_left = k;
  delivered = 0;
  if (k == 0) return;
  stepping = 1;
  asm volatile("pushfq\n\torq $0x100, (%%rsp)\n\tpopfq" ::: "memory", "cc");
}

// A record no handler owns, planted as a stale next: reaching it means the
// list was published before it was whole.
pfm__crec_t stale;

enum Outcome { kNoFault, kLandedOuter, kLandedInner, kBroken };

// Checks the list as a landing of self with status st finds it, and, for the
// fault of a stop, that it landed where it had to with its own status.
Outcome check_landing(Outcome where, const pfm__crec_t* expected_newest, const pfm__crec_t* self, status_t st) {
  if (newest_record() != expected_newest) return kBroken;
  if (pfm__fault_inh_count != 1) return kBroken;
  if (landing_record() != nullptr) return kBroken;
  if (delivered != 0) {
    if (expected_landing != self) return kBroken;
    if (st != (maskable != 0 ? kInterrupt : kOddAddress)) return kBroken;
  }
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
      outcome = check_landing(kLandedInner, outer, &rec, st);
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
    const Outcome o = check_landing(kLandedOuter, nullptr, &outer, st);
    pfm__enable_faults();
    return o;
  }
  const Outcome o = inner(k, rearm, &outer);
  status_t released = 0;
  pfm___rls_cleanup(&outer, &released);
  return released == 0 ? o : kBroken;
}

// The pass-on path: the inner handler's landing enables faults and passes
// its fault on to the outer one, with a fault raised at stop k on the way.
// Whenever it arrives, it must find a handler, never an empty list: an
// interrupt the outer one, before or after the pass-on has reached it; any
// other fault the outer one before the pass-on's jump, and the outermost
// one from the jump on.
[[gnu::noinline]] void inner_passing_on(long k) {
  // A fault may unwind through here: no objects with destructors.
  pfm__crec_t rec;
  status_t st = pfm__cleanup(&rec);
  if (st != pfm__cleanup_set) {
    pfm__enable_faults();
    start_stepping(k);
    pfm__signal(&st);
  }
  const status_t first = kStepFault;
  pfm__signal(&first);
}

[[gnu::noinline]] Outcome pass_on_at_stop(long k, pfm__crec_t* outermost) {
  // A fault may unwind through here: no objects with destructors.
  pfm__crec_t outer;
  status_t st = pfm__cleanup(&outer);
  if (st != pfm__cleanup_set) {
    // A pending interrupt not yet arrived is dropped with the stepping.
    stepping = 0;
    const Outcome o = check_landing(delivered != 0 ? kLandedInner : kNoFault, outermost, &outer, st);
    pfm__enable_faults();
    return o;
  }
  inner_passing_on(k);
  return kBroken;  // not reached: the fault passes on to outer
}

// The outermost handler of the pass-on path, which only a fault that passed
// the outer one by reaches.
[[gnu::noinline]] Outcome pass_on_under_outermost(long k) {
  // A fault may unwind through here: no objects with destructors.
  pfm__crec_t outermost;
  status_t st = pfm__cleanup(&outermost);
  if (st != pfm__cleanup_set) {
    stepping = 0;
    const Outcome o = delivered != 0 ? check_landing(kLandedOuter, nullptr, &outermost, st) : kBroken;
    pfm__enable_faults();
    return o;
  }
  const Outcome o = pass_on_at_stop(k, &outermost);
  status_t released = 0;
  pfm___rls_cleanup(&outermost, &released);
  return released == 0 ? o : kBroken;
}

// Runs a fault at every stop until one comes after the work is done.
// Returns 0, or 1 after saying what went wrong.
enum class Path { kEstablish, kRearm, kPassOn, kPassOnSegv };

void PrintTo(Path p, std::ostream* os) {
  switch (p) {
    case Path::kEstablish:
      *os << "establish";
      return;
    case Path::kRearm:
      *os << "re-arm";
      return;
    case Path::kPassOn:
      *os << "pass on";
      return;
    case Path::kPassOnSegv:
      break;
  }
  *os << "pass on, SIGSEGV";
}

Outcome fault_at_stop(long k, Path path) {
  if (path == Path::kPassOn || path == Path::kPassOnSegv) return pass_on_under_outermost(k);
  return fault_at_stop(k, path == Path::kRearm);
}

int every_stop(Path path) {
  struct sigaction sa = {};
  sa.sa_sigaction = on_step;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTRAP, &sa, nullptr);
  // A maskable interrupt on the paths that run with faults enabled; the
  // re-arm runs inhibited, where only a synchronous fault can come.
  maskable = path == Path::kRearm || path == Path::kPassOnSegv ? 0 : 1;
  // Once without stopping, so that no stop falls in the lazy binding of a
  // library call.
  fault_at_stop(0, path);
  int inner_landings = 0, outer_landings = 0;
  for (long k = 1; k <= kMaxSteps; ++k) {
    const Outcome o = fault_at_stop(k, path);
    if (o == kBroken) {
      std::fprintf(stderr, "fault at stop %ld unwound through a record that was not whole\n", k);
      return 1;
    }
    if (o == kNoFault) {
      std::fprintf(stderr, "%d inner and %d outer landings\n", inner_landings, outer_landings);
      // The pass-on lands in the outer handler only, counted as inner
      // when the interrupt came.
      return inner_landings > 0 && (outer_landings > 0 || path == Path::kPassOn) ? 0 : 1;
    }
    ++(o == kLandedInner ? inner_landings : outer_landings);
  }
  std::fprintf(stderr, "the work never ended\n");
  return 1;
}

class PfmEstablishDeathTest : public ::testing::TestWithParam<Path> {};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST_P(PfmEstablishDeathTest, FaultAtEveryInstructionFindsTheListWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Path path = GetParam();
  if ((path == Path::kPassOn || path == Path::kPassOnSegv) && kAddressSanitizer) {
    // The sanitizer clears its stack records before every call that does
    // not return, one stop per byte: stepping the path that way takes hours.
    GTEST_SKIP() << "too slow to step under the address sanitizer";
  }
  EXPECT_EXIT(_exit(every_stop(path)), ::testing::ExitedWithCode(0), "inner and [0-9]+ outer landings");
}

INSTANTIATE_TEST_SUITE_P(EstablishRearmAndPassOn, PfmEstablishDeathTest,
                         ::testing::Values(Path::kEstablish, Path::kRearm, Path::kPassOn, Path::kPassOnSegv),
                         [](const ::testing::TestParamInfo<Path>& p) {
                           switch (p.param) {
                             case Path::kEstablish:
                               return std::string("Establish");
                             case Path::kRearm:
                               return std::string("Rearm");
                             case Path::kPassOn:
                               return std::string("PassOn");
                             case Path::kPassOnSegv:
                               break;
                           }
                           return std::string("PassOnSegv");
                         });

#else

TEST(PfmEstablishDeathTest, FaultAtEveryInstructionFindsTheListWhole) {
  GTEST_SKIP() << "stepping by the trap flag is written for x86-64 Linux";
}

#endif

}  // namespace
