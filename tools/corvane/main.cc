// corvane: a thin command-line front to the library.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "commands.h"
#include "options.h"
#include "version.h"

namespace corvane::tool {
namespace {

constexpr const Command* kCommands[] = {
    &kStatusCommand, &kUuidCommand, &kHexdumpCommand, &kAddrCommand,    &kBroadcastCommand, &kDemoCommand,
    &kListenCommand, &kSendCommand, &kMd4Command,     &kProfileCommand, &kDateCommand,      &kVersionCommand,
    &kKeygenCommand, &kPubkeyCommand,
};

void usage(std::FILE* out) { print_group_usage("corvane", kCommands, out, "corvane --version"); }

int dispatch(int argc, char** argv) {
  if (argc < 2) {
    usage(stderr);
    return kExitUsage;
  }
  const char* first = argv[1];
  if (std::strcmp(first, "--help") == 0 || std::strcmp(first, "-h") == 0) {
    usage(stdout);
    return kExitOk;
  }
  if (std::strcmp(first, "--version") == 0) {
    print_version(stdout);
    return kExitOk;
  }
  if (first[0] == '-') {
    complain("unknown option '%s' (see 'corvane --help')", first);
    return kExitUsage;
  }
  for (const Command* c : kCommands) {
    if (std::strcmp(first, c->name) == 0) return run_command(*c, argc - 1, argv + 1);
  }
  complain("unknown command '%s' (see 'corvane --help')", first);
  return kExitUsage;
}

}  // namespace
}  // namespace corvane::tool

int main(int argc, char** argv) {
  using namespace corvane::tool;
  // A write to a pipe nobody reads fails with EPIPE, like any failed write,
  // and is reported as one: no peer's datagram that draws a line on a closed
  // standard error may end a listener.
  signal(SIGPIPE, SIG_IGN);
  const int rc = dispatch(argc, argv);
  // Whatever the command printed, help included, must have reached its
  // destination; a command that checked its own output has said so already.
  const char* name = running_command();
  char what[80];
  std::snprintf(what, sizeof what, "%s%scannot write the output", name != nullptr ? name : "", name != nullptr ? ": " : "");
  if (!flush_results(what)) return kExitFailed;
  return rc;
}
