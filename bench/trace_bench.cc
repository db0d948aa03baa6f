// The packet log: one entry with recording on (slot already allocated) and
// with recording off.
#include <benchmark/benchmark.h>
#include <corvane/rpc_util.h>

#include <cstring>

#include "rpc_util/trace.h"

namespace {

// A packet whose copy is the full 96 bytes.
struct Packet {
  alignas(8) unsigned char bytes[80 + 64];
  Packet() {
    std::memset(bytes, 0x42, sizeof bytes);
    bytes[0] = 4;
    const unsigned short len = 64;
    std::memcpy(bytes + 74, &len, 2);
  }
  const rpc__pkt_t* pkt() const { return reinterpret_cast<const rpc__pkt_t*>(bytes); }
};

void fill_every_slot(const Packet& p) {
  rpc__max_debug = 1;
  for (std::size_t i = 0; i < corvane::rpc::kPktLogSlots; ++i) corvane::rpc::log_pkt(p.pkt(), 0, sizeof p.bytes);
}

// log_pkt as the send path makes it outside any other region: the region it
// enters is the outermost, so entering and leaving change the signal mask.
void BM_LogPktOn(benchmark::State& state) {
  Packet p;
  fill_every_slot(p);
  for (auto _ : state) corvane::rpc::log_pkt(p.pkt(), 0, sizeof p.bytes);
  rpc__max_debug = 0;
}
BENCHMARK(BM_LogPktOn);

// log_pkt inside a region the caller already holds (rpc__lock): the nested
// region is a count only.
void BM_LogPktOnNested(benchmark::State& state) {
  Packet p;
  fill_every_slot(p);
  pfm__inhibit_faults();
  for (auto _ : state) corvane::rpc::log_pkt(p.pkt(), 1, sizeof p.bytes);
  pfm__enable_faults();
  rpc__max_debug = 0;
}
BENCHMARK(BM_LogPktOnNested);

// The peer: the bare 96-byte copy into a slot.
void BM_LogPktPeerCopy(benchmark::State& state) {
  Packet p;
  static unsigned char slots[256][96];
  unsigned i = 0;
  for (auto _ : state) {
    std::memcpy(slots[i], p.bytes, 96);
    benchmark::ClobberMemory();
    i = (i + 1) & 255;
  }
}
BENCHMARK(BM_LogPktPeerCopy);

// What the outermost region alone costs: the two signal-mask changes.
void BM_LogPktPeerRegion(benchmark::State& state) {
  for (auto _ : state) {
    pfm__inhibit_faults();
    benchmark::ClobberMemory();
    pfm__enable_faults();
  }
}
BENCHMARK(BM_LogPktPeerRegion);

void BM_LogPktOff(benchmark::State& state) {
  Packet p;
  rpc__max_debug = 0;
  for (auto _ : state) {
    corvane::rpc::log_pkt(p.pkt(), 0, sizeof p.bytes);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LogPktOff);

}  // namespace
