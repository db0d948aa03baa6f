// Fragment list insertion and reassembly of a 64-fragment body, beside a
// plain copy of the same bytes.
#include <benchmark/benchmark.h>
#include <corvane/rpc_util.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr unsigned kFrags = 64;
constexpr unsigned kFragBody = 944;
constexpr unsigned kTotal = kFrags * kFragBody;
constexpr unsigned kOrders = 32;

struct Body {
  std::vector<unsigned char> src;
  std::vector<rpc__linked_pkt_t*> frags;
  std::vector<std::vector<unsigned>> orders;

  Body() : src(80 + kTotal) {
    std::mt19937 gen(944);
    for (auto& b : src) b = static_cast<unsigned char>(gen());
    const auto* whole = reinterpret_cast<const rpc__pkt_t*>(src.data());
    for (unsigned k = 0; k < kFrags; ++k) {
      rpc__linked_pkt_t* lp = rpc__alloc_linked_pkt(nullptr, kFragBody);
      rpc__fill_frag(whole, kTotal, k, kFragBody, &lp->pkt);
      frags.push_back(lp);
    }
    std::vector<unsigned> order(kFrags);
    for (unsigned k = 0; k < kFrags; ++k) order[k] = k;
    for (unsigned i = 0; i < kOrders; ++i) {
      std::shuffle(order.begin(), order.end(), gen);
      orders.push_back(order);
    }
  }
  ~Body() {
    for (rpc__linked_pkt_t* lp : frags) rpc__free_linked_pkt(lp);
  }
};

void BM_InsertRandomOrderAndReassemble(benchmark::State& state) {
  Body body;
  std::vector<unsigned char> out(80 + kTotal);
  auto* dst = reinterpret_cast<rpc__pkt_t*>(out.data());
  unsigned round = 0;
  for (auto _ : state) {
    rpc__frag_list_t list = {};
    unsigned char complete = 0, duplicate = 0;
    for (unsigned k : body.orders[round++ % kOrders]) rpc__insert_in_frag_list(&list, body.frags[k], &complete, &duplicate);
    if (complete == 0) {
      state.SkipWithError("body not complete");
      break;
    }
    rpc__reassemble_frag_list(&list, dst);
    benchmark::ClobberMemory();
  }
  if (std::memcmp(out.data() + 80, body.src.data() + 80, kTotal) != 0) state.SkipWithError("body differs");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotal);
}
BENCHMARK(BM_InsertRandomOrderAndReassemble);

// The same 64 fragments in descending order: each insertion is at the tail,
// so this is the reassembly with the least insertion work.
void BM_InsertDescendingAndReassemble(benchmark::State& state) {
  Body body;
  std::vector<unsigned char> out(80 + kTotal);
  auto* dst = reinterpret_cast<rpc__pkt_t*>(out.data());
  for (auto _ : state) {
    rpc__frag_list_t list = {};
    unsigned char complete = 0, duplicate = 0;
    for (unsigned k = kFrags; k-- > 0;) rpc__insert_in_frag_list(&list, body.frags[k], &complete, &duplicate);
    rpc__reassemble_frag_list(&list, dst);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotal);
}
BENCHMARK(BM_InsertDescendingAndReassemble);

// Random-order insertion alone; the list is then dropped.
void BM_InsertRandomOrderOnly(benchmark::State& state) {
  Body body;
  unsigned round = 0;
  for (auto _ : state) {
    rpc__frag_list_t list = {};
    unsigned char complete = 0, duplicate = 0;
    for (unsigned k : body.orders[round++ % kOrders]) rpc__insert_in_frag_list(&list, body.frags[k], &complete, &duplicate);
    benchmark::DoNotOptimize(complete);
    rpc__free_frag_list(&list);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotal);
}
BENCHMARK(BM_InsertRandomOrderOnly);

// Peer: one plain copy of the same body.
void BM_MemcpyBody(benchmark::State& state) {
  Body body;
  std::vector<unsigned char> out(kTotal);
  for (auto _ : state) {
    std::memcpy(out.data(), body.src.data() + 80, kTotal);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotal);
}
BENCHMARK(BM_MemcpyBody);

// Peer: the 64 fragment bodies copied with memcpy straight to their places,
// the copying that any reassembly of these fragments has to do.
void BM_MemcpyFragmentBodies(benchmark::State& state) {
  Body body;
  std::vector<unsigned char> out(kTotal);
  for (auto _ : state) {
    for (unsigned k = 0; k < kFrags; ++k) std::memcpy(out.data() + k * kFragBody, body.frags[k]->pkt.body, kFragBody);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotal);
}
BENCHMARK(BM_MemcpyFragmentBodies);

}  // namespace
