// The front of the transfer commands: command line, switches, and the
// engine's results as messages and exit codes.
#include "transfer_cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "transfer/integrity.h"

namespace corvane::tool::transfer {
namespace {

struct StatusText {
  char text[100];
};
StatusText text_of(status_t st) {
  StatusText t;
  error__c_text(&st, t.text, sizeof t.text);
  return t;
}

// printf to a descriptor in one write; false when the write failed.
__attribute__((format(printf, 2, 3))) bool say(int fd, const char* fmt, ...) {
  char buf[700];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n <= 0) return true;
  return write_all(fd, buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1);
}

char* put_u64(char* p, std::uint64_t v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *p++ = digits[--n];
  return p;
}

char* put_text(char* p, const char* s) {
  while (*s != '\0') *p++ = *s++;
  return p;
}

// "corvane WHO: D of T bytes, R.R MB/s, E EXTRA\n", async-signal-safe.
void print_progress(const Progress& g, std::int64_t now, const char* who, const char* extra, bool with_active) {
  const std::int64_t elapsed = now - g.start_ns.load();
  if (elapsed < 1'000'000'000) return;
  const std::uint64_t done = g.done.load();
  // Tenths of a megabyte (10^6 bytes) per second: bytes per microsecond.
  const std::uint64_t tenths = done * 10 / static_cast<std::uint64_t>(elapsed / 1000);
  char line[200];
  char* p = put_text(line, "corvane ");
  p = put_text(p, who);
  p = put_text(p, ": ");
  p = put_u64(p, done);
  p = put_text(p, " of ");
  p = put_u64(p, g.total.load());
  p = put_text(p, " bytes, ");
  p = put_u64(p, tenths / 10);
  *p++ = '.';
  p = put_u64(p, tenths % 10);
  p = put_text(p, " MB/s, ");
  p = put_u64(p, g.extra.load());
  *p++ = ' ';
  p = put_text(p, extra);
  if (with_active) {
    p = put_text(p, ", ");
    p = put_u64(p, g.active.load());
    p = put_text(p, " transfers");
  }
  *p++ = '\n';
  write_all(2, line, static_cast<std::size_t>(p - line));
}

}  // namespace

void print_send_progress(const Progress& p, std::int64_t now) { print_progress(p, now, "send", "resends", false); }
void print_listen_progress(const Progress& p, std::int64_t now) {
  // Only while transfers are under way.
  if (p.active.load() != 0) print_progress(p, now, "listen", "duplicates", true);
}

const char kOptionsHelp[] =
    "  --trace      trace every packet sent and received on standard error\n"
    "  --log        record the packet log and dump it on standard error at the end\n"
    "  --stats      print the packet statistics on standard error at the end\n"
    "  --lossy      simulate a lossy network: drop, hold back and repeat packets at\n"
    "               random (the body still arrives whole, only later)\n"
    "  --integrity  append to every packet the MD4 digest of its bytes and drop\n"
    "               packets whose digest does not match. This guards against\n"
    "               accidental corruption only, not against anyone reading or\n"
    "               changing the traffic: it is no secrecy. Both ends must use it.\n";

bool take_option(const char* arg, Options* o) {
  struct Flag {
    const char* name;
    bool Options::*member;
  };
  static constexpr Flag kFlags[] = {{"--trace", &Options::trace},
                                    {"--log", &Options::log},
                                    {"--stats", &Options::stats},
                                    {"--lossy", &Options::lossy},
                                    {"--integrity", &Options::integrity}};
  for (const Flag& f : kFlags) {
    if (std::strcmp(arg, f.name) == 0) {
      o->*f.member = true;
      return true;
    }
  }
  return false;
}

status_t apply_options(const Options& o) {
  rpc__debug = o.trace ? 1 : 0;
  rpc__max_debug = o.log ? 1 : 0;
  rpc__lossy = o.lossy ? 1 : 0;
  // The simulation draws from rand(): vary it from run to run.
  if (o.lossy) std::srand(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(now_ns()));
  return o.integrity ? register_integrity() : 0;
}

void finish_options(const Options& o) {
  if (o.log) rpc__dump_pkt_log();
  if (o.stats) {
    rpc__dump_stats(stderr);
    std::fflush(stderr);
  }
}

status_t parse_name(const char* text, rpc__addr_t* out) {
  status_t st = 0;
  std::uint32_t len = 0;
  std::memset(out, 0, sizeof *out);
  socket__from_name(0, text, static_cast<std::uint32_t>(std::strlen(text)), kDefaultPort, &out->sa, &len, &st);
  out->len = len;
  return st;
}

namespace {

// The value of an option that takes one; false (with a message) when absent.
bool option_value(const char* cmd, int argc, char** argv, int* i, const char* what, const char** out) {
  if (*i + 1 >= argc) {
    complain("%s: %s wants %s", cmd, argv[*i], what);
    return false;
  }
  *out = argv[++*i];
  return true;
}

}  // namespace

bool parse_command_line(const char* cmd, int argc, char** argv, unsigned accepted, int max_operands,
                        CommandLine* out) {
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const bool option = !options_done && a[0] == '-' && a[1] != '\0';
    const char* v = nullptr;
    if (option && std::strcmp(a, "--") == 0) {
      options_done = true;
    } else if (option && (accepted & kSizeOption) != 0 && std::strcmp(a, "--size") == 0) {
      if (i + 1 >= argc || !parse_size(argv[++i], &out->size)) {
        complain("%s: --size wants a byte count such as 1048576 or 5M", cmd);
        return false;
      }
      out->sized = true;
    } else if (option && (accepted & kOutputOption) != 0 && std::strcmp(a, "--output") == 0) {
      if (!option_value(cmd, argc, argv, &i, "a file name", &out->output)) return false;
    } else if (option && (accepted & kDirOption) != 0 && std::strcmp(a, "--dir") == 0) {
      if (!option_value(cmd, argc, argv, &i, "a directory", &out->dir)) return false;
    } else if (option && (accepted & kMaxTransfersOption) != 0 && std::strcmp(a, "--max-transfers") == 0) {
      std::uint64_t n = 0;
      if (!option_value(cmd, argc, argv, &i, "a count", &v) || !parse_size(v, &n) || n < 1 || n > 4096) {
        if (v != nullptr) complain("%s: --max-transfers wants a count from 1 to 4096", cmd);
        return false;
      }
      out->max_transfers = static_cast<std::uint32_t>(n);
    } else if (option && (accepted & kOnceOption) != 0 && std::strcmp(a, "--once") == 0) {
      out->once = true;
    } else if (option) {
      if (!take_option(a, &out->opt)) {
        complain("%s: unknown option '%s' (see 'corvane %s --help')", cmd, a, cmd);
        return false;
      }
    } else if (out->operand_count < max_operands) {
      out->operands[out->operand_count++] = a;
    } else {
      complain("%s: too many arguments (see 'corvane %s --help')", cmd, cmd);
      return false;
    }
  }
  return true;
}

int open_sink_target(const char* output, const char* dir, int* dir_fd, SinkTarget* out, const char** what) {
  *out = SinkTarget{SinkMode::kDiscard, -1, nullptr};
  *dir_fd = -1;
  if (output == nullptr && dir == nullptr) return 0;
  const char* path = dir;
  char parent[4096];
  if (output != nullptr) {
    const char* slash = std::strrchr(output, '/');
    const char* base = slash != nullptr ? slash + 1 : output;
    if (!valid_body_name(base, std::strlen(base))) {
      *what = "is not a usable file name";
      return EINVAL;
    }
    if (slash == nullptr) {
      path = ".";
    } else if (slash == output) {
      path = "/";
    } else {
      const std::size_t n = static_cast<std::size_t>(slash - output);
      if (n >= sizeof parent) {
        *what = "is too long";
        return ENAMETOOLONG;
      }
      std::memcpy(parent, output, n);
      parent[n] = '\0';
      path = parent;
    }
    out->file = base;
  }
  *dir_fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (*dir_fd < 0) {
    *what = output != nullptr ? "cannot be written: its directory cannot be opened" : "cannot be opened as a directory";
    return errno;
  }
  if (faccessat(*dir_fd, ".", W_OK, AT_EACCESS) != 0) {
    const int e = errno;
    *what = "cannot be written";
    close(*dir_fd);
    *dir_fd = -1;
    return e;
  }
  out->mode = output != nullptr ? SinkMode::kFile : SinkMode::kDir;
  out->dir_fd = *dir_fd;
  return 0;
}

// ---------------------------------------------------------------- send

int send_and_report(const SendConfig& c, const char* peer_name, const Options& opt) {
  std::fflush(nullptr);
  SendSummary s;
  const SendResult r = run_send(c, &s);
  if (s.corrupt != 0) {
    say(2, "corvane: send: %u answers failed the integrity check and were dropped\n",
        static_cast<unsigned>(s.corrupt));
  }
  int rc = kExitFailed;
  switch (r) {
    case SendResult::kOk: {
      const double secs = static_cast<double>(s.elapsed_ns) / 1e9;
      const double rate = secs > 0 ? static_cast<double>(s.bytes) / secs / 1e6 : 0.0;
      std::printf("%llu bytes, %llu fragments, %llu resends, %u duplicate fragments received, %llu acknowledgements, "
                  "%.3f s, %.1f MB/s\n",
                  static_cast<unsigned long long>(s.bytes), static_cast<unsigned long long>(s.fragments),
                  static_cast<unsigned long long>(s.resends), static_cast<unsigned>(s.dups),
                  static_cast<unsigned long long>(s.acks), secs, rate);
      std::fflush(stdout);
      rc = kExitOk;
      break;
    }
    case SendResult::kSetupFailed:
      if (s.status != 0) {
        say(2, "corvane: send: no packet size for %s: %s\n", peer_name, text_of(s.status).text);
      } else if (s.cause != 0) {
        say(2, "corvane: send: %s\n", std::strerror(static_cast<int>(s.cause)));
      } else {
        say(2, "corvane: send: a body of %llu bytes is too large to send\n", static_cast<unsigned long long>(s.bytes));
      }
      break;
    case SendResult::kReadFailed:
      say(2, "corvane: send: cannot read the body: %s\n", std::strerror(static_cast<int>(s.cause)));
      break;
    case SendResult::kNoAnswer:
      say(2, "corvane: send: no answer from %s within %lld seconds: is a listener running there?\n", peer_name,
          static_cast<long long>(kFirstAnswerNs / 1'000'000'000));
      break;
    case SendResult::kStopped:
      say(2, "corvane: send: the listener at %s stopped answering (nothing heard for %lld seconds)\n", peer_name,
          static_cast<long long>(kSilenceNs / 1'000'000'000));
      break;
    case SendResult::kRejected:
      say(2, "corvane: send: the listener at %s refused the transfer: %s\n", peer_name, text_of(s.status).text);
      break;
    case SendResult::kProtocolError:
      say(2, "corvane: send: the listener at %s answered outside the protocol: %s\n", peer_name,
          text_of(s.status).text);
      break;
    case SendResult::kDigestMismatch:
      say(2, "corvane: send: the listener's digest does not match the body's: %s\n", text_of(s.status).text);
      break;
    case SendResult::kStoreFailed:
      say(2, "corvane: send: the listener at %s could not store the body: %s (%s)\n", peer_name,
          text_of(s.status).text, std::strerror(static_cast<int>(s.cause)));
      break;
    case SendResult::kFault:
      say(2, "corvane: send: %s\n", text_of(s.status).text);
      break;
    case SendResult::kPeerGone:
      say(2, "corvane: send: the listener at %s is gone: its host reports nothing listening on the port\n",
          peer_name);
      break;
  }
  if (opt.stats) {
    say(2, "corvane: send: %u answers ignored, %llu time-outs, %llu datagrams sent\n", static_cast<unsigned>(s.ignored),
        static_cast<unsigned long long>(s.timeouts), static_cast<unsigned long long>(s.datagrams));
  }
  finish_options(opt);
  return rc;
}

// ---------------------------------------------------------------- listen

namespace {

struct ListenOutput {
  int write_errno;  // of the first result line that could not be written
  bool dir;
};

const char* abandon_reason(ListenEventKind k) {
  switch (k) {
    case ListenEventKind::kAbandonedIdle:
      return "nothing new heard for 10 seconds";
    case ListenEventKind::kAbandonedQuit:
      return "the sender gave up";
    default:
      return "the listener ended first";
  }
}

void report_event(const ListenEvent& e, void* user) {
  auto* out = static_cast<ListenOutput*>(user);
  char act[40];
  uuid__encode(&e.act, act);
  switch (e.kind) {
    case ListenEventKind::kReceived:
    case ListenEventKind::kDigestMismatch: {
      const bool ok = e.kind == ListenEventKind::kReceived;
      char stored[kMaxNameLen + 20] = "";
      if (ok && out->dir) std::snprintf(stored, sizeof stored, ", stored as %s", e.name);
      if (!say(1, "received %llu bytes in %llu fragments from %s, activity %s: digest %s%s\n",
               static_cast<unsigned long long>(e.bytes), static_cast<unsigned long long>(e.fragments), e.peer, act,
               ok ? "matches" : "DOES NOT MATCH, nothing kept", stored) &&
          out->write_errno == 0) {
        out->write_errno = errno;
      }
      break;
    }
    case ListenEventKind::kStoreFailed:
      say(2, "corvane: listen: transfer %s from %s failed: cannot store the body: %s\n", act, e.peer,
          std::strerror(e.cause));
      break;
    default:
      say(2, "corvane: listen: transfer %s from %s abandoned: %s\n", act, e.peer, abandon_reason(e.kind));
      break;
  }
}

}  // namespace

int listen_and_report(ListenConfig c, const Options& opt) {
  std::fflush(nullptr);
  ListenOutput out{0, c.sink.mode == SinkMode::kDir};
  c.report = report_event;
  c.user = &out;
  ListenSummary s;
  const ListenResult r = run_listen(c, &s);
  int rc = r == ListenResult::kOk ? kExitOk : kExitFailed;
  if (r == ListenResult::kSetupFailed) {
    say(2, "corvane: listen: cannot serve: %s\n", s.fault != 0 ? text_of(s.fault).text : "out of memory");
  } else if (s.fault != 0) {
    say(2, "corvane: listen: %s\n", text_of(s.fault).text);
  }
  if (out.write_errno != 0) {
    say(2, "corvane: listen: cannot write the results: %s\n", std::strerror(out.write_errno));
    rc = kExitFailed;
  }
  if (opt.stats) {
    say(2, "corvane: listen: %llu received, %llu failed, %llu abandoned, %llu refused, %llu datagrams ignored\n",
        static_cast<unsigned long long>(s.received), static_cast<unsigned long long>(s.failed),
        static_cast<unsigned long long>(s.abandoned), static_cast<unsigned long long>(s.refused),
        static_cast<unsigned long long>(s.ignored));
  }
  finish_options(opt);
  return rc;
}

}  // namespace corvane::tool::transfer
