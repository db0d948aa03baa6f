// corvane listen NAME: serves transfers at a socket name.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "transfer/endpoint.h"
#include "transfer_cli.h"

namespace corvane::tool {
namespace {

using namespace transfer;

constexpr const char kUsage[] = "usage: corvane listen [OPTIONS] NAME\n";

void help() {
  std::fputs(kUsage, stdout);
  std::fputs(
      "Binds a UDP socket at the socket name NAME, for example ip:#127.0.0.1[5135]\n"
      "(port 5135 when NAME names none; port 0 picks a free one; 0.0.0.0 serves\n"
      "every local address), prints 'listening on' and the name, and serves\n"
      "transfers from 'corvane send', many at once: one line per body received on\n"
      "standard output, saying whether its digest matches the one the sender\n"
      "announced. A body is stored only when it arrived whole: it is written to a\n"
      "temporary file beside its place and renamed into place at the end. Runs\n"
      "until interrupted.\n"
      "\noptions:\n"
      "  --once             end after the first transfer that arrived\n"
      "  --output FILE      with --once: store the body as FILE\n"
      "  --dir DIR          store every body in DIR under the base name the sender\n"
      "                     announces (a generated name for generated data)\n"
      "  --max-transfers N  serve at most N transfers at once (default 64); more\n"
      "                     senders are refused as busy\n",
      stdout);
  std::fputs(kOptionsHelp, stdout);
  std::fputs(
      "\nExit status: 0 when interrupted between transfers, or with --once when\n"
      "the body arrived and was stored; 1 when the work failed; 2 on bad usage or\n"
      "input.\n",
      stdout);
}

}  // namespace

int cmd_listen(int argc, char** argv) {
  if (wants_help(argc, argv)) {
    help();
    return kExitOk;
  }
  CommandLine cl;
  if (!parse_command_line("listen", argc, argv, kOutputOption | kOnceOption | kDirOption | kMaxTransfersOption, 1,
                          &cl)) {
    return kExitUsage;
  }
  const Options& opt = cl.opt;
  const char* name = cl.operands[0];
  if (name == nullptr) {
    std::fputs(kUsage, stderr);
    complain("listen: no socket name given");
    return kExitUsage;
  }
  if (cl.output != nullptr && cl.dir != nullptr) {
    complain("listen: give either --output or --dir, not both");
    return kExitUsage;
  }
  if (cl.output != nullptr && !cl.once) {
    complain("listen: --output keeps one body: it needs --once (use --dir to keep every body)");
    return kExitUsage;
  }
  rpc__addr_t addr;
  const status_t st = parse_name(name, &addr);
  if (st != 0) {
    char text[100];
    complain("listen: '%s' is not a usable socket name: %s", name, error__c_text(&st, text, sizeof text));
    return kExitUsage;
  }
  UniqueFd dir_fd;
  SinkTarget sink{};
  {
    const char* what = "";
    int fd = -1;
    const int e = open_sink_target(cl.output, cl.dir, &fd, &sink, &what);
    dir_fd.reset(fd);
    if (e != 0) {
      complain("listen: %s %s: %s", cl.output != nullptr ? cl.output : cl.dir, what, std::strerror(e));
      return kExitUsage;
    }
  }
  rpc__addr_t bound;
  UniqueFd sock(open_socket(addr, &bound, true));
  if (sock.get() < 0) {
    complain("listen: cannot bind a UDP socket at %s: %s", name, std::strerror(errno));
    return kExitFailed;
  }
  char bound_name[120];
  numeric_name(bound, bound_name, sizeof bound_name);
  if (const status_t ost = apply_options(opt); ost != 0) {
    char text[100];
    complain("listen: cannot register the integrity check: %s", error__c_text(&ost, text, sizeof text));
    return kExitFailed;
  }
  // Faults first: from the line on, an interrupt ends the listener cleanly.
  pfm__init(1);
  std::printf("listening on %s\n", bound_name);
  if (!flush_results("listen: cannot write")) return kExitFailed;
  ListenConfig c{};
  c.sock = sock.get();
  c.sink = sink;
  c.once = cl.once;
  c.integrity = opt.integrity;
  c.max_transfers = cl.max_transfers;
  c.progress = print_listen_progress;
  return listen_and_report(c, opt);
}

}  // namespace corvane::tool
