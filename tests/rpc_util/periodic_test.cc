// Periodic tasks on the real SIGALRM: the task table, the process's own
// alarm given back, ticks inside critical regions, faults out of tasks.
//
// Ticks are driven with raise(SIGALRM) where the test needs no clock, and
// waited for (briefly, with generous deadlines) where it does.
#include <corvane/pfm.h>
#include <corvane/rpc_util.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "pfm/exit_text.h"
#include "rpc_util/periodic.h"

// The instant of a tick cannot be chosen with a real alarm. When armed, the
// next call that sets the whole mask takes a tick at its entry, before it
// reads the mask it was given; every other call goes straight through.
volatile sig_atomic_t tick_at_next_setmask = 0;

extern "C" int sigprocmask(int how, const sigset_t* set, sigset_t* old) noexcept {
  if (tick_at_next_setmask != 0 && how == SIG_SETMASK && set != nullptr) {
    tick_at_next_setmask = 0;
    raise(SIGALRM);
  }
  const int err = pthread_sigmask(how, set, old);
  if (err == 0) return 0;
  errno = err;
  return -1;
}

namespace {

using corvane::rpc::periodic_alarm_running;
using corvane::rpc::periodic_entries_used;
using corvane::rpc::periodic_entry;

constexpr status_t kTaskFault = 0x1C01001A;
constexpr status_t kOddAddress = 0x00120001;

volatile int p_runs, q_runs, r_runs;
volatile unsigned char interrupt_seen;
volatile std::time_t run_times[4];

void task_p() {
  interrupt_seen = rpc__in_interrupt;
  if (p_runs < 4) run_times[p_runs] = std::time(nullptr);
  p_runs = p_runs + 1;
}
void task_q() { q_runs = q_runs + 1; }
void task_r() { r_runs = r_runs + 1; }
// A task that uses the critical region, as one that allocates does.
void task_locks() {
  r_runs = r_runs + 1;
  rpc__lock();
  rpc__unlock();
}
// A task whose own system calls fail, as a poll of an idle socket does.
void task_sets_errno() {
  q_runs = q_runs + 1;
  errno = EBADF;
}
// The faulting tasks fault on their first run only and count the later ones.
volatile int fault_task_calls;
void task_raises() {
  fault_task_calls = fault_task_calls + 1;
  if (fault_task_calls > 1) return;
  const status_t st = kTaskFault;
  pfm__signal(&st);
}
void* forbidden_page;
void task_segfaults() {
  fault_task_calls = fault_task_calls + 1;
  if (fault_task_calls > 1) return;
  *static_cast<volatile char*>(forbidden_page) = 1;
}

double pending_alarm_seconds() {
  itimerval t;
  getitimer(ITIMER_REAL, &t);
  return static_cast<double>(t.it_value.tv_sec) + static_cast<double>(t.it_value.tv_usec) / 1e6;
}

bool alarm_blocked() {
  sigset_t m;
  sigprocmask(SIG_SETMASK, nullptr, &m);
  return sigismember(&m, SIGALRM) == 1;
}

// One tick, driven by raise; the real alarm that the tick re-arms is then
// cancelled so that no real tick can add a run. Returns whether the tick
// re-armed it.
bool tick() {
  raise(SIGALRM);
  const bool rearmed = pending_alarm_seconds() > 0.0;
  alarm(0);
  return rearmed;
}

// Sleeps in short steps until *counter reaches n or the deadline passes;
// the sleeps end early when a tick interrupts them.
bool wait_for(volatile int* counter, int n, int seconds) {
  const std::time_t deadline = std::time(nullptr) + seconds;
  while (*counter < n && std::time(nullptr) <= deadline) {
    const timespec step = {0, 50 * 1000 * 1000};
    nanosleep(&step, nullptr);
  }
  return *counter >= n;
}

// Each test starts with no task and gives back the process's SIGALRM
// action, mask and alarm as it found them.
class Periodic : public ::testing::Test {
 protected:
  void SetUp() override {
    p_runs = 0;
    q_runs = 0;
    r_runs = 0;
    fault_task_calls = 0;
    interrupt_seen = 0;
    sigaction(SIGALRM, nullptr, &saved_alrm_);
    for (int i = 0; i < kFaultCount; ++i) sigaction(kFaultSignals[i], nullptr, &saved_fault_[i]);
    sigprocmask(SIG_SETMASK, nullptr, &saved_mask_);
  }
  void TearDown() override {
    for (auto* proc : {task_p, task_q, task_r, task_raises, task_segfaults, task_sets_errno, task_locks}) {
      rpc__stop_periodic(proc);
    }
    EXPECT_FALSE(periodic_alarm_running());
    EXPECT_EQ(pfm__fault_inh_count, 0);
    EXPECT_EQ(rpc__in_interrupt, 0);
    alarm(0);
    sigaction(SIGALRM, &saved_alrm_, nullptr);
    for (int i = 0; i < kFaultCount; ++i) sigaction(kFaultSignals[i], &saved_fault_[i], nullptr);
    sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
  }

 private:
  static constexpr int kFaultSignals[] = {SIGINT, SIGILL, SIGFPE, SIGTERM, SIGHUP,
                                          SIGQUIT, SIGTRAP, SIGBUS, SIGSEGV, SIGSYS};
  static constexpr int kFaultCount = sizeof kFaultSignals / sizeof kFaultSignals[0];
  struct sigaction saved_alrm_;
  struct sigaction saved_fault_[kFaultCount];
  sigset_t saved_mask_;
};

TEST_F(Periodic, TableReusesFreedEntriesAndKeepsItsHighWaterMark) {
  const unsigned base = periodic_entries_used();  // 0 in a process of its own
  rpc__stop_periodic(task_p);                     // nothing registered: nothing changes
  EXPECT_EQ(periodic_entries_used(), base);
  EXPECT_FALSE(periodic_alarm_running());

  const std::time_t before = std::time(nullptr);
  rpc__periodically(task_p, "P", 30);
  rpc__periodically(task_q, nullptr, 40);
  const std::time_t after = std::time(nullptr);
  EXPECT_TRUE(periodic_alarm_running());
  ASSERT_EQ(periodic_entries_used(), base + 2);
  EXPECT_EQ(periodic_entry(base).proc, task_p);
  EXPECT_EQ(periodic_entry(base).interval, 30u);
  EXPECT_GE(periodic_entry(base).next_time, before + 30);
  EXPECT_LE(periodic_entry(base).next_time, after + 30);

  rpc__stop_periodic(task_p);
  EXPECT_EQ(periodic_entry(base).proc, nullptr);
  EXPECT_TRUE(periodic_alarm_running());  // Q is left
  rpc__periodically(task_r, "R", 50);
  EXPECT_EQ(periodic_entry(base).proc, task_r);
  EXPECT_EQ(periodic_entries_used(), base + 2);

  // One procedure registered twice takes two entries; removal clears both.
  rpc__periodically(task_q, "Q again", 60);
  EXPECT_EQ(periodic_entries_used(), base + 3);
  rpc__stop_periodic(task_q);
  EXPECT_EQ(periodic_entry(base + 1).proc, nullptr);
  EXPECT_EQ(periodic_entry(base + 2).proc, nullptr);
  EXPECT_EQ(periodic_entry(base).proc, task_r);
  rpc__stop_periodic(task_r);
  EXPECT_FALSE(periodic_alarm_running());
  EXPECT_EQ(periodic_entries_used(), base + 3);
}

void own_alarm(int) {}

TEST_F(Periodic, GivesBackTheProcessAlarmAndAction) {
  for (unsigned pending : {100u, 0u, 7u}) {
    SCOPED_TRACE(pending);
    struct sigaction own = {};
    own.sa_handler = own_alarm;
    sigemptyset(&own.sa_mask);
    sigaddset(&own.sa_mask, SIGUSR1);
    own.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &own, nullptr);
    alarm(pending);

    rpc__periodically(task_p, "P", 1000);
    struct sigaction now;
    sigaction(SIGALRM, nullptr, &now);
    EXPECT_NE(now.sa_handler, own_alarm);
    EXPECT_EQ(now.sa_flags & SA_RESTART, 0);  // ticks interrupt system calls
    EXPECT_LE(pending_alarm_seconds(), 1.0);
    EXPECT_GT(pending_alarm_seconds(), 0.0);

    rpc__stop_periodic(task_p);
    sigaction(SIGALRM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, own_alarm);
    EXPECT_NE(now.sa_flags & SA_RESTART, 0);
    EXPECT_EQ(sigismember(&now.sa_mask, SIGUSR1), 1);
    // The seconds it had left when it was saved, not less the time since.
    const double left = pending_alarm_seconds();
    if (pending == 0) {
      EXPECT_EQ(left, 0.0);
    } else {
      EXPECT_LE(left, pending);
      EXPECT_GT(left, pending - 1.0);
    }
    alarm(0);
  }
}

TEST_F(Periodic, TickRunsTheDueTasksInInterruptState) {
  rpc__periodically(task_p, "P", 0);
  rpc__periodically(task_q, "Q", 1000);
  alarm(0);
  EXPECT_TRUE(tick());
  EXPECT_TRUE(tick());
  EXPECT_EQ(p_runs, 2);
  EXPECT_EQ(q_runs, 0);
  EXPECT_NE(interrupt_seen, 0);
  EXPECT_EQ(rpc__in_interrupt, 0);
}

TEST_F(Periodic, TickLeavesTheInterruptedErrnoAsItWas) {
  // The main line may be between a failed call and its look at errno.
  rpc__periodically(task_sets_errno, "E", 0);
  alarm(0);
  errno = EAGAIN;
  raise(SIGALRM);
  const int seen = errno;
  alarm(0);
  EXPECT_EQ(q_runs, 1);
  EXPECT_EQ(seen, EAGAIN);
}

// A tick that comes as the outermost level of the critical region is left,
// after the region's bookkeeping and before the mask is restored, and runs
// a task that uses the region itself.
TEST_F(Periodic, TickAsTheRegionEndsLeavesTheMaskTheMainLineRestores) {
  rpc__periodically(task_locks, "L", 0);
  alarm(0);
  sigset_t before;
  sigprocmask(SIG_BLOCK, nullptr, &before);
  rpc__lock();
  tick_at_next_setmask = 1;
  rpc__unlock();
  alarm(0);
  EXPECT_EQ(tick_at_next_setmask, 0);
  EXPECT_EQ(r_runs, 1);
  sigset_t after;
  sigprocmask(SIG_BLOCK, nullptr, &after);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGALRM}) {
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
  }
}

TEST_F(Periodic, TickInsideTheCriticalRegionRunsNothing) {
  rpc__periodically(task_p, "P", 0);
  alarm(0);
  rpc__lock();
  rpc__lock();
  EXPECT_TRUE(tick());
  rpc__unlock();
  EXPECT_TRUE(tick());
  EXPECT_EQ(p_runs, 0);
  rpc__unlock();
  EXPECT_TRUE(tick());
  EXPECT_EQ(p_runs, 1);
}

// Ticks that really come from the alarm, every second.
class PeriodicTicks : public Periodic, public ::testing::WithParamInterface<unsigned> {};

TEST_P(PeriodicTicks, RunAtTheFirstTickOneIntervalOnAndThenEveryInterval) {
  const unsigned interval = GetParam();
  const std::time_t registered = std::time(nullptr);
  rpc__periodically(task_p, "P", interval);
  ASSERT_TRUE(wait_for(&p_runs, 2, 4 + 3 * static_cast<int>(interval))) << "no tick arrived";
  EXPECT_GE(run_times[0], registered + static_cast<std::time_t>(interval));
  EXPECT_GE(run_times[1], run_times[0] + static_cast<std::time_t>(interval));
}

INSTANTIATE_TEST_SUITE_P(Intervals, PeriodicTicks, ::testing::Values(0u, 1u));

// How a task faults.
enum class Fault { kSignalled, kSegmentation };

struct Landing {
  status_t status;
  int32_t inh_count;
  unsigned char in_interrupt;
};

// Waits inside a cleanup handler of the main line for a tick whose task
// faults.
Landing wait_for_faulting_tick() {
  // A fault may unwind through here: no objects with destructors.
  pfm__crec_t rec;
  const status_t st = pfm__cleanup(&rec);
  if (st == pfm__cleanup_set) {
    wait_for(&fault_task_calls, 2, 5);  // the fault ends the wait
    status_t rel;
    pfm___rls_cleanup(&rec, &rel);
    return {pfm__cleanup_set, pfm__fault_inh_count, rpc__in_interrupt};
  }
  return {st, pfm__fault_inh_count, rpc__in_interrupt};
}

class PeriodicFault : public Periodic, public ::testing::WithParamInterface<Fault> {};

TEST_P(PeriodicFault, ReachesTheMainLineAndLaterTicksStillRunTasks) {
  pfm__init(1);
  forbidden_page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(forbidden_page, MAP_FAILED);
  const bool segv = GetParam() == Fault::kSegmentation;
  rpc__periodically(segv ? task_segfaults : task_raises, "faults", 0);

  const Landing l = wait_for_faulting_tick();
  EXPECT_EQ(l.status, segv ? kOddAddress : kTaskFault);
  EXPECT_EQ(l.inh_count, 1);
  EXPECT_EQ(l.in_interrupt, 0);
  pfm__enable();

  // With faults enabled again, SIGALRM is deliverable and the task that
  // faulted, due at every tick, runs again at a later real tick.
  EXPECT_EQ(fault_task_calls, 1);
  EXPECT_FALSE(alarm_blocked());
  EXPECT_TRUE(wait_for(&fault_task_calls, 2, 5)) << "no tick after the fault";
  munmap(forbidden_page, 4096);
}

INSTANTIATE_TEST_SUITE_P(Faults, PeriodicFault, ::testing::Values(Fault::kSignalled, Fault::kSegmentation),
                         [](const ::testing::TestParamInfo<Fault>& p) {
                           return p.param == Fault::kSignalled ? "Signalled" : "Segmentation";
                         });

status_t fault_from_raised_tick() {
  // A fault may unwind through here: no objects with destructors.
  pfm__crec_t rec;
  const status_t st = pfm__cleanup(&rec);
  if (st == pfm__cleanup_set) {
    raise(SIGALRM);
    status_t rel;
    pfm___rls_cleanup(&rec, &rel);
  }
  return st;
}

TEST_F(Periodic, FaultInATaskOnARaisedTickReachesTheInterruptedHandler) {
  rpc__periodically(task_raises, "faults", 0);
  EXPECT_EQ(fault_from_raised_tick(), kTaskFault);
  EXPECT_EQ(pfm__fault_inh_count, 1);
  EXPECT_EQ(rpc__in_interrupt, 0);
  pfm__enable();
  EXPECT_FALSE(alarm_blocked());
  EXPECT_GT(pending_alarm_seconds(), 0.0);  // re-armed before the fault went on
}

class PeriodicDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(PeriodicDeathTest, SixthTaskStops) {
  EXPECT_DEATH(
      {
        for (int i = 0; i < 5; ++i) rpc__periodically(task_q, "Q", 1000);
        ssize_t ignored = write(2, "five\n", 5);
        (void)ignored;
        rpc__periodically(task_q, "Q", 1000);
      },
      "^five\nrpc_util:[0-9]+: failed assertion `n_tasks < 5'\n$");
}

// Runs after the library's own exit hook (exit handlers run last first).
void expect_alarm_gone_at_exit() {
  struct sigaction sa {};
  itimerval left{};
  const bool gone = sigaction(SIGALRM, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL &&
                    getitimer(ITIMER_REAL, &left) == 0 && left.it_value.tv_sec == 0 && left.it_value.tv_usec == 0;
  _exit(gone ? 3 : 4);
}

TEST_F(PeriodicDeathTest, ExitingProcessRunsNoMoreTicks) {
  EXPECT_EXIT(
      {
        std::atexit(expect_alarm_gone_at_exit);
        rpc__periodically(task_q, "Q", 1000);
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "");
}

TEST_F(PeriodicDeathTest, TaskFaultWithoutHandlerEndsTheProcess) {
  EXPECT_EXIT(
      {
        rpc__periodically(task_raises, "faults", 0);
        raise(SIGALRM);
      },
      ::testing::ExitedWithCode(255), corvane::test::whole(corvane::test::exit_message(kTaskFault)));
}

}  // namespace
