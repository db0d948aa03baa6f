#include "interrupts.h"

#include <signal.h>
#include <unistd.h>

#include "commands.h"
#include "common/text_builder.h"
#include "common/write_all.h"

namespace corvane::tool {
namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the handler below writes, made before it is installed.
char g_message[120];
std::size_t g_message_len = 0;
// The signal mask before the hold: a landing leaves its record's mask, and
// the command's own comes back after the engine.
sigset_t g_start_mask;
bool g_held = false;

void end_interrupted(int) {
  (void)write_all(2, g_message, g_message_len);
  _exit(kExitInterrupted);
}

}  // namespace

void hold_interrupts() {
  if (g_held) return;
  sigprocmask(SIG_SETMASK, nullptr, &g_start_mask);
  pfm__inhibit_faults();
  // pfm__init ignores each signal for a moment, which would drop one that
  // is waiting: one that came already takes its own action, as it would
  // have a moment before, with nothing of the work begun.
  if (interrupt_waiting()) sigprocmask(SIG_SETMASK, &g_start_mask, nullptr);
  pfm__init(1);
  g_held = true;
}

void end_on_interrupt() {
  if (!g_held) return;
  const char* name = running_command();
  TextBuilder msg(g_message, sizeof g_message);
  msg.text("corvane: ").text(name != nullptr ? name : "corvane").text(": interrupted\n");
  g_message_len = msg.size();
  for (int sig : kInterrupts) {
    struct sigaction old = {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction act = {};
    act.sa_handler = end_interrupted;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
  }
  g_held = false;
  pfm__enable_faults();
  sigprocmask(SIG_SETMASK, &g_start_mask, nullptr);
}

bool is_interrupt(status_t fault) { return fault != 0 && rpc__termination_fault(fault) != 0; }

bool interrupt_waiting() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (int sig : kInterrupts) {
    if (sigismember(&pending, sig) == 1) return true;
  }
  return false;
}

}  // namespace corvane::tool
