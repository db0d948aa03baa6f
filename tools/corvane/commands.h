// The corvane program's subcommands and what they share. A command either
// describes its grammar and help in a CommandSpec (options.h), and its run
// function gets the parsed line, or reads its own line (run_raw gets the
// arguments after its own name, argv[0] being the name). Either returns the
// exit status: 0 success, 1 the work failed, 2 bad usage or input.
#ifndef CORVANE_TOOLS_COMMANDS_H
#define CORVANE_TOOLS_COMMANDS_H

#include <cstdint>
#include <cstdio>
#include <span>

namespace corvane::tool {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct CommandSpec;
class ParsedArgs;

struct Command {
  const char* name;
  const char* summary;                      // one line for the list of commands
  const CommandSpec* grammar = nullptr;        // grammar and help, for run
  int (*run)(const ParsedArgs& args) = nullptr;
  int (*run_raw)(int argc, char** argv) = nullptr;
  std::span<const Command* const> subcommands{};  // a group's commands ("uuid gen", ...)
};

// Runs the command (or the group's subcommand) that argv names after c.name:
// parses the line by its grammar, prints its help, reports usage errors.
int run_command(const Command& c, int argc, char** argv);

// The full name ("uuid gen") of the command run_command last started, or null.
const char* running_command();

// Writes the list of a group's commands: "usage: ..." (with one more usage
// line when extra is not null) and one line each.
void print_group_usage(const char* group, std::span<const Command* const> commands, std::FILE* out,
                       const char* extra = nullptr);

// True when argv holds --help or -h before any "--".
bool wants_help(int argc, char** argv);

// Writes "corvane: <what>" and a newline to standard error.
void complain(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A decimal port 0-65535.
bool parse_port(const char* text, std::int32_t* out);

// Flushes standard output; when that or an earlier write failed, says so as
// "corvane: <what>: <error>" (once in the program's life) and returns false.
bool flush_results(const char* what);

extern const Command kStatusCommand;
extern const Command kUuidCommand;
extern const Command kHexdumpCommand;
extern const Command kAddrCommand;
extern const Command kBroadcastCommand;
extern const Command kMd4Command;
extern const Command kProfileCommand;
extern const Command kDateCommand;
extern const Command kVersionCommand;
extern const Command kDemoCommand;
extern const Command kListenCommand;
extern const Command kSendCommand;
extern const Command kKeygenCommand, kPubkeyCommand;

}  // namespace corvane::tool

#endif
