// Fault signals, cleanup handlers and fault inhibition.
//
// A fault leaves its frames with siglongjmp; nothing in this file owns an
// object with a destructor, and everything reachable from signal_handler is
// async-signal-safe (sigaction, sigprocmask, write, _exit and the status
// text lookup, which touches only constant data and the caller's buffer).
#include "pfm/u_pfm.h"

#include <corvane/pfm.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

#include "common/assert.h"
#include "common/text_builder.h"
#include "common/write_all.h"

int32_t pfm__fault_inh_count = 0;

namespace corvane::pfm {
namespace {

// How a fault is delivered while a jump is on its way to a landing.
enum class Arrival {
  // A termination signal: sent from outside, it lands in that landing again.
  kTermination,
  // Anything else may come from the way to the landing itself and would come
  // again at every new attempt: it goes on to the next record.
  kOther,
};

struct FaultSignal {
  int sig;
  status_t status;
  Arrival arrival;
};

constexpr status_t kProcessInterrupt = 0x0012001F;

// In the order in which handlers are installed and removed.
constexpr FaultSignal kFaultSignals[] = {
    {SIGINT, kProcessInterrupt, Arrival::kTermination},  {SIGILL, 0x00120002, Arrival::kOther},
    {SIGFPE, 0x00120041, Arrival::kOther},                {SIGTERM, kProcessInterrupt, Arrival::kTermination},
    {SIGHUP, kProcessInterrupt, Arrival::kTermination},   {SIGQUIT, 0x00120010, Arrival::kTermination},
    {SIGTRAP, 0x00120005, Arrival::kOther},               {SIGBUS, 0x00120001, Arrival::kOther},
    {SIGSEGV, 0x00120001, Arrival::kOther},               {SIGSYS, 0x00120007, Arrival::kOther},
};
static_assert(sizeof kFaultSignals / sizeof kFaultSignals[0] == 10, "ten fault signals");

// Blocked while faults are inhibited.
constexpr int kInhibitSet[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD};

constexpr unsigned char kTrue = 0xFF;
constexpr unsigned kTextSize = 100;

pfm__crec_t* crec_list = nullptr;
// The record a fault has jumped to, still the newest, until its landing has
// blocked the inhibit set and taken it off the list; null otherwise.
pfm__crec_t* landing = nullptr;
unsigned char saved = 0;
sigset_t saved_mask;
int signal_handler_set = 0;

using Handler = void (*)(int);

// Installs handler for sig unless the process has sig ignored; the signal
// is ignored for the moment between the two sigaction calls.
void sigsafe(int sig, Handler handler) {
  struct sigaction act = {};
  act.sa_handler = SIG_IGN;
  sigemptyset(&act.sa_mask);
  // On the alternate stack, so that a fault from a stack overflow can still
  // be delivered.
  act.sa_flags = SA_ONSTACK;
  struct sigaction old = {};
  if (sigaction(sig, &act, &old) != 0) return;
  const bool was_ignored = (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN;
  if (was_ignored) return;
  act.sa_handler = handler;
  sigaction(sig, &act, nullptr);
}

// The alternate stack for the fault handlers. A fault leaves it by
// siglongjmp, never through a return, so one stack serves every fault.
constexpr std::size_t kAltStackSize = 64 * 1024;
alignas(16) unsigned char alt_stack[kAltStackSize];

// Installs alt_stack unless the process already runs with an alternate
// stack of its own.
void use_alt_stack() {
  stack_t current = {};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  stack_t ss = {};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ss.ss_flags = 0;
  (void)sigaltstack(&ss, nullptr);
}

void signal_handler(int sig) { take_fault_signal(sig); }

// Blocks the inhibit set and keeps the mask that was in force, unless one
// is kept already.
// Built on first use; a signal that interrupts the building builds the same
// set again.
const sigset_t* inhibit_set() {
  static sigset_t set;
  static volatile sig_atomic_t built = 0;
  if (built == 0) {
    sigemptyset(&set);
    for (int sig : kInhibitSet) sigaddset(&set, sig);
    built = 1;
  }
  return &set;
}

void inhibit_faults() {
  sigset_t previous;
  sigprocmask(SIG_BLOCK, inhibit_set(), &previous);
  if (saved == 0) {
    saved_mask = previous;
    saved = kTrue;
  }
}

[[noreturn]] void end_process(int code, bool in_handler) {
  if (in_handler) _exit(code);
  std::exit(code);
}

// Writes the exit message in one write: only async-signal-safe calls.
void write_exit_message(status_t value) {
  char text[kTextSize];
  error__c_text(&value, text, sizeof text);
  char buf[2 * kTextSize];
  corvane::TextBuilder msg(buf, sizeof buf);
  msg.text("*** Exiting: exception caught by PFM system cleanup handler\n*** ").text(text).text("\n");
  (void)corvane::write_all(2, msg.data(), msg.size());
}

// The jump gives back the mask saved at the establishment, which may let the
// termination signals through until the landing blocks them again. The
// record stays the newest over that stretch, so that a termination signal
// arriving there lands in the same handler, with its own status, rather than
// skip it. Any other fault there passes the record by.
[[noreturn]] void deliver(status_t value, bool in_handler, Arrival arrival) {
  // Until the jump no termination signal may come between the steps below.
  sigprocmask(SIG_BLOCK, inhibit_set(), nullptr);
  pfm__crec_t* r = crec_list;
  if (r != nullptr && r == landing && arrival == Arrival::kOther) {
    // r counts as fired: the fault goes on to the next record.
    crec_list = r->next;
    r = crec_list;
  }
  if (r == nullptr) {
    if (value == 0) end_process(0, in_handler);
    remove_signal_handler();
    write_exit_message(value);
    end_process(-1, in_handler);
  }
  // Inhibition levels entered after r was established are dropped.
  pfm__fault_inh_count = r->saved_inh_count + 1;
  landing = r;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // sigsetjmp cannot return 0 a second time.
  const status_t carried = value == 0 ? pfm__unwind_ok : value;
  siglongjmp(r->jmpbuf, static_cast<int>(carried));
}

// Once the program's work is done no fault signal is taken: a handler run
// while the process exits would find the C library and the allocator in
// whatever state their exit handlers are in. A signal the program has
// since given a handler of its own keeps it.
void remove_at_exit() {
  if (signal_handler_set == 0) return;
  for (const FaultSignal& f : kFaultSignals) {
    struct sigaction now = {};
    if (sigaction(f.sig, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == signal_handler) {
      sigsafe(f.sig, SIG_DFL);
    }
  }
}

}  // namespace

void signal_in_handler(status_t status) { deliver(status, true, Arrival::kOther); }

void take_fault_signal(int sig) {
  for (const FaultSignal& f : kFaultSignals) {
    if (f.sig == sig) deliver(f.status, true, f.arrival);
  }
}

void install_signal_handler() {
  use_alt_stack();
  static bool exit_hook_set = false;
  if (!exit_hook_set) exit_hook_set = std::atexit(remove_at_exit) == 0;
  for (const FaultSignal& f : kFaultSignals) sigsafe(f.sig, signal_handler);
  signal_handler_set = 1;
}

void remove_signal_handler() {
  if (signal_handler_set == 0) return;
  for (const FaultSignal& f : kFaultSignals) sigsafe(f.sig, SIG_DFL);
}

const pfm__crec_t* newest_record() { return crec_list; }

const pfm__crec_t* landing_record() { return landing; }

bool mask_saved() { return saved != 0; }

}  // namespace corvane::pfm

using namespace corvane::pfm;

void pfm__init(unsigned flags) {
  if ((flags & 1u) != 0) install_signal_handler();
}

status_t pfm___cleanup(int jmp_value, pfm__crec_t* rec) {
  if (jmp_value == 0) {
    // The record is whole before it becomes the head: a fault may arrive
    // between any two stores and unwinds through whatever the head is.
    rec->next = crec_list;
    rec->saved_inh_count = pfm__fault_inh_count;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    crec_list = rec;
    return pfm__cleanup_set;
  }
  // Arrival through an unwind: the count is already the record's plus one.
  status_t status = static_cast<status_t>(jmp_value);
  if (status == pfm__unwind_ok) status = 0;
  inhibit_faults();
  // Only now, with the termination signals held, does the record leave the
  // list.
  if (crec_list == rec) crec_list = rec->next;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  landing = nullptr;
  return status;
}

void pfm___rls_cleanup(pfm__crec_t* rec, status_t* status) {
  if (rec != crec_list) {
    *status = pfm__rls_out_of_order;
    return;
  }
  crec_list = rec->next;
  *status = 0;
}

void pfm___reset_cleanup(pfm__crec_t* rec, status_t* status) {
  rec->next = crec_list;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  crec_list = rec;
  pfm__enable();
  *status = 0;
}

void pfm__signal(const status_t* status) { deliver(*status, false, Arrival::kOther); }

void pgm__exit() { deliver(0, false, Arrival::kOther); }

void pfm__inhibit_faults() {
  if (++pfm__fault_inh_count == 1) inhibit_faults();
}

void pfm__enable_faults() {
  CORVANE_ASSERT("u_pfm", pfm__fault_inh_count > 0);
  if (--pfm__fault_inh_count == 0) {
    // A tick may come between the next two steps and run a task that
    // inhibits faults again; its region saves its own mask over saved_mask,
    // so the mask to restore is taken first.
    const sigset_t restore = saved_mask;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    saved = 0;
    sigprocmask(SIG_SETMASK, &restore, nullptr);
  }
}

void pfm__inhibit() { pfm__inhibit_faults(); }

void pfm__enable() { pfm__enable_faults(); }
