// corvane demo [FILE]: a listener and a sender on 127.0.0.1, in two processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands.h"
#include "interrupts.h"
#include "secure_options.h"
#include "transfer_cli.h"
#include "transfer_end.h"

namespace corvane::tool {
namespace {

using namespace transfer;

enum DemoOption : std::size_t {
  kSizeOption = kSharedOptionCount,
  kJsonOption,
  kOutputOption,
  kListenPcapOption,
  kVerboseOption,
  kSecureOption,
};

constexpr OptionSpec kOptions[] = {
    kTraceSpec, kLogSpec, kStatsSpec, kLossySpec, kIntegritySpec, kQuietSpec,
    {"pcap", 0, ValueKind::kText, "FILE",
     "write every datagram the sender puts on or takes off\n"
     "                         the wire to FILE, as a capture file (classic pcap,\n"
     "                         raw IPv4, microsecond time stamps)"},
    {"size", 0, ValueKind::kSize, "N",
     "send N bytes of generated data (suffix k, M or G:\n"
     "                         binary multiples) instead of a file"},
    {"json", 0, ValueKind::kFlag, nullptr,
     "print the sender's summary as one JSON object, as 'send\n"
     "                         --json' does"},
    {"output", 0, ValueKind::kText, "FILE", "the listener stores the body it received as FILE"},
    {"listen-pcap", 0, ValueKind::kText, "FILE",
     "like --pcap, for the listener's end"},
    {"verbose", 'v', ValueKind::kFlag, nullptr,
     "with --json: one object a second of the sender's\n"
     "                         progress before its summary, as 'send --json\n"
     "                         --verbose' prints"},
    {"secure", 0, ValueKind::kFlag, nullptr,
     "make fresh keys in memory for both ends and run the\n"
     "                         transfer as 'listen --key --authorized' and 'send\n"
     "                         --key --peer' do: authenticated, every body\n"
     "                         encrypted; not with --integrity"},
};
static_assert(shared_options_first(kOptions) && option_at(kOptions, kSizeOption, "size") &&
              option_at(kOptions, kJsonOption, "json") && option_at(kOptions, kOutputOption, "output") &&
              option_at(kOptions, kListenPcapOption, "listen-pcap") && option_at(kOptions, kVerboseOption, "verbose") &&
              option_at(kOptions, kSecureOption, "secure"));

constexpr CommandSpec kSpec{
    "demo", "[OPTIONS] [FILE]",
    "Runs a listener and a sender in two processes, each on a free UDP port of\n"
    "127.0.0.1, and sends FILE (- for standard input), or 1 MiB of generated\n"
    "data, from one to the other, as 'corvane listen --once' and 'corvane send'\n"
    "would, with the options below given to both ends. Prints the two ends'\n"
    "names, then the listener's line, then the sender's summary. The sender's\n"
    "progress goes to standard error; --stats blocks name the end they describe.\n"
    "\n"
    "Exit status: 0 when the body arrived whole, 1 when the transfer failed, 2 on\n"
    "bad usage or input, 130 when interrupted (after saying 'interrupted'; both\n"
    "ends leave nothing behind).\n",
    kOptions, 0, 1};

// How long the listener may take to end after the sender did.
constexpr std::int64_t kChildGraceNs = kLingerNs + 3'000'000'000;

// An interrupt held meanwhile is passed on to the listener, whose handler
// releases what it holds; it ends the demo once the listener has ended.
int wait_child(pid_t pid) {
  const timespec nap = {0, 10'000'000};
  int status = 0;
  bool passed_on = false;
  for (std::int64_t waited = 0;; waited += nap.tv_nsec) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return kExitFailed;
    if (!passed_on && interrupt_waiting()) {
      kill(pid, SIGTERM);
      passed_on = true;
    }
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

// What the listener printed, read to its end.
std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    // A result of 0 comes only once every write end of the pipe is closed, the parent's own copy
    // included. Another read error also ends the loop and keeps the text read so far.
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

rpc__addr_t loopback_any_port() {
  rpc__addr_t a;
  // Port 0 asks the system for a free port, so the two sockets bound from this address do not
  // collide; the ports chosen come back from open_socket.
  parse_name("ip:#127.0.0.1[0]", &a);
  return a;
}

// A capture file opened for the listener's process, which takes it over.
int open_capture_fd(const char* path) {
  // -1 stands for no capture wanted as well as for a failed open; run tells them apart by whether
  // a path was given.
  if (path == nullptr) return -1;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) complain_file("demo", path, errno);
  return fd;
}

// The listener's process: serves one transfer, its results into out_fd.
[[noreturn]] void run_listener(const Options& opt, int sock, const SinkTarget& sink, int out_fd, int capture_fd,
                               const char* capture_path, ListenSecure* secure) {
  int rc = kExitFailed;
  // Interrupts stay held as the demo left them, but in the engine's handler.
  if (dup2(out_fd, 1) >= 0 && apply_options(opt) == 0) {
    CaptureTap capture;
    if (capture_fd >= 0) {
      capture.adopt(capture_fd);
      capture.start();
    }
    ListenConfig c{};
    c.sock = sock;
    c.sink = sink;
    c.once = true;
    c.integrity = opt.integrity;
    c.secure = secure;
    c.max_transfers = kDefaultMaxTransfers;
    // The sender's progress has the terminal; the listener shows none.
    rc = listen_and_report(c, opt, "demo", false);
    // The process ends by _exit: its key is erased here, not by a destructor.
    if (secure != nullptr) sodium_memzero(&secure->local, sizeof secure->local);
    if (!close_capture("demo", capture_path, &capture)) rc = kExitFailed;
  }
  std::fflush(nullptr);
  _exit(rc);
}

int run(const ParsedArgs& args) {
  const Options opt = shared_options(args);
  const char* file = args.operands().empty() ? nullptr : args.operands()[0];
  const char* output = args.text(kOutputOption);
  const char* listen_pcap = args.text(kListenPcapOption);
  if (args.has(kSizeOption) && file != nullptr) {
    complain_usage(kSpec, "give either FILE or --size, not both");
    return kExitUsage;
  }
  const bool secure = args.has(kSecureOption);
  if (secure && opt.integrity) {
    complain_usage(kSpec, "--secure authenticates every packet already: give --secure or --integrity, not both");
    return kExitUsage;
  }
  // Both ends' keys, made before the fork: each process keeps its own copy
  // and erases it as it ends.
  ListenKeys listen_keys;
  SendKeys send_keys;
  if (secure && !fresh_demo_keys(&listen_keys, &send_keys)) return kExitFailed;
  if (args.has(kVerboseOption) && !args.has(kJsonOption)) {
    complain_usage(kSpec, "--verbose adds progress objects to --json: give both");
    return kExitUsage;
  }
  UniqueFd body_fd;
  BodySource body{-1, args.number(kSizeOption, kDefaultBodyLength), ""};
  if (file != nullptr) {
    if (const int rc = open_send_body("demo", file, &body_fd, &body); rc != kExitOk) return rc;
  }
  UniqueFd dir_fd;
  SinkTarget sink{};
  {
    const char* what = "";
    int fd = -1;
    const int e = open_sink_target(output, nullptr, &fd, &sink, &what);
    dir_fd.reset(fd);
    if (e != 0) {
      complain("demo: %s %s: %s", shell_quoted(output).c_str(), what, std::strerror(e));
      return kExitUsage;
    }
  }
  // The sender's end; the listener's process gets its socket and capture.
  constexpr const char* kBindFailure = "cannot bind UDP sockets on 127.0.0.1";
  TransferEnd end("demo", opt);
  if (!end.open(loopback_any_port(), kBindFailure)) return kExitFailed;
  UniqueFd listen_capture(open_capture_fd(listen_pcap));
  if (listen_pcap != nullptr && listen_capture.get() < 0) return kExitFailed;
  rpc__addr_t listen_addr;
  UniqueFd listen_sock(open_udp("demo", loopback_any_port(), &listen_addr, kBindFailure));
  if (listen_sock.get() < 0) return kExitFailed;
  int lines[2];
  if (pipe2(lines, O_CLOEXEC) != 0) {
    complain("demo: cannot start the listener: %s", std::strerror(errno));
    return kExitFailed;
  }
  UniqueFd lines_in(lines[0]);
  UniqueFd lines_out(lines[1]);
  char listen_name[120];
  numeric_name(listen_addr, listen_name, sizeof listen_name);
  // Interrupts held first: from the line on, one ends both ends cleanly.
  hold_interrupts();
  std::printf("listening on %s, sending %llu bytes from %s\n", listen_name,
              static_cast<unsigned long long>(body.length), end.name());
  // An output that takes no line ends the demo before anything starts, with
  // the reason the write failed.
  if (!flush_results("demo: cannot write the results")) return kExitFailed;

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
    sodium_memzero(&send_keys.secure, sizeof send_keys.secure);
    run_listener(opt, listen_sock.get(), sink, lines_out.get(), listen_capture.get(), listen_pcap,
                 secure ? &listen_keys.secure : nullptr);
  }
  listen_sock.reset(-1);
  lines_out.reset(-1);
  listen_capture.reset(-1);
  int rc = kExitFailed;
  bool sent = false;
  SendOutcome outcome;
  // Applied after the fork: the listener's process applies them for itself.
  if (end.apply()) {
    end.run([&] {
      sodium_memzero(&listen_keys.secure.local, sizeof listen_keys.secure.local);
      outcome = run_sender(SendConfig{end.sock(), listen_addr, body, opt.integrity, 0, nullptr, 0,
                                      secure ? &send_keys.secure : nullptr},
                           opt,
                           args.has(kJsonOption) && args.has(kVerboseOption));
      return kExitOk;
    });
    sent = true;
  }
  // A sender that gave up leaves the listener waiting for it.
  if (!sent || outcome.result != SendResult::kOk) kill(pid, SIGTERM);
  const int child = wait_child(pid);
  // Both ends are over and released: an interrupt now ends the demo.
  end_on_interrupt();
  // The listener's line, then the sender's summary; the listener's --stats
  // went out before it ended, the sender's follow.
  const std::string listener_lines = read_all(lines_in.get());
  std::fputs(listener_lines.c_str(), stdout);
  if (sent) rc = report_send(outcome, SendReport{"demo", listen_name, args.has(kJsonOption), file, body.name}, opt);
  rc = end.finish(rc, "demo: cannot write the results");
  return rc != kExitOk ? rc : child;
}

}  // namespace

// extern gives this const external linkage, so that other files can refer to it.
extern const Command kDemoCommand{"demo", "send a body between two processes on 127.0.0.1", &kSpec, run};

}  // namespace corvane::tool
