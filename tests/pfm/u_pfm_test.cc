// Cleanup handlers, fault inhibition and fault signals, with real signals.
#include <corvane/pfm.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "pfm/exit_text.h"
#include "pfm/u_pfm.h"
#include "signal_masks.h"

namespace {

using corvane::pfm::mask_saved;
using corvane::pfm::newest_record;

constexpr status_t kInterrupt = 0x0012001F;
constexpr status_t kOddAddress = 0x00120001;
constexpr status_t kCantMalloc = 0x1C01001A;

constexpr int kFaultSignals[] = {SIGINT, SIGILL, SIGFPE, SIGTERM, SIGHUP, SIGQUIT, SIGTRAP, SIGBUS, SIGSEGV, SIGSYS};
constexpr int kInhibitSet[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD};

using corvane::test::current_mask;
using corvane::test::same_mask;

bool blocks_inhibit_set(const sigset_t& m) {
  for (int sig : kInhibitSet) {
    if (sigismember(&m, sig) != 1) return false;
  }
  return true;
}

void (*action_of(int sig))(int) {
  struct sigaction sa;
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

// Every test leaves the process as it found it: no record established, no
// inhibition, its own signal actions and mask.
class Pfm : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < kCount; ++i) sigaction(kSignals[i], nullptr, &saved_actions_[i]);
    saved_mask_ = current_mask();
  }
  void TearDown() override {
    EXPECT_EQ(pfm__fault_inh_count, 0);
    EXPECT_EQ(newest_record(), nullptr);
    EXPECT_FALSE(mask_saved());
    for (int i = 0; i < kCount; ++i) sigaction(kSignals[i], &saved_actions_[i], nullptr);
    sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
  }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGILL, SIGFPE, SIGTERM, SIGHUP, SIGQUIT,
                                     SIGTRAP, SIGBUS, SIGSEGV, SIGSYS, SIGCHLD};
  static constexpr int kCount = sizeof kSignals / sizeof kSignals[0];
  struct sigaction saved_actions_[kCount];
  sigset_t saved_mask_;
};

// What a handler saw when a fault arrived.
struct Arrival {
  status_t status;
  int32_t inh_count;
  bool still_listed;
};

// Establishes a handler, enters `deeper` further inhibition levels and
// raises `value`. Leaves faults inhibited as the arrival left them.
Arrival fault_after(status_t value, int deeper) {
  // A fault may unwind through here: no objects with destructors.
  pfm__crec_t rec;
  const status_t st = pfm__cleanup(&rec);
  if (st == pfm__cleanup_set) {
    for (int i = 0; i < deeper; ++i) pfm__inhibit();
    pfm__signal(&value);
  }
  return {st, pfm__fault_inh_count, newest_record() == &rec};
}

Arrival exit_to_handler() {
  // A fault may unwind through here: no objects with destructors.
  pfm__crec_t rec;
  const status_t st = pfm__cleanup(&rec);
  if (st == pfm__cleanup_set) pgm__exit();
  return {st, pfm__fault_inh_count, newest_record() == &rec};
}

void enable_all() {
  while (pfm__fault_inh_count > 0) pfm__enable();
}

TEST_F(Pfm, EstablishesAndReleases) {
  pfm__inhibit();
  pfm__crec_t outer;
  ASSERT_EQ(pfm__cleanup(&outer), pfm__cleanup_set);
  EXPECT_EQ(outer.saved_inh_count, 1);
  EXPECT_EQ(newest_record(), &outer);
  pfm__crec_t inner;
  ASSERT_EQ(pfm__cleanup(&inner), pfm__cleanup_set);
  EXPECT_EQ(inner.next, &outer);
  status_t st = 1;
  pfm___rls_cleanup(&inner, &st);
  EXPECT_EQ(st, 0u);
  pfm___rls_cleanup(&outer, &st);
  EXPECT_EQ(st, 0u);
  pfm__enable();
}

TEST_F(Pfm, FaultArrivesWithItsStatusOneLevelAboveTheRecordsDepth) {
  struct Case {
    const char* name;
    status_t value;
    int depth_at_establish;
    int deeper;
    status_t arrives;
  };
  const Case cases[] = {
      {"heap exhaustion at depth 0", kCantMalloc, 0, 0, kCantMalloc},
      {"depth 2, raised at depth 2", kInterrupt, 2, 0, kInterrupt},
      {"depth 2, raised at depth 5", kOddAddress, 2, 3, kOddAddress},
      {"status 0 arrives as 0", 0, 1, 1, 0},
      {"the unwind marker itself arrives as 0", pfm__unwind_ok, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < c.depth_at_establish; ++i) pfm__inhibit();
    const Arrival a = fault_after(c.value, c.deeper);
    EXPECT_EQ(a.status, c.arrives);
    EXPECT_EQ(a.inh_count, c.depth_at_establish + 1);
    EXPECT_FALSE(a.still_listed);
    EXPECT_TRUE(blocks_inhibit_set(current_mask()));
    enable_all();
  }
}

TEST_F(Pfm, ProgramExitReachesHandlerWithStatusZero) {
  const Arrival a = exit_to_handler();
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.inh_count, 1);
  EXPECT_FALSE(a.still_listed);
  pfm__enable();
}

// The inner handler records what it got and passes it on.
void inner_passes_on(status_t value, volatile status_t* inner_saw) {
  // A fault may unwind through here: no objects with destructors.
  pfm__crec_t rec;
  status_t st = pfm__cleanup(&rec);
  if (st == pfm__cleanup_set) pfm__signal(&value);
  *inner_saw = st;
  pfm__signal(&st);
}

struct NestedArrival {
  status_t inner, outer;
  int32_t inh_count;
};

NestedArrival nested(status_t value) {
  volatile status_t inner_saw = 1;
  // A fault may unwind through here: no objects with destructors.
  pfm__crec_t outer;
  const status_t st = pfm__cleanup(&outer);
  if (st == pfm__cleanup_set) inner_passes_on(value, &inner_saw);
  return {inner_saw, st, pfm__fault_inh_count};
}

TEST_F(Pfm, NestedHandlersTakeTheFaultInnerFirst) {
  for (status_t value : {kInterrupt, status_t{0}}) {
    SCOPED_TRACE(value);
    const NestedArrival a = nested(value);
    EXPECT_EQ(a.inner, value);
    EXPECT_EQ(a.outer, value);
    EXPECT_EQ(a.inh_count, 1);
    EXPECT_EQ(newest_record(), nullptr);
    pfm__enable();
  }
}

struct Rearmed {
  int arrivals;
  bool relisted_each_time;
  bool enabled_each_time;
};

// Re-arms its handler after each of `faults` faults, then releases it.
Rearmed rearm(int faults) {
  volatile int arrivals = 0;
  volatile bool relisted = true;
  volatile bool enabled = true;
  // A fault may unwind through here: no objects with destructors.
  pfm__crec_t rec;
  const status_t st = pfm__cleanup(&rec);
  if (st != pfm__cleanup_set) {
    arrivals = arrivals + 1;
    status_t rs = 1;
    pfm___reset_cleanup(&rec, &rs);
    relisted = relisted && rs == 0 && newest_record() == &rec;
    enabled = enabled && pfm__fault_inh_count == 0 && !mask_saved();
  }
  if (arrivals < faults) {
    const status_t f = kInterrupt;
    pfm__signal(&f);
  }
  status_t rel = 1;
  pfm___rls_cleanup(&rec, &rel);
  return {arrivals, relisted && rel == 0, enabled};
}

TEST_F(Pfm, ReArmedHandlerTakesEveryLaterFault) {
  const Rearmed r = rearm(3);
  EXPECT_EQ(r.arrivals, 3);
  EXPECT_TRUE(r.relisted_each_time);
  EXPECT_TRUE(r.enabled_each_time);
}

// Raises an interrupt fault: sent to the process as SIGINT, or signalled.
// When a SIGINT does not arrive, it is taken off the pending set here, so
// that it never reaches the process after the test.
void send_sigint() {
  kill(getpid(), SIGINT);
  sigset_t intr;
  sigemptyset(&intr);
  sigaddset(&intr, SIGINT);
  const struct timespec now = {0, 0};
  (void)sigtimedwait(&intr, nullptr, &now);
}

void signal_interrupt() {
  const status_t st = kInterrupt;
  pfm__signal(&st);
}

struct RearmLoop {
  int arrivals;
  int first_wrong;  // the first arrival after which something was wrong, 0: none
};

// Re-arms its handler after each of `faults` faults from raise_fault and
// checks, at every landing and after every re-arm, the count, the mask and
// the list against those of the first establishment.
RearmLoop rearm_checked(int faults, void (*raise_fault)(), const sigset_t& before) {
  volatile int arrivals = 0;
  volatile int first_wrong = 0;
  // A fault may unwind through here: no objects with destructors.
  pfm__crec_t rec;
  const status_t st = pfm__cleanup(&rec);
  if (st != pfm__cleanup_set) {
    arrivals = arrivals + 1;
    bool right = st == kInterrupt && pfm__fault_inh_count == 1 && newest_record() == nullptr &&
                 blocks_inhibit_set(current_mask()) && mask_saved();
    status_t rs = 1;
    pfm___reset_cleanup(&rec, &rs);
    right = right && rs == 0 && newest_record() == &rec && pfm__fault_inh_count == 0 && !mask_saved() &&
            same_mask(current_mask(), before);
    if (!right && first_wrong == 0) first_wrong = arrivals;
  }
  if (arrivals < faults) raise_fault();
  status_t released = 1;
  pfm___rls_cleanup(&rec, &released);
  if (released != 0 && first_wrong == 0) first_wrong = -1;
  return {arrivals, first_wrong};
}

TEST_F(Pfm, HandlerReArmedAHundredTimesLandsAsTheFirstTime) {
  struct Case {
    const char* name;
    void (*raise_fault)();
  };
  const Case cases[] = {
      {"SIGINT sent to the process", send_sigint},
      {"interrupt signalled", signal_interrupt},
  };
  pfm__init(1);
  const sigset_t before = current_mask();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RearmLoop r = rearm_checked(100, c.raise_fault, before);
    EXPECT_EQ(r.arrivals, 100);
    EXPECT_EQ(r.first_wrong, 0);
    EXPECT_TRUE(same_mask(current_mask(), before));
    sigprocmask(SIG_SETMASK, &before, nullptr);
  }
}

TEST_F(Pfm, ReleasingTheOlderRecordIsRefusedAndChangesNothing) {
  pfm__crec_t outer, inner;
  ASSERT_EQ(pfm__cleanup(&outer), pfm__cleanup_set);
  ASSERT_EQ(pfm__cleanup(&inner), pfm__cleanup_set);
  status_t st = 0;
  pfm___rls_cleanup(&outer, &st);
  EXPECT_EQ(st, pfm__rls_out_of_order);
  EXPECT_EQ(newest_record(), &inner);
  EXPECT_EQ(inner.next, &outer);
  pfm___rls_cleanup(&inner, &st);
  EXPECT_EQ(st, 0u);
  pfm___rls_cleanup(&outer, &st);
  EXPECT_EQ(st, 0u);
}

TEST_F(Pfm, MaskIsBlockedOnceAndRestoredOnce) {
  sigset_t extra;
  sigemptyset(&extra);
  sigaddset(&extra, SIGUSR1);
  sigprocmask(SIG_BLOCK, &extra, nullptr);
  const sigset_t before = current_mask();

  pfm__inhibit_faults();
  sigset_t m = current_mask();
  EXPECT_TRUE(blocks_inhibit_set(m));
  for (int sig : {SIGILL, SIGFPE, SIGTRAP, SIGBUS, SIGSEGV, SIGSYS, SIGALRM}) EXPECT_EQ(sigismember(&m, sig), 0) << sig;
  EXPECT_TRUE(mask_saved());

  // A mask change inside the region is not what the outermost exit restores.
  sigset_t later;
  sigemptyset(&later);
  sigaddset(&later, SIGUSR2);
  sigprocmask(SIG_BLOCK, &later, nullptr);
  pfm__inhibit();
  pfm__enable_faults();
  EXPECT_EQ(pfm__fault_inh_count, 1);
  m = current_mask();
  EXPECT_TRUE(blocks_inhibit_set(m));
  EXPECT_EQ(sigismember(&m, SIGUSR2), 1);

  pfm__enable();
  EXPECT_TRUE(same_mask(current_mask(), before));
  EXPECT_FALSE(mask_saved());
}

// Establishes a handler and sends `sig` to the process.
status_t fault_from_signal(int sig) {
  // A fault may unwind through here: no objects with destructors.
  pfm__crec_t rec;
  const status_t st = pfm__cleanup(&rec);
  if (st == pfm__cleanup_set) {
    kill(getpid(), sig);
    status_t rel;
    pfm___rls_cleanup(&rec, &rel);
    return 0;  // not caught
  }
  return st;
}

TEST_F(Pfm, SignalsSentToTheProcessArriveAsTheirFaults) {
  struct Case {
    int sig;
    status_t status;
  };
  const Case cases[] = {
      {SIGINT, kInterrupt},  {SIGILL, 0x00120002},  {SIGFPE, 0x00120041},  {SIGTERM, kInterrupt},
      {SIGHUP, kInterrupt},  {SIGQUIT, 0x00120010}, {SIGTRAP, 0x00120005}, {SIGBUS, kOddAddress},
      {SIGSEGV, kOddAddress}, {SIGSYS, 0x00120007},
  };
  const sigset_t before = current_mask();
  pfm__init(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    EXPECT_EQ(fault_from_signal(c.sig), c.status);
    EXPECT_EQ(pfm__fault_inh_count, 1);
    pfm__enable();
    // The jump gave back the mask of the record: the signal is not left
    // blocked.
    EXPECT_TRUE(same_mask(current_mask(), before));
  }
}

// Writes to a page that allows no access, inside `depth` inhibition levels.
Arrival real_segv(int depth) {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return {0, -1, false};
  // A fault may unwind through here: no objects with destructors.
  pfm__crec_t rec;
  const status_t st = pfm__cleanup(&rec);
  if (st == pfm__cleanup_set) {
    for (int i = 0; i < depth; ++i) pfm__inhibit();
    *static_cast<volatile char*>(page) = 1;
  }
  const Arrival a{st, pfm__fault_inh_count, newest_record() == &rec};
  munmap(page, 4096);
  return a;
}

TEST_F(Pfm, RealSegmentationFaultArrivesEvenWhileInhibited) {
  pfm__init(1);
  for (int depth : {0, 2}) {
    SCOPED_TRACE(depth);
    const Arrival a = real_segv(depth);
    EXPECT_EQ(a.status, kOddAddress);
    EXPECT_EQ(a.inh_count, 1);
    EXPECT_FALSE(a.still_listed);
    pfm__enable();
  }
}

struct Held {
  status_t status;
  bool pending_while_inhibited;
  bool passed_enable;
};

// A termination signal sent inside an inhibited region waits for its end.
Held interrupt_held_back() {
  volatile bool pending = false;
  volatile bool passed = false;
  // A fault may unwind through here: no objects with destructors.
  pfm__crec_t rec;
  const status_t st = pfm__cleanup(&rec);
  if (st == pfm__cleanup_set) {
    pfm__inhibit();
    kill(getpid(), SIGINT);
    sigset_t p;
    sigpending(&p);
    pending = sigismember(&p, SIGINT) == 1;
    pfm__enable();
    passed = true;
    status_t rel;
    pfm___rls_cleanup(&rec, &rel);
  }
  return {st, pending, passed};
}

TEST_F(Pfm, TerminationSignalIsHeldUntilFaultsAreEnabled) {
  pfm__init(1);
  const Held h = interrupt_held_back();
  EXPECT_TRUE(h.pending_while_inhibited);
  EXPECT_FALSE(h.passed_enable);
  EXPECT_EQ(h.status, kInterrupt);
  pfm__enable();
}

TEST_F(Pfm, SignalsInheritedAsIgnoredStayIgnored) {
  signal(SIGHUP, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  signal(SIGINT, SIG_DFL);
  pfm__init(1);
  EXPECT_EQ(action_of(SIGHUP), SIG_IGN);
  EXPECT_EQ(action_of(SIGQUIT), SIG_IGN);
  EXPECT_NE(action_of(SIGINT), SIG_DFL);
  EXPECT_NE(action_of(SIGINT), SIG_IGN);
  // Installing twice keeps the library's handler.
  void (*handler)(int) = action_of(SIGINT);
  pfm__init(3);
  EXPECT_EQ(action_of(SIGINT), handler);
  // An ignored signal raises nothing: no record is needed to survive it.
  kill(getpid(), SIGHUP);

  corvane::pfm::remove_signal_handler();
  EXPECT_EQ(action_of(SIGHUP), SIG_IGN);
  EXPECT_EQ(action_of(SIGQUIT), SIG_IGN);
  for (int sig : kFaultSignals) {
    if (sig != SIGHUP && sig != SIGQUIT) {
      EXPECT_EQ(action_of(sig), SIG_DFL) << sig;
    }
  }
}

TEST_F(Pfm, InitWithoutBitZeroInstallsNothing) {
  signal(SIGINT, SIG_DFL);
  pfm__init(0xFE);
  EXPECT_EQ(action_of(SIGINT), SIG_DFL);
}

// ---------------------------------------------------------------- process end

using corvane::test::exit_message;
using corvane::test::whole;

class PfmDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Each level establishes a handler that passes every fault on, and goes
// one level deeper, until the stack runs out.
// Stops only at a depth no stack holds.
volatile unsigned nest_limit = ~0u;
[[gnu::noinline]] void nest_handlers(unsigned depth) {
  // A fault may unwind through here: no objects with destructors.
  pfm__crec_t rec;
  status_t st = pfm__cleanup(&rec);
  if (st != pfm__cleanup_set) pfm__signal(&st);
  if (depth < nest_limit) nest_handlers(depth + 1);
  status_t released = 0;
  pfm___rls_cleanup(&rec, &released);
}

// A stack overflow is the fault of SIGSEGV like any other: it unwinds
// through every handler and ends with the exit message, not in silence.
TEST_F(PfmDeathTest, StackOverflowUnderDeepHandlersEndsWithTheExitMessage) {
  EXPECT_EXIT(
      {
        pfm__init(1);
        nest_handlers(0);
      },
      ::testing::ExitedWithCode(255), whole(exit_message(kOddAddress)));
}

TEST_F(PfmDeathTest, StatusZeroWithoutHandlersExitsQuietlyWithZero) {
  const status_t zero = 0;
  EXPECT_EXIT(pfm__signal(&zero), ::testing::ExitedWithCode(0), "^$");
  EXPECT_EXIT(pgm__exit(), ::testing::ExitedWithCode(0), "^$");
}

TEST_F(PfmDeathTest, UnhandledFaultPrintsItsTextAndExits255) {
  for (status_t st : {kInterrupt, kCantMalloc, status_t{0x12345678}}) {
    SCOPED_TRACE(st);
    EXPECT_EXIT(pfm__signal(&st), ::testing::ExitedWithCode(255), whole(exit_message(st)));
  }
}

TEST_F(PfmDeathTest, UnhandledInterruptPrintsTheProcessInterruptLine) {
  const status_t st = kInterrupt;
  EXPECT_EXIT(pfm__signal(&st), ::testing::ExitedWithCode(255),
              whole("*** Exiting: exception caught by PFM system cleanup handler\n"
                    "*** process interrupt (OS/fault handler) [12001f]\n"));
}

TEST_F(PfmDeathTest, UnhandledSignalFaultExitsFromTheHandler) {
  const std::string expected = whole(exit_message(kInterrupt));
  EXPECT_EXIT(
      {
        pfm__init(1);
        raise(SIGTERM);
      },
      ::testing::ExitedWithCode(255), expected);
}

TEST_F(PfmDeathTest, UnhandledFaultResetsTheFaultSignalsFirst) {
  // An exit handler that runs after the message finds the default action.
  EXPECT_EXIT(
      {
        pfm__init(1);
        std::atexit([] {
          struct sigaction sa;
          sigaction(SIGSEGV, nullptr, &sa);
          _exit(sa.sa_handler == SIG_DFL ? 7 : 8);
        });
        const status_t st = kInterrupt;
        pfm__signal(&st);
      },
      ::testing::ExitedWithCode(7), "");
}

void report(const char* name, status_t st) {
  char line[32];
  const int n = snprintf(line, sizeof line, "%s %x\n", name, st);
  ssize_t ignored = write(2, line, static_cast<size_t>(n));
  (void)ignored;
}

// Each handler writes what it received and passes it on.
void inner_exits() {
  // A fault may unwind through here: no objects with destructors.
  pfm__crec_t rec;
  const status_t st = pfm__cleanup(&rec);
  if (st == pfm__cleanup_set) pgm__exit();
  report("inner", st);
  pfm__signal(&st);
}

void outer_exits() {
  // A fault may unwind through here: no objects with destructors.
  pfm__crec_t rec;
  const status_t st = pfm__cleanup(&rec);
  if (st == pfm__cleanup_set) inner_exits();
  report("outer", st);
  pfm__signal(&st);
}

TEST_F(PfmDeathTest, ProgramExitRunsEveryHandlerThenExitsZero) {
  EXPECT_EXIT(outer_exits(), ::testing::ExitedWithCode(0), "^inner 0\nouter 0\n$");
}

// ---------------------------------------------------------------- exit

// Exit handlers registered before pfm__init(1) run after the library's own.
// This one finds every fault signal with its default action, but SIGHUP,
// which the process had ignored before.
void exit_checks_fault_signals() {
  for (int sig : kFaultSignals) {
    if (action_of(sig) != (sig == SIGHUP ? SIG_IGN : SIG_DFL)) _exit(8);
  }
  _exit(7);
}

void ends_by_exit() { std::exit(0); }

void ends_by_pgm_exit() { pgm__exit(); }

void ends_through_handlers() { outer_exits(); }

TEST_F(PfmDeathTest, ExitingProcessTakesNoFaultSignal) {
  struct Case {
    const char* name;
    void (*end)();
    const char* stderr_pattern;
  };
  const Case cases[] = {
      {"exit", ends_by_exit, "^$"},
      {"program exit without handlers", ends_by_pgm_exit, "^$"},
      {"program exit through two handlers", ends_through_handlers, "^inner 0\nouter 0\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          signal(SIGHUP, SIG_IGN);
          std::atexit(exit_checks_fault_signals);
          pfm__init(1);
          c.end();
        },
        ::testing::ExitedWithCode(7), c.stderr_pattern);
  }
}

// An interrupt while the process exits ends it as the signal does, even
// with a handler still established: the handler's code never runs again.
void exit_interrupted() { raise(SIGINT); }

void exit_under_handler() {
  // A fault may unwind through here: no objects with destructors.
  pfm__crec_t rec;
  if (pfm__cleanup(&rec) != pfm__cleanup_set) {
    const char landed[] = "landed during exit\n";
    ssize_t ignored = write(2, landed, sizeof landed - 1);
    (void)ignored;
    _exit(9);
  }
  std::exit(0);
}

TEST_F(PfmDeathTest, InterruptDuringExitEndsTheProcessAsTheSignalDoes) {
  EXPECT_EXIT(
      {
        signal(SIGINT, SIG_DFL);
        std::atexit(exit_interrupted);
        pfm__init(1);
        exit_under_handler();
      },
      ::testing::KilledBySignal(SIGINT), "^$");
}

TEST_F(PfmDeathTest, EnablingMoreThanInhibitingStops) {
  EXPECT_DEATH(
      {
        pfm__inhibit();
        pfm__enable();
        pfm__enable_faults();
      },
      "^u_pfm:[0-9]+: failed assertion `pfm__fault_inh_count > 0'\n$");
}

}  // namespace
