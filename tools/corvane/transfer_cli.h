// The front of the transfer commands (send, listen, demo): their shared
// command line and switches, and the mapping of the engine's results to
// messages and exit codes. The engine itself (transfer/) prints nothing.
#ifndef CORVANE_TOOLS_TRANSFER_CLI_H
#define CORVANE_TOOLS_TRANSFER_CLI_H

#include <corvane/corvane.h>

#include <cstddef>
#include <cstdint>

#include "transfer/listener.h"
#include "transfer/sender.h"
#include "transfer/util.h"

namespace corvane::tool::transfer {

using namespace corvane::transfer;

// Switches shared by both ends.
struct Options {
  bool trace = false;
  bool log = false;
  bool stats = false;
  bool lossy = false;
  bool integrity = false;
};

// Takes one of --trace, --log, --stats, --lossy, --integrity into *o;
// false for any other argument.
bool take_option(const char* arg, Options* o);

// The help lines of those options.
extern const char kOptionsHelp[];

// Sets the library's switches and registers what the options ask for.
// Returns 0 or the status of a failed registration.
status_t apply_options(const Options& o);

// After the work: the packet log and the statistics when asked for.
void finish_options(const Options& o);

// Parses a socket name with the default port kDefaultPort when it names none.
constexpr int kDefaultPort = 5135;
status_t parse_name(const char* text, rpc__addr_t* out);

constexpr std::uint64_t kDefaultBodyLength = 1 << 20;

// What a send, listen or demo command line says. Options stand before the
// operands or among them, up to a "--".
struct CommandLine {
  Options opt;
  const char* operands[2] = {nullptr, nullptr};
  int operand_count = 0;
  std::uint64_t size = kDefaultBodyLength;  // --size N
  bool sized = false;
  const char* output = nullptr;  // --output FILE
  const char* dir = nullptr;     // --dir DIR
  bool once = false;             // --once
  std::uint32_t max_transfers = kDefaultMaxTransfers;  // --max-transfers N
};

// The options a command takes beside the shared switches.
enum CommandOption : unsigned {
  kSizeOption = 1,
  kOutputOption = 2,
  kOnceOption = 4,
  kDirOption = 8,
  kMaxTransfersOption = 16,
};

// Parses argv[1..] for the command cmd ("send", ...), taking the options in
// `accepted` and at most max_operands operands (at most 2). On bad usage it
// says why, naming the command, and returns false.
bool parse_command_line(const char* cmd, int argc, char** argv, unsigned accepted, int max_operands,
                        CommandLine* out);

// Where bodies go: --output FILE or --dir DIR opened as a directory into
// *dir_fd. Returns 0, or errno with *what naming the failure.
int open_sink_target(const char* output, const char* dir, int* dir_fd, SinkTarget* out, const char** what);

// The progress printers of the two ends (async-signal-safe).
void print_send_progress(const Progress& p, std::int64_t now);
void print_listen_progress(const Progress& p, std::int64_t now);

// Runs a sender and maps its summary: the summary line on standard output,
// a message on standard error naming what failed; returns the exit status.
int send_and_report(const SendConfig& c, const char* peer_name, const Options& opt);

// Runs a listener and maps its events and result; returns the exit status.
int listen_and_report(ListenConfig c, const Options& opt);

}  // namespace corvane::tool::transfer

#endif
