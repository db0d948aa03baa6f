// Cutting bodies into fragments, fragment lists and their reassembly, and
// the blast size control driven by fragment acknowledgements.
#include <corvane/rpc_util.h>

#include <cstdint>
#include <cstring>

#include "rpc_util/wire.h"

namespace corvane::rpc {
namespace {

std::uint16_t fragnum(const rpc__linked_pkt_t* lp) { return wire::get16(&lp->pkt, wire::kFragnum); }
std::uint16_t frag_len(const rpc__linked_pkt_t* lp) { return wire::body_len(&lp->pkt); }
bool flagged_last(const rpc__linked_pkt_t* lp) {
  return (wire::get8(&lp->pkt, wire::kFlags) & rpc__pf_last_frag) != 0;
}
std::int16_t as_signed(std::uint16_t v) { return static_cast<std::int16_t>(v); }

void start_list(rpc__frag_list_t* list, rpc__linked_pkt_t* p) {
  const std::uint16_t f = fragnum(p);
  list->head = p;
  list->tail = p;
  p->next = nullptr;
  list->total_len = frag_len(p);
  list->consec_frag = f == 0 ? 0 : -1;
  list->last_frag = flagged_last(p) ? as_signed(f) : -1;
  ++p->refcnt;
}

// Raises consec_frag over the descending list once fragment 0 is present:
// the run that holds the current consec_frag, read from its top, ends the
// walk as soon as the walk drops below consec_frag.
void update_consec(rpc__frag_list_t* list) {
  std::int16_t expected = -1;
  std::int16_t run_top = -1;
  for (const rpc__linked_pkt_t* e = list->head; e != nullptr; e = e->next) {
    const std::int16_t n = as_signed(fragnum(e));
    if (n < list->consec_frag) break;
    if (n != expected) {
      run_top = n;
      expected = n;
    }
    --expected;
  }
  if (run_top > list->consec_frag) list->consec_frag = run_top;
}

}  // namespace
}  // namespace corvane::rpc

using namespace corvane::rpc;

unsigned char rpc__fill_frag(const rpc__pkt_t* src, std::uint32_t total_len, std::uint32_t k,
                             std::uint32_t frag_size, rpc__pkt_t* dst) {
  const std::uint32_t offset = k * frag_size;
  const std::uint32_t remaining = total_len - offset;
  const bool last = frag_size >= remaining;
  std::memcpy(dst, src, wire::kHeaderSize);
  const std::uint32_t len = last ? remaining : frag_size;
  wire::set16(dst, wire::kLen, static_cast<std::uint16_t>(len));
  std::uint8_t flags = static_cast<std::uint8_t>(wire::get8(src, wire::kFlags) | rpc__pf_frag);
  if (last) flags = static_cast<std::uint8_t>(flags | rpc__pf_last_frag);
  wire::set8(dst, wire::kFlags, flags);
  wire::set16(dst, wire::kFragnum, static_cast<std::uint16_t>(k));
  std::memcpy(wire::body(dst), wire::body(src) + offset, len);
  return last ? 1 : 0;
}

void rpc__insert_in_frag_list(rpc__frag_list_t* list, rpc__linked_pkt_t* pkt, unsigned char* complete,
                              unsigned char* duplicate) {
  *complete = 0;
  *duplicate = 0;
  if (list->head == nullptr) {
    start_list(list, pkt);
    return;
  }
  const std::uint16_t f = fragnum(pkt);
  if (flagged_last(pkt)) list->last_frag = as_signed(f);

  if (f < fragnum(list->tail)) {
    // Below every fragment held: append without a walk. Only fragment 0
    // can then change consec_frag, by the run it joins.
    list->tail->next = pkt;
    pkt->next = nullptr;
    list->tail = pkt;
    ++pkt->refcnt;
    list->total_len += frag_len(pkt);
    if (f == 0) update_consec(list);
  } else {
    // Walk down to the place of f, following the runs of consecutive
    // numbers on the way: when pkt extends consec_frag by one, the run it
    // joins from above tells how far consec_frag now reaches.
    rpc__linked_pkt_t* prev = nullptr;
    rpc__linked_pkt_t* cur = list->head;
    std::int32_t expected = -1;
    std::int32_t run_top = -1;
    while (cur != nullptr) {
      const std::uint16_t n = fragnum(cur);
      if (n < f) break;
      if (n == f) {
        ++rpc__stats.dup_frags_rcvd;
        *duplicate = 1;
        return;
      }
      if (n != expected) run_top = n;
      expected = n - 1;
      prev = cur;
      cur = cur->next;
    }
    if (expected != f) run_top = f;
    pkt->next = cur;
    if (prev == nullptr) {
      list->head = pkt;
    } else {
      prev->next = pkt;
    }
    if (cur == nullptr) list->tail = pkt;
    ++pkt->refcnt;
    list->total_len += frag_len(pkt);
    // Fragments 0 to consec_frag are all below pkt, so only pkt's arrival
    // at consec_frag + 1 moves it.
    if (fragnum(list->tail) == 0 && std::int32_t{f} == list->consec_frag + 1) {
      list->consec_frag = static_cast<std::int16_t>(run_top);
    }
  }
  *complete = list->consec_frag == list->last_frag && list->consec_frag != -1 ? 1 : 0;
}

void rpc__reassemble_frag_list(rpc__frag_list_t* list, rpc__pkt_t* dst) {
  std::memcpy(dst, &list->head->pkt, wire::kHeaderSize);
  wire::set16(dst, wire::kLen, 0);
  // The list descends, so the body fills from its end: each fragment body
  // is copied once, straight to its place.
  unsigned char* pos = wire::body(dst) + list->total_len;
  while (list->head != nullptr) {
    rpc__linked_pkt_t* frag = list->head;
    const std::uint16_t len = frag_len(frag);
    pos -= len;
    std::memcpy(pos, wire::body(&frag->pkt), len);
    list->head = frag->next;
    rpc__free_linked_pkt(frag);
  }
}

void rpc__free_frag_list(rpc__frag_list_t* list) {
  rpc__linked_pkt_t* frag = list->head;
  while (frag != nullptr) {
    rpc__linked_pkt_t* next = frag->next;
    rpc__free_linked_pkt(frag);
    frag = next;
  }
  list->head = nullptr;
}

unsigned char rpc__process_fack(rpc__blast_t* blast, std::uint32_t rcvd, std::uint32_t curr) {
  constexpr std::uint32_t kNone = 0xFFFF;
  if ((rcvd == kNone && curr != 0) || rcvd + 1 < curr) return 1;
  const int bad = rcvd == kNone || rcvd < curr + blast->pkts_per_blast - 1 ? 1 : 0;
  if (rpc__max_debug != 0 && rpc__debug != 0) {
    rpc__printf("(rpc__process_fack) rcvd=%3lu, curr=%3lu, bad=%d\n", static_cast<unsigned long>(rcvd),
                static_cast<unsigned long>(curr), bad);
  }
  blast->bad_facks = static_cast<std::uint16_t>(blast->bad_facks - (blast->fack_history >> 15) + bad);
  blast->fack_history = static_cast<std::uint16_t>((blast->fack_history << 1) | bad);
  if (blast->bad_facks >= 2) {
    blast->fack_history = 0;
    blast->bad_facks = 0;
    blast->pkts_per_blast = static_cast<std::uint16_t>(blast->pkts_per_blast / 2);
    if (blast->pkts_per_blast == 0) blast->pkts_per_blast = 1;
    if (rpc__debug != 0) {
      rpc__printf("(rpc__process_fack) Pkts/blast reduced to %u, frag=%u\n", unsigned{blast->pkts_per_blast},
                  static_cast<unsigned>(rcvd));
    }
  }
  return 0;
}
