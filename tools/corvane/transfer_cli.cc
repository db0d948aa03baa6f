// The front of the transfer commands: shared options, and the engine's
// results as messages and exit codes.
#include "transfer_cli.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "commands.h"
#include "interrupts.h"
#include "json.h"
#include "transfer/file_meta.h"
#include "name_port.h"
#include "progress_display.h"
#include "typed_name.h"
#include "rpc_util/line_prefix.h"
#include "rpc_util/sendrecv.h"
#include "transfer/integrity.h"
#include "transfer/listen_loop.h"
#include "transfer/workers.h"

namespace corvane::tool::transfer {
namespace {

// Holds the text by value, so text_of(st).text can be passed straight to a printf-style call: the
// temporary lives until the end of that full expression. A text kept longer needs a named
// StatusText.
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
  // vsnprintf returns the length the whole text would have had, so a result of 700 or more means
  // the text was cut, and the 699 bytes that fit are written. Empty output has already counted as
  // success above.
  return write_all(fd, buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1);
}

std::int64_t wall_ns() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// ---------------------------------------------------------------- trace time stamps

std::atomic<std::int64_t> g_trace_start{0};

// "+1234567us ": microseconds since start_trace_clock, async-signal-safe.
std::size_t trace_stamp(char* out) {
  std::int64_t us = (now_ns() - g_trace_start.load()) / 1000;
  // A negative value would make us % 10 negative and yield characters that are not digits.
  if (us < 0) us = 0;
  // The digits are made by hand because snprintf is not among the async-signal-safe functions.
  // They come out lowest first: 1234 is stored as 4, 3, 2, 1, and the loop further down copies
  // them backwards.
  char digits[24];
  int n = 0;
  // The test comes after the body so that zero still gives one digit, "+0us ".
  do {
    digits[n++] = static_cast<char>('0' + us % 10);
    us /= 10;
  } while (us != 0);
  std::size_t len = 0;
  out[len++] = '+';
  while (n > 0) out[len++] = digits[--n];
  out[len++] = 'u';
  out[len++] = 's';
  out[len++] = ' ';
  // No NUL is written; the caller has only this length to go by. Nanoseconds in 64 bits divided by
  // 1000 have at most 16 digits, so at most 20 bytes are written to out.
  return len;
}

// ---------------------------------------------------------------- progress

// Between plain progress lines (standard error not a terminal).
constexpr std::int64_t kPlainIntervalNs = 2'000'000'000;

struct DisplayState {
  bool show = false;      // the display is on (no --quiet)
  bool terminal = false;
  std::atomic<std::size_t> width{0};       // of the line now on the terminal
  std::atomic<std::int64_t> last_ns{0};    // of the last plain line
};
DisplayState g_display;

// The terminal's width, 0 when it does not say (ioctl is a plain system
// call: the printer may ask it from the alarm's task, and so follows a
// resized window).
std::size_t terminal_columns() {
  winsize ws{};
  return ioctl(2, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
}

// Whether a plain line is due (always on a terminal, where the line is
// rewritten in place).
bool line_due(std::int64_t now) {
  if (g_display.terminal) return true;
  const std::int64_t last = g_display.last_ns.load();
  if (last != 0 && now - last < kPlainIntervalNs - 100'000'000) return false;
  g_display.last_ns.store(now);
  return true;
}

void put_progress(ProgressSnapshot* s) {
  s->terminal = g_display.terminal;
  s->columns = g_display.terminal ? terminal_columns() : 0;
  char text[kProgressTextSize];
  std::size_t width = 0;
  const std::size_t n = format_progress(*s, g_display.width.load(), text, &width);
  if (g_display.terminal) g_display.width.store(width);
  write_all(2, text, n);
}

void show_progress(const Progress& g, std::int64_t now, const char* who, const char* count_name,
                   std::uint64_t count) {
  const std::int64_t elapsed = now - g.start_ns.load();
  if (elapsed < 1'000'000'000 || !line_due(now)) return;
  ProgressSnapshot s{};
  s.who = who;
  s.done = g.done.load();
  s.total = g.total.load();
  s.total_known = true;
  s.elapsed_ns = static_cast<std::uint64_t>(elapsed);
  s.resends = count;
  s.count_name = count_name;
  put_progress(&s);
}

// Erases the line on the terminal, if the display left one: what follows
// takes its place, so that a finished transfer leaves its one result line.
void clear_display() {
  const std::size_t w = g_display.width.exchange(0);
  if (w == 0) return;
  char blank[kProgressTextSize];
  const std::size_t n = w + 2 < sizeof blank ? w : sizeof blank - 2;
  blank[0] = '\r';
  std::memset(blank + 1, ' ', n);
  blank[n + 1] = '\r';
  write_all(2, blank, n + 2);
}

// The rate over the listener's last seconds; the alarm's task alone uses it.
RateWindow g_listen_rate;

// The sender's progress as JSON objects, one a second: where the last one
// left off, for the rate over the second since.
struct JsonProgress {
  std::atomic<bool> on{false};
  std::atomic<std::uint64_t> last_bytes{0};
  std::atomic<std::int64_t> last_ns{0};
};
JsonProgress g_json_progress;

void progress_json(const Progress& p, std::int64_t now) {
  const std::uint64_t bytes = p.done.load();
  const std::uint64_t before = g_json_progress.last_bytes.exchange(bytes);
  const std::int64_t since = now - g_json_progress.last_ns.exchange(now);
  const std::int64_t elapsed = now - p.start_ns.load();
  const std::uint64_t gained = bytes > before ? bytes - before : 0;
  const std::uint64_t rate =
      since > 0 ? static_cast<std::uint64_t>(static_cast<unsigned __int128>(gained) * 1'000'000'000 /
                                             static_cast<std::uint64_t>(since))
                : 0;
  JsonLine j;
  j.text("event", "progress")
      .fixed("seconds", elapsed > 0 ? static_cast<std::uint64_t>(elapsed) / 1'000'000 : 0, 3)
      .number("bytes", bytes)
      .number("rate", rate)
      .number("resends", p.extra.load());
  // The round trip in milliseconds (three decimals), null before the
  // first; the window in fragments the sender may have in flight.
  const std::int64_t rtt = p.rtt_ns.load();
  if (rtt > 0) {
    j.fixed("rtt_ms", static_cast<std::uint64_t>(rtt) / 1'000, 3);
  } else {
    j.null("rtt_ms");
  }
  j.number("window_fragments", p.window.load());
  write_all(1, j.line(), j.line_length());
}

void print_send_progress(const Progress& p, std::int64_t now) {
  if (g_display.show) show_progress(p, now, "send", nullptr, p.extra.load());
  if (g_json_progress.on.load()) progress_json(p, now);
}

// The transfers under way only: their bytes, the rate over the last
// seconds, the time left at that rate, and the name of the first begun; on
// a terminal the line goes when they do.
void print_listen_progress(const Progress& p, std::int64_t now) {
  TransferTotals t;
  transfer_totals(&t);
  if (t.active == 0) {
    g_listen_rate.reset();
    clear_display();
    return;
  }
  g_listen_rate.add(now, p.done.load());
  if (!line_due(now)) return;
  ProgressSnapshot s{};
  s.who = "listen";
  s.done = t.done;
  s.total = t.total;
  s.total_known = true;
  s.resends = t.dups;
  s.count_name = "duplicate";
  // Before a second's samples there is no rate yet ("-- B/s").
  s.rate_known = g_listen_rate.rate(&s.rate);
  s.elapsed_ns = 0;
  s.name = valid_body_name(t.name, std::strlen(t.name)) ? t.name : nullptr;
  s.others = t.active - 1;
  put_progress(&s);
}

// The progress printer an end uses, after setting up the display.
ProgressPrinter display_for(const Options& o, ProgressPrinter printer) {
  g_display.show = !o.quiet;
  if (o.quiet) return nullptr;
  g_display.terminal = isatty(2) == 1;
  g_display.width.store(0);
  g_display.last_ns.store(0);
  return printer;
}

// Ends the line on the terminal, if the display left one open.
void end_display() {
  // Swapping in 0 makes repeated calls harmless: report_event calls this before its messages, and
  // the run's caller does so again at the end.
  if (g_display.width.exchange(0) != 0) write_all(2, "\n", 1);
}

// ---------------------------------------------------------------- JSON

void json_number(std::string* out, const char* key, std::uint64_t v) {
  *out += ",\"";
  *out += key;
  *out += "\":";
  *out += std::to_string(v);
}

// These strings become the "result" value in summary_json, so scripts may compare them. With no
// default case, a compiler that warns about switches can point out an enumerator that was added
// but not named here.
const char* result_name(SendResult r) {
  switch (r) {
    case SendResult::kOk:
      return "ok";
    case SendResult::kSetupFailed:
      return "setup failed";
    case SendResult::kReadFailed:
      return "read failed";
    case SendResult::kNoAnswer:
      return "no answer";
    case SendResult::kStopped:
      return "stopped answering";
    case SendResult::kRejected:
      return "refused";
    case SendResult::kProtocolError:
      return "protocol error";
    case SendResult::kDigestMismatch:
      return "digest mismatch";
    case SendResult::kStoreFailed:
      return "store failed";
    case SendResult::kFault:
      return "fault";
    case SendResult::kPeerGone:
      return "listener gone";
  }
  return "unknown";
}

// ---------------------------------------------------------------- send messages

// What a rejection asks the user to do, or "".
const char* refusal_advice(status_t why) {
  if (why == kStatusWrongAuthType) return ": both ends need the same protection: --integrity at both, or --key at both";
  if (why == kStatusBusy) return ": the listener is busy: retry later or raise its --max-transfers";
  if (why == kStatusNameExists) {
    return ": a file of that name exists there and the listener keeps existing files (--no-clobber): move it "
           "away there, or send under another name";
  }
  if (why == kStatusTreeNeedsDir) return ": it stores a tree (several files, a directory) only with --dir";
  return "";
}

// The reason a send failed, without the "corvane: COMMAND: " head.
std::string failure_text(const SendSummary& s, const char* peer) {
  char buf[600];
  switch (s.result) {
    case SendResult::kOk:
      return "";
    case SendResult::kSetupFailed:
      if (s.status != 0) {
        std::snprintf(buf, sizeof buf, "no packet size for %s: %s", peer, text_of(s.status).text);
      } else if (s.cause != 0) {
        std::snprintf(buf, sizeof buf, "%s", std::strerror(static_cast<int>(s.cause)));
      } else {
        std::snprintf(buf, sizeof buf, "a body of %llu bytes is too large to send",
                      static_cast<unsigned long long>(s.bytes));
      }
      break;
    case SendResult::kReadFailed:
      std::snprintf(buf, sizeof buf, "cannot read the body: %s", std::strerror(static_cast<int>(s.cause)));
      break;
    case SendResult::kNoAnswer:
      std::snprintf(buf, sizeof buf, "no answer from %s within %lld seconds: is a listener running there?%s", peer,
                    static_cast<long long>(kFirstAnswerNs / 1'000'000'000),
                    s.secure ? " (one with keys answers nothing to a sender whose key it does not list, nor to one"
                               " that has the wrong key for it)"
                             : "");
      break;
    case SendResult::kStopped:
      std::snprintf(buf, sizeof buf, "the listener at %s stopped answering (nothing heard for %lld seconds)", peer,
                    static_cast<long long>(kSilenceNs / 1'000'000'000));
      break;
    case SendResult::kRejected:
      std::snprintf(buf, sizeof buf, "the listener at %s refused the transfer: %s%s", peer, text_of(s.status).text,
                    refusal_advice(s.status));
      break;
    case SendResult::kProtocolError:
      std::snprintf(buf, sizeof buf, "the listener at %s answered outside the protocol: %s", peer,
                    text_of(s.status).text);
      break;
    case SendResult::kDigestMismatch:
      std::snprintf(buf, sizeof buf, "the listener's digest does not match the body's: %s", text_of(s.status).text);
      break;
    case SendResult::kStoreFailed:
      std::snprintf(buf, sizeof buf, "the listener at %s could not store the body: %s (%s)", peer,
                    text_of(s.status).text, std::strerror(static_cast<int>(s.cause)));
      break;
    case SendResult::kFault:
      if (is_interrupt(s.status)) return "interrupted";
      std::snprintf(buf, sizeof buf, "%s", text_of(s.status).text);
      break;
    case SendResult::kPeerGone:
      std::snprintf(buf, sizeof buf, "the listener at %s is gone: its host reports nothing listening on the port",
                    peer);
      break;
  }
  return buf;
}

double seconds_of(const SendSummary& s) { return static_cast<double>(s.elapsed_ns) / 1e9; }

std::string lossy_text() {
  const rpc::LossyCounts& c = rpc::lossy_counts;
  char buf[160];
  std::snprintf(buf, sizeof buf, "lossy simulation at this end: %llu dropped, %llu held back, %llu repeated",
                static_cast<unsigned long long>(c.dropped), static_cast<unsigned long long>(c.held),
                static_cast<unsigned long long>(c.repeated));
  return buf;
}

std::string summary_line(const SendSummary& s, bool lossy) {
  const double secs = seconds_of(s);
  const double rate = secs > 0 ? static_cast<double>(s.bytes) / secs / (1 << 20) : 0.0;
  char buf[400];
  std::snprintf(buf, sizeof buf,
                "%llu bytes, %llu fragments, %llu resends, %u duplicate fragments received, %llu acknowledgements, "
                "%.3f s, %.1f MiB/s",
                static_cast<unsigned long long>(s.bytes), static_cast<unsigned long long>(s.fragments),
                static_cast<unsigned long long>(s.resends), static_cast<unsigned>(s.dups),
                static_cast<unsigned long long>(s.acks), secs, rate);
  std::string line = buf;
  // The name is one the sender checked (valid_body_name): printable.
  if (s.stored_name[0] != '\0') line += std::string(", stored as ") + s.stored_name;
  if (s.resumed_at != 0) line += "; resumed at " + std::to_string(s.resumed_at) + " bytes";
  if (lossy) line += "; " + lossy_text();
  return line + "\n";
}

// ---------------------------------------------------------------- listen reports

struct ListenOutput {
  int write_errno;  // of the first result line that could not be written
  bool json;        // events as JSON objects on the results descriptor
  bool dir;
  bool through;    // the body is written through: what was written stays
  int results_fd;  // where result lines go
  const char* command;
  // Refusals logged in the current second, and those left out.
  std::int64_t refusal_second;
  std::uint32_t refusals_logged;
  std::uint64_t refusals_unlogged;
  std::uint32_t refusal_lines;  // a second: kRefusalLinesPerSecond, or a worker's part of it
  void (*decided)();            // with --once, told of the transfer that ends the listener; null: none
};

// A peer can make the listener refuse as fast as it can send: the log
// keeps to a few lines a second, and says how many it left out.
constexpr std::uint32_t kRefusalLinesPerSecond = 10;

// A JSON event: its name and time first; the caller adds the rest.
JsonLine event_json(const char* event) {
  char when[32];
  iso_time(wall_ns(), when);
  JsonLine j;
  j.text("event", event).text("time", when);
  return j;
}

// Writes a result line; the first failure is kept and ends the listener,
// since nobody hears of what arrives from then on.
void put_result(ListenOutput* out, const char* text, std::size_t n) {
  if (!write_all(out->results_fd, text, n) && out->write_errno == 0) {
    out->write_errno = errno;
    stop_listening();
  }
}

void put_json(ListenOutput* out, JsonLine& j) { put_result(out, j.line(), j.line_length()); }

void report_unlogged(ListenOutput* out) {
  if (out->refusals_unlogged == 0) return;
  say(2, "corvane: %s: %llu more refusals not logged\n", out->command,
      static_cast<unsigned long long>(out->refusals_unlogged));
  if (out->json) {
    JsonLine j = event_json("refusals-unlogged");
    j.number("count", out->refusals_unlogged);
    put_json(out, j);
  }
}

// Whether a refusal line may go out now (else it is counted as left out).
bool refusal_line_allowed(ListenOutput* out) {
  const std::int64_t second = now_ns() / 1'000'000'000;
  if (second != out->refusal_second) {
    report_unlogged(out);
    out->refusal_second = second;
    out->refusals_logged = 0;
    out->refusals_unlogged = 0;
  }
  if (out->refusals_logged >= out->refusal_lines) {
    ++out->refusals_unlogged;
    return false;
  }
  ++out->refusals_logged;
  clear_display();
  return true;
}

void report_refusal(const rpc__addr_t& peer, status_t why, void* user) {
  auto* out = static_cast<ListenOutput*>(user);
  if (!refusal_line_allowed(out)) return;
  char name[120];
  numeric_name(peer, name, sizeof name);
  const StatusText reason = text_of(why);
  say(2, "corvane: %s: refused %s: %s%s\n", out->command, name, reason.text, refusal_advice(why));
  if (out->json) {
    char code[12];
    std::snprintf(code, sizeof code, "%08x", static_cast<unsigned>(why));
    JsonLine j = event_json("refused");
    j.text("peer", name).text("reason", reason.text).text("status", code);
    put_json(out, j);
  }
}

// An initiation refused unanswered: the key's comment (or text) when known.
void report_handshake_refusal(const rpc__addr_t& peer, const char* why, const char* key, void* user) {
  auto* out = static_cast<ListenOutput*>(user);
  if (!refusal_line_allowed(out)) return;
  char name[120];
  numeric_name(peer, name, sizeof name);
  if (key != nullptr) {
    say(2, "corvane: %s: refused %s (key %s): %s\n", out->command, name, key, why);
  } else {
    say(2, "corvane: %s: refused %s: %s\n", out->command, name, why);
  }
  if (out->json) {
    JsonLine j = event_json("refused");
    j.text("peer", name).text("reason", why);
    if (key != nullptr) j.text("key", key);
    put_json(out, j);
  }
}

// The abandoned event's cause, for scripts.
const char* abandon_cause(ListenEventKind k) {
  switch (k) {
    case ListenEventKind::kAbandonedIdle:
      return "idle";
    case ListenEventKind::kAbandonedQuit:
      return "sender quit";
    default:
      return "listener ended";
  }
}

const char* abandon_reason(ListenEventKind k) {
  switch (k) {
    case ListenEventKind::kAbandonedIdle:
      return "nothing new heard for 10 seconds";
    case ListenEventKind::kAbandonedQuit:
      return "the sender gave up";
    case ListenEventKind::kAbandonedSlow:
      return "too little progress while others waited";
    case ListenEventKind::kReplayed:
      return "its body was stored already, nothing kept";
    default:
      return "the listener ended first";
  }
}

// Said of a failed or abandoned transfer whose bytes went through already.
constexpr char kWrittenStays[] = "; what arrived of it was written to the output and stays there";

const char* mismatch_text(const ListenOutput& out) {
  return out.through ? "DOES NOT MATCH, but the body was written to the output already" : "DOES NOT MATCH, nothing kept";
}

// The event as one JSON object: what it is, the activity and peer, the
// name stored under (when there is one), the counts, and for a failure or
// an abandoned transfer its cause and whether bytes of it stay written.
void event_object(ListenOutput* out, const ListenEvent& e, const char* act) {
  const bool ok = e.kind == ListenEventKind::kReceived;
  const bool failed = e.kind == ListenEventKind::kDigestMismatch || e.kind == ListenEventKind::kStoreFailed;
  const char* event = ok ? (e.name[0] != '\0' ? "stored" : "received") : failed ? "failed" : "abandoned";
  JsonLine j = event_json(event);
  j.text("activity", act).text("peer", e.peer);
  if (e.name[0] != '\0' && e.tree == nullptr) j.text("name", e.name);
  if (e.mode_known) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(e.mode & 07777));
    j.text("mode", mode);
  }
  if (e.tree != nullptr) {
    j.text("tree", e.top).number("files", e.tree->files).number("directories", e.tree->dirs);
    j.number("links", e.tree->links).number("file_bytes", e.tree->bytes).number("not_stored", e.tree->failed);
  }
  j.number("bytes", e.bytes).number("fragments", e.fragments).number("duplicates", e.dups);
  if (e.resumed_at != 0) j.number("resumed", e.resumed_at);
  if (ok) j.boolean("digest_matches", true).hex("digest", e.digest, sizeof e.digest);
  if (e.kind == ListenEventKind::kDigestMismatch) j.text("cause", "digest mismatch").boolean("digest_matches", false);
  if (e.kind == ListenEventKind::kStoreFailed) j.text("cause", "store failed").text("error", std::strerror(e.cause));
  if (!ok && !failed) j.text("cause", abandon_cause(e.kind)).text("reason", abandon_reason(e.kind));
  if (!ok) j.boolean("written_through", out->through && e.bytes != 0);
  put_json(out, j);
}

// A tree's counts: "3 files, 1 directories and 0 links, 12 bytes".
std::string tree_counts(const TreeTally& t) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%llu files, %llu directories and %llu links, %llu bytes",
                static_cast<unsigned long long>(t.files), static_cast<unsigned long long>(t.dirs),
                static_cast<unsigned long long>(t.links), static_cast<unsigned long long>(t.bytes));
  return buf;
}

std::string tree_shown(const ListenEvent& e) {
  return e.top != nullptr && e.top[0] != '\0' ? std::string("the tree ") + e.top : std::string("a tree");
}

// A tree unpacked, whole or in part: what was stored after the result line
// (with --verbose, entry by entry), what could not be on standard error.
void report_tree_event(ListenOutput* out, const ListenEvent& e, const char* act) {
  const TreeTally& t = *e.tree;
  const bool ok = e.kind == ListenEventKind::kReceived;
  const char* log = t.log != nullptr ? t.log : "";
  if (ok) {
    if (!out->json) put_result(out, log, std::strlen(log));
    return;
  }
  clear_display();
  std::string why;
  if (t.malformed[0] != '\0') {
    why = std::string("its stream is malformed (") + t.malformed + ")";
  } else {
    why = std::to_string(t.failed) + " entries could not be stored, the first " + t.first_failed + ": " +
          std::strerror(t.first_err);
  }
  say(2, "corvane: %s: transfer %s from %s failed: %s: %s; stored %s\n", out->command, act, e.peer,
      tree_shown(e).c_str(), why.c_str(), tree_counts(t).c_str());
  // The log names each failure; with --verbose each entry stored too.
  if (log[0] != '\0') say(2, "%s", log);
}

// A transfer that took the prefix an abandoned one left: an object with
// --json, else nothing until its result line.
void report_resumed(ListenOutput* out, const ListenEvent& e, const char* act) {
  if (!out->json) return;
  clear_display();
  JsonLine j = event_json("resumed");
  j.text("activity", act).text("peer", e.peer).number("resumed", e.resumed_at);
  put_json(out, j);
}

void report_event(const ListenEvent& e, void* user) {
  auto* out = static_cast<ListenOutput*>(user);
  const bool over = e.kind == ListenEventKind::kReceived || e.kind == ListenEventKind::kDigestMismatch ||
                    e.kind == ListenEventKind::kStoreFailed;
  if (over && out->decided != nullptr) {
    out->decided();
    out->decided = nullptr;
  }
  char act[40];
  uuid__encode(&e.act, act);
  if (e.kind == ListenEventKind::kResumed) {
    report_resumed(out, e, act);
    return;
  }
  const char* stays = out->through && e.bytes != 0 ? kWrittenStays : "";
  if (out->json) {
    clear_display();
    event_object(out, e, act);
    // The line for people is the object now; failures are still said.
    if (e.kind == ListenEventKind::kReceived) return;
  }
  if (e.tree != nullptr && e.kind == ListenEventKind::kStoreFailed) {
    report_tree_event(out, e, act);
    return;
  }
  switch (e.kind) {
    case ListenEventKind::kReceived:
    case ListenEventKind::kDigestMismatch: {
      const bool ok = e.kind == ListenEventKind::kReceived;
      char stored[kMaxNameLen + 260] = "";
      int at = 0;
      if (ok && out->dir) at = std::snprintf(stored, sizeof stored, ", stored as %s", e.name);
      if (ok && e.tree != nullptr) {
        at = std::snprintf(stored, sizeof stored, ", stored %s: %s", tree_shown(e).c_str(), tree_counts(*e.tree).c_str());
      }
      if (e.resumed_at != 0 && at >= 0 && static_cast<std::size_t>(at) < sizeof stored) {
        std::snprintf(stored + at, sizeof stored - static_cast<std::size_t>(at), ", resumed at %llu bytes",
                      static_cast<unsigned long long>(e.resumed_at));
      }
      // A progress line on the terminal gives way to the result.
      clear_display();
      char line[kMaxNameLen + 500];
      const int n = std::snprintf(line, sizeof line, "received %llu bytes in %llu fragments from %s, activity %s: digest %s%s\n",
                                  static_cast<unsigned long long>(e.bytes), static_cast<unsigned long long>(e.fragments),
                                  e.peer, act, ok ? "matches" : mismatch_text(*out), stored);
      const std::size_t len = n < 0 ? 0 : static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1;
      // With json the mismatch is an object already; it is said on standard
      // error then, as every failure is.
      if (!out->json) {
        put_result(out, line, len);
        if (ok && e.tree != nullptr) report_tree_event(out, e, act);
      } else if (!ok) {
        say(2, "corvane: %s: transfer %s from %s failed: digest %s\n", out->command, act, e.peer, mismatch_text(*out));
      }
      break;
    }
    case ListenEventKind::kStoreFailed:
      clear_display();
      if (e.name[0] != '\0') {
        say(2, "corvane: %s: transfer %s from %s failed: stored as %s, but its directory could not be flushed to "
               "the disk: %s\n",
            out->command, act, e.peer, e.name, std::strerror(e.cause));
      } else {
        say(2, "corvane: %s: transfer %s from %s failed: cannot store the body: %s%s\n", out->command, act, e.peer,
            std::strerror(e.cause), stays);
      }
      break;
    default:
      clear_display();
      say(2, "corvane: %s: transfer %s from %s abandoned: %s%s\n", out->command, act, e.peer,
          abandon_reason(e.kind), stays);
      break;
  }
}

}  // namespace

// The indices are right only if the command's table begins with the shared entries in the order of
// the enum, which shared_options_first can check at compile time.
Options shared_options(const ParsedArgs& args) {
  Options o;
  o.trace = args.has(kTraceOption);
  o.log = args.has(kLogOption);
  o.stats = args.has(kStatsOption);
  o.lossy = args.has(kLossyOption);
  o.integrity = args.has(kIntegrityOption);
  o.quiet = args.has(kQuietOption);
  o.pcap = args.text(kPcapOption);
  return o;
}

// Writes each library switch both ways, so a second call with other options turns off what the
// first turned on. The line prefix is the exception: it is installed for tracing and not removed
// here.
status_t apply_options(const Options& o) {
  rpc__debug = o.trace ? 1 : 0;
  rpc__max_debug = o.log ? 1 : 0;
  rpc__lossy = o.lossy ? 1 : 0;
  if (o.trace) {
    // The clock starts before the prefix is installed, so even the first stamped line has a start
    // to count from. run_sender and listen_and_report start it again when the transfer begins.
    start_trace_clock();
    rpc::set_line_prefix(trace_stamp);
  }
  // The simulation draws from rand(): vary it from run to run.
  if (o.lossy) std::srand(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(now_ns()));
  return o.integrity ? register_integrity() : 0;
}

void start_trace_clock() { g_trace_start.store(now_ns()); }

void finish_options(const Options& o, const char* who) {
  if (o.log) rpc__dump_pkt_log();
  if (o.stats) {
    // The statistics go to standard error, so buffered results are pushed out first to keep them
    // ahead when both streams lead to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "corvane: %s: packet statistics of the %s:\n", running_command(), who);
    rpc__dump_stats(stderr);
    if (o.lossy) std::fprintf(stderr, "corvane: %s: %s\n", running_command(), lossy_text().c_str());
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

bool read_socket_name(const char* command, const char* text, rpc__addr_t* out) {
  const TypedName t = translate_name(text, kDefaultPort);
  status_t st = 0;
  if (t.ok) st = parse_name(t.library.c_str(), out);
  if (!t.ok || st != 0) {
    complain("%s: '%s' is not a usable socket name: %s", command, text, t.ok ? text_of(st).text : t.why.c_str());
    complain("%s: %s", command, accepted_name_forms(kDefaultPort).c_str());
    return false;
  }
  return require_valid_port(command, t.library.c_str());
}

namespace {

// The directory part of path ("." when it has none, "/" for an entry of the
// root) into buf, and its base name; false when it does not fit.
bool split_path(const char* path, char* buf, std::size_t size, const char** dir, const char** base) {
  const char* slash = std::strrchr(path, '/');
  *base = slash != nullptr ? slash + 1 : path;
  if (slash == nullptr) {
    *dir = ".";
  } else if (slash == path) {
    *dir = "/";
  } else {
    const std::size_t n = static_cast<std::size_t>(slash - path);
    if (n >= size) return false;
    std::memcpy(buf, path, n);
    buf[n] = '\0';
    *dir = buf;
  }
  return true;
}

// Opens path as a directory that this process may write in.
int open_writable_dir(const char* path, bool of_file, int* dir_fd, const char** what) {
  *dir_fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (*dir_fd < 0) {
    *what = of_file ? "cannot be written: its directory cannot be opened" : "cannot be opened as a directory";
    return errno;
  }
  if (faccessat(*dir_fd, ".", W_OK, AT_EACCESS) != 0) {
    const int e = errno;
    *what = "cannot be written";
    close(*dir_fd);
    *dir_fd = -1;
    return e;
  }
  return 0;
}

// FILE replaced by a rename in its directory: place is FILE itself, or the
// target of the link FILE is.
int open_rename_target(const char* place, int* owned_fd, SinkTarget* out, const char** what) {
  char parent[PATH_MAX];
  const char* dir = nullptr;
  const char* base = nullptr;
  if (!split_path(place, parent, sizeof parent, &dir, &base)) {
    *what = "is too long";
    return ENAMETOOLONG;
  }
  if (!usable_file_name(base, std::strlen(base))) {
    *what = "is not a usable file name";
    return EINVAL;
  }
  if (const int e = open_writable_dir(dir, true, owned_fd, what); e != 0) return e;
  *out = SinkTarget{SinkMode::kFile, *owned_fd, base};
  return 0;
}

// A character device or FIFO, opened to be written through (a FIFO waits
// here for its reader).
int open_through_target(const char* path, int* owned_fd, SinkTarget* out, const char** what) {
  const int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    const int e = errno;
    if (fd >= 0) close(fd);
    *what = "cannot be opened for writing";
    return e;
  }
  if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    close(fd);
    *what = "changed while being opened";
    return EAGAIN;
  }
  *owned_fd = fd;
  *out = SinkTarget{SinkMode::kThrough, -1, nullptr, fd};
  return 0;
}

// --output FILE by what stands at FILE: nothing or a regular file is
// replaced by a rename; a symbolic link stays, its target replaced beside
// it (a link to nothing makes no file); a character device or a FIFO is
// written through; anything else is refused.
int open_output_target(const char* output, int* owned_fd, SinkTarget* out, const char** what) {
  const char* slash = std::strrchr(output, '/');
  const char* base = slash != nullptr ? slash + 1 : output;
  if (!usable_file_name(base, std::strlen(base))) {
    *what = "is not a usable file name";
    return EINVAL;
  }
  struct stat st;
  if (lstat(output, &st) != 0) return open_rename_target(output, owned_fd, out, what);
  // The target's name outlives the call (the sink target's file points into
  // it); a command opens one sink target.
  static char target[PATH_MAX];
  const char* place = output;
  if (S_ISLNK(st.st_mode)) {
    if (stat(output, &st) != 0) {
      *what = errno == ENOENT ? "is a symbolic link to nothing" : "is a symbolic link that cannot be followed";
      return errno;
    }
    if (S_ISREG(st.st_mode)) {
      if (realpath(output, target) == nullptr) {
        *what = "is a symbolic link that cannot be followed";
        return errno;
      }
      place = target;
    }
  }
  if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) return open_through_target(output, owned_fd, out, what);
  if (S_ISDIR(st.st_mode)) {
    *what = "is a directory (--dir keeps bodies in one)";
    return EISDIR;
  }
  if (!S_ISREG(st.st_mode)) {
    *what = "is neither a regular file, a character device nor a FIFO";
    return EINVAL;
  }
  return open_rename_target(place, owned_fd, out, what);
}

}  // namespace

int open_sink_target(const char* output, const char* dir, int* owned_fd, SinkTarget* out, const char** what) {
  *out = SinkTarget{SinkMode::kDiscard, -1, nullptr};
  *owned_fd = -1;
  // Read once, here at the start, before any thread: no stored file's mode
  // is wider than it allows.
  const mode_t mask = current_umask();
  if (output != nullptr) {
    const int e = open_output_target(output, owned_fd, out, what);
    out->umask = mask;
    return e;
  }
  if (dir == nullptr) return 0;
  if (const int e = open_writable_dir(dir, false, owned_fd, what); e != 0) return e;
  *out = SinkTarget{SinkMode::kDir, *owned_fd, nullptr};
  out->umask = mask;
  return 0;
}

int open_stdout_target(SinkTarget* out, const char** what) {
  const int flags = fcntl(1, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
    *what = "cannot be written: standard output is not open for writing";
    return EBADF;
  }
  *out = SinkTarget{SinkMode::kThrough, -1, nullptr, 1};
  return 0;
}

int results_fd(const SinkTarget& t) {
  if (t.mode != SinkMode::kThrough) return 1;
  struct stat a;
  struct stat b;
  if (t.out_fd == 1 || fstat(1, &a) != 0 || fstat(t.out_fd, &b) != 0) return 2;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino ? 2 : 1;
}

namespace {

// Copies what can be read from `from` to its end into an unnamed temporary
// file; 0 or errno.
int spool(int from, UniqueFd* out, std::uint64_t* length) {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
  UniqueFd fd(open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.get() < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string path = std::string(dir) + "/corvane-stdin-XXXXXX";
    fd.reset(mkostemp(path.data(), O_CLOEXEC));
    if (fd.get() >= 0) unlink(path.c_str());
  }
  if (fd.get() < 0) return errno;
  static constexpr std::size_t kChunk = 1 << 16;
  auto buf = std::make_unique<unsigned char[]>(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = read(from, buf.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    if (!write_all(fd.get(), buf.get(), static_cast<std::size_t>(n))) return errno;
    total += static_cast<std::uint64_t>(n);
  }
  *length = total;
  out->reset(fd.release());
  return 0;
}

}  // namespace

int open_send_body(const char* command, const char* path, UniqueFd* fd, BodySource* out) {
  if (std::strcmp(path, "-") == 0) {
    struct stat st {};
    out->name = "";
    if (fstat(0, &st) == 0 && S_ISREG(st.st_mode) && size_is_length(0, static_cast<std::uint64_t>(st.st_size))) {
      // A file given as standard input is read where it stands, whole.
      fd->reset(dup(0));
      if (fd->get() < 0) {
        complain("%s: cannot read standard input: %s", command, std::strerror(errno));
        return kExitFailed;
      }
      out->fd = fd->get();
      out->length = static_cast<std::uint64_t>(st.st_size);
      return kExitOk;
    }
    if (const int e = spool(0, fd, &out->length); e != 0) {
      complain("%s: cannot take in standard input: %s", command, std::strerror(e));
      return kExitFailed;
    }
    out->fd = fd->get();
    return kExitOk;
  }
  const char* what = "";
  int raw = -1;
  const int e = open_body(path, &raw, out, &what);
  fd->reset(raw);
  if (e == 0 && !size_is_length(fd->get(), out->length)) {
    UniqueFd copy;
    if (const int se = spool(fd->get(), &copy, &out->length); se != 0) {
      complain("%s: cannot read %s: %s", command, shell_quoted(path).c_str(), std::strerror(se));
      return kExitFailed;
    }
    fd->reset(copy.release());
    out->fd = fd->get();
  }
  if (e == 0) return kExitOk;
  if (e == EINVAL) {
    complain("%s: %s %s", command, shell_quoted(path).c_str(), what);
    return kExitUsage;
  }
  complain_file(command, path, e);
  return kExitFailed;
}

bool is_tree_send(std::span<const char* const> files) {
  if (files.size() > 1) return true;
  struct stat st {};
  return files.size() == 1 && std::strcmp(files[0], "-") != 0 && stat(files[0], &st) == 0 && S_ISDIR(st.st_mode);
}

int open_tree_body(const char* command, std::span<const char* const> files, TreeSource* tree, BodySource* out) {
  for (const char* f : files) {
    if (std::strcmp(f, "-") == 0) {
      complain("%s: standard input (-) cannot be one of several files: send it alone", command);
      return kExitUsage;
    }
  }
  const bool built = tree->build(files);
  for (const std::string& s : tree->skipped()) {
    say(2, "corvane: %s: skipping %s: not a regular file, directory or symbolic link\n", command,
        shell_quoted(s.c_str()).c_str());
  }
  if (!built) {
    complain("%s: %s", command, tree->error().c_str());
    return tree->error_errno() != 0 ? kExitFailed : kExitUsage;
  }
  out->fd = -1;
  out->tree = tree;
  out->length = tree->length();
  out->name = tree->top_name().c_str();
  out->flags = static_cast<std::uint16_t>(out->flags | kAnnounceTree);
  return kExitOk;
}

void report_tree(const char* command, const TreeSource& tree, bool sent, bool verbose) {
  if (!sent) {
    if (tree.failure()[0] != '\0') complain("%s: %s", command, tree.failure());
    return;
  }
  if (verbose) {
    for (const TreeItem& item : tree.items()) {
      const std::string path = tree.path_of(item);
      if (item.h.type == kTreeFile) {
        std::printf("sent %s (%llu bytes)\n", path.c_str(), static_cast<unsigned long long>(item.h.data_len));
      } else if (item.h.type == kTreeDir) {
        std::printf("sent %s/ (directory)\n", path.c_str());
      } else {
        std::printf("sent %s -> %s (link)\n", path.c_str(), tree.target_of(item).c_str());
      }
    }
  }
  const TreeCounts& c = tree.counts();
  std::printf("sent a tree of %llu files, %llu directories and %llu links: %llu bytes of file data\n",
              static_cast<unsigned long long>(c.files), static_cast<unsigned long long>(c.dirs),
              static_cast<unsigned long long>(c.links), static_cast<unsigned long long>(c.bytes));
}

bool open_capture(const char* command, const char* path, CaptureTap* tap) {
  // A null path means that no capture was asked for and counts as success. close_capture makes the
  // same test, so both must be given the same path.
  if (path == nullptr) return true;
  if (const int e = tap->open(path); e != 0) {
    complain_file(command, path, e);
    return false;
  }
  return true;
}

bool close_capture(const char* command, const char* path, CaptureTap* tap) {
  if (path == nullptr) return true;
  const int e = tap->close();
  if (e != 0) {
    complain("%s: cannot write the capture %s: %s", command, shell_quoted(path).c_str(), std::strerror(e));
    return false;
  }
  // A capture that closed without error still fails if datagrams are missing from it, because the
  // file would not show all the traffic.
  if (tap->lost() != 0) {
    complain("%s: %llu datagrams could not be put in the capture %s", command,
             static_cast<unsigned long long>(tap->lost()), shell_quoted(path).c_str());
    return false;
  }
  return true;
}

void iso_time(std::int64_t unix_ns, char* out) {
  const time_t secs = static_cast<time_t>(unix_ns / 1'000'000'000);
  tm utc{};
  gmtime_r(&secs, &utc);
  char day[24];
  std::strftime(day, sizeof day, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(out, 32, "%s.%03dZ", day, static_cast<int>(unix_ns / 1'000'000 % 1000));
}

std::string listening_line(const char* name, bool json) {
  if (!json) return std::string("listening on ") + name + "\n";
  JsonLine j;
  j.text("event", "listening").text("socket", name);
  return j.line();
}

std::string summary_json(const SendOutcome& o, const SendReport& how, const char* status_text) {
  const SendSummary& s = o.summary;
  std::string j = "{\"event\":\"summary\",\"result\":";
  append_json_string(&j, result_name(s.result));
  j += ",\"file\":";
  if (how.file != nullptr) {
    append_json_string(&j, how.file);
  } else {
    j += "null";
  }
  j += ",\"name\":";
  append_json_string(&j, how.name);
  j += ",\"peer\":";
  append_json_string(&j, how.peer_name);
  char start[32];
  iso_time(o.start_unix_ns, start);
  j += ",\"start\":";
  append_json_string(&j, start);
  j += ",\"stored_name\":";
  if (s.stored_name[0] != '\0') {
    append_json_string(&j, s.stored_name);
  } else {
    j += "null";
  }
  j += ",\"digest\":";
  if (s.digest_known) {
    char hex[2 * sizeof s.digest + 1];
    hex_text(s.digest, sizeof s.digest, hex);
    append_json_string(&j, hex);
  } else {
    j += "null";
  }
  json_number(&j, "bytes", s.bytes);
  json_number(&j, "fragments", s.fragments);
  json_number(&j, "blasts", s.blasts);
  json_number(&j, "resends", s.resends);
  json_number(&j, "duplicates", s.dups);
  json_number(&j, "acknowledgements", s.acks);
  json_number(&j, "resumed", s.resumed_at);
  const double secs = seconds_of(s);
  char num[64];
  std::snprintf(num, sizeof num, ",\"seconds\":%.6f", secs);
  j += num;
  // Goodput: body bytes per second, counted only when the body arrived.
  const double goodput = s.result == SendResult::kOk && secs > 0 ? static_cast<double>(s.bytes) / secs : 0.0;
  std::snprintf(num, sizeof num, ",\"goodput\":%.0f", goodput);
  j += num;
  if (rpc__lossy) {
    const rpc::LossyCounts& c = rpc::lossy_counts;
    j += ",\"lossy\":{\"dropped\":" + std::to_string(c.dropped) + ",\"held\":" + std::to_string(c.held) +
         ",\"repeated\":" + std::to_string(c.repeated) + "}";
  }
  if (status_text != nullptr && status_text[0] != '\0') {
    j += ",\"status\":";
    append_json_string(&j, status_text);
  }
  return j + "}\n";
}

SendOutcome run_sender(SendConfig c, const Options& opt, bool json_progress) {
  std::fflush(nullptr);
  c.progress = display_for(opt, print_send_progress);
  g_json_progress.on.store(json_progress);
  g_json_progress.last_bytes.store(0);
  g_json_progress.last_ns.store(now_ns());
  if (json_progress) c.progress = print_send_progress;
  if (opt.trace) start_trace_clock();
  SendOutcome o;
  o.start_unix_ns = wall_ns();
  o.result = run_send(c, &o.summary);
  g_json_progress.on.store(false);
  end_display();
  return o;
}

int report_send(const SendOutcome& o, const SendReport& how, const Options& opt) {
  const SendSummary& s = o.summary;
  const SendResult r = o.result;
  if (s.corrupt != 0) {
    say(2, "corvane: %s: %u answers failed the integrity check and were dropped\n", how.command,
        static_cast<unsigned>(s.corrupt));
  }
  const std::string failure = failure_text(s, how.peer_name);
  if (r != SendResult::kOk) say(2, "corvane: %s: %s\n", how.command, failure.c_str());
  const std::string out = how.json ? summary_json(o, how, failure.c_str()) : r == SendResult::kOk ? summary_line(s, opt.lossy) : "";
  std::fputs(out.c_str(), stdout);
  if (opt.stats) {
    std::fflush(stdout);
    say(2, "corvane: %s: sender: %u answers ignored, %llu time-outs, %llu datagrams sent\n", how.command,
        static_cast<unsigned>(s.ignored), static_cast<unsigned long long>(s.timeouts),
        static_cast<unsigned long long>(s.datagrams));
  }
  finish_options(opt, "sender");
  if (r == SendResult::kFault && is_interrupt(s.status)) return kExitInterrupted;
  return r == SendResult::kOk ? kExitOk : kExitFailed;
}

int send_and_report(SendConfig c, const SendReport& how, const Options& opt) {
  return report_send(run_sender(c, opt, how.json && how.verbose), how, opt);
}

int listen_and_report(ListenConfig c, const Options& opt, const char* command, bool display, bool json,
                      ListenPart part) {
  std::fflush(nullptr);
  const bool say_interrupted = part.count <= 1;
  ListenOutput out{0, json, c.sink.mode == SinkMode::kDir, c.sink.mode == SinkMode::kThrough, results_fd(c.sink),
                   command, 0, 0, 0,
                   static_cast<std::uint32_t>(share_of(kRefusalLinesPerSecond, part.count, part.index)),
                   c.once ? part.decided : nullptr};
  c.report = report_event;
  c.refusal = report_refusal;
  c.handshake_refusal = report_handshake_refusal;
  c.user = &out;
  c.progress = display ? display_for(opt, print_listen_progress) : nullptr;
  if (opt.trace) start_trace_clock();
  ListenSummary s;
  const ListenResult r = run_listen(c, &s);
  clear_display();
  report_unlogged(&out);
  int rc = r == ListenResult::kOk ? kExitOk : kExitFailed;
  if (r == ListenResult::kSetupFailed) {
    say(2, "corvane: %s: cannot serve: %s\n", command, s.fault != 0 ? text_of(s.fault).text : "out of memory");
  } else if (is_interrupt(s.fault)) {
    if (say_interrupted) say(2, "corvane: %s: interrupted\n", command);
    // Interrupted between transfers, or once the transfer that ends a
    // listener with --once was over, the listener did its work; else the
    // interrupt cut it short.
    const bool once_over = c.once && s.received + s.failed != 0;
    if (r != ListenResult::kOk && !once_over) rc = kExitInterrupted;
  } else if (s.fault != 0) {
    say(2, "corvane: %s: %s\n", command, text_of(s.fault).text);
  }
  if (out.write_errno != 0) {
    say(2, "corvane: %s: cannot write the results: %s\n", command, std::strerror(out.write_errno));
    rc = kExitFailed;
  }
  if (opt.stats) {
    say(2, "corvane: %s: listener: %llu received, %llu failed, %llu abandoned, %llu refused, %llu datagrams ignored\n",
        command, static_cast<unsigned long long>(s.received), static_cast<unsigned long long>(s.failed),
        static_cast<unsigned long long>(s.abandoned), static_cast<unsigned long long>(s.refused),
        static_cast<unsigned long long>(s.ignored));
    if (c.secure != nullptr) {
      say(2, "corvane: %s: listener: %llu handshakes, %llu refused, %llu over the rate, %llu cookies under load\n",
          command, static_cast<unsigned long long>(s.handshakes), static_cast<unsigned long long>(s.handshakes_refused),
          static_cast<unsigned long long>(s.handshakes_limited), static_cast<unsigned long long>(s.handshakes_cookied));
    }
  }
  finish_options(opt, "listener");
  return rc;
}

}  // namespace corvane::tool::transfer
