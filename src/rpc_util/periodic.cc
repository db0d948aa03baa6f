// Periodic tasks on the one-second SIGALRM tick, and the packet layer's
// critical region.
//
// The handler runs on the interrupted main line's stack and a fault may
// leave it by siglongjmp: everything here is async-signal-safe and owns no
// object with a destructor.
#include "rpc_util/periodic.h"

#include <corvane/pfm.h>
#include <corvane/rpc_util.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "common/assert.h"
#include "pfm/u_pfm.h"
#include "rpc_util/region_probe.h"

namespace corvane::rpc {
namespace {

constexpr unsigned kTableSize = 5;

PeriodicTask task_db[kTableSize];
// Entries ever used; freed entries stay counted and are reused.
std::uint16_t n_tasks = 0;
unsigned char alarm_set = 0;
struct sigaction old_alarm_sa;
struct sigaction new_alarm_sa;
unsigned old_alarm_value = 0;

void handle_alarm(int sig);
void restore_alarm();

// Once the process exits no tick may run a task: exit handlers (a
// sanitizer's leak check among them) may hold locks a task would take.
void stop_at_exit() {
  if (alarm_set != 0) restore_alarm();
}

void install_alarm() {
  static bool exit_hook_set = false;
  if (!exit_hook_set) exit_hook_set = std::atexit(stop_at_exit) == 0;
  new_alarm_sa = {};
  new_alarm_sa.sa_handler = handle_alarm;
  sigemptyset(&new_alarm_sa.sa_mask);
  new_alarm_sa.sa_flags = 0;  // no restart
  alarm_set = 1;
  sigaction(SIGALRM, &new_alarm_sa, &old_alarm_sa);
  old_alarm_value = alarm(1);
}

void restore_alarm() {
  alarm_set = 0;
  alarm(0);
  sigset_t alrm;
  sigemptyset(&alrm);
  sigaddset(&alrm, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &alrm, nullptr);
  sigaction(SIGALRM, &old_alarm_sa, nullptr);
  if (old_alarm_value != 0) alarm(old_alarm_value);
}

// A fault may unwind through here: no objects with destructors.
void run_tasks(std::time_t now) {
  // A task is rescheduled before it runs, so one that faults keeps its
  // place; n_tasks is read again for every entry because a task may
  // register another.
  for (unsigned i = 0; i < n_tasks; ++i) {
    PeriodicTask& t = task_db[i];
    if (t.proc == nullptr) continue;
    if (static_cast<std::uint64_t>(now) < static_cast<std::uint64_t>(t.next_time)) continue;
    t.next_time = now + static_cast<std::time_t>(t.interval);
    t.proc();
  }
}

// Runs the due tasks inside a cleanup handler. Returns false, with the
// status in *fault, when a fault unwound out of a task.
bool run_tasks_guarded(status_t* fault) {
  rpc__in_interrupt = 1;
  const std::time_t now = std::time(nullptr);
  // A fault may unwind through here: no objects with destructors.
  pfm__crec_t rec;
  const status_t st = pfm__cleanup(&rec);
  if (st != pfm__cleanup_set) {
    rpc__in_interrupt = 0;
    // Leave the region that this unwind entered before the fault goes on.
    // Its landing saved this handler's mask, which holds SIGALRM; left in
    // place it would be the mask that the main line's outermost enable
    // restores, and no tick would ever arrive again.
    pfm__enable_faults();
    *fault = st;
    return false;
  }
  run_tasks(now);
  status_t released;
  pfm___rls_cleanup(&rec, &released);
  rpc__in_interrupt = 0;
  return true;
}

void handle_alarm(int) {
  // The interrupted code may be about to read errno after a failed call;
  // the tasks' own system calls must not change what it finds.
  const int interrupted_errno = errno;
  status_t fault = 0;
  bool ok = true;
  if (pfm__fault_inh_count <= 0) ok = run_tasks_guarded(&fault);
  // The next tick comes one second after this one ends.
  if (alarm_set != 0) alarm(1);
  if (!ok) corvane::pfm::signal_in_handler(fault);
  errno = interrupted_errno;
}

}  // namespace

unsigned periodic_entries_used() { return n_tasks; }

PeriodicTask periodic_entry(unsigned i) { return task_db[i]; }

bool periodic_alarm_running() { return alarm_set != 0; }

}  // namespace corvane::rpc

using namespace corvane::rpc;

void rpc__periodically(void (*proc)(void), const char*, std::uint32_t interval) {
  unsigned slot = n_tasks;
  for (unsigned i = 0; i < n_tasks; ++i) {
    if (task_db[i].proc == nullptr) {
      slot = i;
      break;
    }
  }
  if (slot == n_tasks) {
    CORVANE_ASSERT("rpc_util", n_tasks < 5);
    ++n_tasks;
  }
  if (alarm_set == 0) install_alarm();
  pfm__inhibit();
  probe_region(Region::kTaskTable);
  task_db[slot].proc = proc;
  task_db[slot].interval = interval;
  task_db[slot].next_time = std::time(nullptr) + static_cast<std::time_t>(interval);
  pfm__enable();
}

void rpc__stop_periodic(void (*proc)(void)) {
  bool any_left = false;
  for (unsigned i = 0; i < n_tasks; ++i) {
    if (task_db[i].proc == proc) {
      task_db[i].proc = nullptr;
    } else if (task_db[i].proc != nullptr) {
      any_left = true;
    }
  }
  if (!any_left && alarm_set != 0) restore_alarm();
}

void rpc__lock() { pfm__inhibit_faults(); }

void rpc__unlock() { pfm__enable_faults(); }
