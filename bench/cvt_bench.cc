// String conversion of a 4 KiB string, both ways, against a plain strcpy of
// the same string.
#include <benchmark/benchmark.h>
#include <corvane/rpc_util.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Times rpc__cvt_string over one fixed 4096-character text under three pairs of labels. make_text
// builds the source, run holds the timed loop and checks the result once afterwards, and the
// benchmark functions choose only the labels and the source representation.
constexpr std::size_t kLength = 4096;
const unsigned char kAsciiLabel[4] = {0x10, 0, 0, 0};
const unsigned char kEbcdicLabel[4] = {0x01, 0, 0, 0};

// Printable text in the source representation, with no byte that ends the
// string early.
std::vector<char> make_text(bool ebcdic) {
  // A fixed seed gives every run the same text, so timings can be compared between runs.
  std::mt19937 rng(1);
  std::vector<char> s(kLength + 1);
  for (std::size_t i = 0; i < kLength; ++i) {
    // The sum stays between 32 and 126: a remainder of 0 gives a space, 94 gives '~', and zero
    // cannot occur.
    const unsigned char c = static_cast<unsigned char>(' ' + rng() % 95);
    s[i] = static_cast<char>(ebcdic ? rpc__ascii_to_ebcdic[c] : c);
  }
  s[kLength] = '\0';
  return s;
}

// ebcdic_source has to agree with from: the flag decides how src is written, the label how it is
// described to the conversion.
void run(benchmark::State& state, const void* from, const void* to, bool ebcdic_source) {
  const std::vector<char> src = make_text(ebcdic_source);
  std::vector<char> dst(kLength + 1);
  for (auto _ : state) {
    rpc__cvt_string(from, to, src.data(), dst.data());
    benchmark::ClobberMemory();
  }
  // The byte count below assumes that each pass converts the full length, so a result that stops
  // short invalidates the figure.
  if (std::strlen(dst.data()) != kLength) state.SkipWithError("the string ended early");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kLength));
}

void BM_CvtStringToEbcdic(benchmark::State& state) { run(state, kAsciiLabel, kEbcdicLabel, false); }
void BM_CvtStringToAscii(benchmark::State& state) { run(state, kEbcdicLabel, kAsciiLabel, true); }
void BM_CvtStringSameRep(benchmark::State& state) { run(state, kAsciiLabel, kAsciiLabel, false); }
BENCHMARK(BM_CvtStringToEbcdic);
BENCHMARK(BM_CvtStringToAscii);
BENCHMARK(BM_CvtStringSameRep);

void BM_CvtStringPeerStrcpy(benchmark::State& state) {
  const std::vector<char> src = make_text(false);
  std::vector<char> dst(kLength + 1);
  for (auto _ : state) {
    std::strcpy(dst.data(), src.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kLength));
}
BENCHMARK(BM_CvtStringPeerStrcpy);

}  // namespace
