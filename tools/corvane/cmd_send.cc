// corvane send NAME [FILE]: sends a body to a listener.
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "transfer/endpoint.h"
#include "transfer_cli.h"

namespace corvane::tool {
namespace {

using namespace transfer;

constexpr const char kUsage[] = "usage: corvane send [OPTIONS] NAME [FILE]\n";

void help() {
  std::fputs(kUsage, stdout);
  std::fputs(
      "Sends FILE, or 1 MiB of generated data, to the listener ('corvane listen') at\n"
      "the socket name NAME, for example ip:#127.0.0.1[5135] (port 5135 when NAME\n"
      "names none), in fragments over UDP, and prints one summary line: bytes,\n"
      "fragments, blasts, resends, duplicate fragments the listener received,\n"
      "fragments per blast at the end, seconds and throughput. Progress lines go\n"
      "to standard error while the transfer takes more than a second.\n"
      "\noptions:\n"
      "  --size N     send N bytes of generated data (suffix k, M or G: binary\n"
      "               multiples) instead of a file\n",
      stdout);
  std::fputs(kOptionsHelp, stdout);
  std::fputs(
      "\nExit status: 0 when the listener stored the body and its digest matched, 1\n"
      "when the transfer failed (no listener answers within a few seconds, the\n"
      "listener refused, could not store the body, or the digests differ), 2 on bad\n"
      "usage or input.\n",
      stdout);
}

}  // namespace

int cmd_send(int argc, char** argv) {
  if (wants_help(argc, argv)) {
    help();
    return kExitOk;
  }
  CommandLine cl;
  if (!parse_command_line("send", argc, argv, kSizeOption, 2, &cl)) return kExitUsage;
  const Options& opt = cl.opt;
  const char* const* positional = cl.operands;
  if (cl.operand_count == 0) {
    std::fputs(kUsage, stderr);
    complain("send: no socket name given");
    return kExitUsage;
  }
  if (cl.sized && positional[1] != nullptr) {
    complain("send: give either FILE or --size, not both");
    return kExitUsage;
  }
  rpc__addr_t peer;
  const status_t st = parse_name(positional[0], &peer);
  if (st != 0) {
    char text[100];
    complain("send: '%s' is not a usable socket name: %s", positional[0], error__c_text(&st, text, sizeof text));
    return kExitUsage;
  }
  UniqueFd body_fd;
  BodySource body{-1, cl.size, ""};
  if (positional[1] != nullptr) {
    const char* what = "";
    int fd = -1;
    const int e = open_body(positional[1], &fd, &body, &what);
    body_fd.reset(fd);
    if (e != 0) {
      complain("send: %s %s: %s", positional[1], what, std::strerror(e));
      return kExitUsage;
    }
  }
  rpc__addr_t any{};
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  std::memcpy(&any.sa, &sin, sizeof sin);
  any.len = sizeof sin;
  rpc__addr_t bound;
  UniqueFd sock(open_socket(any, &bound, false));
  if (sock.get() < 0) {
    complain("send: cannot open a UDP socket: %s", std::strerror(errno));
    return kExitFailed;
  }
  char peer_name[120];
  numeric_name(peer, peer_name, sizeof peer_name);
  if (const status_t ost = apply_options(opt); ost != 0) {
    char text[100];
    complain("send: cannot register the integrity check: %s", error__c_text(&ost, text, sizeof text));
    return kExitFailed;
  }
  pfm__init(1);
  const int rc = send_and_report(SendConfig{sock.get(), peer, body, opt.integrity, 0, print_send_progress},
                                 peer_name, opt);
  if (!flush_results("send: cannot write the summary")) return kExitFailed;
  return rc;
}

}  // namespace corvane::tool
