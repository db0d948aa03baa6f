// Where `corvane listen` puts what arrives, as its users see it: FIFOs,
// devices and standard output written through (never replaced), symbolic
// links kept, --dir entries that are no regular files refused, names that
// could forge a result line or reach the terminal refused; and what `send`
// takes as its body.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "program.h"
#include "raw_peer.h"
#include "transfer/protocol.h"

namespace {

using namespace corvane::transfer;
using corvane::test::has_line;
using corvane::test::listening_name;
using corvane::test::Program;
using corvane::test::ProgramResult;
using corvane::test::port_of;
using corvane::test::random_bytes;
using corvane::test::RawPeer;
using corvane::test::read_file;
using corvane::test::run_program;
using corvane::test::SilentPort;
using corvane::test::TempDir;
using corvane::test::write_file;

const std::string kTool = CORVANE_TOOL;
constexpr char kMatches[] =
    "received %d bytes in %d fragments from ip:#127.0.0.1[%d], activity %x.%x.%x.%x.%x.%x.%x.%x.%x: digest matches";

mode_t type_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// The reading end of a FIFO, opened before its writer without waiting for
// one (a writer that never comes then reads as an empty FIFO).
int open_reader(const std::string& fifo) {
  const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) fcntl(fd, F_SETFL, 0);
  return fd;
}

// Everything a descriptor gives until its end.
std::string drain(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}

// A FIFO as --output is written through: its reader gets the body, and the
// FIFO is still a FIFO afterwards, with nothing left beside it.
TEST(Output, FifoIsWrittenThrough) {
  TempDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string body = random_bytes(300000, 7);
  write_file(dir.file("in"), body);
  const int reader = open_reader(fifo);
  ASSERT_GE(reader, 0);
  Program listener({kTool, "listen", "--once", "-q", "--output", fifo, "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  Program sender({kTool, "send", "-q", name, dir.file("in")});
  const std::string got = drain(reader);
  close(reader);
  const ProgramResult s = sender.Finish(60);
  const ProgramResult l = listener.Finish(30);
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_TRUE(got == body) << got.size() << " bytes of " << body.size();
  EXPECT_TRUE(has_line(l.out, kMatches)) << l.out;
  EXPECT_EQ(type_of(fifo), static_cast<mode_t>(S_IFIFO));
  EXPECT_EQ(dir.listing(), "in pipe ");
}

// A listener writing through to a FIFO, with the reader's end open.
struct ThroughListener {
  TempDir dir;
  std::string fifo = dir.file("pipe");
  std::unique_ptr<Program> listener;
  int reader = -1;
  std::string name;
  ThroughListener() {
    if (mkfifo(fifo.c_str(), 0600) != 0) return;
    reader = open_reader(fifo);
    listener = std::make_unique<Program>(
        std::vector<std::string>{kTool, "listen", "--once", "-q", "--output", fifo, "ip:#127.0.0.1[0]"});
    name = listening_name(*listener);
  }
  ~ThroughListener() {
    if (reader >= 0) close(reader);
  }
};

// Written through, a body whose digest then fails cannot be taken back:
// the sender hears the mismatch, the line says the body went out all the
// same. Meanwhile no other transfer may write into the same output.
TEST(Output, ThroughMismatchIsToldHonestly) {
  ThroughListener t;
  ASSERT_FALSE(t.name.empty());
  const std::string body = random_bytes(3000, 5);
  RawPeer a("127.0.0.1", port_of(t.name));
  a.announce(body.size());
  a.ack(0);
  RawPeer b("127.0.0.1", port_of(t.name));
  b.announce(100);
  EXPECT_EQ(b.reject_status(0), kStatusBusy) << "one body at a time into a FIFO";
  a.send_body(body);
  a.ack(1);
  a.close_call(2, body.size(), corvane::test::body_digest_of("another body"));
  EXPECT_EQ(a.response(2).status, kStatusDigestMismatch);
  const ProgramResult l = t.listener->Finish(30);
  EXPECT_EQ(l.status, 1);
  EXPECT_TRUE(has_line(l.out, "received 3000 bytes in 4 fragments from ip:#127.0.0.1[%d], activity "
                              "%x.%x.%x.%x.%x.%x.%x.%x.%x: digest DOES NOT MATCH, but the body was written to the "
                              "output already"))
      << l.out;
  EXPECT_TRUE(drain(t.reader) == body);
}

// A transfer abandoned after some of it was written through ends a --once
// listener: no later body may follow the half of this one.
TEST(Output, ThroughAbandonedAfterWritingEndsTheListener) {
  ThroughListener t;
  ASSERT_FALSE(t.name.empty());
  const std::string body = random_bytes(100 * 944, 6);
  RawPeer a("127.0.0.1", port_of(t.name));
  a.announce(body.size(), "body", 944, 64);
  const AckBody grant = a.ack(0);
  ASSERT_EQ(grant.frags_per_call, 64);
  for (std::uint16_t f = 0; f < 64; ++f) {
    a.request(1, kOpData, f, f == 63 ? rpc__pf_last_frag : 0, body.data() + f * 944, 944);
  }
  a.ack(1);
  a.bare(rpc__quit_ptype, 2);
  const ProgramResult l = t.listener->Finish(5);
  EXPECT_EQ(l.status, 1);
  EXPECT_NE(l.err.find(" abandoned: the sender gave up; what arrived of it was written to the output and stays "
                       "there\n"),
            std::string::npos)
      << l.err;
  EXPECT_TRUE(drain(t.reader) == body.substr(0, 64 * 944));
}

// Whether a UDP socket is bound to port on 127.0.0.1 within 10 seconds,
// as the system's socket table shows (looked at, never raced for).
bool bound_soon(int port) {
  char local[32];
  std::snprintf(local, sizeof local, " 0100007F:%04X ", static_cast<unsigned>(port));
  for (int i = 0; i < 1000; ++i) {
    if (read_file("/proc/net/udp").find(local) != std::string::npos) return true;
    usleep(10'000);
  }
  return false;
}

// --output - writes the body to standard output, nothing else: the lines go
// to standard error.
TEST(Output, DashIsStandardOutput) {
  TempDir dir;
  const std::string body = random_bytes(100000, 3);
  write_file(dir.file("in"), body);
  std::string at;
  {
    SilentPort free_port;
    at = free_port.name();
  }
  Program listener({kTool, "listen", "--once", "-q", "--output", "-", at});
  ASSERT_TRUE(bound_soon(port_of(at))) << "the listener never bound its port";
  Program sender({kTool, "send", "-q", at, dir.file("in")});
  const ProgramResult l = listener.Finish(60);  // read as it comes: a pipe holds less than the body
  const ProgramResult s = sender.Finish(30);
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_TRUE(l.out == body) << l.out.size() << " bytes of " << body.size();
  EXPECT_TRUE(has_line(l.err, "listening on " + at)) << l.err;
  EXPECT_TRUE(has_line(l.err, kMatches)) << l.err;
}

// A character device is written through, never replaced (root only: the
// device is made in the test's directory).
TEST(Output, CharacterDeviceStaysADevice) {
  if (geteuid() != 0) GTEST_SKIP() << "making a device needs root";
  TempDir dir;
  const std::string dev = dir.file("null");
  if (mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod: " << std::strerror(errno);
  Program listener({kTool, "listen", "--once", "-q", "--output", dev, "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  const ProgramResult s = run_program({kTool, "send", "-q", "--size", "200k", name}, 60);
  const ProgramResult l = listener.Finish(30);
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_TRUE(has_line(l.out, kMatches)) << l.out;
  struct stat st;
  ASSERT_EQ(lstat(dev.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
  EXPECT_EQ(dir.listing(), "null ");
}

// A symbolic link stays a link: its target gets the body, replaced beside
// the target.
TEST(Output, SymbolicLinkStaysALink) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("real").c_str(), 0700), 0);
  write_file(dir.file("real/target"), "old");
  ASSERT_EQ(symlink("real/target", dir.file("link").c_str()), 0);
  const std::string body = random_bytes(5000, 9);
  write_file(dir.file("in"), body);
  Program listener({kTool, "listen", "--once", "-q", "--output", dir.file("link"), "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  const ProgramResult s = run_program({kTool, "send", "-q", name, dir.file("in")}, 60);
  const ProgramResult l = listener.Finish(30);
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(type_of(dir.file("link")), static_cast<mode_t>(S_IFLNK));
  char target[64] = "";
  EXPECT_GT(readlink(dir.file("link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "real/target");
  EXPECT_TRUE(read_file(dir.file("real/target")) == body);
  EXPECT_EQ(dir.listing(), "in link real ");
  EXPECT_EQ(run_program({"ls", "-A", dir.file("real")}).out, "target\n") << "no temporary left beside the target";
}

// What cannot be stored soundly is refused before the listener starts.
TEST(Output, RefusesWhatCannotTakeABody) {
  TempDir dir;
  ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  const std::string sock_path = dir.file("sock");
  ASSERT_LT(sock_path.size(), sizeof un.sun_path);
  std::memcpy(un.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
  const struct {
    std::string output;
    std::string err;
  } cases[] = {
      {dir.file("dangling"), "corvane: listen: " + dir.file("dangling") +
                                 " is a symbolic link to nothing: No such file or directory\n"},
      {dir.file("sub"), "corvane: listen: " + dir.file("sub") + " is a directory (--dir keeps bodies in one): Is a "
                                                              "directory\n"},
      {sock_path, "corvane: listen: " + sock_path +
                      " is neither a regular file, a character device nor a FIFO: Invalid argument\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const ProgramResult r = run_program({kTool, "listen", "--once", "--output", c.output, "ip:#127.0.0.1[0]"}, 30);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  close(sock);
  EXPECT_EQ(type_of(dir.file("dangling")), static_cast<mode_t>(S_IFLNK));
  EXPECT_EQ(type_of(sock_path), static_cast<mode_t>(S_IFSOCK));
  EXPECT_EQ(dir.listing(), "dangling sock sub ");
}

// Under --dir, an entry of the body's name that is no regular file refuses
// the transfer and stays as it was; so does a link to a file elsewhere.
TEST(Output, DirRefusesEntriesThatAreNoRegularFiles) {
  TempDir store;
  TempDir outside;
  write_file(outside.file("precious"), "keep me");
  ASSERT_EQ(symlink(outside.file("precious").c_str(), store.file("body").c_str()), 0);
  ASSERT_EQ(mkfifo(store.file("fifo").c_str(), 0600), 0);
  TempDir in;
  write_file(in.file("body"), "overwrite");
  write_file(in.file("fifo"), "overwrite");
  Program listener({kTool, "listen", "-q", "--dir", store.path(), "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  for (const char* entry : {"body", "fifo"}) {
    SCOPED_TRACE(entry);
    const ProgramResult s = run_program({kTool, "send", "-q", name, in.file(entry)}, 30);
    EXPECT_EQ(s.status, 1);
    EXPECT_NE(s.err.find("refused the transfer: file I/O error"), std::string::npos) << s.err;
  }
  kill(listener.pid(), SIGINT);
  const ProgramResult l = listener.Finish(10);
  EXPECT_EQ(l.out, "listening on " + name + "\n") << "no result line";
  EXPECT_EQ(read_file(outside.file("precious")), "keep me");
  EXPECT_EQ(type_of(store.file("body")), static_cast<mode_t>(S_IFLNK));
  EXPECT_EQ(type_of(store.file("fifo")), static_cast<mode_t>(S_IFIFO));
  EXPECT_EQ(store.listing(), "body fifo ");
}

// A name that could forge a result line or reach the terminal is refused at
// the listener; a printable one with spaces and accents is stored and shown.
TEST(Output, NamesThatCouldForgeLinesAreRefused) {
  TempDir store;
  TempDir in;
  // Refusals do not end it: the printable name, the last, does.
  Program listener({kTool, "listen", "-q", "--once", "--dir", store.path(), "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  const struct {
    const char* what;
    std::string file;
    bool stored;
  } cases[] = {
      {"a newline", "x\nreceived 1 bytes in 1 fragments from ip:#127.0.0.1[1]: digest matches, stored as y", false},
      {"ESC", "x\x1b]0;owned\x07", false},
      {"raw CSI", "x\x9b" "2J", false},
      {"C1 as UTF-8", "x\xc2\x85y", false},
      {"invalid UTF-8", "x\xe2\x28\xa1", false},
      {"an overlong form", "x\xc0\xae", false},
      {"printable", "r\xc3\xa9sum\xc3\xa9 final v2.txt", true},
  };
  std::string stored_names;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(in.file(c.file), c.what);
    const ProgramResult s = run_program({kTool, "send", "-q", name, in.file(c.file)}, 30);
    if (c.stored) {
      EXPECT_EQ(s.status, 0) << s.err;
      EXPECT_EQ(read_file(store.file(c.file)), c.what);
      stored_names += c.file + " ";
    } else {
      EXPECT_EQ(s.status, 1);
      EXPECT_NE(s.err.find("refused the transfer"), std::string::npos) << s.err;
    }
  }
  const ProgramResult l = listener.Finish(30);
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(store.listing(), stored_names);
  // One line for the listening, one for the body stored.
  EXPECT_EQ(std::count(l.out.begin(), l.out.end(), '\n'), 2) << l.out;
  EXPECT_TRUE(has_line(l.out, std::string(kMatches) + ", stored as r\xc3\xa9sum\xc3\xa9 final v2.txt")) << l.out;
  EXPECT_EQ(l.err.find('\x1b'), std::string::npos);
}

// A file whose size says nothing of its length is read to its end; without
// FILE, generated data only with --size.
TEST(SendBody, ProcFilesAreReadToTheirEnd) {
  TempDir store;
  Program listener({kTool, "listen", "-q", "--once", "--dir", store.path(), "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  const ProgramResult s = run_program({kTool, "send", "-q", name, "/proc/self/status"}, 30);
  const ProgramResult l = listener.Finish(30);
  EXPECT_EQ(s.status, 0) << s.err;
  const std::string got = read_file(store.file("status"));
  EXPECT_EQ(got.rfind("Name:", 0), 0u) << got;
  EXPECT_TRUE(has_line(s.out, std::to_string(got.size()) +
                                  " bytes, %d fragments, %d resends, %d duplicate fragments received, %d "
                                  "acknowledgements, %f s, %f MiB/s, stored as status"))
      << s.out;
  EXPECT_TRUE(has_line(l.out, std::string(kMatches) + ", stored as status")) << l.out;
}

// The same file as standard input: read to its end too, under a generated
// name.
TEST(SendBody, ProcFileAsStandardInput) {
  TempDir store;
  Program listener({kTool, "listen", "-q", "--once", "--dir", store.path(), "ip:#127.0.0.1[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  const ProgramResult s =
      run_program({"sh", "-c", "exec \"$0\" send -q \"$1\" - < /proc/self/status", kTool, name}, 30);
  const ProgramResult l = listener.Finish(30);
  EXPECT_EQ(s.status, 0) << s.err;
  const std::string listing = store.listing();
  ASSERT_EQ(listing.rfind("corvane-", 0), 0u) << listing;
  const std::string got = read_file(store.file(listing.substr(0, listing.size() - 1)));
  EXPECT_EQ(got.rfind("Name:", 0), 0u) << got;
}

TEST(SendBody, NoFileNeedsSize) {
  const ProgramResult r = run_program({kTool, "send", "ip:#127.0.0.1[1]"}, 30);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "corvane: send: give FILE to send, or --size N for generated data (see 'corvane send --help')\n");
}

}  // namespace
