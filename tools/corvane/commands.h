// The corvane program's subcommands. Each takes the arguments after its own
// name (argv[0] is the subcommand name) and returns the exit status:
// 0 success, 1 the work failed, 2 bad usage or input.
#ifndef CORVANE_TOOLS_COMMANDS_H
#define CORVANE_TOOLS_COMMANDS_H

#include <cstdint>

namespace corvane::tool {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct Command {
  const char* name;
  const char* summary;
  int (*run)(int argc, char** argv);
};

// True when argv holds --help or -h before any "--".
bool wants_help(int argc, char** argv);

// Writes "corvane: <what>" and a newline to standard error.
void complain(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A decimal port 0-65535.
bool parse_port(const char* text, std::int32_t* out);

// Flushes standard output; when that or an earlier write failed, says so as
// "corvane: <what>: <error>" and returns false.
bool flush_results(const char* what);

int cmd_status(int argc, char** argv);
int cmd_uuid(int argc, char** argv);
int cmd_hexdump(int argc, char** argv);
int cmd_addr(int argc, char** argv);
int cmd_broadcast(int argc, char** argv);
int cmd_listen(int argc, char** argv);
int cmd_send(int argc, char** argv);
int cmd_demo(int argc, char** argv);
int cmd_md4(int argc, char** argv);
int cmd_profile(int argc, char** argv);
int cmd_date(int argc, char** argv);

}  // namespace corvane::tool

#endif
