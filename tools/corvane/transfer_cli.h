// The front of the transfer commands (send, listen, demo): the options they
// share, in the one grammar of options.h, and the mapping of the engine's
// results to messages and exit codes. The engine itself (transfer/) prints
// nothing.
#ifndef CORVANE_TOOLS_TRANSFER_CLI_H
#define CORVANE_TOOLS_TRANSFER_CLI_H

#include <corvane/corvane.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "capture.h"
#include "options.h"
#include "transfer/listener.h"
#include "transfer/sender.h"
#include "transfer/tree_source.h"
#include "transfer/util.h"

namespace corvane::tool::transfer {

using namespace corvane::transfer;

// The options every transfer command takes, first in each command's table
// and in this order, so that their indices are the same everywhere.
enum SharedOption : std::size_t {
  kTraceOption,
  kLogOption,
  kStatsOption,
  kLossyOption,
  kIntegrityOption,
  kQuietOption,
  kPcapOption,
  kSharedOptionCount,
};

// Their entries; each command's table starts with these, in this order.
inline constexpr OptionSpec kTraceSpec{"trace", 0, ValueKind::kFlag, nullptr,
                                       "trace every packet sent and received on standard error,\n"
                                       "                         each line starting with the microseconds since the\n"
                                       "                         transfer began"};
inline constexpr OptionSpec kLogSpec{"log", 0, ValueKind::kFlag, nullptr,
                                     "record the packet log, which keeps the last 256 packets\n"
                                     "                         sent or received, and dump it on standard error at\n"
                                     "                         the end"};
inline constexpr OptionSpec kStatsSpec{"stats", 0, ValueKind::kFlag, nullptr,
                                       "print the packet statistics on standard error at the\n"
                                       "                         end, headed by the end they describe"};
inline constexpr OptionSpec kLossySpec{"lossy", 0, ValueKind::kFlag, nullptr,
                                       "simulate a lossy network: drop, hold back and repeat\n"
                                       "                         packets at random (the body still arrives whole,\n"
                                       "                         only later)"};
inline constexpr OptionSpec kIntegritySpec{"integrity", 0, ValueKind::kFlag, nullptr,
                                           "append to every packet the MD4 digest of its bytes and\n"
                                           "                         drop packets whose digest does not match. This guards\n"
                                           "                         against accidental corruption only,\n"
                                           "                         not against anyone reading or changing the traffic:\n"
                                           "                         it is no secrecy. Both ends must use it."};
inline constexpr OptionSpec kQuietSpec{"quiet", 'q', ValueKind::kFlag, nullptr, "no progress display"};
inline constexpr OptionSpec kPcapSpec{"pcap", 0, ValueKind::kText, "FILE",
                                      "write every datagram this end puts on or takes off the\n"
                                      "                         wire to FILE, as a capture file (classic pcap, raw\n"
                                      "                         IPv4, microsecond time stamps)"};

// Compile-time check that a command's table holds an option at an index.
constexpr bool option_at(std::span<const OptionSpec> options, std::size_t index, const char* name) {
  if (index >= options.size()) return false;
  const char* a = options[index].name;
  for (; *a != '\0' && *name != '\0'; ++a, ++name) {
    if (*a != *name) return false;
  }
  return *a == *name;
}

constexpr bool shared_options_first(std::span<const OptionSpec> options) {
  return option_at(options, kTraceOption, "trace") && option_at(options, kLogOption, "log") &&
         option_at(options, kStatsOption, "stats") && option_at(options, kLossyOption, "lossy") &&
         option_at(options, kIntegrityOption, "integrity") && option_at(options, kQuietOption, "quiet") &&
         option_at(options, kPcapOption, "pcap");
}

// The switches shared by both ends, read from a parsed line.
struct Options {
  bool trace = false;
  bool log = false;
  bool stats = false;
  bool lossy = false;
  bool integrity = false;
  bool quiet = false;
  const char* pcap = nullptr;
};
Options shared_options(const ParsedArgs& args);

// Sets the library's switches and registers what the options ask for.
// Returns 0 or the status of a failed registration.
status_t apply_options(const Options& o);

// Starts the time stamps of --trace lines: microseconds from now on.
void start_trace_clock();

// After the work: the packet log and the statistics when asked for. who
// ("sender", "listener") heads the statistics so that two ends' blocks can
// be told apart.
void finish_options(const Options& o, const char* who);

// A socket name with the default port kDefaultPort when it names none, its
// port text checked too. False after saying why (for status 2).
constexpr int kDefaultPort = 5135;
status_t parse_name(const char* text, rpc__addr_t* out);
bool read_socket_name(const char* command, const char* text, rpc__addr_t* out);

constexpr std::uint64_t kDefaultBodyLength = 1 << 20;

// Where bodies go: --output FILE or --dir DIR. FILE that does not exist or
// is a regular file is replaced by a rename in its directory; a symbolic link
// stays and its target (which must exist) is replaced beside it; a character
// device or a FIFO (opened here: a FIFO waits for its reader) is written
// through; anything else is refused. *owned_fd is the descriptor the caller
// closes (the directory, or the device), -1 when none. Returns 0, or errno
// with *what naming the failure.
int open_sink_target(const char* output, const char* dir, int* owned_fd, SinkTarget* out, const char** what);

// --output -: the body written through to standard output. Returns 0, or
// errno with *what naming the failure.
int open_stdout_target(SinkTarget* out, const char** what);

// Where the result lines go: standard error when the body is written
// through to standard output's file, else standard output.
int results_fd(const SinkTarget& t);

// The body to send: the file at path, or standard input when path is "-"
// (spooled first to an unnamed temporary file when it is not a regular file,
// since the length is announced before the body; announced without a name).
// A file whose size is not its length (size_is_length) is spooled too, its
// name kept.
// Returns the exit status for a failure after saying why, or kExitOk with
// the descriptor in *fd.
int open_send_body(const char* command, const char* path, UniqueFd* fd, BodySource* out);

// Whether a send of these FILE operands is a tree: more than one, or one
// that is a directory.
bool is_tree_send(std::span<const char* const> files);

// A tree send's body: the operands walked (tree_source.h), each entry left
// out named on standard error, the body announced with kAnnounceTree under
// the tree's top name. Returns the exit status for a failure after saying
// why (2 for an operand that cannot be sent as given), or kExitOk.
int open_tree_body(const char* command, std::span<const char* const> files, TreeSource* tree, BodySource* out);

// After a tree send: what was sent (counts and bytes; with verbose a line
// an entry) on standard output when it arrived, or the file that failed it.
void report_tree(const char* command, const TreeSource& tree, bool sent, bool verbose);

// The capture of one end (--pcap FILE): opened before the work, its writes
// checked after it. Returns false after saying why.
bool open_capture(const char* command, const char* path, CaptureTap* tap);
bool close_capture(const char* command, const char* path, CaptureTap* tap);

// How a sender's summary is printed.
struct SendReport {
  const char* command;  // "send", "demo"
  const char* peer_name;
  bool json;
  const char* file = nullptr;  // as given ("-": standard input); null for generated data
  const char* name = "";       // the name announced to the listener ("" for none)
  bool verbose = false;        // with json: a progress object a second (send_and_report)
};

// A sender's run, before anything of it is reported.
struct SendOutcome {
  SendResult result = SendResult::kOk;
  SendSummary summary;
  std::int64_t start_unix_ns = 0;  // when it began, by the wall clock
};

// Runs a sender with the progress display (unless --quiet); prints nothing
// else, but with json_progress one JSON object a second on standard output
// (see progress_json).
SendOutcome run_sender(SendConfig c, const Options& opt, bool json_progress = false);

// Maps a sender's run: the summary on standard output (a line, or with json
// one JSON object), a message on standard error naming what failed, and the
// end's --stats and --log; returns the exit status. The demo calls it only
// once its listener has ended, so the two ends' reports never interleave.
int report_send(const SendOutcome& o, const SendReport& how, const Options& opt);

// run_sender, then report_send.
int send_and_report(SendConfig c, const SendReport& how, const Options& opt);

// The summary as one JSON object on one line, for scripts: "event":
// "summary", the result and counts, the file, the peer, the announced name
// and the start time, and status (the reason on failure).
std::string summary_json(const SendOutcome& o, const SendReport& how, const char* status_text);

// Runs a listener and maps its events and result, with the progress display
// when display is set (and --quiet is not); returns the exit status. With
// json, each event is one JSON object a line where the result lines go
// (event: stored, received, failed, refused, abandoned, refusals-unlogged),
// and refusals and failures are still said on standard error. A worker of a
// listener of several (part.count above 1) logs its part of the refusal
// lines a second, and leaves "interrupted" to the process that started it,
// which says it once for all; with --once it calls part.decided (plain work
// only) as it reports the transfer that ends the listener.
struct ListenPart {
  std::uint32_t index;
  std::uint32_t count;
  void (*decided)() = nullptr;
};
int listen_and_report(ListenConfig c, const Options& opt, const char* command, bool display, bool json = false,
                      ListenPart part = {0, 1});

// The line a listener starts with: "listening on NAME", or with json the
// object {"event":"listening","socket":NAME}.
std::string listening_line(const char* name, bool json);

// A wall-clock time as UTC in ISO 8601 with milliseconds
// ("2027-01-04T17:40:00.123Z") into out (32 bytes).
void iso_time(std::int64_t unix_ns, char* out);

}  // namespace corvane::tool::transfer

#endif
