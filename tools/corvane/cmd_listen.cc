// corvane listen NAME: serves transfers at a socket name.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "interrupts.h"
#include "listen_workers.h"
#include "secure_options.h"
#include "transfer_cli.h"
#include "transfer_end.h"
#include "transfer/workers.h"

namespace corvane::tool {
namespace {

using namespace transfer;

// Serves transfers at one address, in this process or spread over several. The checks on counts
// and storing options come first; then the name is read, the keys are loaded and the sink is
// opened, each step ending the run on failure. With more than one worker the whole setup is handed
// to listen_with_workers; otherwise a TransferEnd binds the socket, applies the shared options and
// runs listen_and_report. The keys and the directory descriptor belong to run's frame, and the
// configuration points into the keys, so that frame has to last as long as the serving.
enum ListenOption : std::size_t {
  // Numbering goes on where the shared options end, because each value is also the index of its
  // row in kOptions.
  kOnceOption = kSharedOptionCount,
  kOutputOption,
  kDirOption,
  kMaxTransfersOption,
  kJsonOption,
  kKeyOption,
  kAuthorizedOption,
  kNoClobberOption,
  kBackupOption,
  kVerboseOption,
  kWorkersOption,
};

// Rows stand in the order of the enumerators, shared ones first. A new option needs an enumerator
// and a row at the same position, and a name check in the assertion below.
constexpr OptionSpec kOptions[] = {
    kTraceSpec, kLogSpec, kStatsSpec, kLossySpec, kIntegritySpec, kQuietSpec, kPcapSpec,
    {"once", 0, ValueKind::kFlag, nullptr, "end after the first transfer that arrived"},
    {"output", 0, ValueKind::kText, "FILE",
     "with --once: store the body as FILE (a symbolic link\n"
     "                         stays, its target is replaced); a character device\n"
     "                         or a FIFO is written through as the body arrives,\n"
     "                         and so is standard output for FILE -, the lines then\n"
     "                         going to standard error"},
    {"dir", 0, ValueKind::kText, "DIR",
     "store every body in DIR under the base name the sender\n"
     "                         announces (a generated name for generated data and\n"
     "                         for standard input); a name with control characters\n"
     "                         or that is not UTF-8 is refused, and so is one whose\n"
     "                         entry in DIR exists and is not a regular file. A\n"
     "                         tree (send NAME DIR, or several files) is unpacked\n"
     "                         in DIR with its relative paths, never outside it"},
    {"max-transfers", 0, ValueKind::kCount, "N",
     "serve at most N transfers at once (1-4096, default 64);\n"
     "                         more senders are refused as busy"},
    {"json", 0, ValueKind::kFlag, nullptr,
     "print the first line and every event as one JSON object\n"
     "                         a line, each with its \"event\" (listening, stored,\n"
     "                         received, failed, refused, abandoned,\n"
     "                         refusals-unlogged) and its time in UTC; stored,\n"
     "                         received, failed and abandoned with the activity,\n"
     "                         the peer, the name stored under, bytes, fragments\n"
     "                         and duplicates, stored also with the mode it was\n"
     "                         stored with (octal) and the digest (XXH3-128 in\n"
     "                         hexadecimal); refused with the peer, the reason\n"
     "                         and the status code. Failures are still said on\n"
     "                         standard error"},
    kKeySpec, kAuthorizedSpec,
    {"no-clobber", 0, ValueKind::kFlag, nullptr,
     "with --dir or --output FILE: refuse a body whose file\n"
     "                         exists (the sender is told so at once; a file made\n"
     "                         while the body arrives is not replaced either)"},
    {"backup", 0, ValueKind::kFlag, nullptr,
     "with --dir or --output FILE: keep the file a body\n"
     "                         replaces as NAME~ (an older NAME~ is replaced; a\n"
     "                         NAME~ that is a directory fails the store)"},
    {"verbose", 'v', ValueKind::kFlag, nullptr,
     "after a tree's line, one line for each entry of it\n"
     "                         stored (failures are always named)"},
    {"workers", 0, ValueKind::kCount, "N",
     "serve with N processes (1-16, default 1; at most the\n"
     "                         --max-transfers count) on the one port, each with its\n"
     "                         own table, so that many senders use many cores; the\n"
     "                         system gives each sender's socket to one of them by a\n"
     "                         hash of its address and port. The bounds stay those of\n"
     "                         the whole listener: each worker takes its part of the\n"
     "                         transfers at once, of the bytes buffered, of the\n"
     "                         handshake rates and of the refusal lines a second, so a\n"
     "                         sender may be refused as busy while its worker is full\n"
     "                         and another is not. Only processes of the same user can\n"
     "                         share a port: the system enforces it. A port held\n"
     "                         already is refused, but a process of that user that\n"
     "                         binds it the same way later takes a share of the\n"
     "                         senders. With N above 1 there is no progress line, and\n"
     "                         --output, --trace, --log, --stats and --pcap (one\n"
     "                         process each) are refused; with --once the first\n"
     "                         transfer to end in any worker ends them all. A worker\n"
     "                         that dies is reported and ends the others: the listener\n"
     "                         then exits with status 1"},
};
// Checks at compile time that each enumerator finds the row with its long name. Swapping two rows
// thus stops the build, where otherwise a lookup such as args.has(kOnceOption) would read another
// option.
static_assert(shared_options_first(kOptions) && option_at(kOptions, kOnceOption, "once") &&
              option_at(kOptions, kOutputOption, "output") && option_at(kOptions, kDirOption, "dir") &&
              option_at(kOptions, kMaxTransfersOption, "max-transfers") && option_at(kOptions, kJsonOption, "json") &&
              option_at(kOptions, kKeyOption, "key") && option_at(kOptions, kAuthorizedOption, "authorized") &&
              option_at(kOptions, kNoClobberOption, "no-clobber") && option_at(kOptions, kBackupOption, "backup") &&
              option_at(kOptions, kVerboseOption, "verbose") &&
              option_at(kOptions, kWorkersOption, "workers"));

// The range check and its message in run use this constant, but the --max-transfers help spells
// out 4096 by hand and has to be changed with it.
constexpr std::uint64_t kMostTransfers = 4096;

// The two ones at the end are the least and the most operands, which is why run takes
// operands()[0] without looking at the count.
constexpr CommandSpec kSpec{
    "listen", "[OPTIONS] NAME",
    "Binds a UDP socket at NAME: HOST or HOST:PORT, HOST a host name or a dotted\n"
    "IPv4 address, or the library's form ip:#ADDRESS[PORT]; for example\n"
    "127.0.0.1, localhost:5135 or 'ip:#127.0.0.1[5135]' (port 5135 when NAME\n"
    "names none; port 0 picks a free one; 0.0.0.0 serves every local address). It\n"
    "prints 'listening on' and the name, and serves transfers from 'corvane\n"
    "send', many at once: one line per body received on standard output, saying\n"
    "whether its digest matches the one the sender announced. A body is stored\n"
    "only when it arrived whole: it is written to a temporary file beside its\n"
    "place and renamed into place at the end; a body written through to a device,\n"
    "a FIFO or standard output cannot be taken back, and its line says so when it\n"
    "fails. Each refusal is logged on standard error (the peer and the reason; at\n"
    "most 10 lines a second, with a count of those left out). Progress goes to\n"
    "standard error while transfers are under way. Runs until interrupted.\n"
    "A stored file keeps the permission bits the sender announced (never the\n"
    "set-user-ID, set-group-ID or sticky bit, and never wider than the\n"
    "listener's umask allows; 0644 under the umask for a body without any) and\n"
    "its modification time; runs of zeros stay holes.\n"
    CORVANE_SECURE_TRANSFER_TEXT
    "\n"
    "Exit status: 0 when interrupted between transfers, or with --once when\n"
    "the body arrived and was stored; 1 when the work failed (the results or the\n"
    "capture could not be written included); 2 on bad usage or input; 130 when\n"
    "interrupted with a transfer under way (with --once: before it was over),\n"
    "after saying 'interrupted'. An interrupted listener leaves no temporary file.\n",
    kOptions, 1, 1};

// Why --workers cannot be had with the rest of the line, or null.
const char* workers_refusal(const ParsedArgs& args, const Options& opt, std::uint64_t workers,
                            std::uint64_t max_transfers) {
  // The help of --workers spells out 16 as well, so both texts change along with the constant.
  static_assert(kMostWorkers == 16, "the text below names the most");
  if (workers < 1 || workers > kMostWorkers) return "--workers wants a count from 1 to 16";
  // One worker is the plain listener, so the limits below do not concern it: --output or --pcap
  // with --workers 1 passes. The range check comes first, so 0 is refused and not taken for one.
  if (workers == 1) return nullptr;
  // For example, 8 workers with --max-transfers 4 are refused, while 4 with 4 pass, leaving one
  // place for each.
  if (workers > max_transfers) return "--workers wants at most the --max-transfers count: each worker holds a place";
  if (args.text(kOutputOption) != nullptr) return "--output keeps one body: it takes one worker";
  if (opt.trace || opt.log || opt.stats || opt.pcap != nullptr) {
    return "--trace, --log, --stats and --pcap describe one process: they take one worker";
  }
  return nullptr;
}

int run(const ParsedArgs& args) {
  const Options opt = shared_options(args);
  const char* name = args.operands()[0];
  const char* output = args.text(kOutputOption);
  const char* dir = args.text(kDirOption);
  const bool once = args.has(kOnceOption);
  const std::uint64_t max_transfers = args.number(kMaxTransfersOption, kDefaultMaxTransfers);
  // Checked on the 64-bit value, before the casts to 32 bits further down: 4294967297 would
  // otherwise shrink to 1 and pass for a valid count.
  if (max_transfers < 1 || max_transfers > kMostTransfers) {
    complain_usage(kSpec, "--max-transfers wants a count from 1 to %llu",
                   static_cast<unsigned long long>(kMostTransfers));
    return kExitUsage;
  }
  if (output != nullptr && dir != nullptr) {
    complain_usage(kSpec, "give either --output or --dir, not both");
    return kExitUsage;
  }
  // Without --once a second body would have to go to the same FILE, so the pair is refused before
  // anything is opened.
  if (output != nullptr && !once) {
    complain_usage(kSpec, "--output keeps one body: it needs --once (use --dir to keep every body)");
    return kExitUsage;
  }
  const bool no_clobber = args.has(kNoClobberOption);
  const bool backup = args.has(kBackupOption);
  if (no_clobber && backup) {
    complain_usage(kSpec, "give either --no-clobber or --backup, not both");
    return kExitUsage;
  }
  // With neither target there is no named file to protect or keep. Whether --output names a
  // regular file is not known yet; that is checked once the sink is open.
  if ((no_clobber || backup) && output == nullptr && dir == nullptr) {
    complain_usage(kSpec, "%s applies to the files of --dir or --output FILE", no_clobber ? "--no-clobber" : "--backup");
    return kExitUsage;
  }
  const std::uint64_t workers = args.number(kWorkersOption, 1);
  // A null answer means the combination can be had. The refusal is printed through %s, so its text
  // is never read as a format.
  if (const char* why = workers_refusal(args, opt, workers, max_transfers); why != nullptr) {
    complain_usage(kSpec, "%s", why);
    return kExitUsage;
  }
  rpc__addr_t addr;
  // A name that cannot be read ends the run before any key is loaded or any output is opened.
  if (!read_socket_name("listen", name, &addr)) return kExitUsage;
  ListenKeys keys;
  bool secure = false;
  // Sets secure as well as filling keys. The flag decides further down whether the configuration
  // gets a pointer to the keys or null. A failure's exit status is passed on as it is.
  if (const int rc = load_listen_keys(kSpec, args.text(kKeyOption), args.text(kAuthorizedOption), opt.integrity, &keys,
                                      &secure);
      rc != kExitOk) {
    return rc;
  }
  UniqueFd dir_fd;
  SinkTarget sink{};
  {
    const char* what = "";
    int fd = -1;
    // Only the exact text - means standard output; ./- names a file called -. The null test has to
    // come first, since strcmp may not be given null.
    const bool to_stdout = output != nullptr && std::strcmp(output, "-") == 0;
    // Either call returns 0 or an errno value and leaves in what the words for the message below.
    // The standard output target gets no descriptor to fill, so fd stays -1 for it.
    const int e = to_stdout ? open_stdout_target(&sink, &what) : open_sink_target(output, dir, &fd, &sink, &what);
    // Ownership is taken before the error is looked at, so a descriptor handed back along with a
    // failure is closed too.
    dir_fd.reset(fd);
    if (e != 0) {
      complain("listen: %s %s: %s", shell_quoted(output != nullptr ? output : dir).c_str(), what, std::strerror(e));
      return kExitUsage;
    }
  }
  // This has to wait for the opened sink: only then is it known that the output is a device, a
  // FIFO or standard output, where there is no file to refuse or to keep as a backup.
  if ((no_clobber || backup) && sink.mode == SinkMode::kThrough) {
    complain_usage(kSpec, "%s applies to files: %s is written through", no_clobber ? "--no-clobber" : "--backup",
                   shell_quoted(output).c_str());
    return kExitUsage;
  }
  // At most one of the two flags is set here, so the order of the tests does not matter; with
  // neither, an existing file is replaced. It is set before the sink is copied into either
  // configuration below, or the choice would be lost.
  sink.clobber = no_clobber ? Clobber::kRefuse : backup ? Clobber::kBackup : Clobber::kReplace;
  // No socket is bound on this path: the address and the name go to listen_with_workers, and
  // whole.sock is left unset. The limit passed on is that of the whole listener, not one worker's
  // part.
  if (workers > 1) {
    ListenConfig whole{};
    whole.sink = sink;
    whole.once = once;
    whole.integrity = opt.integrity;
    whole.secure = secure ? &keys.secure : nullptr;
    whole.max_transfers = static_cast<std::uint32_t>(max_transfers);
    whole.tree_log = args.has(kVerboseOption);
    return listen_with_workers({whole, &opt, addr, name, static_cast<std::uint32_t>(workers), args.has(kJsonOption)});
  }
  TransferEnd end("listen", opt);
  const std::string failure = std::string("cannot bind a UDP socket at ") + name;
  // The options are applied only if the bind succeeded, since the || stops at the first failure.
  // Either failure ends the run with the same status.
  if (!end.open(addr, failure.c_str()) || !end.apply()) return kExitFailed;
  // Interrupts held first: from the line on, one ends the listener cleanly.
  hold_interrupts();
  const bool json = args.has(kJsonOption);
  // Standard error is unbuffered, so this branch needs no flush to get the line out before serving
  // starts.
  if (results_fd(sink) == 2) {
    // Standard output carries the body: the lines go to standard error.
    std::fputs(listening_line(end.name(), json).c_str(), stderr);
  } else {
    std::fputs(listening_line(end.name(), json).c_str(), stdout);
    // Flushed before serving because standard output is buffered when it is a pipe: a script that
    // asked for port 0 and waits to read the chosen port would otherwise see nothing. An output
    // that cannot take the line ends the listener here.
    if (!flush_results("listen: cannot write")) return kExitFailed;
  }
  // Apart from the socket these are the same settings as in the worker branch above, so a new one
  // has to be set in both places.
  ListenConfig c{};
  c.sock = end.sock();
  c.sink = sink;
  c.once = once;
  c.integrity = opt.integrity;
  c.secure = secure ? &keys.secure : nullptr;
  c.max_transfers = static_cast<std::uint32_t>(max_transfers);
  c.tree_log = args.has(kVerboseOption);
  // The first true turns on the progress display, which the demo's listener switches off. The
  // lambda borrows c, opt and json by reference, which holds because run returns its result before
  // they go out of scope.
  const int rc = end.run([&] { return listen_and_report(c, opt, "listen", true, json); });
  // Comes only after the serving is over: until then interrupts are held, so that one arriving
  // during a transfer lets the listener clean up instead of ending the process at once.
  end_on_interrupt();
  // The listener's lines were written and checked as they went.
  return end.finish(rc, nullptr);
}

}  // namespace

// Stands outside the unnamed namespace and is marked extern, so the command can be named from
// other files while run and the tables stay private to this one.
extern const Command kListenCommand{"listen", "serve transfers at a socket name", &kSpec, run};

}  // namespace corvane::tool
