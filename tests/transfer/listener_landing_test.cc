// The listener core taking an announcement, stopped after every
// instruction: at the first instant where a slot of its table names a
// descriptor it does not own (with a body discarded, it owns none), an
// interrupt lands as on the listener's own handler (the slots released).
// Descriptor 0 stands for all others: a slot left zeroed names it, and the
// release must not close it.
#include <corvane/corvane.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "pfm/u_pfm.h"
#include "raw_peer.h"
#include "rpc_util/wire.h"
#include "transfer/codec.h"
#include "transfer/listener.h"

namespace {

#if defined(__x86_64__) && defined(__linux__)

using namespace corvane::transfer;
namespace wire = corvane::rpc::wire;

constexpr status_t kInterrupt = 0x0012001F;
constexpr long kTrapFlag = 0x100;

volatile sig_atomic_t stepping = 0;
volatile long steps_taken = 0;
volatile long foreign_at = 0;  // the first stop at which a slot named a descriptor
ListenCore* volatile watched = nullptr;

bool names_a_descriptor(const ListenCore* l) {
  for (std::uint32_t i = 0; i < core_capacity(l); ++i) {
    if (core_slot_fd(l, i) >= 0) return true;
  }
  return false;
}

// From the first stop where a slot names a descriptor, an interrupt is due;
// it arrives at the first stop that lets one through, as a real one would.
void on_step(int, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  if (stepping == 0) {
    uc->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
    return;
  }
  steps_taken = steps_taken + 1;
  if (foreign_at == 0 && names_a_descriptor(watched)) foreign_at = steps_taken;
  if (foreign_at == 0 || sigismember(&uc->uc_sigmask, SIGINT) == 1) return;
  stepping = 0;
  corvane::pfm::signal_in_handler(kInterrupt);
}

inline void start_stepping() {
  steps_taken = 0;
  foreign_at = 0;
  stepping = 1;
  asm volatile("pushfq\n\torq $0x100, (%%rsp)\n\tpopfq" ::: "memory", "cc");
}

void no_reply(void*, rpc__pkt_t*, rpc__addr_t*, int, rpc__encr_ctx_t*) {}

alignas(8) unsigned char announcement[rpc__pkt_hdr_size + kAnnounceFixedSize + 8];

void build_announcement() {
  auto* p = reinterpret_cast<rpc__pkt_t*>(announcement);
  AnnounceBody a{5000, 944, 32767, 4, "body"};
  uuid_t act;
  uuid__gen(&act);
  set_header(p, rpc__request_ptype, act, kAnnounceCall, kOpAnnounce, kAnnounceFixedSize + 4);
  std::memcpy(wire::bytes(p) + wire::kDrep, rpc__local_drep_packed, 4);
  wire::set8(p, wire::kFlags, rpc__pf_frag | rpc__pf_last_frag | kFlagWantAck);
  encode_announce(a, wire::body(p));
}

// Takes the announcement, stepping or not; true when an interrupt landed.
[[gnu::noinline]] bool take(ListenCore* core, bool step) {
  // A fault may unwind through here: no objects with destructors.
  static const rpc__addr_t from = corvane::test::inet_addr_of("127.0.0.1", 4000);
  pfm__crec_t rec;
  status_t st = pfm__cleanup(&rec);
  if (st != pfm__cleanup_set) {
    stepping = 0;
    core_release(core);
    pfm__enable();
    return true;
  }
  watched = core;
  if (step) start_stepping();
  core_take(core, reinterpret_cast<rpc__pkt_t*>(announcement), from, nullptr, 0, 0);
  stepping = 0;
  pfm___rls_cleanup(&rec, &st);
  return false;
}

ListenCore* make_core() {
  ListenConfig c{};
  c.sink = SinkTarget{SinkMode::kDiscard, -1, nullptr};
  c.max_transfers = 1;
  return core_create(c, 944, 100, no_reply, nullptr);
}

TEST(ListenerLanding, NoInstantOfAnAnnouncementLeavesASlotNamingDescriptorZero) {
  pfm__init(1);
  struct sigaction sa = {};
  sa.sa_sigaction = on_step;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGTRAP, &sa, nullptr), 0);
  // Descriptor 0 is a file of the test's own, known by its inode.
  const int saved0 = dup(0);
  const int mark = memfd_create("descriptor-zero", MFD_CLOEXEC);
  ASSERT_GE(mark, 0);
  ASSERT_EQ(dup2(mark, 0), 0);
  struct stat want {};
  ASSERT_EQ(fstat(mark, &want), 0);
  build_announcement();
  // Once without stepping (lazy bindings resolved), then stepped.
  ListenCore* core = make_core();
  ASSERT_NE(core, nullptr);
  take(core, false);
  EXPECT_EQ(core_active(core), 1u) << "the announcement opens an activity";
  core_destroy(core);
  build_announcement();
  core = make_core();
  const bool landed = take(core, true);
  const long steps = steps_taken;
  struct stat now {};
  const bool zero_kept = fstat(0, &now) == 0 && now.st_ino == want.st_ino && now.st_dev == want.st_dev;
  core_destroy(core);
  dup2(saved0, 0);
  close(saved0);
  close(mark);
  EXPECT_GT(steps, 1000) << "every instruction was stopped at";
  EXPECT_EQ(foreign_at, 0) << "at stop " << foreign_at << " of " << steps << " a slot named a descriptor";
  EXPECT_TRUE(zero_kept) << (landed ? "the landing closed descriptor 0" : "descriptor 0 lost");
}

#else

TEST(ListenerLanding, NoInstantOfAnAnnouncementLeavesASlotNamingDescriptorZero) {
  GTEST_SKIP() << "single-stepping needs x86-64 Linux";
}

#endif

}  // namespace
