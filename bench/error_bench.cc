// Formatting of status lines.
#include <benchmark/benchmark.h>
#include <corvane/error.h>

namespace {

// Arg: the status value. A code with all three texts, the longest code text,
// a code without a code text, a subsystem without texts.
void BM_ErrorCText(benchmark::State& state) {
  const status_t st = static_cast<status_t>(state.range(0));
  char buf[100];
  for (auto _ : state) {
    benchmark::DoNotOptimize(error__c_text(&st, buf, sizeof buf));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ErrorCText)->Arg(0x1C010001)->Arg(0x0012002C)->Arg(0x0304FFFF)->Arg(0x05000001);

void BM_ErrorCGetText(benchmark::State& state) {
  const status_t st = 0x1C010001;
  char s[100], m[100], c[100];
  for (auto _ : state) {
    error__c_get_text(&st, s, sizeof s, m, sizeof m, c, sizeof c);
    benchmark::DoNotOptimize(c);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ErrorCGetText);

}  // namespace
