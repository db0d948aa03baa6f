#include "listen_workers.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "common/unique_fd.h"
#include "common/write_all.h"
#include "interrupts.h"
#include "transfer/endpoint.h"
#include "transfer/listen_loop.h"
#include "transfer/util.h"
#include "transfer/workers.h"
#include "transfer_end.h"

namespace corvane::tool::transfer {
namespace {

// What the supervisor passes on to its workers.
constexpr int kPassedOn[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// The signal that asks a worker to end as its loop would when a result
// line cannot be written: what it serves is abandoned, nothing said of it
// but those transfers' own lines.
constexpr int kStopSignal = SIGUSR1;
// The signal a worker of a --once listener sends the supervisor as it
// reports the transfer that ends the listener: the others are ended at
// once, while it lingers to answer that sender.
constexpr int kDecidedSignal = SIGUSR2;
// Between reminders to workers asked to end: one asked before its loop
// began (which clears the request) hears it again.
constexpr long kRemindNs = 200'000'000;

bool passed_on(int sig) {
  for (int s : kPassedOn) {
    if (s == sig) return true;
  }
  return false;
}

// A message on standard error in one write, so that no worker's line
// lands in the middle of it.
__attribute__((format(printf, 1, 2))) void tell(const char* fmt, ...) {
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "corvane: listen: ");
  va_list ap;
  va_start(ap, fmt);
  const int m = std::vsnprintf(buf + n, sizeof buf - static_cast<std::size_t>(n) - 1, fmt, ap);
  va_end(ap);
  if (m > 0) n += m;
  if (static_cast<std::size_t>(n) > sizeof buf - 2) n = static_cast<int>(sizeof buf - 2);
  buf[n++] = '\n';
  (void)write_all(2, buf, static_cast<std::size_t>(n));
}

void stop_on_signal(int) { stop_listening(); }

void tell_decided() { kill(getppid(), kDecidedSignal); }

struct Worker {
  pid_t pid;
  bool live;
  int code;  // its exit status once reaped
};

struct Supervisor {
  Worker w[kMostWorkers];
  std::uint32_t count;
  std::uint32_t live;
  bool once;
  bool interrupted;
  bool stopping;  // the workers were asked to end
  bool died;
  int decided;  // the status of the worker that ended by itself first, or -1
  int decider;  // with --once, the worker whose transfer ends the listener, or -1
};

// Every worker but the decider, which ends by itself after its linger.
void ask_to_stop(Supervisor* s) {
  s->stopping = true;
  for (std::uint32_t i = 0; i < s->count; ++i) {
    if (s->w[i].live && static_cast<int>(i) != s->decider) kill(s->w[i].pid, kStopSignal);
  }
}

// A worker said its transfer ends a --once listener: the first one does.
void worker_decided(Supervisor* s, pid_t pid) {
  if (!s->once || s->decider >= 0 || s->stopping || s->interrupted) return;
  for (std::uint32_t i = 0; i < s->count; ++i) {
    if (s->w[i].live && s->w[i].pid == pid) s->decider = static_cast<int>(i);
  }
  if (s->decider >= 0) ask_to_stop(s);
}

void pass_on(const Supervisor& s, int sig) {
  for (std::uint32_t i = 0; i < s.count; ++i) {
    if (s.w[i].live) kill(s.w[i].pid, sig);
  }
}

// Worker i's end, as waitpid said it.
void worker_ended(Supervisor* s, std::uint32_t i, int status) {
  Worker& w = s->w[i];
  w.live = false;
  --s->live;
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    if (s->interrupted && passed_on(sig)) {
      // Interrupted before its engine took interrupts: nothing was under way.
      w.code = s->once ? kExitInterrupted : kExitOk;
      return;
    }
    w.code = kExitFailed;
    s->died = true;
    tell("worker %u (process %d) died: killed by signal %d (%s)%s", i, static_cast<int>(w.pid), sig,
         strsignal(sig), s->stopping ? "" : "; the listener ends");
  } else {
    w.code = WIFEXITED(status) ? WEXITSTATUS(status) : kExitFailed;
    if (static_cast<int>(i) == s->decider && !s->interrupted) {
      s->decided = w.code;
      return;
    }
    if (s->stopping || s->interrupted) return;
    // Ended by itself: with --once its transfer decided the listener's
    // end; otherwise it failed (it said why).
    s->decided = s->once || w.code != kExitOk ? w.code : kExitFailed;
    if (!s->once) {
      tell("worker %u (process %d) ended with status %d; the listener ends", i, static_cast<int>(w.pid), w.code);
    }
  }
}

void reap(Supervisor* s) {
  int status = 0;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    for (std::uint32_t i = 0; i < s->count; ++i) {
      if (s->w[i].live && s->w[i].pid == pid) worker_ended(s, i, status);
    }
  }
}

// The supervisor's loop: the signals it holds blocked, taken one at a time,
// until every worker has been reaped.
void supervise(Supervisor* s, const sigset_t& held) {
  while (s->live != 0) {
    const timespec remind = {0, kRemindNs};
    siginfo_t info{};
    const int sig = sigtimedwait(&held, &info, &remind);
    if (sig == SIGCHLD) {
      reap(s);
    } else if (sig == kDecidedSignal) {
      worker_decided(s, info.si_pid);
    } else if (passed_on(sig)) {
      s->interrupted = true;
      // The terminal sends its signals to every process of the group, the
      // workers included: pass on only those sent to this process alone.
      if (info.si_code != SI_KERNEL) pass_on(*s, sig);
    }
    if (!s->stopping && (s->died || s->decided >= 0)) ask_to_stop(s);
    if (s->stopping && sig < 0) ask_to_stop(s);
  }
}

// The worker's part, in the child: its socket alone, the supervisor's
// signals back to their own actions, interrupts held as the listener takes
// them (from its start to the process's end), and the listener with its
// share of the bounds.
int run_worker(const WorkersRun& run, std::uint32_t index, int sock, pid_t parent, const sigset_t& start_mask) {
  struct sigaction act = {};
  act.sa_handler = stop_on_signal;
  sigemptyset(&act.sa_mask);
  // Calls it meets go on (the wait for a datagram ends all the same: it is
  // never restarted).
  act.sa_flags = SA_RESTART;
  sigaction(kStopSignal, &act, nullptr);
  // A worker outlives no supervisor: its end is an interrupt. Looked at
  // again once interrupts are held, since the library's set-up ignores
  // each signal for a moment, and one sent then would be lost.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  sigprocmask(SIG_SETMASK, &start_mask, nullptr);
  hold_interrupts();
  if (getppid() != parent) return kExitFailed;
  ListenConfig c = worker_config(run.whole, run.count, index);
  c.sock = sock;
  const int rc = listen_and_report(c, *run.opt, "listen", false, run.json, {index, run.count, tell_decided});
  // Interrupts stay held to the end: one that reaches a worker twice (sent
  // to the whole group and passed on too) changes nothing of its end.
  return flush_results("listen: cannot write") ? rc : kExitFailed;
}

}  // namespace

int combined_status(const int* codes, std::uint32_t n, bool once) {
  bool any_interrupted = false;
  bool any_failed = false;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (once && codes[i] != kExitInterrupted) return codes[i];
    any_interrupted = any_interrupted || codes[i] == kExitInterrupted;
    any_failed = any_failed || codes[i] == kExitFailed;
  }
  if (any_interrupted) return kExitInterrupted;
  return any_failed ? kExitFailed : kExitOk;
}

int listen_with_workers(const WorkersRun& run) {
  TransferEnd end("listen", *run.opt);
  if (!end.apply()) return kExitFailed;
  // The port is taken alone first, as one listener takes it: one held by
  // anybody else, even by sockets that share it (another listener of
  // workers), is refused, rather than shared.
  rpc__addr_t bound{};
  {
    UniqueFd alone(open_socket(run.addr, &bound, false));
    if (alone.get() < 0) {
      tell("cannot bind a UDP socket at %s: %s", run.name, std::strerror(errno));
      return kExitFailed;
    }
  }
  // Then every socket bound there before any worker starts: what arrives
  // meanwhile waits in the socket the system chose for it.
  UniqueFd socks[kMostWorkers];
  for (std::uint32_t i = 0; i < run.count; ++i) {
    rpc__addr_t got{};
    socks[i].reset(open_socket(bound, &got, true));
    if (socks[i].get() < 0) {
      tell("cannot bind a UDP socket at %s: %s", run.name, std::strerror(errno));
      return kExitFailed;
    }
  }
  char name[120];
  numeric_name(bound, name, sizeof name);
  std::fputs(listening_line(name, run.json).c_str(), stdout);
  if (!flush_results("listen: cannot write")) return kExitFailed;
  std::fflush(nullptr);

  sigset_t held;
  sigemptyset(&held);
  for (int sig : kPassedOn) sigaddset(&held, sig);
  sigaddset(&held, SIGCHLD);
  sigaddset(&held, kStopSignal);
  sigaddset(&held, kDecidedSignal);
  sigset_t start_mask;
  sigprocmask(SIG_BLOCK, &held, &start_mask);
  Supervisor s{};
  s.count = run.count;
  s.once = run.whole.once;
  s.decided = -1;
  s.decider = -1;
  const pid_t parent = getpid();
  // A secure listener's workers share its authorized list and the stamps
  // taken from it, so that a replayed initiation is old to all of them.
  ListenSecure* keys = run.whole.secure;
  AuthorizedKey* own_list = keys != nullptr ? keys->keys : nullptr;
  if (keys != nullptr) {
    keys->keys = share_authorized_keys(own_list, keys->count);
    if (keys->keys == nullptr) {
      tell("cannot share the authorized keys between the workers: %s", std::strerror(errno));
      keys->keys = own_list;
      sigprocmask(SIG_SETMASK, &start_mask, nullptr);
      return kExitFailed;
    }
  }
  for (std::uint32_t i = 0; i < run.count; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (std::uint32_t k = 0; k < run.count; ++k) {
        if (k != i) socks[k].reset();
      }
      return run_worker(run, i, socks[i].get(), parent, start_mask);
    }
    if (pid < 0) {
      tell("cannot start worker %u: %s", i, std::strerror(errno));
      s.died = true;
      break;
    }
    s.w[i] = {pid, true, 0};
    ++s.live;
  }
  s.count = s.live;
  for (UniqueFd& fd : socks) fd.reset();
  if (s.died) ask_to_stop(&s);
  supervise(&s, held);
  if (keys != nullptr) {
    unshare_authorized_keys(keys->keys, keys->count);
    keys->keys = own_list;
  }
  if (s.interrupted) tell("interrupted");
  if (s.died) return kExitFailed;
  if (s.decided >= 0) return s.decided;
  int codes[kMostWorkers];
  for (std::uint32_t i = 0; i < s.count; ++i) codes[i] = s.w[i].code;
  return combined_status(codes, s.count, s.once);
}

}  // namespace corvane::tool::transfer
