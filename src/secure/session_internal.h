// A packet-protection session (secure__session_t) and the process-wide
// lookup of the open ones by receiver index; internal to src/secure.
#ifndef CORVANE_SECURE_SESSION_INTERNAL_H
#define CORVANE_SECURE_SESSION_INTERNAL_H

#include <corvane/secure.h>

#include <cstddef>
#include <cstdint>

#include "secure/replay_window.h"

namespace corvane::secure {

// Packets sealed ahead of their send and not yet sent, a ring.
constexpr std::size_t kSealedMax = 64;

struct SealedRecord {
  const rpc__pkt_t* pkt;  // null: free
  std::uint64_t counter;
  long len;  // header and body, where the trailer starts
};

}  // namespace corvane::secure

struct secure__session_t {
  rpc__encr_ctx_t ctx;  // first: what the packet layer is given
  rpc__encr_ctx_t sealed_ctx;  // the context that sends sealed packets as they are
  std::uint8_t send_key[secure__key_len];
  std::uint8_t recv_key[secure__key_len];
  std::uint32_t send_index;  // the peer's receiver index, written in each trailer
  std::uint32_t recv_index;  // this session's, looked up on receipt
  std::uint64_t send_counter;
  bool defer_bodies;  // received bodies are checked, left enciphered
  corvane::secure::ReplayWindow window;
  corvane::secure::SealedRecord sealed[corvane::secure::kSealedMax];
  std::size_t sealed_next;  // the ring's next slot
};

namespace corvane::secure {

// The trailer: receiver index, counter, tag.
constexpr std::size_t kIndexAt = 0;
constexpr std::size_t kCounterAt = 4;
constexpr std::size_t kTagAt = 12;
constexpr std::size_t kExtensionBytes = 24;

// The encryption type, and the one of the sealed contexts (the same number;
// its encrypt only checks that the packet was sealed).
extern rpc__encr_type_t g_type;
extern rpc__encr_type_t g_sealed_type;
void sealed_encrypt(rpc__encr_ctx_t* ctx, rpc__pkt_t* pkt, long len, std::uint32_t seq, unsigned char* trailer,
                    status_t* st);

// The bytes a received packet's header says its sender sent before the
// trailer, read before the packet layer puts the header into local order.
std::uint64_t declared_length(const rpc__pkt_t* pkt);

// The receiver index of a key: what a packet sent with it names.
std::uint32_t index_of_key(const std::uint8_t key[secure__key_len]);

// The open sessions by receiver index. Insertion may allocate (false when
// memory runs out); lookups allocate nothing. Two sessions may share an
// index: a lookup walks them all.
bool table_insert(secure__session_t* s);
void table_remove(secure__session_t* s);
// Calls visit for each open session whose recv_index is index, until visit
// returns true; returns that session, or null.
secure__session_t* table_find(std::uint32_t index, bool (*visit)(secure__session_t*, void*), void* arg);
// Sessions whose recv_index is index.
std::size_t table_count(std::uint32_t index);

}  // namespace corvane::secure

#endif
