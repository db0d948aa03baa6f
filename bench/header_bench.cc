// Acceptance of received headers, in the local and in the foreign byte order.
#include <benchmark/benchmark.h>
#include <corvane/rpc_util.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr std::uint16_t kBodyLen = 0x0101;  // reads the same in both byte orders
constexpr long kReceived = 80 + kBodyLen;

const std::uint8_t kForeignRep = (rpc__local_drep.int_char_rep & 0xF0) == 0 ? 0x10 : 0x00;

// A request header whose multi-byte fields all differ, plus room for its body.
struct Datagram {
  alignas(8) std::uint8_t bytes[kReceived];
};

Datagram make_datagram(std::uint8_t int_rep) {
  Datagram d{};
  for (std::size_t i = 0; i < 80; ++i) d.bytes[i] = static_cast<std::uint8_t>(0x21 + i);
  d.bytes[0] = 4;  // version
  d.bytes[1] = 0;  // request
  d.bytes[4] = int_rep;
  d.bytes[5] = d.bytes[6] = d.bytes[7] = 0;
  d.bytes[74] = kBodyLen >> 8;
  d.bytes[75] = kBodyLen & 0xFF;
  return d;
}

rpc__pkt_t* as_pkt(Datagram& d) { return reinterpret_cast<rpc__pkt_t*>(d.bytes); }

// drep keeps the sender's label after normalisation, so accepting the same
// header again reverses it back: every call does the full swap.
void BM_UnpackForeignAlternating(benchmark::State& state) {
  Datagram d = make_datagram(kForeignRep);
  long rejected = 0;
  for (auto _ : state) {
    rejected += rpc__unpack_hdr(as_pkt(d), kReceived) != rpc__unpack_ok;
    benchmark::ClobberMemory();
  }
  if (rejected != 0) state.SkipWithError("header rejected");
}
BENCHMARK(BM_UnpackForeignAlternating);

// The received bytes restored from a template before every call; the
// memcpy alone is measured below, to be subtracted.
void BM_UnpackForeignFromTemplate(benchmark::State& state) {
  const Datagram templ = make_datagram(kForeignRep);
  Datagram d = templ;
  long rejected = 0;
  for (auto _ : state) {
    std::memcpy(d.bytes, templ.bytes, 80);
    benchmark::ClobberMemory();
    rejected += rpc__unpack_hdr(as_pkt(d), kReceived) != rpc__unpack_ok;
    benchmark::ClobberMemory();
  }
  if (rejected != 0) state.SkipWithError("header rejected");
}
BENCHMARK(BM_UnpackForeignFromTemplate);

void BM_RestoreTemplateOnly(benchmark::State& state) {
  const Datagram templ = make_datagram(kForeignRep);
  Datagram d = templ;
  for (auto _ : state) {
    std::memcpy(d.bytes, templ.bytes, 80);
    benchmark::ClobberMemory();
    benchmark::DoNotOptimize(d.bytes);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RestoreTemplateOnly);

void BM_UnpackLocal(benchmark::State& state) {
  Datagram d = make_datagram(rpc__local_drep.int_char_rep);
  long rejected = 0;
  for (auto _ : state) {
    rejected += rpc__unpack_hdr(as_pkt(d), kReceived) != rpc__unpack_ok;
    benchmark::ClobberMemory();
  }
  if (rejected != 0) state.SkipWithError("header rejected");
}
BENCHMARK(BM_UnpackLocal);

}  // namespace
