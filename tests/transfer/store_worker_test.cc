// The listener's store path: bodies written and committed by its worker
// while the core goes on answering, with the worker held at will through its
// test seam. Real files in a per-test directory.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "raw_peer.h"
#include "rpc_util/wire.h"
#include "transfer/codec.h"
#include "transfer/listener.h"
#include "transfer/store_worker.h"

namespace {

using namespace corvane::transfer;
namespace wire = corvane::rpc::wire;
using corvane::test::inet_addr_of;
using corvane::test::body_digest_of;
using corvane::test::random_bytes;
using corvane::test::read_file;
using corvane::test::TempDir;

struct Reply {
  uuid_t act;
  std::uint8_t ptype;
  std::uint32_t seq;
  status_t status;
  AckBody ack;
};

void capture(void* user, rpc__pkt_t* r, rpc__addr_t*, int, rpc__encr_ctx_t*) {
  Reply out{header_uuid(r, wire::kActuid), wire::get8(r, wire::kPtype), wire::get32(r, wire::kSeq), 0, {}};
  if (out.ptype == rpc__response_ptype) rpc__get_pkt_body_st(r, &out.status);
  if (out.ptype == rpc__fack_ptype) decode_ack(wire::body(r), wire::body_len(r), rpc__local_drep.int_char_rep, &out.ack);
  static_cast<std::vector<Reply>*>(user)->push_back(out);
}

// The worker's hold: jobs of one kind wait until the test lets them go (or
// ten seconds passed, so that a fault shows as a failure and not a hang).
std::atomic<StoreKind> g_hold_kind{StoreKind::kCommit};
std::atomic<int> g_entered{0};
std::atomic<int> g_left{0};
int g_gate[2] = {-1, -1};

void hold(StoreKind kind) {
  if (kind != g_hold_kind.load()) return;
  g_entered.fetch_add(1);
  pollfd p{g_gate[0], POLLIN, 0};
  poll(&p, 1, 10'000);
  g_left.fetch_add(1);
}

class StoreCore : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(g_gate, O_NONBLOCK | O_CLOEXEC), 0);
    g_entered = 0;
    g_left = 0;
    dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    // Calls of 64 fragments: one write each.
    make(2 * kMinGrantFrags * 944);
  }
  void make(std::uint64_t max_call_bytes) {
    if (core != nullptr) core_destroy(core);
    ListenConfig c{};
    c.sink = SinkTarget{SinkMode::kDir, dir_fd, nullptr};
    c.max_transfers = 4;
    c.max_call_bytes = max_call_bytes;
    core = core_create(c, 944, 100, capture, &replies);
    ASSERT_NE(core, nullptr);
  }
  void TearDown() override {
    release_hold();
    if (core != nullptr) core_destroy(core);
    store_set_hold(nullptr);
    close(g_gate[0]);
    close(g_gate[1]);
    close(dir_fd);
  }
  void hold_jobs(StoreKind kind) {
    g_hold_kind = kind;
    store_set_hold(hold);
  }
  static void release_hold() {
    if (write(g_gate[1], "x", 1) != 1) ADD_FAILURE() << "the gate is shut";
  }
  // Collects as the receive loop does until a worker holds a job (a few
  // seconds at most).
  bool worker_held() {
    for (int i = 0; i < 500 && g_entered.load() == 0; ++i) {
      core_collect(core, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return g_entered.load() != 0;
  }

  rpc__pkt_t* request(const uuid_t& act, std::uint32_t seq, std::uint16_t opnum, std::uint16_t frag, std::uint8_t flags,
                      const void* body, std::uint16_t len) {
    std::memset(pkt, 0, sizeof pkt);
    auto* p = reinterpret_cast<rpc__pkt_t*>(pkt);
    set_header(p, rpc__request_ptype, act, seq, opnum, len);
    std::memcpy(wire::bytes(p) + wire::kDrep, rpc__local_drep_packed, 4);
    wire::set8(p, wire::kFlags, flags);
    wire::set16(p, wire::kFragnum, frag);
    if (len != 0) std::memcpy(wire::body(p), body, len);
    return p;
  }
  void take(rpc__pkt_t* p, const rpc__addr_t& from) { core_take(core, p, from, nullptr, 0, 0); }
  Grant open(const uuid_t& act, const char* name, std::uint64_t length, const rpc__addr_t& from) {
    AnnounceBody a{length, 944, 32767, static_cast<std::uint16_t>(std::strlen(name)), {}};
    std::strcpy(a.name, name);
    unsigned char b[kAnnounceFixedSize + kMaxNameLen];
    const std::size_t n = encode_announce(a, b);
    take(request(act, 0, kOpAnnounce, 0, rpc__pf_frag | rpc__pf_last_frag | kFlagWantAck, b,
                 static_cast<std::uint16_t>(n)),
         from);
    EXPECT_EQ(replies.back().ptype, rpc__fack_ptype);
    return Grant{length, replies.back().ack.frag_size, replies.back().ack.frags_per_call};
  }
  void piece(const uuid_t& act, const Grant& g, const std::string& body, std::uint32_t call, std::uint32_t f, bool want,
             const rpc__addr_t& from) {
    const CallShape sh = call_shape(g, call);
    const bool last = f + 1 == sh.frags;
    const auto flags = static_cast<std::uint8_t>(rpc__pf_frag | (last ? rpc__pf_last_frag : 0) | (want ? kFlagWantAck : 0));
    take(request(act, call, kOpData, static_cast<std::uint16_t>(f), flags,
                 body.data() + sh.offset + std::uint64_t{f} * sh.frag_len,
                 static_cast<std::uint16_t>(last ? sh.last_len : sh.frag_len)),
         from);
  }
  void whole_call(const uuid_t& act, const Grant& g, const std::string& body, std::uint32_t call,
                  const rpc__addr_t& from) {
    for (std::uint32_t f = 0; f < call_shape(g, call).frags; ++f) piece(act, g, body, call, f, false, from);
  }
  void close_call(const uuid_t& act, const Grant& g, const std::string& body, const rpc__addr_t& from) {
    CloseBody c{g.length, {}};
    std::memcpy(c.digest, body_digest_of(body).data(), 16);
    unsigned char cb[kCloseBodySize];
    encode_close(c, cb);
    take(request(act, data_calls(g) + 1, kOpClose, 0, rpc__pf_frag | rpc__pf_last_frag | kFlagWantAck, cb, sizeof cb),
         from);
  }
  // The replies to act of type ptype so far.
  std::vector<Reply> replies_to(const uuid_t& act, std::uint8_t ptype) const {
    std::vector<Reply> out;
    for (const Reply& r : replies) {
      if (r.ptype == ptype && uuid__equal(&r.act, &act) != 0) out.push_back(r);
    }
    return out;
  }
  // Collects as the receive loop does until the worker is idle (a few
  // seconds at most): a sender that waits for its acknowledgements.
  void settle() {
    for (int i = 0; i < 1000 && core_wait_ns(core, 1) != 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      core_collect(core, 0);
    }
  }
  // Collects as the receive loop does until act has its response (a few
  // seconds at most).
  bool response_for(const uuid_t& act) {
    for (int i = 0; i < 500; ++i) {
      core_collect(core, 0);
      if (!replies_to(act, rpc__response_ptype).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static uuid_t fresh() {
    uuid_t u;
    uuid__gen(&u);
    return u;
  }

  TempDir dir;
  int dir_fd = -1;
  ListenCore* core = nullptr;
  std::vector<Reply> replies;
  alignas(8) unsigned char pkt[2048];
  const rpc__addr_t peer_a = inet_addr_of("127.0.0.1", 4000);
  const rpc__addr_t peer_b = inet_addr_of("127.0.0.1", 4001);
};

// While one body is being flushed and renamed, another activity is answered
// at once and its writes go on (its buffers come back for later calls); the
// first one's response goes only when its file is in place.
TEST_F(StoreCore, OthersAreAnsweredWhileACommitRuns) {
  hold_jobs(StoreKind::kCommit);
  const uuid_t a = fresh();
  const std::string body = random_bytes(3 * 64 * 944 + 10, 1);
  const Grant g = open(a, "held", body.size(), peer_a);
  ASSERT_EQ(g.frags_per_call, 64u);
  for (std::uint32_t call = 1; call <= data_calls(g); ++call) {
    whole_call(a, g, body, call, peer_a);
    settle();
  }
  close_call(a, g, body, peer_a);
  ASSERT_TRUE(worker_held());
  EXPECT_TRUE(replies_to(a, rpc__response_ptype).empty());

  const uuid_t b = fresh();
  const std::string other = random_bytes(3 * 64 * 944, 2);
  const Grant gb = open(b, "other", other.size(), peer_b);
  replies.clear();
  piece(b, gb, other, 1, 0, true, peer_b);
  ASSERT_EQ(replies_to(b, rpc__fack_ptype).size(), 1u);
  EXPECT_EQ(replies_to(b, rpc__fack_ptype)[0].ack.cum, 1u);
  // Call 3 takes call 1's buffer once call 1 is written.
  for (std::uint32_t f = 1; f < 64; ++f) piece(b, gb, other, 1, f, false, peer_b);
  whole_call(b, gb, other, 2, peer_b);
  bool third = false;
  for (int i = 0; i < 500 && !third; ++i) {
    core_collect(core, 0);
    replies.clear();
    piece(b, gb, other, 3, 0, true, peer_b);
    third = !replies_to(b, rpc__fack_ptype).empty();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(third);
  // The commit is still held: nothing of a's is answered or in place.
  EXPECT_EQ(g_left.load(), 0);
  core_collect(core, 0);
  EXPECT_TRUE(replies_to(a, rpc__response_ptype).empty());
  EXPECT_EQ(dir.listing().find("held"), std::string::npos);

  release_hold();
  ASSERT_TRUE(response_for(a));
  EXPECT_EQ(replies_to(a, rpc__response_ptype)[0].status, 0u);
  EXPECT_EQ(read_file(dir.file("held")), body);
}

// A call whose bytes the worker still writes takes no fragment of the call
// that would reuse its buffer; it does once the write is done, and the file
// holds every call as sent.
TEST_F(StoreCore, ABufferBeingWrittenIsNotReused) {
  hold_jobs(StoreKind::kWrite);
  const uuid_t a = fresh();
  const std::string body = random_bytes(4 * 64 * 944, 3);
  const Grant g = open(a, "body", body.size(), peer_a);
  ASSERT_EQ(data_calls(g), 4u);
  whole_call(a, g, body, 1, peer_a);
  ASSERT_TRUE(worker_held());
  // Call 1's buffer is the one call 3 would take.
  replies.clear();
  piece(a, g, body, 3, 0, true, peer_a);
  EXPECT_TRUE(replies_to(a, rpc__fack_ptype).empty());
  whole_call(a, g, body, 2, peer_a);
  g_hold_kind = StoreKind::kCommit;  // the later writes run freely
  release_hold();
  settle();
  store_set_hold(nullptr);
  for (std::uint32_t call = 3; call <= 4; ++call) whole_call(a, g, body, call, peer_a);
  close_call(a, g, body, peer_a);
  ASSERT_TRUE(response_for(a));
  EXPECT_EQ(replies_to(a, rpc__response_ptype)[0].status, 0u);
  EXPECT_EQ(read_file(dir.file("body")), body);
}

// A call completed with all of it undigested (its first fragment came
// last) is digested a slice at a time, between receives: completing it does
// not digest it all at once, and the body is still digested in order.
TEST_F(StoreCore, ALateCallIsDigestedInSlices) {
  make(2 * 4096 * 944);
  const uuid_t a = fresh();
  const std::string body = random_bytes(4096 * 944, 5);
  const Grant g = open(a, "late", body.size(), peer_a);
  ASSERT_EQ(data_calls(g), 1u);
  for (std::uint32_t f = g.frags_per_call; f-- > 0;) piece(a, g, body, 1, f, false, peer_a);
  close_call(a, g, body, peer_a);
  EXPECT_EQ(core_wait_ns(core, 1), 0);
  EXPECT_TRUE(replies_to(a, rpc__response_ptype).empty());
  int turns = 0;
  while (core_wait_ns(core, 1) == 0 && turns < 1000) {
    core_collect(core, 0);
    ++turns;
  }
  // 3.7 MiB in slices of at most half a MiB: the fragment that completed
  // the call took one, the close another.
  EXPECT_GE(turns, static_cast<int>((body.size() + (512 << 10) - 1) / (512 << 10)) - 2);
  ASSERT_TRUE(response_for(a));
  EXPECT_EQ(replies_to(a, rpc__response_ptype)[0].status, 0u);
  EXPECT_EQ(read_file(dir.file("late")), body);
}

// A fault landing while the worker writes or flushes waits for that, runs
// nothing queued after it, renames nothing and leaves no temporary.
TEST_F(StoreCore, ALandingWhileTheWorkerIsBusyLeavesNothing) {
  for (const StoreKind kind : {StoreKind::kWrite, StoreKind::kCommit}) {
    SCOPED_TRACE(kind == StoreKind::kWrite ? "writing" : "flushing");
    make(2 * kMinGrantFrags * 944);
    g_entered = 0;
    g_left = 0;
    char drained[8];
    while (read(g_gate[0], drained, sizeof drained) == static_cast<ssize_t>(sizeof drained)) {
    }
    hold_jobs(kind);
    const uuid_t a = fresh();
    const std::string body = random_bytes(64 * 944 - 7, 4);
    const Grant g = open(a, "landed", body.size(), peer_a);
    ASSERT_EQ(data_calls(g), 1u);
    whole_call(a, g, body, 1, peer_a);
    close_call(a, g, body, peer_a);
    ASSERT_TRUE(worker_held());
    EXPECT_NE(dir.listing(), "");  // the temporary
    std::thread opener([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      release_hold();
    });
    core_release(core);
    EXPECT_EQ(g_left.load(), 1);
    opener.join();
    EXPECT_EQ(dir.listing(), "");
    EXPECT_TRUE(replies_to(a, rpc__response_ptype).empty());
  }
}

// Bodies written through the worker in 1 MiB jobs: one stored in a file
// has its write-back started once per kWritebackChunk bytes written, in
// whatever order they come, and is flushed in the background once per
// kSyncSpan bytes started; a body written through has neither (its file
// may be a FIFO or a device). The bytes land as written either way.
TEST(StoreWriteback, StartsEveryChunkOfAFileBody) {
  constexpr std::size_t kJob = 1 << 20;
  static_assert(kWritebackChunk % kJob == 0);
  constexpr std::size_t kPerChunk = kWritebackChunk / kJob;
  constexpr std::size_t kPerSync = kSyncSpan / kJob;
  static_assert(kSyncSpan % kWritebackChunk == 0);
  struct Case {
    const char* name;
    std::size_t jobs;
    bool reversed;
    bool through;
    std::uint64_t want;
    std::uint64_t want_syncs;
  } const cases[] = {
      {"less than a chunk", kPerChunk - 1, false, false, 0, 0},
      {"two chunks and a part, in order", 2 * kPerChunk + 3, false, false, 2, 0},
      {"two chunks, last first", 2 * kPerChunk, true, false, 2, 0},
      {"a flush's span and a chunk", kPerSync + kPerChunk, false, false, kPerSync / kPerChunk + 1, 1},
      {"a flush's span, last first", kPerSync, true, false, kPerSync / kPerChunk, 1},
      {"written through", kPerSync + kPerChunk, false, true, 0, 0},
  };
  const std::string data = random_bytes(kJob, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("body");
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    Sink sink{};
    sink.fd = fd;
    sink.dir_fd = -1;
    sink.through = c.through;
    StoreWorker* w = store_create(static_cast<std::uint32_t>(c.jobs));
    ASSERT_NE(w, nullptr);
    const std::uint64_t before = store_writebacks();
    const std::uint64_t syncs_before = store_syncs();
    for (std::size_t k = 0; k < c.jobs; ++k) {
      const std::size_t at = c.reversed ? c.jobs - 1 - k : k;
      ASSERT_EQ(store_push(w, StoreJob{&sink, static_cast<std::uint32_t>(k), StoreKind::kWrite, &sink,
                                       reinterpret_cast<const unsigned char*>(data.data()), kJob, at * kJob}),
                0);
    }
    std::vector<StoreDone> done(c.jobs);
    std::size_t got = 0;
    for (int i = 0; i < 5000 && got < c.jobs; ++i) {
      got += store_collect(w, done.data() + got, static_cast<std::uint32_t>(c.jobs - got));
      if (got < c.jobs) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(got, c.jobs);
    for (const StoreDone& d : done) EXPECT_EQ(d.err, 0);
    EXPECT_EQ(store_writebacks() - before, c.want);
    // The flush runs apart from the writes: it may still be under way.
    for (int i = 0; i < 2500 && store_syncs() - syncs_before < c.want_syncs; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    store_destroy(w);
    EXPECT_EQ(store_syncs() - syncs_before, c.want_syncs);
    close(fd);
    std::string want;
    for (std::size_t k = 0; k < c.jobs; ++k) want += data;
    EXPECT_TRUE(read_file(path) == want);
  }
}

}  // namespace
