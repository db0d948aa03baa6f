// The packet layer's heap, packet buffers, linked packets and body helpers.
#include <corvane/pfm.h>
#include <corvane/rpc_util.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture.h"
#include "pfm/exit_text.h"
#include "rpc_util/region_probe.h"
#include "signal_masks.h"

namespace {

using corvane::test::exit_message;
using corvane::test::whole;

using corvane::test::current_mask;
using corvane::test::same_mask;

// What the heap's region looked like from inside, at its probe.
struct HeapInside {
  int calls = 0;
  int32_t inh_count = -1;
  bool inhibit_set_blocked = false;
};
HeapInside heap_inside;

void look_inside_heap(corvane::rpc::Region region) {
  if (region != corvane::rpc::Region::kHeap) return;
  ++heap_inside.calls;
  heap_inside.inh_count = pfm__fault_inh_count;
  const sigset_t m = current_mask();
  heap_inside.inhibit_set_blocked = true;
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) {
    if (sigismember(&m, sig) != 1) heap_inside.inhibit_set_blocked = false;
  }
}

// Checks the region from inside each call: faults inhibited one level
// deeper than the caller's, the inhibit set blocked.
void expect_inside_one_level_deeper(int32_t caller_depth) {
  EXPECT_EQ(heap_inside.calls, 1);
  EXPECT_EQ(heap_inside.inh_count, caller_depth + 1);
  EXPECT_TRUE(heap_inside.inhibit_set_blocked);
  heap_inside = HeapInside{};
}

TEST(Heap, AllocatesInsideAnInhibitedRegionAndLeavesItClosed) {
  const sigset_t before = current_mask();
  corvane::rpc::set_region_probe(look_inside_heap);
  for (unsigned size : {0u, 1u, 1104u, 1u << 20}) {
    SCOPED_TRACE(size);
    auto* p = static_cast<unsigned char*>(rpc__malloc(size));
    ASSERT_NE(p, nullptr);
    expect_inside_one_level_deeper(0);
    std::memset(p, 0xA5, size == 0 ? 1 : size);  // the whole block is usable
    EXPECT_EQ(pfm__fault_inh_count, 0);
    EXPECT_TRUE(same_mask(current_mask(), before));
    rpc__free(p);
    expect_inside_one_level_deeper(0);
    EXPECT_EQ(pfm__fault_inh_count, 0);
    EXPECT_TRUE(same_mask(current_mask(), before));
  }
  // Inside a caller's region the count comes back to the caller's depth.
  pfm__inhibit();
  void* p = rpc__malloc(8);
  expect_inside_one_level_deeper(1);
  rpc__free(p);
  expect_inside_one_level_deeper(1);
  EXPECT_EQ(pfm__fault_inh_count, 1);
  pfm__enable();
  corvane::rpc::set_region_probe(nullptr);
}

TEST(Heap, WarnsOnlyForHeapUseFromATaskDuringACall) {
  struct Case {
    unsigned char executing_call, in_interrupt;
    const char* expected;
  };
  const Case cases[] = {
      {0, 0, ""},
      {1, 0, ""},
      {0, 1, ""},
      {1, 0xFF, "(rpc__malloc) called while executing call\n(rpc__free) called while executing call\n"},
  };
  const unsigned char debug = rpc__debug;
  rpc__debug = 0;  // the warning does not depend on the switch
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.executing_call) + "/" + std::to_string(c.in_interrupt));
    rpc__executing_call = c.executing_call;
    rpc__in_interrupt = c.in_interrupt;
    const std::string err = corvane::test::capture_fd(2, [] { rpc__free(rpc__malloc(16)); });
    rpc__executing_call = 0;
    rpc__in_interrupt = 0;
    EXPECT_EQ(err, c.expected);
  }
  rpc__debug = debug;
}

// Allows the process only `headroom` bytes of address space beyond what it
// uses now.
bool limit_address_space(unsigned long headroom) {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return false;
  unsigned long pages = 0;
  const bool ok = std::fscanf(f, "%lu", &pages) == 1;
  std::fclose(f);
  if (!ok) return false;
  const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  struct rlimit lim;
  getrlimit(RLIMIT_AS, &lim);
  lim.rlim_cur = now + headroom;
  return setrlimit(RLIMIT_AS, &lim) == 0;
}

// Catches the fault of an allocation beyond the limit and reports it.
void allocate_beyond_limit() {
  if (!limit_address_space(64ul << 20)) _exit(3);
  // A fault may unwind through here: no objects with destructors.
  pfm__crec_t rec;
  const status_t st = pfm__cleanup(&rec);
  if (st == pfm__cleanup_set) {
    rpc__malloc(1u << 30);
    _exit(4);  // not raised
  }
  std::fprintf(stderr, "caught %x at depth %d\n", st, pfm__fault_inh_count);
  _exit(0);
}

class HeapDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Under the address sanitizer, a failed allocation must come back as
    // null rather than stop the child.
    const char* old = std::getenv("ASAN_OPTIONS");
    had_options_ = old != nullptr;
    if (had_options_) old_options_ = old;
    const std::string opts = (had_options_ ? old_options_ + ":" : std::string()) + "allocator_may_return_null=1";
    setenv("ASAN_OPTIONS", opts.c_str(), 1);
  }
  void TearDown() override {
    if (had_options_) {
      setenv("ASAN_OPTIONS", old_options_.c_str(), 1);
    } else {
      unsetenv("ASAN_OPTIONS");
    }
  }

 private:
  bool had_options_ = false;
  std::string old_options_;
};

TEST_F(HeapDeathTest, ExhaustedHeapRaisesCantMalloc) {
  EXPECT_EXIT(allocate_beyond_limit(), ::testing::ExitedWithCode(0), "^caught 1c01001a at depth 1\n$");
}

TEST_F(HeapDeathTest, ExhaustedHeapWithoutHandlerEndsTheProcess) {
  EXPECT_EXIT(
      {
        if (!limit_address_space(64ul << 20)) _exit(3);
        rpc__malloc(1u << 30);
      },
      ::testing::ExitedWithCode(255), whole(exit_message(rpc__cant_malloc)));
}

// A capacity whose block size does not fit the 32-bit size is an exhausted
// heap, not a short block.
status_t oversized(int which) {
  // A fault may unwind through here: no objects with destructors.
  pfm__crec_t rec;
  const status_t st = pfm__cleanup(&rec);
  if (st == pfm__cleanup_set) {
    if (which == 0) rpc__alloc_pkt(UINT_MAX - 40);
    rpc__alloc_linked_pkt(nullptr, UINT_MAX - 80);
    status_t rel;
    pfm___rls_cleanup(&rec, &rel);
    return 0;
  }
  pfm__enable();
  return st;
}

TEST(PacketBuffer, CapacityBeyondTheSizeRangeRaisesCantMalloc) {
  EXPECT_EQ(oversized(0), rpc__cant_malloc);
  EXPECT_EQ(oversized(1), rpc__cant_malloc);
}

TEST(LinkedPacket, CopiesTheSourceAndCountsOwners) {
  constexpr unsigned kCapacity = 37;
  unsigned char src[80 + kCapacity];
  for (unsigned i = 0; i < sizeof src; ++i) src[i] = static_cast<unsigned char>(i * 7 + 1);

  rpc__linked_pkt_t* lp = rpc__alloc_linked_pkt(reinterpret_cast<rpc__pkt_t*>(src), kCapacity);
  EXPECT_EQ(lp->next, nullptr);
  EXPECT_EQ(lp->refcnt, 1);
  EXPECT_EQ(std::memcmp(&lp->pkt, src, sizeof src), 0);
  lp->refcnt = 2;
  rpc__free_linked_pkt(lp);
  EXPECT_EQ(lp->refcnt, 1);
  rpc__free_linked_pkt(lp);  // the last reference frees it (ASan sees a leak otherwise)

  rpc__linked_pkt_t* empty = rpc__alloc_linked_pkt(nullptr, 0);
  EXPECT_EQ(empty->refcnt, 1);
  rpc__free_linked_pkt(empty);

  rpc__pkt_t* pkt = rpc__alloc_pkt(1024);
  std::memset(pkt, 0, 80 + 1024);
  rpc__free_pkt(pkt);
}

TEST(LinkedPacketDeathTest, ReleasingWithoutReferenceStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        rpc__linked_pkt_t* lp = rpc__alloc_linked_pkt(nullptr, 0);
        lp->refcnt = 0;
        rpc__free_linked_pkt(lp);
      },
      "^rpc_util:[0-9]+: failed assertion `pkt->refcnt > 0'\n$");
}

TEST(BlockCopy, CopiesSourceToDestination) {
  const char src[] = "fragment body";
  char dst[sizeof src] = {};
  rpc__block_copy(src, dst, sizeof src);
  EXPECT_STREQ(dst, src);
}

TEST(BodyStatus, ReadsInTheSendersByteOrderAtAnyAlignment) {
  const std::uint8_t local = rpc__local_drep.int_char_rep;
  const std::uint8_t foreign = static_cast<std::uint8_t>((local & 0xF0) == 0 ? 0x10 : 0x00);
  struct Case {
    const char* name;
    std::uint8_t drep0;
    std::uint8_t bytes[4];
  };
  // 0x1C01001A as each sender writes it.
  const Case cases[] = {
      {"little-endian sender", 0x10, {0x1A, 0x00, 0x01, 0x1C}},
      {"big-endian sender", 0x00, {0x1C, 0x01, 0x00, 0x1A}},
      {"char_rep nibble is not the byte order", 0x11, {0x1A, 0x00, 0x01, 0x1C}},
  };
  alignas(8) unsigned char raw[1 + 80 + 4];
  auto* pkt = reinterpret_cast<rpc__pkt_t*>(raw + 1);  // odd address
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(raw, 0, sizeof raw);
    raw[1 + 4] = c.drep0;
    std::memcpy(raw + 1 + 80, c.bytes, 4);
    status_t st = 0;
    rpc__get_pkt_body_st(pkt, &st);
    EXPECT_EQ(st, 0x1C01001Au);
  }
  // Written in local order, read back by a local receiver; a receiver of
  // the other order swaps it.
  raw[1 + 4] = local;
  rpc__set_pkt_body_st(pkt, 0x00120010);
  status_t st = 0;
  rpc__get_pkt_body_st(pkt, &st);
  EXPECT_EQ(st, 0x00120010u);
  raw[1 + 4] = foreign;
  rpc__get_pkt_body_st(pkt, &st);
  EXPECT_EQ(st, 0x10001200u);
}

TEST(TerminationFault, TrueForQuitStopAndInterruptOnly) {
  const struct {
    status_t st;
    unsigned char expected;
  } cases[] = {{0x00120010, 1}, {0x00120018, 1}, {0x0012001F, 1}, {0x00120001, 0},
               {0x0012001E, 0}, {0x80120010, 0}, {0, 0},          {rpc__cant_malloc, 0}};
  for (const auto& c : cases) EXPECT_EQ(rpc__termination_fault(c.st), c.expected) << std::hex << c.st;
}

}  // namespace
