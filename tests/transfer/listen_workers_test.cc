// corvane listen --workers N end to end on loopback: many senders to
// several worker processes, each body stored whole and once; --once ends
// them all; an interrupt ends them all with the listener's status, said
// once; a worker that dies is reported and ends the listener; and the
// options that need one process are refused with several.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "program.h"
#include "raw_peer.h"

namespace {

using corvane::test::body_digest_of;
using corvane::test::has_line;
using corvane::test::listening_name;
using corvane::test::port_of;
using corvane::test::Program;
using corvane::test::ProgramResult;
using corvane::test::random_bytes;
using corvane::test::RawPeer;
using corvane::test::read_file;
using corvane::test::run_program;
using corvane::test::TempDir;
using corvane::test::write_file;

const std::string kTool = CORVANE_TOOL;

// The worker processes a listener started, once there are n (it starts
// them just after its first line); what there is after 10 s.
std::vector<pid_t> workers_of(pid_t listener, std::size_t n) {
  std::vector<pid_t> pids;
  for (int tries = 0; tries < 1000 && pids.size() < n; ++tries) {
    if (tries != 0) usleep(10'000);
    std::ifstream in("/proc/" + std::to_string(listener) + "/task/" + std::to_string(listener) + "/children");
    pids.clear();
    for (pid_t p; in >> p;) pids.push_back(p);
  }
  return pids;
}

bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// How many times text occurs in s.
std::size_t count_of(const std::string& s, const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = s.find(text, at)) != std::string::npos; at += text.size()) ++n;
  return n;
}

// Eight senders at once to four workers, in lines for people and in JSON:
// every body arrives whole and is stored once under its own name, each
// line whole; then SIGTERM ends every worker (their descriptors close, so
// Finish returns), status 0, "interrupted" said once.
TEST(ListenWorkers, ManySendersAreStoredWholeAndOnce) {
  constexpr int kSenders = 8;
  TempDir in;
  std::vector<std::string> bodies;
  for (int i = 0; i < kSenders; ++i) {
    bodies.push_back(random_bytes((1 << 20) + 977 * static_cast<std::size_t>(i), 40 + i));
    write_file(in.file("b" + std::to_string(i)), bodies.back());
  }
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "lines");
    TempDir store;
    std::vector<std::string> args = {kTool, "listen", "--workers", "4", "--dir", store.path(), "ip:#127.0.0.1[0]"};
    if (json) args.insert(args.begin() + 2, "--json");
    Program listener(args);
    std::string name;
    if (json) {
      const std::string first = listener.FirstLine();
      const std::string key = "\"socket\":\"";
      const std::size_t at = first.find(key);
      ASSERT_NE(at, std::string::npos) << first;
      name = first.substr(at + key.size(), first.find('"', at + key.size()) - at - key.size());
    } else {
      name = listening_name(listener);
    }
    ASSERT_FALSE(name.empty());
    ASSERT_EQ(workers_of(listener.pid(), 4).size(), 4u);
    std::vector<std::unique_ptr<Program>> senders;
    for (int i = 0; i < kSenders; ++i) {
      senders.push_back(std::make_unique<Program>(
          std::vector<std::string>{kTool, "send", "-q", name, in.file("b" + std::to_string(i))}));
    }
    for (auto& s : senders) {
      const ProgramResult r = s->Finish(60);
      EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_TRUE(listener.WaitForOutput(json ? "\"event\":\"stored\"" : "stored as b", kSenders, 20));
    kill(listener.pid(), SIGTERM);
    const ProgramResult r = listener.Finish(20);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "corvane: listen: interrupted\n");
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);
    for (std::size_t n = 0; std::getline(lines, line); ++n) {
      if (json) {
        EXPECT_TRUE(line.front() == '{' && line.back() == '}' && count_of(line, "\"event\"") == 1) << line;
      } else {
        EXPECT_TRUE(line.rfind("received ", 0) == 0 && count_of(line, "received ") == 1) << line;
      }
    }
    std::string listing;
    for (int i = 0; i < kSenders; ++i) {
      const std::string b = "b" + std::to_string(i);
      listing += b + " ";
      EXPECT_EQ(count_of(r.out, json ? "\"name\":\"" + b + "\"" : "stored as " + b + "\n"), 1u) << r.out;
      EXPECT_TRUE(read_file(store.file(b)) == bodies[static_cast<std::size_t>(i)]) << b;
    }
    EXPECT_EQ(store.listing(), listing);
  }
}

// A secure listener of several workers: each worker holds the keys, every
// authorized sender's body is stored whichever worker took it, and a
// stranger is refused. (Each sender has a key of its own: two started at
// once with one key may race, as with any listener.)
TEST(ListenWorkers, SecureSendersAreServedByEveryWorker) {
  constexpr int kSenders = 6;
  TempDir dir, store;
  std::string authorized;
  std::vector<std::string> who = {"listener", "mallory"};
  for (int i = 0; i < kSenders; ++i) who.push_back("k" + std::to_string(i));
  for (const std::string& w : who) {
    const ProgramResult r = run_program({kTool, "keygen", "--comment", w, dir.file(w + ".key")}, 10);
    ASSERT_EQ(r.status, 0) << r.err;
    write_file(dir.file(w + ".pub"), r.out);
    if (w[0] == 'k') authorized += r.out;
  }
  write_file(dir.file("authorized"), authorized);
  Program listener({kTool, "listen", "--workers", "3", "--key", dir.file("listener.key"), "--authorized",
                    dir.file("authorized"), "--dir", store.path(), "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  std::vector<std::unique_ptr<Program>> senders;
  for (int i = 0; i < kSenders; ++i) {
    write_file(dir.file("s" + std::to_string(i)), random_bytes(300000 + 1000 * static_cast<std::size_t>(i), 60 + i));
    const std::string key = dir.file("k" + std::to_string(i) + ".key");
    senders.push_back(std::make_unique<Program>(std::vector<std::string>{
        kTool, "send", "-q", "--key", key, "--peer-file", dir.file("listener.pub"), name,
        dir.file("s" + std::to_string(i))}));
  }
  for (auto& s : senders) {
    const ProgramResult r = s->Finish(60);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  const ProgramResult stranger = run_program({kTool, "send", "-q", "--key", dir.file("mallory.key"), "--peer-file",
                                              dir.file("listener.pub"), name, dir.file("s0")},
                                             60);
  EXPECT_NE(stranger.status, 0);
  EXPECT_TRUE(listener.WaitForOutput("digest matches", kSenders, 20));
  kill(listener.pid(), SIGINT);
  const ProgramResult r = listener.Finish(20);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string listing;
  for (int i = 0; i < kSenders; ++i) {
    const std::string b = "s" + std::to_string(i);
    listing += b + " ";
    EXPECT_TRUE(read_file(store.file(b)) == read_file(dir.file(b))) << b;
  }
  EXPECT_EQ(store.listing(), listing);
}

// --once with several workers: the first transfer ends the whole listener,
// each worker gone, the status that of the transfer.
TEST(ListenWorkers, OnceEndsTheWholeListener) {
  TempDir in, store;
  const std::string body = random_bytes(3 << 20, 51);
  write_file(in.file("one"), body);
  Program listener({kTool, "listen", "--once", "--workers", "4", "--dir", store.path(), "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  const ProgramResult s = run_program({kTool, "send", "-q", name, in.file("one")}, 30);
  EXPECT_EQ(s.status, 0) << s.err;
  const ProgramResult r = listener.Finish(20);
  EXPECT_LT(r.seconds, 15) << "the listener did not end by itself";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(has_line(r.out, "received 3145728 bytes in %d fragments from ip:#127.0.0.1[%d], activity "
                              "%x.%x.%x.%x.%x.%x.%x.%x.%x: digest matches, stored as one"))
      << r.out;
  EXPECT_EQ(store.listing(), "one ");
  EXPECT_TRUE(read_file(store.file("one")) == body);
}

// With --once the worker whose transfer ends the listener says so as it
// reports it: the others end at once, while it lingers for its sender's
// acknowledgement of the response (here one that never comes until asked).
TEST(ListenWorkers, OnceEndsTheOthersWhileTheDeciderLingers) {
  TempDir store;
  Program listener({kTool, "listen", "--once", "--workers", "4", "--dir", store.path(), "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  ASSERT_EQ(workers_of(listener.pid(), 4).size(), 4u);
  RawPeer s("127.0.0.1", port_of(name));
  const std::string body = random_bytes(5000, 80);
  s.announce(body.size(), "one");
  s.ack(0);
  s.send_body(body);
  EXPECT_EQ(s.ack(1).flags & corvane::transfer::kAckComplete, corvane::transfer::kAckComplete);
  // The close, asked again as a sender does while the body is made
  // durable (a busy disk may take seconds), until the response comes.
  bool answered = false;
  for (int ask = 0; ask < 10 && !answered; ++ask) {
    s.close_call(2, body.size(), body_digest_of(body));
    for (const rpc__pkt_t* p; !answered && (p = s.reply(2000)) != nullptr;) {
      answered = corvane::rpc::wire::get8(p, corvane::rpc::wire::kPtype) == rpc__response_ptype;
    }
  }
  ASSERT_TRUE(answered) << "no response";
  usleep(1'000'000);
  EXPECT_EQ(workers_of(listener.pid(), 1).size(), 1u) << "the other workers still run";
  s.bare(rpc__ack_ptype, 2);
  const ProgramResult r = listener.Finish(20);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(store.listing(), "one ");
  EXPECT_TRUE(read_file(store.file("one")) == body);
}

// An interrupt sent to the listener, or to its whole process group (each
// worker then hears it twice: from the sender and passed on), ends every
// worker: idle, without --once the work was done (0); with --once, or with
// a transfer under way, it was cut short (130), that transfer said
// abandoned. "interrupted" said once.
TEST(ListenWorkers, AnInterruptEndsEveryWorkerWithTheListenersStatus) {
  struct Case {
    int sig;
    bool once;
    bool busy;
    bool group;
    int status;
  };
  constexpr Case kCases[] = {
      {SIGINT, false, false, false, 0},  {SIGTERM, false, false, false, 0}, {SIGTERM, true, false, false, 130},
      {SIGINT, false, true, false, 130}, {SIGTERM, true, true, false, 130}, {SIGTERM, false, false, true, 0},
      {SIGINT, false, true, true, 130},
  };
  const bool have_setsid = access("/usr/bin/setsid", X_OK) == 0;
  bool skipped = false;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.once ? " once" : "") + (c.busy ? " busy" : "") +
                 (c.group ? " group" : ""));
    if (c.group && !have_setsid) {
      skipped = true;
      continue;
    }
    TempDir store;
    std::vector<std::string> args = {kTool, "listen", "--workers", "3", "--dir", store.path(), "ip:#127.0.0.1[0]"};
    if (c.once) args.insert(args.begin() + 2, "--once");
    // A process group of its own, led by the listener (setsid execs it).
    if (c.group) args.insert(args.begin(), "/usr/bin/setsid");
    Program listener(args);
    const std::string name = listening_name(listener);
    ASSERT_FALSE(name.empty());
    std::unique_ptr<RawPeer> peer;
    if (c.busy) {
      peer = std::make_unique<RawPeer>("127.0.0.1", port_of(name));
      peer->announce(1 << 20);
      peer->ack(0);
      peer->send_body(std::string(944 * 3, 'w'));
    }
    usleep(200'000);
    ASSERT_EQ(workers_of(listener.pid(), 3).size(), 3u);
    kill(c.group ? -listener.pid() : listener.pid(), c.sig);
    const ProgramResult r = listener.Finish(20);
    EXPECT_LT(r.seconds, 15);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(count_of(r.err, "corvane: listen: interrupted\n"), 1u) << r.err;
    EXPECT_TRUE(ends_with(r.err, "corvane: listen: interrupted\n")) << r.err;
    EXPECT_EQ(count_of(r.err, "abandoned: the listener ended first"), c.busy ? 1u : 0u) << r.err;
    EXPECT_EQ(store.listing(), "");
  }
  if (skipped) GTEST_SKIP() << "no /usr/bin/setsid: the cases of a signal to the whole group did not run";
}

// A flood of refusals from many ports, so over every worker: the whole
// listener still logs at most 10 a second (its workers' parts), and counts
// the rest.
TEST(ListenWorkers, RefusalLinesStayTheWholeListenersRate) {
  Program listener({kTool, "listen", "--json", "--workers", "4", "ip:#127.0.0.1[0]"});
  const std::string first = listener.FirstLine();
  const std::string key = "\"socket\":\"ip:#127.0.0.1[";
  ASSERT_NE(first.find(key), std::string::npos) << first;
  const int port = std::stoi(first.substr(first.find(key) + key.size()));
  ASSERT_EQ(workers_of(listener.pid(), 4).size(), 4u);
  constexpr int kPeers = 64;
  {
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < kPeers; ++i) peers.push_back(std::make_unique<RawPeer>("127.0.0.1", port));
    // A fragment too small for any listener: refused as a protocol error.
    for (auto& p : peers) p->announce(1 << 20, "body", 100);
    usleep(300'000);
  }
  kill(listener.pid(), SIGTERM);
  const ProgramResult r = listener.Finish(20);
  EXPECT_EQ(r.status, 0) << r.err;
  // The refused events by their second, and the count of those not logged.
  std::map<std::string, int> per_second;
  std::uint64_t logged = 0, unlogged = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t t = line.find("\"time\":\"");
    if (line.find("\"event\":\"refused\"") != std::string::npos && t != std::string::npos) {
      ++per_second[line.substr(t + 8, 19)];
      ++logged;
    }
    const std::size_t c = line.find("\"count\":");
    if (line.find("\"event\":\"refusals-unlogged\"") != std::string::npos && c != std::string::npos) {
      unlogged += std::stoull(line.substr(c + 8));
    }
  }
  for (const auto& [second, n] : per_second) EXPECT_LE(n, 10) << second;
  EXPECT_GE(logged, 1u);
  EXPECT_EQ(logged + unlogged, static_cast<std::uint64_t>(kPeers)) << r.out;
}

// A worker whose result line cannot be written (standard output a pipe
// nobody reads) ends by itself, after saying so: the supervisor says which
// ended, ends the others, and the listener fails (1).
TEST(ListenWorkers, AWorkerThatCannotReportEndsTheListener) {
  TempDir in, store;
  write_file(in.file("body.bin"), random_bytes(150000, 70));
  Program listener({kTool, "listen", "--workers", "2", "--dir", store.path(), "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  ASSERT_EQ(workers_of(listener.pid(), 2).size(), 2u);
  listener.CloseOutput();
  // The sender's own outcome is not what this looks at: the listener ends
  // the moment after it answered, and a sender that missed the answer
  // meets a closed port.
  (void)run_program({kTool, "send", "-q", name, in.file("body.bin")}, 30);
  const ProgramResult r = listener.Finish(20);
  EXPECT_LT(r.seconds, 15) << "ended by itself";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(store.listing(), "body.bin ");
  EXPECT_TRUE(read_file(store.file("body.bin")) == read_file(in.file("body.bin")));
  EXPECT_TRUE(has_line(r.err, "corvane: listen: cannot write the results: Broken pipe")) << r.err;
  EXPECT_TRUE(has_line(r.err, "corvane: listen: worker %d (process %d) ended with status 1; the listener ends")) << r.err;
  EXPECT_EQ(count_of(r.err, "\n"), 2u) << r.err;
}

// A worker killed from outside is reported, the others are ended, and the
// listener fails (1).
TEST(ListenWorkers, AWorkerThatDiesIsReported) {
  Program listener({kTool, "listen", "--workers", "3", "ip:#127.0.0.1[0]"});
  ASSERT_FALSE(listening_name(listener).empty());
  const std::vector<pid_t> workers = workers_of(listener.pid(), 3);
  ASSERT_EQ(workers.size(), 3u);
  kill(workers[1], SIGKILL);
  const ProgramResult r = listener.Finish(20);
  EXPECT_LT(r.seconds, 15);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "corvane: listen: worker 1 (process " + std::to_string(workers[1]) +
                       ") died: killed by signal 9 (Killed); the listener ends\n");
  for (pid_t w : workers) EXPECT_NE(kill(w, 0), 0) << w << " still runs";
}

// A port in use is refused as by one listener, even when its holder shares
// it the same way (another listener of workers): no second listener takes
// a share of the first's senders.
TEST(ListenWorkers, APortInUseIsRefusedNotShared) {
  Program first({kTool, "listen", "--workers", "2", "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(first);
  ASSERT_FALSE(name.empty());
  for (const char* workers : {"1", "2"}) {
    SCOPED_TRACE(workers);
    const ProgramResult r = run_program({kTool, "listen", "--workers", workers, name}, 10);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "corvane: listen: cannot bind a UDP socket at " + name + ": Address already in use\n");
  }
  kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.Finish(20).status, 0);
}

// What takes one process is refused with several, and so are counts out
// of range; status 2, nothing bound.
TEST(ListenWorkers, WhatTakesOneProcessIsRefusedWithSeveral) {
  struct Case {
    std::vector<std::string> options;
    const char* says;
  };
  const Case kCases[] = {
      {{"--workers", "0"}, "--workers wants a count from 1 to 16"},
      {{"--workers", "17"}, "--workers wants a count from 1 to 16"},
      {{"--workers", "4", "--max-transfers", "3"}, "--workers wants at most the --max-transfers count"},
      {{"--workers", "2", "--once", "--output", "x"}, "--output keeps one body: it takes one worker"},
      {{"--workers", "2", "--stats"}, "describe one process: they take one worker"},
      {{"--workers", "2", "--pcap", "x"}, "describe one process: they take one worker"},
      {{"--workers", "2", "--trace"}, "describe one process: they take one worker"},
  };
  TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> args = {kTool, "listen"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    for (std::string& a : args) {
      if (a == "x") a = dir.file("x");
    }
    args.push_back("ip:#127.0.0.1[0]");
    const ProgramResult r = run_program(args, 10);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(dir.listing(), "");
  }
}

}  // namespace
