// Reading one entry of a 1000-line profile against reading the same file's
// lines with fgets, in the same run.
#include <benchmark/benchmark.h>
#include <corvane/profile.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// 1000 lines: 100 sections of 9 entries and an empty line; the entry read
// is in the last section, so the whole file is scanned.
const std::string& profile_path() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/corvane-profile-bench-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) std::abort();
    std::FILE* f = fdopen(fd, "w");
    for (int s = 0; s < 100; ++s) {
      std::fprintf(f, "[section%02d]\n", s);
      for (int k = 0; k < 8; ++k) std::fprintf(f, "key%d=value of entry %d in section %d\n", k, k, s);
      std::fprintf(f, "\n");
    }
    std::fclose(f);
    std::atexit([] { unlink(profile_path().c_str()); });
    return std::string(tmpl);
  }();
  return path;
}

void BM_ProfileReadLastEntry(benchmark::State& state) {
  const std::string& path = profile_path();
  char value[128];
  for (auto _ : state) {
    const int n = kalv_cfg_get_private_profile_string("section99", "key7", "", value, sizeof value, path.c_str());
    benchmark::DoNotOptimize(n);
  }
  if (std::string(value) != "value of entry 7 in section 99") state.SkipWithError("wrong value");
}
BENCHMARK(BM_ProfileReadLastEntry);

void BM_FgetsAllLines(benchmark::State& state) {
  const std::string& path = profile_path();
  char line[512];
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    int lines = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) ++lines;
    std::fclose(f);
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_FgetsAllLines);

}  // namespace
