// The packet layer's heap, packet buffers, linked packets and the small
// packet-body helpers.
#include <corvane/pfm.h>
#include <corvane/rpc_util.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "common/bytes.h"
#include "rpc_util/region_probe.h"
#include "rpc_util/wire.h"

unsigned char rpc__executing_call = 0;
unsigned char rpc__in_interrupt = 0;

namespace corvane::rpc {
namespace {

constexpr unsigned kLinkedHeader = offsetof(rpc__linked_pkt_t, pkt);

// Heap use from a periodic task while a call executes is worth a warning,
// whatever the debug switches say.
void warn_if_in_call(const char* what) {
  if (rpc__executing_call != 0 && rpc__in_interrupt != 0) rpc__printf("(%s) called while executing call\n", what);
}

[[noreturn]] void raise_cant_malloc() {
  const status_t st = rpc__cant_malloc;
  pfm__signal(&st);
}

// extra + n as an allocation size; a sum beyond the 32-bit size cannot be
// allocated and is treated as an exhausted heap.
unsigned block_size(unsigned extra, unsigned n) {
  if (n > UINT_MAX - extra) raise_cant_malloc();
  return extra + n;
}

}  // namespace
}  // namespace corvane::rpc

using namespace corvane::rpc;

// A fault may unwind through here: no objects with destructors.
void* rpc__malloc(unsigned size) {
  pfm__inhibit_faults();
  probe_region(Region::kHeap);
  warn_if_in_call("rpc__malloc");
  void* block = std::malloc(size == 0 ? 1 : size);
  pfm__enable_faults();
  if (block == nullptr) raise_cant_malloc();
  return block;
}

// A fault may unwind through here: no objects with destructors.
void rpc__free(void* block) {
  pfm__inhibit_faults();
  probe_region(Region::kHeap);
  warn_if_in_call("rpc__free");
  std::free(block);
  pfm__enable_faults();
}

rpc__pkt_t* rpc__alloc_pkt(unsigned capacity) {
  return static_cast<rpc__pkt_t*>(rpc__malloc(block_size(wire::kHeaderSize, capacity)));
}

void rpc__free_pkt(rpc__pkt_t* pkt) { rpc__free(pkt); }

rpc__linked_pkt_t* rpc__alloc_linked_pkt(const rpc__pkt_t* src, unsigned capacity) {
  const unsigned pkt_size = block_size(wire::kHeaderSize, capacity);
  void* block = rpc__malloc(block_size(kLinkedHeader, pkt_size));
  auto* lp = static_cast<rpc__linked_pkt_t*>(block);
  lp->next = nullptr;
  lp->refcnt = 1;
  if (src != nullptr) std::memcpy(&lp->pkt, src, pkt_size);
  return lp;
}

void rpc__free_linked_pkt(rpc__linked_pkt_t* pkt) {
  CORVANE_ASSERT("rpc_util", pkt->refcnt > 0);
  if (--pkt->refcnt == 0) rpc__free(pkt);
}

void rpc__block_copy(const void* src, void* dst, unsigned count) { std::memcpy(dst, src, count); }

void rpc__set_pkt_body_st(rpc__pkt_t* pkt, status_t status) { corvane::bytes::store32(wire::body(pkt), status); }

void rpc__get_pkt_body_st(const rpc__pkt_t* pkt, status_t* status) {
  // Header normalisation leaves drep as the sender wrote it.
  *status = corvane::bytes::load32(wire::body(pkt), wire::foreign_int_rep(pkt));
}

unsigned char rpc__termination_fault(status_t status) {
  return status == 0x00120010 || status == 0x00120018 || status == 0x0012001F ? 1 : 0;
}
