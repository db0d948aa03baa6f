// Profile operations with faults timed into their reads and writes: whatever the moment, no descriptor is left open, nothing is left
// beside the profile and the profile holds one whole content.
#include <corvane/pfm.h>
#include <corvane/profile.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "helpers.h"
#include "support/profile_internal.h"

namespace {

using corvane::support::kProfileScratchPath;
using corvane::support::profile_scratch_path;
using corvane::test::read_file;
using corvane::test::run_in_child;
using corvane::test::TempDir;
using corvane::test::write_file;

int open_descriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

std::size_t entries_in(const std::string& dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.' || std::strncmp(e->d_name, ".q5vt", 5) == 0;
    closedir(d);
  }
  return n;
}

enum class Op { kString, kInt, kWrite };

constexpr status_t kTaskFault = 0x0012001Fu;

// A periodic task that fails: the fault unwinds from the alarm's handler.
void failing_task(int) { pfm__signal(&kTaskFault); }

// One operation; its arguments are made beforehand, so no frame that a
// fault may cross holds an object with a destructor.
int run_op(Op op, const char* path, const char* value) {
  char result[64];
  switch (op) {
    case Op::kString:
      return kalv_cfg_get_private_profile_string("last", "key999", "none", result, sizeof result, path) > 0;
    case Op::kInt:
      return kalv_cfg_get_private_profile_int("last", "num", -1, path) >= 0;
    case Op::kWrite:
      return kalv_cfg_write_private_profile_string("middle", "key5", value, path);
  }
  return 0;
}

void arm(timer_t timer, long ns) {
  itimerspec when{};
  when.it_value.tv_nsec = ns;
  timer_settime(timer, 0, &when, nullptr);
}

struct Round {
  int faults = 0;
  int failures = 0;
};

// Runs op once with the timer set to go off after ns, under a cleanup
// handler that takes the fault.
void one_round(Op op, const char* path, const char* value, timer_t timer, long ns, Round* round) {
  volatile int faulted = 0;
  volatile int result = 1;
  pfm__crec_t rec;
  status_t status = pfm__cleanup(&rec);
  if (status == pfm__cleanup_set) {
    arm(timer, ns);
    result = run_op(op, path, value);
    arm(timer, 0);  // a signal sent meanwhile arrives here, still under the handler
    pfm___rls_cleanup(&rec, &status);
  } else {
    faulted = 1;
    arm(timer, 0);
    pfm__enable();
  }
  round->faults += faulted;
  round->failures += faulted == 0 && result != 1;
}

struct Source {
  const char* name;
  int sig;
  void (*handler)(int);  // null: fault management's own, after pfm__init(1)
};

void PrintTo(const Source& source, std::ostream* os) { *os << source.name; }

class ProfileFault : public ::testing::TestWithParam<Source> {};

TEST_P(ProfileFault, LeavesNothingBehind) {
  const Source source = GetParam();
  TempDir dir, scratch_dir;
  const std::string path = dir.file("app.ini"), scratch = scratch_dir.file("q5vt.tmp");
  std::string content;
  for (const char* section : {"first", "middle", "last"}) {
    content += std::string("[") + section + "]\n";
    for (int i = 0; i < 1000; ++i) content += "key" + std::to_string(i) + "=value of " + section + "\n";
    content += "num=1\n\n";
  }
  const std::string value_a(40, 'a'), value_b(40, 'b');
  std::string content_a = content, content_b = content;
  const std::size_t at = content.find("key5=value of middle\n");
  content_a.replace(at, 21, "key5=" + value_a + "\n");
  content_b.replace(at, 21, "key5=" + value_b + "\n");

  const int code = run_in_child([&] {
    profile_scratch_path = scratch.c_str();
    write_file(path, content_a);
    if (source.handler == nullptr) {
      pfm__init(1);
    } else {
      struct sigaction act{};
      act.sa_handler = source.handler;  // no SA_RESTART, as the alarm of periodic tasks
      sigemptyset(&act.sa_mask);
      sigaction(source.sig, &act, nullptr);
    }
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = source.sig;
    timer_t timer;
    if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) return corvane::test::kChildSkip;

    const int descriptors = open_descriptors();
    std::mt19937 rng(17);
    for (const Op op : {Op::kString, Op::kInt, Op::kWrite}) {
      SCOPED_TRACE(static_cast<int>(op));
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < 4; ++i) EXPECT_EQ(run_op(op, path.c_str(), value_a.c_str()), 1);
      const long took = static_cast<long>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count() / 4);
      std::uniform_int_distribution<long> delay(1, std::min(took * 3 / 2, 999999999L));
      Round round;
      for (int i = 0; i < 150; ++i) {
        one_round(op, path.c_str(), i % 2 ? value_a.c_str() : value_b.c_str(), timer, delay(rng), &round);
        const auto now = read_file(path);
        EXPECT_TRUE(now == content_a || now == content_b) << "round " << i;
        EXPECT_EQ(entries_in(dir.path()), 1u) << "round " << i << ": a file left beside the profile";
        if (::testing::Test::HasFailure()) return 1;
      }
      EXPECT_EQ(open_descriptors(), descriptors);
      EXPECT_EQ(round.failures, 0);
      EXPECT_GT(round.faults, 0) << "no fault arrived";
      EXPECT_EQ(pfm__fault_inh_count, 0);
    }
    timer_delete(timer);
    return 0;
  });
  if (code == corvane::test::kChildSkip) GTEST_SKIP() << "no timer here";
  EXPECT_EQ(code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ProfileFault,
    ::testing::Values(Source{"Interrupt", SIGINT, nullptr}, Source{"FailingTask", SIGALRM, failing_task}),
    [](const ::testing::TestParamInfo<Source>& param) { return std::string(param.param.name); });

}  // namespace
