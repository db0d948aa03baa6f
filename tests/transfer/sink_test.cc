// Where the listener's bodies go, at the sink itself: which announced names
// may be stored and shown, what stands at a body's place before it is
// replaced, bodies written through to a pipe, and a flush to the disk that
// fails (fsync made to fail, tests/fsync_fault.h).
#include "transfer/sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fsync_fault.h"
#include "raw_peer.h"
#include "rpc_util/wire.h"
#include "transfer/codec.h"
#include "transfer/listener.h"

namespace {

using namespace corvane::transfer;
namespace wire = corvane::rpc::wire;
using corvane::test::FsyncFault;
using corvane::test::FsyncTarget;
using corvane::test::read_file;
using corvane::test::TempDir;
using corvane::test::write_file;

// Announced names: printable UTF-8 in its shortest form, and a base name.
TEST(BodyName, OnlyPrintableUtf8BaseNames) {
  const struct {
    const char* what;
    std::string name;
    bool valid;
  } cases[] = {
      {"plain", "report.pdf", true},
      {"spaces and accents", "r\xC3\xA9sum\xC3\xA9 de l'\xC3\xA9t\xC3\xA9 2024.txt", true},
      {"no-break space, the first after C1", "a\xC2\xA0" "b", true},
      {"three-byte characters", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB", true},
      {"a four-byte character", "\xF0\x9F\x93\xA6 box", true},
      {"the last character", "\xF4\x8F\xBF\xBF", true},
      {"a newline", "a\nreceived 1 bytes", false},
      {"a carriage return", "a\rb", false},
      {"a tab", "a\tb", false},
      {"ESC", "\x1B[2Jx", false},
      {"DEL", "a\x7F", false},
      {"C1 NEL as UTF-8", "a\xC2\x85" "b", false},
      {"C1 CSI as UTF-8", "a\xC2\x9B" "2J", false},
      {"C1 CSI raw", "a\x9B" "2J", false},
      {"a lone continuation byte", "a\x80", false},
      {"a truncated sequence", "a\xE2\x82", false},
      {"a truncated sequence before ASCII", "a\xE2\x82z", false},
      {"overlong slash", "a\xC0\xAF", false},
      {"overlong, three bytes", "a\xE0\x80\xAF", false},
      {"overlong, four bytes", "a\xF0\x80\x80\xAF", false},
      {"overlong NUL", "a\xC0\x80", false},
      {"a surrogate", "a\xED\xA0\x80", false},
      {"the last surrogate", "a\xED\xBF\xBF", false},
      {"past U+10FFFF", "a\xF4\x90\x80\x80", false},
      {"a lead byte F5", "a\xF5\x80\x80\x80", false},
      {"byte FF", "a\xFF", false},
      {"empty", "", false},
      {"dot", ".", false},
      {"dot dot", "..", false},
      {"a slash", "a/b", false},
      {"a temporary's name", ".corvane-0123.part", false},
      {"256 bytes", std::string(256, 'x'), false},
      {"255 bytes", std::string(255, 'x'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(valid_body_name(c.name.data(), c.name.size()), c.valid);
  }
  // The names this end picks itself need not be UTF-8.
  EXPECT_TRUE(usable_file_name("a\xFF", 2));
  EXPECT_FALSE(usable_file_name("a/b", 3));
}

class SinkDir : public testing::Test {
 protected:
  void SetUp() override {
    dir_fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    uuid__gen(&act);
  }
  void TearDown() override {
    release_sink(&sink);
    close(dir_fd);
  }
  SinkTarget dir_target() const { return SinkTarget{SinkMode::kDir, dir_fd, nullptr}; }
  SinkTarget file_target(const char* name) const { return SinkTarget{SinkMode::kFile, dir_fd, name}; }
  // Opens a sink for `name`, writes body and commits; the commit's result.
  int store(const SinkTarget& t, const char* name, const std::string& body) {
    if (const int e = open_sink(t, act, name, &sink); e != 0) return e;
    if (const int e = write_sink(&sink, body.data(), body.size(), 0); e != 0) return e;
    return commit_sink(&sink);
  }
  mode_t type_of(const std::string& name) const {
    struct stat st;
    return lstat(dir.file(name).c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
  }

  TempDir dir;
  int dir_fd = -1;
  uuid_t act{};
  Sink sink{-1, -1, false, false, 0, "", ""};
};

// An entry of DIR that exists and is not a regular file is refused before
// anything is written, and stays as it was; a regular one is replaced.
TEST_F(SinkDir, RefusesEntriesThatAreNoRegularFiles) {
  write_file(dir.file("target"), "the link's target");
  ASSERT_EQ(symlink("target", dir.file("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
  const struct {
    const char* name;
    int refusal;
    mode_t type;
  } cases[] = {
      {"link", ELOOP, S_IFLNK},
      {"dangling", ELOOP, S_IFLNK},
      {"fifo", EEXIST, S_IFIFO},
      {"sub", EISDIR, S_IFDIR},
  };
  const std::string before = dir.listing();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_sink(dir_target(), act, c.name, &sink), c.refusal);
    EXPECT_EQ(sink.fd, -1);
    EXPECT_EQ(type_of(c.name), c.type);
    EXPECT_EQ(dir.listing(), before) << "no temporary left";
  }
  EXPECT_EQ(read_file(dir.file("target")), "the link's target");
  write_file(dir.file("plain"), "old");
  EXPECT_EQ(store(dir_target(), "plain", "new"), 0);
  EXPECT_EQ(read_file(dir.file("plain")), "new");
  EXPECT_TRUE(sink.placed);
}

// What came to stand at the place while the body arrived is not replaced
// either: the commit refuses it and removes the temporary.
TEST_F(SinkDir, CommitRefusesAPlaceThatBecameNoRegularFile) {
  for (const bool dir_mode : {true, false}) {
    SCOPED_TRACE(dir_mode ? "--dir" : "--output");
    const SinkTarget t = dir_mode ? dir_target() : file_target("body");
    ASSERT_EQ(open_sink(t, act, "body", &sink), 0);
    ASSERT_EQ(write_sink(&sink, "abc", 3, 0), 0);
    ASSERT_EQ(mkfifo(dir.file("body").c_str(), 0600), 0);
    EXPECT_EQ(commit_sink(&sink), EEXIST);
    EXPECT_EQ(type_of("body"), static_cast<mode_t>(S_IFIFO));
    EXPECT_EQ(dir.listing(), "body ");
    EXPECT_FALSE(sink.placed);
    ASSERT_EQ(unlink(dir.file("body").c_str()), 0);
  }
}

// A flush of the body that fails fails the commit: nothing is renamed, the
// old file stays whole and the temporary goes. A flush of the directory
// after the rename that fails fails it too, the body then placed.
TEST_F(SinkDir, FailedFlushesFailTheCommit) {
  write_file(dir.file("body"), "old content");
  {
    FsyncFault fault(FsyncTarget::kFiles, EIO);
    EXPECT_EQ(store(file_target("body"), nullptr, "new content"), EIO);
    EXPECT_GE(corvane::test::fsync_failures(), 1);
  }
  EXPECT_FALSE(sink.placed);
  EXPECT_EQ(read_file(dir.file("body")), "old content");
  EXPECT_EQ(dir.listing(), "body ");
  {
    FsyncFault fault(FsyncTarget::kDirectories, EIO);
    EXPECT_EQ(store(file_target("body"), nullptr, "new content"), EIO);
    EXPECT_GE(corvane::test::fsync_failures(), 1);
  }
  EXPECT_TRUE(sink.placed);
  EXPECT_EQ(read_file(dir.file("body")), "new content");
  EXPECT_EQ(dir.listing(), "body ");
  EXPECT_EQ(store(file_target("body"), nullptr, "third"), 0) << "unarmed, the flushes are the system's";
}

// The listener's side of a failed flush: the sender hears that the body
// could not be stored, with the system's error, and the event names the body
// the rename already put in place when only the directory's flush failed.
TEST_F(SinkDir, ListenerReportsAFailedFlush) {
  struct Seen {
    ListenEventKind kind;
    std::string name;
    int cause;
    status_t status;
    std::uint32_t resp_cause;
    std::uint32_t cookie;  // the grant's, echoed as a sender does
  };
  const struct {
    FsyncTarget target;
    const char* name;  // of the event
  } cases[] = {{FsyncTarget::kFiles, ""}, {FsyncTarget::kDirectories, "body"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen{};
    ListenConfig cfg{};
    cfg.sink = dir_target();
    cfg.max_transfers = 1;
    cfg.user = &seen;
    cfg.report = [](const ListenEvent& e, void* user) {
      auto* out = static_cast<Seen*>(user);
      out->kind = e.kind;
      out->name = e.name;
      out->cause = e.cause;
    };
    ListenCore* core = core_create(
        cfg, 944, 100,
        [](void* user, rpc__pkt_t* r, rpc__addr_t*, int, rpc__encr_ctx_t*) {
          auto* out = static_cast<Seen*>(user);
          if (wire::get8(r, wire::kPtype) == rpc__fack_ptype && wire::get32(r, wire::kSeq) == 0) {
            out->cookie = wire::get32(r, wire::kServerBoot);
          }
          if (wire::get8(r, wire::kPtype) != rpc__response_ptype) return;
          ResponseBody b{};
          decode_response(wire::body(r), wire::body_len(r), rpc__local_drep.int_char_rep, &b);
          rpc__get_pkt_body_st(r, &out->status);
          out->resp_cause = b.cause;
        },
        &seen);
    ASSERT_NE(core, nullptr);
    const rpc__addr_t from = corvane::test::inet_addr_of("127.0.0.1", 4000);
    alignas(8) unsigned char buf[2048];
    auto* p = reinterpret_cast<rpc__pkt_t*>(buf);
    uuid_t a;
    uuid__gen(&a);
    const auto send = [&](std::uint32_t seq, std::uint16_t op, const void* body, std::uint16_t len) {
      std::memset(buf, 0, sizeof buf);
      set_header(p, rpc__request_ptype, a, seq, op, len);
      std::memcpy(wire::bytes(p) + wire::kDrep, rpc__local_drep_packed, 4);
      wire::set8(p, wire::kFlags, rpc__pf_frag | rpc__pf_last_frag | kFlagWantAck);
      wire::set32(p, wire::kServerBoot, seen.cookie);
      std::memcpy(wire::body(p), body, len);
      core_take(core, p, from, nullptr, 0, 0);
    };
    const std::string body = "a body of a few bytes";
    AnnounceBody ann{body.size(), 944, 64, 4, "body"};
    unsigned char ab[kAnnounceFixedSize + 4];
    send(0, kOpAnnounce, ab, static_cast<std::uint16_t>(encode_announce(ann, ab)));
    send(1, kOpData, body.data(), static_cast<std::uint16_t>(body.size()));
    CloseBody cl{body.size(), {}};
    std::memcpy(cl.digest, corvane::test::body_digest_of(body).data(), 16);
    unsigned char cb[kCloseBodySize];
    encode_close(cl, cb);
    {
      FsyncFault fault(c.target, EIO);
      send(2, kOpClose, cb, sizeof cb);
      // The commit runs on the store worker: wait for it as the receive loop does.
      for (int i = 0; i < 5000 && core_wait_ns(core, -1) != -1; ++i) {
        core_collect(core, 0);
        usleep(1000);
      }
      EXPECT_EQ(corvane::test::fsync_failures(), 1);
    }
    EXPECT_EQ(seen.kind, ListenEventKind::kStoreFailed);
    EXPECT_EQ(seen.name, c.name);
    EXPECT_EQ(seen.cause, EIO);
    EXPECT_EQ(seen.status, kStatusStoreFailed);
    EXPECT_EQ(seen.resp_cause, static_cast<std::uint32_t>(EIO));
    EXPECT_EQ(dir.listing(), std::string(c.name) + (c.name[0] != '\0' ? " " : ""));
    core_destroy(core);
  }
}

// Written through, a body goes out in body order on the caller's
// descriptor, which the sink never closes; a piece out of order is refused.
TEST(SinkThrough, WritesInOrderAndLeavesTheDescriptorOpen) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const SinkTarget t{SinkMode::kThrough, -1, nullptr, p[1]};
  uuid_t act{};
  Sink s{};
  ASSERT_EQ(open_sink(t, act, "ignored", &s), 0);
  EXPECT_EQ(write_sink(&s, "hello ", 6, 0), 0);
  EXPECT_EQ(write_sink(&s, "world", 5, 6), 0);
  EXPECT_EQ(write_sink(&s, "gap", 3, 20), ESPIPE);
  EXPECT_EQ(write_sink(&s, "again", 5, 0), ESPIPE);
  EXPECT_EQ(commit_sink(&s), 0) << "a pipe has no flush to fail";
  release_sink(&s);
  release_sink(&s);
  ASSERT_GE(fcntl(p[1], F_GETFD), 0) << "still open";
  close(p[1]);
  char buf[64];
  const ssize_t n = read(p[0], buf, sizeof buf);
  close(p[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "hello world");
}

}  // namespace
