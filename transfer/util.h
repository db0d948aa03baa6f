// The engine's small utilities, in one place: the shared descriptor owner and
// whole writes, the monotonic clock, and packet-buffer slots that an unwind can
// leave behind without anything being freed twice.
#ifndef CORVANE_TRANSFER_UTIL_H
#define CORVANE_TRANSFER_UTIL_H

#include <corvane/corvane.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "common/unique_fd.h"
#include "common/write_all.h"

namespace corvane::transfer {

// The shared descriptor owner (for callers outside a cleanup handler only)
// and whole writes (false with errno set when not everything was written).
using corvane::UniqueFd;
using corvane::write_all;

// Writes at offset until done; false with errno set otherwise.
bool pwrite_all(int fd, const void* data, std::size_t n, std::uint64_t offset);

std::int64_t now_ns();

// Takes the packet out of its slot before freeing it: an unwind in between
// leaves a leak at worst, never a second free.
void release_pkt(rpc__pkt_t* volatile* slot);
// Closes the descriptor in the slot, which becomes -1 first.
void release_fd(volatile int* slot);

// Runs rpc__sendto inside a fault-inhibited region when tracing, so that no
// fault lands in the middle of a name lookup of the trace and leaves its
// locks held.
unsigned char send_pkt(int sock, rpc__pkt_t* pkt, rpc__addr_t* to, rpc__encr_ctx_t* ctx);
int recv_pkt(int sock, rpc__pkt_t* pkt, std::size_t size, rpc__addr_t* from, rpc__encr_ctx_t** ctx);

// Family, port and address of two Internet socket records.
bool same_endpoint(const rpc__addr_t& a, const rpc__addr_t& b);

// "ip:#127.0.0.1[5135]" without any name lookup; async-signal-safe.
void numeric_name(const rpc__addr_t& a, char* buf, std::size_t size);

}  // namespace corvane::transfer

#endif

namespace corvane::transfer {
// A heap block taken into its slot and given back from it with faults held
// off, so that no fault lands inside the allocator or between the allocation
// and the slot; false (the slot null) when the system has no memory.
bool alloc_block(unsigned char* volatile* slot, std::size_t n);
void free_block(unsigned char* volatile* slot);
// A packet buffer of the packet layer taken into its slot the same way.
void alloc_pkt(rpc__pkt_t* volatile* slot, unsigned capacity);
}  // namespace corvane::transfer
