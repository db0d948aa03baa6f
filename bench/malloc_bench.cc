// The packet layer's heap beside the work it is made of: two signal mask
// changes around each of the system heap's malloc and free.
#include <benchmark/benchmark.h>
#include <corvane/rpc_util.h>
#include <signal.h>

#include <cstdlib>

namespace {

constexpr unsigned kSize = 1104;

void BM_RpcMallocFree(benchmark::State& state) {
  for (auto _ : state) {
    void* p = rpc__malloc(kSize);
    benchmark::DoNotOptimize(p);
    rpc__free(p);
  }
}
BENCHMARK(BM_RpcMallocFree);

sigset_t inhibit_set() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) sigaddset(&s, sig);
  return s;
}

// The peer: block and restore the mask around malloc, and again around free.
void BM_MaskChangesAndMallocFree(benchmark::State& state) {
  const sigset_t set = inhibit_set();
  sigset_t old;
  for (auto _ : state) {
    sigprocmask(SIG_BLOCK, &set, &old);
    void* p = std::malloc(kSize);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    benchmark::DoNotOptimize(p);
    sigprocmask(SIG_BLOCK, &set, &old);
    std::free(p);
    sigprocmask(SIG_SETMASK, &old, nullptr);
  }
}
BENCHMARK(BM_MaskChangesAndMallocFree);

void BM_MallocFree(benchmark::State& state) {
  for (auto _ : state) {
    void* p = std::malloc(kSize);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_MallocFree);

}  // namespace
