// What the transfer commands show their users: the option grammar, capture
// files, the progress display, time-stamped traces, JSON summaries, bodies
// from standard input, refusals that say what to do, and the demo's output.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "program.h"
#include "raw_peer.h"
#include "tool_run.h"

namespace {

using corvane::test::has_line;
using corvane::test::listening_name;
using corvane::test::port_of;
using corvane::test::SilentPort;
using corvane::test::Program;
using corvane::test::ProgramResult;
using corvane::test::random_bytes;
using corvane::test::RawPeer;
using corvane::test::read_file;
using corvane::test::run_program;
using corvane::test::TempDir;
using corvane::test::ToolOptions;
using corvane::test::ToolResult;
using corvane::test::write_file;

const std::string kTool = CORVANE_TOOL;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// A number the statistics dump printed after `label` in the block that
// follows `head`.
long stat_after(const std::string& err, const std::string& head, const std::string& label) {
  const std::size_t block = err.find(head);
  if (block == std::string::npos) return -1;
  const std::size_t at = err.find(label, block);
  return at == std::string::npos ? -1 : std::atol(err.c_str() + at + label.size());
}

// ---------------------------------------------------------------- grammar

// The transfer commands read the one grammar: values after = or as the next
// argument, sizes with binary suffixes in either case, the same messages and
// statuses as every command, a missing file as status 1 in the shape every
// command gives it.
TEST(TransferGrammar, OneGrammarForTheTransferCommands) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // a line the output must hold (pattern of has_line), or null
    const char* err;  // the whole of standard error, or null for anything
  } cases[] = {
      {{"demo", "--quiet", "--size=5k"}, 0, "5120 bytes, 1 fragments, %d resends, %d duplicate fragments received, %d acknowledgements, %f s, %f MiB/s", ""},
      {{"demo", "-q", "--size", "3K"}, 0, "3072 bytes, 1 fragments, %d resends, %d duplicate fragments received, %d acknowledgements, %f s, %f MiB/s", ""},
      {{"demo", "--size=1m", "-q"}, 0, "1048576 bytes, 130 fragments, %d resends, %d duplicate fragments received, %d acknowledgements, %f s, %f MiB/s", ""},
      {{"demo", "--json=1"}, 2, nullptr, "corvane: demo: --json takes no value (see 'corvane demo --help')\n"},
      {{"demo", "--pcap"}, 2, nullptr, "corvane: demo: --pcap needs a value (see 'corvane demo --help')\n"},
      {{"demo", "--size", "5X"}, 2, nullptr,
       "corvane: demo: --size wants a size (a byte count, with k, M or G for binary multiples), not '5X' (see "
       "'corvane demo --help')\n"},
      {{"send", "--size=1k", "ip:#127.0.0.1[1]", "/etc/hostname"}, 2, nullptr,
       "corvane: send: give either FILE or --size, not both (see 'corvane send --help')\n"},
      // Several FILEs are a tree: each is looked at before anything is sent.
      {{"send", "ip:#127.0.0.1[1]", "a", "b"}, 1, nullptr, "corvane: send: a: No such file or directory\n"},
      {{"send", "ip:#127.0.0.1[1x]"}, 2, nullptr,
       "corvane: send: 'ip:#127.0.0.1[1x]': the port '1x' is not a number 0-65535\n"},
      {{"demo", "--", "--size"}, 1, nullptr, "corvane: demo: --size: No such file or directory\n"},
      {{"send", "ip:#127.0.0.1[1]", "/nonexistent/body"}, 1, nullptr,
       "corvane: send: /nonexistent/body: No such file or directory\n"},
      {{"hexdump", "/nonexistent/body"}, 1, nullptr, "corvane: hexdump: /nonexistent/body: No such file or directory\n"},
      {{"listen", "--max-transfers=x", "ip:#127.0.0.1[0]"}, 2, nullptr,
       "corvane: listen: --max-transfers wants a count 0 to 4294967295, not 'x' (see 'corvane listen --help')\n"},
      {{"listen", "--once", "--output=", "ip:#127.0.0.1[0]"}, 2, nullptr,
       "corvane: listen: '' is not a usable file name: Invalid argument\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {kTool};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const ProgramResult r = run_program(args, 60);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.out != nullptr) {
      EXPECT_TRUE(has_line(r.out, c.out)) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
    }
    if (c.err != nullptr) {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// ---------------------------------------------------------------- capture files

bool have_tshark() { return access("/usr/bin/tshark", X_OK) == 0; }

struct Captured {
  std::string src, dst;  // "127.0.0.1:5135"
  std::string payload;   // hex
};

// The datagrams of a capture as tshark reads them, checksums checked.
std::vector<Captured> read_capture(const std::string& path) {
  const ToolResult r = corvane::test::run_command(
      {"tshark", "-n", "-r", path, "-o", "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE", "-T", "fields",
       "-E", "separator=;", "-e", "ip.src", "-e", "udp.srcport", "-e", "ip.dst", "-e", "udp.dstport", "-e",
       "udp.checksum.status", "-e", "udp.payload"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<Captured> v;
  for (const std::string& line : lines_of(r.out)) {
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string x; std::getline(in, x, ';');) f.push_back(x);
    if (f.size() != 6) {
      ADD_FAILURE() << "tshark line: " << line;
      continue;
    }
    EXPECT_EQ(f[4], "1") << "a bad UDP checksum: " << line;
    v.push_back({f[0] + ":" + f[1], f[2] + ":" + f[3], f[5]});
  }
  return v;
}

std::string endpoint_of(const std::string& name) {
  // ip:#127.0.0.1[5135], and whatever follows -> 127.0.0.1:5135
  const std::size_t hash = name.find('#');
  const std::size_t open = name.find('[');
  return name.substr(hash + 1, open - hash - 1) + ":" + std::to_string(port_of(name.substr(0, name.find(']') + 1)));
}

// Whether every datagram of part appears in whole, in the same order, and
// part lacks at most a twentieth of what whole holds up to part's last
// datagram. What came after it may all be missing: the receiving end had
// finished and closed its socket while the other still sent (a slow
// machine, valgrind).
bool in_order_within(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  std::size_t w = 0;
  for (const std::string& p : part) {
    while (w < whole.size() && whole[w] != p) ++w;
    if (w == whole.size()) return false;
    ++w;
  }
  return part.size() * 20 >= w * 19;
}

// Both ends of a demo captured: what the sender put on the wire is, datagram
// for datagram and byte for byte, what the listener took off it (save what a
// full socket buffer lost), and the other way round; each capture holds as many datagrams as its end's packet
// layer counted sent and received, with the real addresses.
TEST(Capture, BothEndsOfADemoAgreeWithEachOtherAndTheCounts) {
  if (!have_tshark()) GTEST_SKIP() << "tshark is not installed";
  TempDir dir;
  for (const char* mode : {"", "--lossy"}) {
    SCOPED_TRACE(mode);
    const std::string a = dir.file("sender.pcap"), b = dir.file("listener.pcap");
    std::vector<std::string> args = {kTool, "demo", "--stats", "--quiet", "--size", "300k", "--pcap", a,
                                     "--listen-pcap", b};
    if (mode[0] != '\0') args.push_back(mode);
    const ProgramResult r = run_program(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // "listening on ip:#127.0.0.1[L], sending N bytes from ip:#127.0.0.1[S]"
    const std::string first = r.out.substr(0, r.out.find('\n'));
    const std::string listener = endpoint_of(first.substr(first.find("ip:")));
    const std::string sender = endpoint_of(first.substr(first.rfind("ip:")));
    const std::vector<Captured> sa = read_capture(a), lb = read_capture(b);
    auto only = [](const std::vector<Captured>& v, const std::string& src) {
      std::vector<std::string> out;
      for (const Captured& c : v) {
        if (c.src == src) out.push_back(c.payload);
      }
      return out;
    };
    for (const Captured& c : sa) EXPECT_TRUE(c.src == sender || c.dst == sender) << c.src << " " << c.dst;
    for (const Captured& c : lb) EXPECT_TRUE(c.src == listener || c.dst == listener) << c.src << " " << c.dst;
    const std::vector<std::string> sent_by_sender = only(sa, sender), heard_by_listener = only(lb, sender);
    const std::vector<std::string> sent_by_listener = only(lb, listener), heard_by_sender = only(sa, listener);
    // 300 KiB in loopback's 8112-byte fragments, and the announcement.
    EXPECT_GT(sent_by_sender.size(), 38u);
    // Loopback loses nothing unless a socket's buffer overflows (a loaded
    // machine): what one end took off the wire is what the other put on it,
    // in order, at most a few datagrams missing.
    EXPECT_TRUE(in_order_within(heard_by_listener, sent_by_sender)) << heard_by_listener.size() << " of "
                                                                     << sent_by_sender.size();
    EXPECT_TRUE(in_order_within(heard_by_sender, sent_by_listener)) << heard_by_sender.size() << " of "
                                                                     << sent_by_listener.size();
    // The listener's report comes whole, before the sender's: the demo reports
    // its sender only once its listener has ended.
    EXPECT_LT(r.err.find("packet statistics of the listener"), r.err.find("packet statistics of the sender"))
        << r.err;
    EXPECT_EQ(static_cast<long>(sent_by_sender.size()),
              stat_after(r.err, "packet statistics of the sender", "# of pkts sent:\t"));
    EXPECT_EQ(static_cast<long>(sent_by_listener.size()),
              stat_after(r.err, "packet statistics of the listener", "# of pkts sent:\t"));
    EXPECT_EQ(static_cast<long>(heard_by_sender.size()),
              stat_after(r.err, "packet statistics of the sender", "# of pkts rcvd:\t"));
  }
}

// send (bound to the wildcard address) and listen write captures too; the
// sender's shows the address it really sent from.
TEST(Capture, SendAndListenCaptureTheirDatagrams) {
  if (!have_tshark()) GTEST_SKIP() << "tshark is not installed";
  TempDir dir;
  Program listener({kTool, "listen", "--once", "--quiet", "--pcap", dir.file("l.pcap"), "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  const ProgramResult s = run_program({kTool, "send", "--quiet", "--pcap=" + dir.file("s.pcap"), "--size", "20k", name});
  const ProgramResult l = listener.Finish(30);
  ASSERT_EQ(s.status, 0) << s.err;
  ASSERT_EQ(l.status, 0) << l.err;
  const std::vector<Captured> sc = read_capture(dir.file("s.pcap")), lc = read_capture(dir.file("l.pcap"));
  ASSERT_FALSE(sc.empty());
  const std::string sender = sc[0].src;
  EXPECT_EQ(sender.rfind("127.0.0.1:", 0), 0u) << sender;
  EXPECT_EQ(sc[0].dst, endpoint_of(name));
  // Each way in its order (the two ways interleave differently at each end).
  for (const bool outward : {true, false}) {
    std::vector<std::string> at_sender, at_listener;
    for (const Captured& c : sc) {
      if ((c.src == sender) == outward) at_sender.push_back(c.src + " " + c.dst + " " + c.payload);
    }
    for (const Captured& c : lc) {
      if ((c.src == sender) == outward) at_listener.push_back(c.src + " " + c.dst + " " + c.payload);
    }
    EXPECT_FALSE(at_sender.empty());
    EXPECT_TRUE(at_sender == at_listener) << at_sender.size() << " vs " << at_listener.size();
  }
}

std::string hex_of(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : bytes) {
    h += kDigits[c >> 4];
    h += kDigits[c & 15];
  }
  return h;
}

// The listener's capture holds exactly the bytes a peer sent it, whatever
// they are: short, long, not the protocol at all.
TEST(Capture, PayloadsAreTheDatagramsAsSent) {
  if (!have_tshark()) GTEST_SKIP() << "tshark is not installed";
  TempDir dir;
  Program listener({kTool, "listen", "-q", "--pcap", dir.file("l.pcap"), "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  RawPeer peer("127.0.0.1", port_of(name));
  const std::vector<std::string> datagrams = {random_bytes(1, 1), random_bytes(79, 2), random_bytes(80, 3),
                                              random_bytes(1400, 4), std::string(600, '\0')};
  for (const std::string& d : datagrams) peer.send_raw(d.data(), d.size());
  usleep(300'000);
  kill(listener.pid(), SIGTERM);
  const ProgramResult l = listener.Finish(10);
  EXPECT_EQ(l.status, 0) << l.err;
  const std::string from = "127.0.0.1:" + std::to_string(peer.local_port());
  std::vector<std::string> got;
  for (const Captured& c : read_capture(dir.file("l.pcap"))) {
    EXPECT_EQ(c.src, from);
    EXPECT_EQ(c.dst, endpoint_of(name));
    got.push_back(c.payload);
  }
  ASSERT_EQ(got.size(), datagrams.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], hex_of(datagrams[i])) << i;
}

// An interrupt in the middle of a transfer leaves a whole capture: every
// record that is in the file is complete, and tshark reads it to its end.
TEST(Capture, AnInterruptedTransferLeavesAWholeCapture) {
  if (!have_tshark()) GTEST_SKIP() << "tshark is not installed";
  TempDir dir;
  Program listener({kTool, "listen", "-q", "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  for (int delay_ms : {150, 400, 700}) {
    SCOPED_TRACE(delay_ms);
    const std::string path = dir.file("cut" + std::to_string(delay_ms) + ".pcap");
    Program sender({kTool, "send", "-q", "--pcap", path, "--size", "4G", name});
    usleep(static_cast<useconds_t>(delay_ms) * 1000);
    kill(sender.pid(), SIGINT);
    const ProgramResult s = sender.Finish(20);
    EXPECT_EQ(s.status, 130) << s.err;
    const ToolResult r = corvane::test::run_command({"tshark", "-n", "-r", path, "-T", "fields", "-e", "udp.length"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("cut short"), std::string::npos) << r.err;
    EXPECT_GT(lines_of(r.out).size(), 10u);
  }
  kill(listener.pid(), SIGTERM);
  listener.Finish(10);
}

// A capture that cannot be written fails the command, which says so.
TEST(Capture, WriteFailuresAreReported) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"demo", "-q", "--size", "400k", "--pcap", "/dev/full"},
       "corvane: demo: cannot write the capture /dev/full: No space left on device\n"},
      {{"demo", "-q", "--size", "1k", "--listen-pcap", "/dev/full"},
       "corvane: demo: cannot write the capture /dev/full: No space left on device\n"},
      {{"demo", "-q", "--pcap", dir.file("no/such/dir")}, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {kTool};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args.back());
    const ProgramResult r = run_program(args);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string want =
        c.message != nullptr ? c.message : "corvane: demo: " + dir.file("no/such/dir") + ": No such file or directory\n";
    EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
  }
}

// ---------------------------------------------------------------- progress

// On a terminal the progress is one line rewritten in place and ended when
// the transfer ends; elsewhere plain lines; --quiet shows none.
TEST(Progress, OneLineInPlaceOnATerminal) {
  if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script is not installed";
  SilentPort port;
  TempDir dir;
  const std::string log = dir.file("typescript");
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "display");
    const std::string command = "'" + kTool + "' send " + (quiet ? "--quiet " : "") + "--size 1000 '" +
                                port.name() + "' 2>&1";
    const ToolResult r = corvane::test::run_command({"script", "-q", "-e", "-c", command, log});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    std::string seen = read_file(log);
    // The terminal turned each line end into CR LF.
    for (std::size_t at; (at = seen.find("\r\n")) != std::string::npos;) seen.erase(at, 1);
    const std::size_t first = seen.find("\rcorvane send: ");
    if (quiet) {
      EXPECT_EQ(seen.find("corvane send: "), std::string::npos) << seen;
      continue;
    }
    ASSERT_NE(first, std::string::npos) << seen;
    // The updates of the one line (one a second from the first second on:
    // one or two before the sender gives up at 3 s), no line break between
    // them, and the line ended once before the failure message.
    const std::size_t message = seen.find("corvane: send: no answer");
    ASSERT_NE(message, std::string::npos) << seen;
    EXPECT_EQ(seen[message - 1], '\n') << "the progress line is ended first";
    EXPECT_EQ(seen.substr(first, message - 1 - first).find('\n'), std::string::npos) << seen;
    const std::size_t last = seen.rfind("\rcorvane send: ", message);
    const std::string tail = seen.substr(last, message - last);
    EXPECT_TRUE(has_line(tail.substr(1), "corvane send:   0% 0 B of 1000 B, 0 B/s, %d resends, --:-- left")) << tail;
  }
}

// ---------------------------------------------------------------- trace

// Every trace line of an end starts with the microseconds since its
// transfer began, in order, so that it lines up with a capture.
TEST(Trace, LinesCarryTimeStamps) {
  Program listener({kTool, "listen", "--once", "-q", "--trace", "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  const ProgramResult s = run_program({kTool, "send", "-q", "--trace", "--size", "3000", name});
  const ProgramResult l = listener.Finish(30);
  ASSERT_EQ(s.status, 0) << s.err;
  ASSERT_EQ(l.status, 0) << l.err;
  for (const ProgramResult* r : {&s, &l}) {
    SCOPED_TRACE(r == &s ? "sender" : "listener");
    const std::vector<std::string> lines = lines_of(r->err);
    ASSERT_GT(lines.size(), 50u);
    long last = -1;
    for (const std::string& line : lines) {
      ASSERT_EQ(line.rfind("+", 0), 0u) << line;
      char* end = nullptr;
      const long us = std::strtol(line.c_str() + 1, &end, 10);
      ASSERT_NE(end, line.c_str() + 1) << line;
      ASSERT_EQ(std::string(end).rfind("us ", 0), 0u) << line;
      EXPECT_GE(us, last) << line;
      last = us;
    }
    // Counted from the transfer's start, not from some earlier epoch.
    EXPECT_LT(std::strtol(lines.front().c_str() + 1, nullptr, 10), 1'000'000);
  }
}

// ---------------------------------------------------------------- JSON

std::string json_field(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\":";
  const std::size_t at = json.find(k);
  if (at == std::string::npos) return "<absent>";
  std::size_t end = at + k.size();
  if (json[end] == '"') {
    end = json.find('"', end + 1) + 1;
  } else if (json[end] == '{') {
    end = json.find('}', end) + 1;
  } else {
    while (end < json.size() && json[end] != ',' && json[end] != '}') ++end;
  }
  return json.substr(at + k.size(), end - at - k.size());
}

TEST(Json, SummaryAsOneObject) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::map<std::string, std::string> fields;  // "*": any value, but present
  } cases[] = {
      {{"demo", "-q", "--json", "--size", "100k"},
       0,
       {{"result", "\"ok\""},
        {"bytes", "102400"},
        {"fragments", "13"},
        {"blasts", "*"},
        {"resends", "0"},
        {"duplicates", "0"},
        {"seconds", "*"},
        {"goodput", "*"},
        {"status", "<absent>"},
        {"lossy", "<absent>"}}},
      {{"demo", "-q", "--json", "--lossy", "--size", "100k"}, 0, {{"result", "\"ok\""}, {"lossy", "*"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {kTool};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args.back());
    const ProgramResult r = run_program(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::vector<std::string> out = lines_of(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out;  // the names, the listener's line, the object
    const std::string& j = out[2];
    EXPECT_EQ(j.front(), '{');
    EXPECT_EQ(j.back(), '}');
    for (const auto& [key, want] : c.fields) {
      const std::string got = json_field(j, key);
      if (want == "*") {
        EXPECT_NE(got, "<absent>") << key << " in " << j;
      } else {
        EXPECT_EQ(got, want) << key << " in " << j;
      }
    }
    if (json_field(j, "lossy") != "<absent>") {
      EXPECT_TRUE(has_line(json_field(j, "lossy"), "{\"dropped\":%d,\"held\":%d,\"repeated\":%d}")) << j;
    }
    if (c.status == 0) {
      EXPECT_NE(json_field(j, "blasts"), "0");
    }
  }
}

// A failed send still gives its object, with the reason.
TEST(Json, FailureCarriesTheReason) {
  SilentPort port;
  const ProgramResult r = run_program({kTool, "send", "-q", "--json", "--size", "1000", port.name()}, 30);
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> out = lines_of(r.out);
  ASSERT_EQ(out.size(), 1u) << r.out;
  EXPECT_EQ(json_field(out[0], "result"), "\"no answer\"");
  EXPECT_EQ(json_field(out[0], "goodput"), "0");
  EXPECT_EQ(json_field(out[0], "status"),
            "\"no answer from " + port.name() + " within 3 seconds: is a listener running there?\"");
  EXPECT_NE(r.err.find("corvane: send: no answer from"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------- standard input

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> v;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return v;
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) v.push_back(e->d_name);
  }
  closedir(d);
  return v;
}

// "send NAME -" sends standard input, from a pipe or a file, and the
// listener stores it under a generated name.
TEST(StandardInput, PipedBodyArrivesUnderAGeneratedName) {
  TempDir dir;
  const std::string body = random_bytes(250000, 11);
  write_file(dir.file("in"), body);
  for (bool piped : {true, false}) {
    SCOPED_TRACE(piped ? "pipe" : "file");
    const std::string store = dir.file(piped ? "pipe" : "file");
    ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
    Program listener({kTool, "listen", "--once", "-q", "--dir", store, "ip:#127.0.0.1[0]"});
    const std::string name = listening_name(listener);
    ASSERT_FALSE(name.empty());
    ToolResult s;
    if (piped) {
      s = corvane::test::run_command(
          {"/bin/sh", "-c", "cat '" + dir.file("in") + "' | '" + kTool + "' send -q '" + name + "' -"});
    } else {
      ToolOptions opt;
      opt.input = body;
      s = corvane::test::run_command({kTool, "send", "-q", name, "-"}, opt);
    }
    const ProgramResult l = listener.Finish(30);
    EXPECT_EQ(s.exit_code, 0) << s.err;
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_TRUE(has_line(s.out, "250000 bytes, 31 fragments, %d resends, %d duplicate fragments received, %d acknowledgements, %f s, %f MiB/s, stored as corvane-%x")) << s.out;
    const std::vector<std::string> stored = files_in(store);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].rfind("corvane-", 0), 0u) << stored[0];
    EXPECT_NE(l.out.find(", stored as " + stored[0]), std::string::npos) << l.out;
    EXPECT_TRUE(read_file(store + "/" + stored[0]) == body);
  }
}

// ---------------------------------------------------------------- refusals

// A refusal says what to do, at the sender and in the listener's log.
TEST(Refusal, SaysWhatToDoAtBothEnds) {
  {
    Program listener({kTool, "listen", "-q", "--integrity", "ip:#127.0.0.1[0]"});
    const std::string name = listening_name(listener);
    ASSERT_FALSE(name.empty());
    const ProgramResult s = run_program({kTool, "send", "-q", "--size", "5000", name}, 30);
    kill(listener.pid(), SIGTERM);
    const ProgramResult l = listener.Finish(10);
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.err, "corvane: send: the listener at " + name +
                         " refused the transfer: invalid authentication type (corvane/RPC runtime) [1c010019]: both ends need the same protection: --integrity at both, or --key at both\n");
    EXPECT_TRUE(has_line(l.err, "corvane: listen: refused ip:#127.0.0.1[%d]: invalid authentication type (corvane/RPC "
                                "runtime) [1c010019]: both ends need the same protection: --integrity at both, or --key at both"))
        << l.err;
  }
  {
    // One slot, held by a sender that announced and went quiet.
    Program listener({kTool, "listen", "-q", "--max-transfers", "1", "ip:#127.0.0.1[0]"});
    const std::string name = listening_name(listener);
    ASSERT_FALSE(name.empty());
    RawPeer holder("127.0.0.1", port_of(name));
    holder.announce(1 << 20);
    ASSERT_NE(holder.reply(), nullptr);
    const ProgramResult s = run_program({kTool, "send", "-q", "--size", "5000", name}, 30);
    kill(listener.pid(), SIGTERM);
    const ProgramResult l = listener.Finish(10);
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.err, "corvane: send: the listener at " + name +
                         " refused the transfer: server is too busy to handle call (corvane/RPC runtime) [1c010014]: the listener is busy: retry later "
                         "or raise its --max-transfers\n");
    EXPECT_TRUE(has_line(l.err, "corvane: listen: refused ip:#127.0.0.1[%d]: server is too busy to handle call (corvane/RPC "
                                "runtime) [1c010014]: the listener is busy: retry later or raise its --max-transfers"))
        << l.err;
  }
}

// A peer that makes the listener refuse as fast as it can send gets a few
// log lines a second, and a count of the rest.
TEST(Refusal, TheLogIsBounded) {
  Program listener({kTool, "listen", "-q", "--integrity", "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  RawPeer peer("127.0.0.1", port_of(name));
  for (int burst = 0; burst < 4; ++burst) {
    for (int i = 0; i < 25; ++i) peer.announce(1000);
    usleep(50'000);
  }
  usleep(300'000);
  kill(listener.pid(), SIGTERM);
  const ProgramResult l = listener.Finish(10);
  int logged = 0;
  long unlogged = 0;
  for (const std::string& line : lines_of(l.err)) {
    if (line.find(": refused ") != std::string::npos) ++logged;
    if (line.find(" more refusals not logged") != std::string::npos) unlogged += std::atol(line.c_str() + 17);
  }
  EXPECT_GE(logged, 10);
  EXPECT_LE(logged, 40);  // at most 10 a second: the run takes well under 4 s
  EXPECT_EQ(logged + unlogged, 100) << l.err;
}

// ---------------------------------------------------------------- demo

// The demo's --stats blocks name their end; under --lossy each end says
// what its simulation dropped, held back and repeated.
TEST(Demo, StatsNameTheirEndAndTheLossySimulation) {
  const ProgramResult r = run_program({kTool, "demo", "-q", "--stats", "--lossy", "--size", "1M"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* end : {"sender", "listener"}) {
    SCOPED_TRACE(end);
    EXPECT_TRUE(has_line(r.err, std::string("corvane: demo: packet statistics of the ") + end + ":")) << r.err;
  }
  EXPECT_TRUE(has_line(r.err, "corvane: demo: sender: %d answers ignored, %d time-outs, %d datagrams sent"));
  EXPECT_TRUE(has_line(r.err, "corvane: demo: listener: 1 received, 0 failed, 0 abandoned, %d refused, %d datagrams "
                              "ignored"));
  // Two ends, two counts; 1111 fragments and more make every kind happen.
  int lossy_lines = 0;
  for (const std::string& line : lines_of(r.err)) {
    if (line.find("lossy simulation at this end:") == std::string::npos) continue;
    ++lossy_lines;
    EXPECT_TRUE(has_line(line, "corvane: demo: lossy simulation at this end: %d dropped, %d held back, %d repeated"));
  }
  EXPECT_EQ(lossy_lines, 2) << r.err;
  const std::string summary = lines_of(r.out).back();
  long dropped = -1, held = -1, repeated = -1;
  ASSERT_EQ(std::sscanf(summary.substr(summary.find("; lossy")).c_str(),
                        "; lossy simulation at this end: %ld dropped, %ld held back, %ld repeated", &dropped, &held,
                        &repeated),
            3)
      << summary;
  EXPECT_GT(dropped, 0);
  EXPECT_GT(held, 0);
  EXPECT_GT(repeated, 0);
}

}  // namespace
