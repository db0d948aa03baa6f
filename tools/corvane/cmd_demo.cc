// corvane demo [FILE]: a listener and a sender on 127.0.0.1, in two processes.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "transfer/endpoint.h"
#include "transfer_cli.h"

namespace corvane::tool {
namespace {

using namespace transfer;

constexpr const char kUsage[] = "usage: corvane demo [OPTIONS] [FILE]\n";

void help() {
  std::fputs(kUsage, stdout);
  std::fputs(
      "Runs a listener and a sender in two processes, each on a free UDP port of\n"
      "127.0.0.1, and sends FILE, or 1 MiB of generated data, from one to the\n"
      "other, as 'corvane listen --once' and 'corvane send' would. Prints the\n"
      "two ends' names, the listener's line and the sender's summary.\n"
      "\noptions (given to both ends):\n"
      "  --size N       send N bytes of generated data (suffix k, M or G: binary\n"
      "                 multiples) instead of a file\n"
      "  --output FILE  the listener writes the body it received to FILE\n",
      stdout);
  std::fputs(kOptionsHelp, stdout);
  std::fputs(
      "\nExit status: 0 when the body arrived whole, 1 when the transfer failed, 2 on\n"
      "bad usage or input.\n",
      stdout);
}

// How long the listener may take to end after the sender did.
constexpr std::int64_t kChildGraceNs = kLingerNs + 3'000'000'000;

int wait_child(pid_t pid) {
  const timespec nap = {0, 10'000'000};
  int status = 0;
  for (std::int64_t waited = 0;; waited += nap.tv_nsec) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return kExitFailed;
    if (waited >= kChildGraceNs) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      complain("demo: the listener did not end; stopped it");
      return kExitFailed;
    }
    nanosleep(&nap, nullptr);
  }
  if (WIFSIGNALED(status)) {
    complain("demo: the listener was ended by signal %d", WTERMSIG(status));
    return kExitFailed;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : kExitFailed;
}

rpc__addr_t loopback_any_port() {
  rpc__addr_t a;
  parse_name("ip:#127.0.0.1[0]", &a);
  return a;
}

}  // namespace

int cmd_demo(int argc, char** argv) {
  if (wants_help(argc, argv)) {
    help();
    return kExitOk;
  }
  CommandLine cl;
  if (!parse_command_line("demo", argc, argv, kSizeOption | kOutputOption, 1, &cl)) return kExitUsage;
  const Options& opt = cl.opt;
  const char* file = cl.operands[0];
  const char* output = cl.output;
  if (cl.sized && file != nullptr) {
    complain("demo: give either FILE or --size, not both");
    return kExitUsage;
  }
  UniqueFd body_fd;
  BodySource body{-1, cl.size, ""};
  if (file != nullptr) {
    const char* what = "";
    int fd = -1;
    const int e = open_body(file, &fd, &body, &what);
    body_fd.reset(fd);
    if (e != 0) {
      complain("demo: %s %s: %s", file, what, std::strerror(e));
      return kExitUsage;
    }
  }
  UniqueFd dir_fd;
  SinkTarget sink{};
  {
    const char* what = "";
    int fd = -1;
    const int e = open_sink_target(output, nullptr, &fd, &sink, &what);
    dir_fd.reset(fd);
    if (e != 0) {
      complain("demo: %s %s: %s", output, what, std::strerror(e));
      return kExitUsage;
    }
  }
  rpc__addr_t listen_addr;
  rpc__addr_t send_addr;
  UniqueFd listen_sock(open_socket(loopback_any_port(), &listen_addr, false));
  UniqueFd send_sock(open_socket(loopback_any_port(), &send_addr, false));
  if (listen_sock.get() < 0 || send_sock.get() < 0) {
    complain("demo: cannot bind UDP sockets on 127.0.0.1: %s", std::strerror(errno));
    return kExitFailed;
  }
  char listen_name[120];
  char send_name[120];
  numeric_name(listen_addr, listen_name, sizeof listen_name);
  numeric_name(send_addr, send_name, sizeof send_name);
  // Faults first: from the line on, an interrupt ends both ends cleanly.
  pfm__init(1);
  std::printf("listening on %s, sending %llu bytes from %s\n", listen_name,
              static_cast<unsigned long long>(body.length), send_name);
  std::fflush(nullptr);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    complain("demo: cannot start the listener: %s", std::strerror(errno));
    return kExitFailed;
  }
  if (pid == 0) {
    // The listener ends with the demo, however the demo ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(kExitFailed);
    send_sock.reset(-1);
    int rc = kExitFailed;
    if (apply_options(opt) == 0) {
      pfm__init(1);
      ListenConfig c{};
      c.sock = listen_sock.get();
      c.sink = sink;
      c.once = true;
      c.integrity = opt.integrity;
      c.max_transfers = kDefaultMaxTransfers;
      rc = listen_and_report(c, opt);
    }
    std::fflush(nullptr);
    std::exit(rc);
  }
  listen_sock.reset(-1);
  int rc = kExitFailed;
  if (const status_t ost = apply_options(opt); ost != 0) {
    char text[100];
    complain("demo: cannot register the integrity check: %s", error__c_text(&ost, text, sizeof text));
  } else {
    pfm__init(1);
    rc = send_and_report(SendConfig{send_sock.get(), listen_addr, body, opt.integrity, 0, print_send_progress},
                         listen_name, opt);
  }
  // A sender that gave up leaves the listener waiting for it.
  if (rc != kExitOk) kill(pid, SIGTERM);
  const int child = wait_child(pid);
  if (!flush_results("demo: cannot write the results")) return kExitFailed;
  return rc != kExitOk ? rc : child;
}

}  // namespace corvane::tool
