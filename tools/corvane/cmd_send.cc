// corvane send NAME FILE (or --size N): sends a body to a listener.
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <span>

#include "commands.h"
#include "interrupts.h"
#include "secure_options.h"
#include "transfer_cli.h"
#include "transfer_end.h"

namespace corvane::tool {
namespace {

using namespace transfer;

// Each value is an option's index in kOptions, and run passes it to args to ask for that option.
// Counting starts after the shared options, so a new option needs its enumerator and its table
// entry at the same position.
enum SendOption : std::size_t {
  kSizeOption = kSharedOptionCount,
  kJsonOption,
  kVerboseOption,
  kKeyOption,
  kPeerOption,
  kPeerFileOption,
  kNoResumeOption,
};

// The order is part of the contract with SendOption: seven shared specs take indexes 0 to 6, so
// "size" is 7, "json" 8, and so on to "no-resume" at 13.
constexpr OptionSpec kOptions[] = {
    kTraceSpec, kLogSpec, kStatsSpec, kLossySpec, kIntegritySpec, kQuietSpec, kPcapSpec,
    {"size", 0, ValueKind::kSize, "N",
     "send N bytes of generated data (suffix k, M or G:\n"
     "                         binary multiples) instead of a file"},
    {"json", 0, ValueKind::kFlag, nullptr,
     "print the summary as one JSON object on one line (event\n"
     "                         \"summary\", result, file, name announced, peer, start\n"
     "                         time in UTC, stored_name: the name the listener\n"
     "                         stored the body under or null, digest: the body's\n"
     "                         XXH3-128 in hexadecimal or null, bytes, fragments,\n"
     "                         blasts, resends, duplicates, acknowledgements,\n"
     "                         seconds, goodput in bytes per second, and status:\n"
     "                         the reason on failure)"},
    {"verbose", 'v', ValueKind::kFlag, nullptr,
     "with --json: before the summary, one object a second of\n"
     "                         progress (event \"progress\", seconds since the start,\n"
     "                         bytes acknowledged, rate in bytes per second over\n"
     "                         that second, resends so far, rtt_ms: the smoothed\n"
     "                         round trip in milliseconds or null before the\n"
     "                         first, window_fragments: the fragments it may have\n"
     "                         in flight). For a tree, also without --json: one\n"
     "                         line for each entry sent, after the summary"},
    kKeySpec, kPeerSpec, kPeerFileSpec,
    {"no-resume", 0, ValueKind::kFlag, nullptr,
     "send the whole body even when the listener holds the\n"
     "                         prefix an interrupted send of it left"},
};
// Stops the build when the table and the enum drift apart. Without it a misplaced entry would
// compile, and run would read one option's value as another's.
static_assert(shared_options_first(kOptions) && option_at(kOptions, kSizeOption, "size") &&
              option_at(kOptions, kJsonOption, "json") && option_at(kOptions, kVerboseOption, "verbose") &&
              option_at(kOptions, kKeyOption, "key") && option_at(kOptions, kPeerOption, "peer") &&
              option_at(kOptions, kPeerFileOption, "peer-file") && option_at(kOptions, kNoResumeOption, "no-resume"));

// The grammar asks for one operand at least, NAME, and sets no upper limit. It can't express that
// a FILE or --size must follow, so run checks that itself.
constexpr CommandSpec kSpec{
    "send", "[OPTIONS] NAME [FILE...]",
    "Sends FILE (or, with --size N and no FILE, N bytes of generated data) to the\n"
    "listener ('corvane listen') at NAME: HOST or HOST:PORT, HOST a host name or\n"
    "a dotted IPv4 address, or the library's form ip:#ADDRESS[PORT]; for example\n"
    "127.0.0.1, localhost:5135 or 'ip:#127.0.0.1[5135]' (port 5135 when NAME\n"
    "names none). The body goes in fragments over UDP, and one summary line\n"
    "follows: bytes, fragments, resends, duplicate fragments the listener\n"
    "received, acknowledgements, seconds and throughput. FILE - reads standard\n"
    "input (tar c dir | corvane send NAME -): since the length goes ahead of the\n"
    "body, input that is not a regular file is first copied to an unnamed\n"
    "temporary file in $TMPDIR (or /tmp), and the listener stores the body under\n"
    "a generated name. A file whose size says nothing of its length (one of /proc\n"
    "or /sys) is read to its end the same way first. While the transfer takes\n"
    "more than a second, its progress goes to standard error: one line updated in\n"
    "place on a terminal, else a line every 2 seconds. A send of a file that was\n"
    "interrupted (Ctrl-C, a lost link, the listener stopped) and is sent again to\n"
    "the same listener (--dir or --output FILE) under the same name and length,\n"
    "by the same key, sends only what the listener does not hold yet, once the\n"
    "digest of the held part equals the file's: the summary says 'resumed at N\n"
    "bytes'; --no-resume sends it whole.\n"
    "\n"
    "Several FILEs, or a directory, go as one tree: every regular file,\n"
    "directory and symbolic link beneath each (a link as a link: its target is\n"
    "not followed; anything else is skipped with a line naming it), under its\n"
    "base name, for a listener with --dir to store with the same relative paths,\n"
    "each file's mode and time kept. A name the listener cannot store (not UTF-8,\n"
    "control characters) is refused before anything is sent. A line after the\n"
    "summary counts what was sent; a file that changes size while it is sent\n"
    "fails the send, named. A tree is not resumed: it is sent whole again.\n"
    CORVANE_SECURE_TRANSFER_TEXT
    "\n"
    "Exit status: 0 when the listener stored the body and its digest matched, 1\n"
    "when the transfer failed (no listener answers within a few seconds, the\n"
    "listener refused, could not store the body, or the digests differ), or the\n"
    "summary or the capture could not be written, 2 on bad usage or input, 130\n"
    "when interrupted (after saying 'interrupted').\n",
    kOptions, 1, kUnlimited};

// The local address to bind: IPv4 with every other field zero, which means any interface and a
// port the system picks.
rpc__addr_t any_address() {
  rpc__addr_t any{};
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  std::memcpy(&any.sa, &sin, sizeof sin);
  any.len = sizeof sin;
  return any;
}

// Works in stages: usage checks, keys, body, socket, then the transfer with interrupts held.
// Whatever fails before hold_interrupts can simply return, since the signals still have their own
// actions at that point.
int run(const ParsedArgs& args) {
  const Options opt = shared_options(args);
  const auto& operands = args.operands();
  const char* file = operands.size() > 1 ? operands[1] : nullptr;
  // Everything after NAME: for the operands "host a b" this is {a, b} and file is "a". The
  // subtraction can't wrap, because the grammar guarantees operands[0]; with NAME alone the span
  // is empty.
  const std::span<const char* const> files(operands.data() + 1, operands.size() - 1);
  if (args.has(kSizeOption) && file != nullptr) {
    complain_usage(kSpec, "give either FILE or --size, not both");
    return kExitUsage;
  }
  // Needed before the --verbose check, since a tree accepts --verbose without --json while a
  // single body doesn't.
  const bool tree_send = is_tree_send(files);
  if (args.has(kVerboseOption) && !args.has(kJsonOption) && !tree_send) {
    complain_usage(kSpec, "--verbose adds progress objects to --json: give both");
    return kExitUsage;
  }
  rpc__addr_t peer;
  if (!read_socket_name("send", operands[0], &peer)) return kExitUsage;
  if (!args.has(kSizeOption) && file == nullptr) {
    complain_usage(kSpec, "give FILE to send, or --size N for generated data");
    return kExitUsage;
  }
  // Must outlive end.run: the SendConfig built there points into keys.secure when secure is set,
  // and gets null otherwise.
  SendKeys keys;
  bool secure = false;
  if (const int rc = load_send_keys(kSpec, args.text(kKeyOption), args.text(kPeerOption), args.text(kPeerFileOption),
                                    opt.integrity, &keys, &secure);
      rc != kExitOk) {
    return rc;
  }
  // Owns the descriptor of a single file. Declared at this level so that it stays open until the
  // transfer has ended.
  UniqueFd body_fd;
  // Starts as generated data: no descriptor, and the length from --size. With FILE operands the
  // length is 0 here, and one of the open calls below gets the body to fill in.
  BodySource body{-1, args.number(kSizeOption, 0), ""};
  TreeSource tree;
  if (tree_send) {
    if (const int rc = open_tree_body("send", files, &tree, &body); rc != kExitOk) return rc;
  } else if (file != nullptr) {
    if (const int rc = open_send_body("send", file, &body_fd, &body); rc != kExitOk) return rc;
  }
  // Comes after the open calls, which may write to body, and is OR-ed in so that flags already set
  // there survive.
  if (args.has(kNoResumeOption)) body.flags |= kAnnounceNoResume;
  TransferEnd end("send", opt);
  if (!end.open(any_address(), "cannot open a UDP socket")) return kExitFailed;
  char peer_name[120];
  numeric_name(peer, peer_name, sizeof peer_name);
  if (!end.apply()) return kExitFailed;
  // From here to end_on_interrupt a termination signal is a fault that only the engine's cleanup
  // takes, so it can't end the process halfway through the transfer.
  hold_interrupts();
  const bool json = args.has(kJsonOption);
  const int rc = end.run([&] {
    const int sent =
        send_and_report(SendConfig{end.sock(), peer, body, opt.integrity, 0, nullptr, 0, secure ? &keys.secure : nullptr},
                        SendReport{"send", peer_name, json, file, body.name, json && args.has(kVerboseOption)}, opt);
    // A tree gets this report after every failure, and after a success only without --json. With
    // --json, a sent of kExitOk skips it and kExitFailed doesn't.
    if (tree_send && (sent != kExitOk || !json)) {
      report_tree("send", tree, sent == kExitOk, args.has(kVerboseOption));
    }
    return sent;
  });
  // Has to follow end.run, when the engine has released what it held. A signal that arrived
  // meanwhile is let through here and ends the process with status 130, so finish is then never
  // reached.
  end_on_interrupt();
  // The result goes through finish instead of being returned directly, because a summary that
  // can't be written must also fail the command.
  return end.finish(rc, "send: cannot write the summary");
}

}  // namespace

// Supplies a grammar and run, leaving run_raw null, so run_command parses the line by kSpec first
// and run sees only operands and options that fit it.
extern const Command kSendCommand{"send", "send a body to a listener", &kSpec, run};

}  // namespace corvane::tool
