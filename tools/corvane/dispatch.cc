// Finding and running a subcommand, and the helpers every command shares.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "options.h"

namespace corvane::tool {

void print_group_usage(const char* group, std::span<const Command* const> commands, std::FILE* out,
                       const char* extra) {
  std::fprintf(out,
               "usage: %s COMMAND [ARGS...]\n"
               "       %s COMMAND --help\n",
               group, group);
  if (extra != nullptr) std::fprintf(out, "       %s\n", extra);
  std::fputs("\ncommands:\n", out);
  for (const Command* c : commands) std::fprintf(out, "  %-10s %s\n", c->name, c->summary);
}

namespace {
// Set by run_command and read by main, which puts the name before a message about failed output.
const char* running = nullptr;
}

const char* running_command() { return running; }

// Tries the three kinds of command in turn: one that reads its own line, one with a grammar, and
// else a group, whose subcommand is run by calling this function again.
int run_command(const Command& c, int argc, char** argv) {
  if (c.run_raw != nullptr) {
    running = c.name;
    return c.run_raw(argc, argv);
  }
  if (c.grammar != nullptr) {
    // The grammar holds the full name 'uuid gen', where c.name is only 'gen'.
    running = c.grammar->name;
    ParsedArgs args;
    switch (parse_args(*c.grammar, argc, argv, &args)) {
      case ParseResult::kHelp:
        print_help(*c.grammar, stdout);
        return kExitOk;
      case ParseResult::kError:
        return kExitUsage;
      case ParseResult::kOk:
        return c.run(args);
    }
  }
  // A group: argv[1] names one of its commands.
  running = c.name;
  char group[64];
  std::snprintf(group, sizeof group, "corvane %s", c.name);
  // A missing command is a usage error, so the list goes to standard error; asked for with --help,
  // the same list goes to standard output with status 0.
  if (argc < 2) {
    print_group_usage(group, c.subcommands, stderr);
    return kExitUsage;
  }
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    print_group_usage(group, c.subcommands, stdout);
    return kExitOk;
  }
  for (const Command* sub : c.subcommands) {
    // Moves argv on by one, so the subcommand finds its own name in argv[0]: 'uuid gen 3' with
    // argc 3 becomes 'gen 3' with argc 2.
    if (std::strcmp(argv[1], sub->name) == 0) return run_command(*sub, argc - 1, argv + 1);
  }
  complain("%s: unknown command '%s' (see '%s --help')", c.name, argv[1], group);
  return kExitUsage;
}

bool wants_help(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

void complain(const char* fmt, ...) {
  std::fputs("corvane: ", stderr);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

namespace {
bool output_failure_reported = false;
}

bool flush_results(const char* what) {
  // ferror catches a write that failed earlier, when this fflush itself has nothing left to write
  // and succeeds.
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  if (!output_failure_reported) complain("%s: %s", what, std::strerror(errno));
  output_failure_reported = true;
  return false;
}

}  // namespace corvane::tool
