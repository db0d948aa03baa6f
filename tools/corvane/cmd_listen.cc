// corvane listen NAME: serves transfers at a socket name.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "transfer.h"

namespace corvane::tool {
namespace {

using namespace transfer;

constexpr const char kUsage[] = "usage: corvane listen [OPTIONS] NAME\n";

void help() {
  std::fputs(kUsage, stdout);
  std::fputs(
      "Binds a UDP socket at the socket name NAME, for example ip:#127.0.0.1[5135]\n"
      "(port 5135 when NAME names none; port 0 picks a free one), prints\n"
      "'listening on' and the name, and serves transfers from 'corvane send': one\n"
      "line per body received on standard output, saying whether its digest\n"
      "matches the one the sender announced. Runs until interrupted.\n"
      "\noptions:\n"
      "  --once         end after the first transfer\n"
      "  --output FILE  write each body received to FILE\n",
      stdout);
  std::fputs(kOptionsHelp, stdout);
  std::fputs(
      "\nExit status: 0 when interrupted between transfers, or with --once when\n"
      "the body's digest matched; 1 when the work failed; 2 on bad usage or input.\n",
      stdout);
}

}  // namespace

int cmd_listen(int argc, char** argv) {
  if (wants_help(argc, argv)) {
    help();
    return kExitOk;
  }
  CommandLine cl;
  if (!parse_command_line("listen", argc, argv, kOutputOption | kOnceOption, 1, &cl)) return kExitUsage;
  const Options& opt = cl.opt;
  const char* name = cl.operands[0];
  const char* output = cl.output;
  const bool once = cl.once;
  if (name == nullptr) {
    std::fputs(kUsage, stderr);
    complain("listen: no socket name given");
    return kExitUsage;
  }
  rpc__addr_t addr;
  const status_t st = parse_name(name, &addr);
  if (st != 0) {
    char text[100];
    complain("listen: '%s' is not a usable socket name: %s", name, error__c_text(&st, text, sizeof text));
    return kExitUsage;
  }
  UniqueFd out;
  if (output != nullptr) {
    out.reset(open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.get() < 0) {
      complain("listen: cannot create %s: %s", output, std::strerror(errno));
      return kExitUsage;
    }
  }
  rpc__addr_t bound;
  UniqueFd sock(open_socket(addr, &bound));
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
  return run_listener(ListenSetup{sock.get(), bound_name, out.get(), once, true, opt});
}

}  // namespace corvane::tool
