// Exclusion between the main line and the periodic tasks: a real tick made to
// arrive from inside the heap's, the packet log's and task registration's
// fault-inhibited regions runs no task there; the task runs at the first tick
// after the region is left.
#include <corvane/pfm.h>
#include <corvane/rpc_util.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>

#include "rpc_util/periodic.h"
#include "rpc_util/region_probe.h"
#include "rpc_util/trace.h"

namespace {

using corvane::rpc::Region;

volatile int task_runs = 0;
void counting_task() { task_runs = task_runs + 1; }
void second_task() {}

// What the probe saw at the tick it raised.
struct Inside {
  Region wanted = Region::kHeap;
  bool fired = false;
  bool task_ran = false;
  int inh_count = 0;
};
Inside inside;

void raise_tick_inside(Region region) {
  if (region != inside.wanted || inside.fired) return;
  inside.fired = true;
  const int before = task_runs;
  raise(SIGALRM);
  inside.task_ran = task_runs != before;
  inside.inh_count = pfm__fault_inh_count;
}

void* held_block = nullptr;
alignas(8) unsigned char header[128];

struct Case {
  const char* name;
  Region region;
  void (*prepare)();
  void (*enter)();
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"rpc__malloc", Region::kHeap, [] {}, [] { held_block = rpc__malloc(64); }},
    {"rpc__free", Region::kHeap, [] { held_block = rpc__malloc(64); },
     [] {
       rpc__free(held_block);
       held_block = nullptr;
     }},
    {"packet log", Region::kPacketLog, [] { std::memset(header, 0, sizeof header); },
     [] { corvane::rpc::record_pkt(reinterpret_cast<const rpc__pkt_t*>(header), false, 80); }},
    {"rpc__periodically", Region::kTaskTable, [] {}, [] { rpc__periodically(second_task, "S", 0); }},
};

class Regions : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    sigaction(SIGALRM, nullptr, &saved_alrm_);
    sigprocmask(SIG_SETMASK, nullptr, &saved_mask_);
    task_runs = 0;
    inside = Inside{};
    held_block = nullptr;
  }
  void TearDown() override {
    corvane::rpc::set_region_probe(nullptr);
    if (held_block != nullptr) rpc__free(held_block);
    rpc__stop_periodic(counting_task);
    rpc__stop_periodic(second_task);
    alarm(0);
    sigaction(SIGALRM, &saved_alrm_, nullptr);
    sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
    EXPECT_EQ(pfm__fault_inh_count, 0);
  }
  struct sigaction saved_alrm_;
  sigset_t saved_mask_;
};

TEST_P(Regions, TickInsideTheRegionRunsNoTaskUntilItIsLeft) {
  const Case& c = GetParam();
  rpc__periodically(counting_task, "T", 0);  // due at every tick
  alarm(0);                                  // ticks come only from the test
  c.prepare();
  inside.wanted = c.region;
  corvane::rpc::set_region_probe(raise_tick_inside);
  c.enter();
  corvane::rpc::set_region_probe(nullptr);
  alarm(0);  // the skipped tick re-armed the real alarm

  ASSERT_TRUE(inside.fired) << "the region was never entered";
  EXPECT_GT(inside.inh_count, 0) << "faults were not inhibited inside the region";
  EXPECT_FALSE(inside.task_ran) << "a task ran while the main line was inside the region";
  EXPECT_EQ(task_runs, 0);
  EXPECT_EQ(pfm__fault_inh_count, 0);

  // Outside the region the next tick runs the task.
  raise(SIGALRM);
  alarm(0);
  EXPECT_EQ(task_runs, 1);
}

INSTANTIATE_TEST_SUITE_P(HeapLogAndTable, Regions, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) {
                           std::string name;
                           for (const char* s = p.param.name; *s != '\0'; ++s) {
                             if ((*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z')) name += *s;
                           }
                           return name;
                         });

}  // namespace
