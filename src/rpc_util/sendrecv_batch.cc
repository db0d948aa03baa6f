// Sending and receiving many datagrams per system call (sendmmsg, segmented
// sends, recvmmsg) with every rule of one rpc__sendto or rpc__recvfrom per
// datagram: the same steps run for each packet, and the queue of prepared
// packets goes to the kernel before anything whose order one call per
// packet would make visible (a trace of the lossy simulation, a re-sent
// stash, an encryption fault, a packet queued twice).
#include <corvane/pfm.h>
#include <corvane/rpc_util.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "rpc_util/sendrecv.h"

namespace corvane::rpc {
namespace {

// The most a segmented send may carry: the largest UDP payload over IPv4,
// and the segments the system takes in one send.
constexpr std::size_t kMaxUdpPayload = 65507;
constexpr std::size_t kMaxSegments = 64;

// Cleared for the life of the process when the system refuses segmentation.
bool segmentation_usable = true;
std::uint64_t segmented_count = 0;

// Packets prepared for the wire and not yet handed to the kernel. Plain
// arrays only: a fault may unwind through the frame that holds it.
struct SendQueue {
  struct mmsghdr msgs[kBatchMax];
  struct iovec iov[kBatchMax];
  Outgoing out[kBatchMax];
  SendSlot* slot[kBatchMax];
  std::size_t count;
};

void enqueue(SendQueue* q, SendSlot* slot, const Outgoing& out) {
  const std::size_t i = q->count++;
  q->iov[i].iov_base = slot->pkt;
  q->iov[i].iov_len = out.len;
  std::memset(&q->msgs[i], 0, sizeof q->msgs[i]);
  q->msgs[i].msg_hdr.msg_name = &slot->to->sa;
  q->msgs[i].msg_hdr.msg_namelen = kAddrLen;
  q->msgs[i].msg_hdr.msg_iov = &q->iov[i];
  q->msgs[i].msg_hdr.msg_iovlen = 1;
  q->out[i] = out;
  q->slot[i] = slot;
}

// One queued packet sent on its own, with the one retry of rpc__sendto.
void send_single(int s, SendQueue* q, std::size_t i) {
  SendSlot* slot = q->slot[i];
  ssize_t sent = send_once(s, slot->pkt, q->out[i].len, slot->to);
  if (sent < 0) sent = retry_send(s, slot->pkt, q->out[i].len, slot->to);
  slot->result = finish_send(s, slot->pkt, slot->to, q->out[i], sent);
}

bool same_shape(const SendQueue* q, std::size_t a, std::size_t b) {
  return q->out[a].len == q->out[b].len && std::memcmp(&q->slot[a]->to->sa, &q->slot[b]->to->sa, kAddrLen) == 0;
}

// Packets from i on of one length to one destination that one segmented
// send may carry.
std::size_t segment_run(const SendQueue* q, std::size_t i) {
  std::size_t limit = kMaxUdpPayload / q->out[i].len;
  if (limit > kMaxSegments) limit = kMaxSegments;
  std::size_t n = 1;
  while (i + n < q->count && n < limit && same_shape(q, i, i + n)) ++n;
  return n;
}

// Packets from i on for one sendmmsg: up to where a segmented run begins.
std::size_t plain_run(const SendQueue* q, std::size_t i) {
  if (!segmentation_usable) return q->count - i;
  std::size_t j = i + 1;
  while (j < q->count && !(j + 1 < q->count && same_shape(q, j, j + 1))) ++j;
  return j - i;
}

// Errors by which the system says it cannot segment here (no offload for
// the route, an old kernel, a segment above the path's MTU).
bool refuses_segmentation(int err) {
  return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

// One send of packets i..i+n-1 (all of length len) cut by the kernel into
// those datagrams. True when it went; false with errno otherwise.
bool send_segmented(int s, SendQueue* q, std::size_t i, std::size_t n) {
  const std::uint16_t seg = static_cast<std::uint16_t>(q->out[i].len);
  alignas(struct cmsghdr) unsigned char control[CMSG_SPACE(sizeof seg)];
  std::memset(control, 0, sizeof control);
  struct msghdr m;
  std::memset(&m, 0, sizeof m);
  m.msg_name = &q->slot[i]->to->sa;
  m.msg_namelen = kAddrLen;
  m.msg_iov = &q->iov[i];
  m.msg_iovlen = n;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  struct cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof seg);
  std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
  const ssize_t sent = sendmsg(s, &m, 0);
  if (sent < 0) return false;
  ++segmented_count;
  return true;
}

// Hands the queue to the kernel. The first packet of a call that fails is
// the one whose send failed; it gets the single send's retry. After a call
// that sent only some, the next packet goes alone, so that a failing packet
// is tried exactly twice, as with one call per packet. A segmented send
// that fails sends nothing: it counts as the first packet's first attempt,
// unless the system refuses segmentation itself.
void flush(int s, SendQueue* q) {
  // A fault may unwind through here: no objects with destructors.
  std::size_t i = 0;
  while (i < q->count) {
    const std::size_t run = segmentation_usable ? segment_run(q, i) : 1;
    if (run > 1) {
      if (send_segmented(s, q, i, run)) {
        for (std::size_t k = i; k < i + run; ++k) {
          SendSlot* slot = q->slot[k];
          slot->result = finish_send(s, slot->pkt, slot->to, q->out[k], static_cast<ssize_t>(q->out[k].len));
        }
        i += run;
        continue;
      }
      if (refuses_segmentation(errno)) {
        segmentation_usable = false;
        continue;
      }
      SendSlot* slot = q->slot[i];
      const ssize_t sent = retry_send(s, slot->pkt, q->out[i].len, slot->to);
      slot->result = finish_send(s, slot->pkt, slot->to, q->out[i], sent);
      ++i;
      continue;
    }
    const std::size_t left = plain_run(q, i);
    const int r = sendmmsg(s, &q->msgs[i], static_cast<unsigned>(left), 0);
    if (r <= 0) {
      SendSlot* slot = q->slot[i];
      const ssize_t sent = retry_send(s, slot->pkt, q->out[i].len, slot->to);
      slot->result = finish_send(s, slot->pkt, slot->to, q->out[i], sent);
      ++i;
      continue;
    }
    const std::size_t done = static_cast<std::size_t>(r);
    for (std::size_t k = i; k < i + done; ++k) {
      SendSlot* slot = q->slot[k];
      slot->result = finish_send(s, slot->pkt, slot->to, q->out[k], static_cast<ssize_t>(q->msgs[k].msg_len));
    }
    i += done;
    if (done < left) send_single(s, q, i++);
  }
  q->count = 0;
}

bool queued(const SendQueue* q, const rpc__pkt_t* pkt) {
  for (std::size_t i = 0; i < q->count; ++i) {
    if (q->slot[i]->pkt == pkt) return true;
  }
  return false;
}

}  // namespace

void sendto_batch(int s, SendSlot* slots, std::size_t n, rpc__encr_ctx_t* ctx) {
  // A fault may unwind through here: no objects with destructors.
  SendQueue q;
  q.count = 0;
  for (std::size_t j = 0; j < n; ++j) {
    SendSlot* slot = &slots[j];
    if (rpc__lossy) {
      const int r = lossy_draw();
      // A re-sent stash goes out at once, and the simulation's traces come
      // between the traces of the packets around them.
      if (r == 2 || (r <= 1 && rpc__debug)) flush(s, &q);
      if (lossy_drops(s, slot->pkt, slot->to, ctx, r)) {
        slot->result = rpc__send_dropped;
        continue;
      }
    }
    // Encryption works in place: a packet sent again must leave with its
    // earlier send's bytes before it is encrypted once more.
    if (q.count == kBatchMax || (ctx != nullptr && queued(&q, slot->pkt))) flush(s, &q);
    status_t st = 0;
    const Outgoing out = prepare_send(slot->pkt, ctx, &st);
    if (st != 0) {
      flush(s, &q);
      pfm__signal(&st);
    }
    enqueue(&q, slot, out);
  }
  flush(s, &q);
}

std::uint64_t segmented_sends() { return segmented_count; }

std::size_t recvfrom_batch(int s, RecvSlot* slots, std::size_t n, bool decrypt) {
  // A fault may unwind through here: no objects with destructors.
  if (n == 0) return 0;
  if (n > kBatchMax) n = kBatchMax;
  struct mmsghdr msgs[kBatchMax];
  struct iovec iov[kBatchMax];
  // The sender's address lands here first: a zero-length datagram leaves the
  // slot's from as it was.
  struct sockaddr addrs[kBatchMax];
  std::memset(msgs, 0, n * sizeof msgs[0]);
  std::memset(addrs, 0, n * sizeof addrs[0]);
  for (std::size_t i = 0; i < n; ++i) {
    slots[i].ctx = nullptr;
    iov[i].iov_base = slots[i].pkt;
    iov[i].iov_len = slots[i].size;
    msgs[i].msg_hdr.msg_name = &addrs[i];
    msgs[i].msg_hdr.msg_namelen = kAddrLen;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const int r = recvmmsg(s, msgs, static_cast<unsigned>(n), MSG_WAITFORONE, nullptr);
  if (r <= 0) {
    slots[0].result = r < 0 ? receive_failed(s) : rpc__recv_nothing;
    return 1;
  }
  const std::size_t got = static_cast<std::size_t>(r);
  for (std::size_t i = 0; i < got; ++i) {
    RecvSlot* slot = &slots[i];
    const std::size_t len = msgs[i].msg_len;
    const socklen_t addr_len = msgs[i].msg_hdr.msg_namelen;
    tap(TapDirection::kReceived, s, slot->pkt, len, &addrs[i], addr_len);
    if (len == 0) {
      slot->result = rpc__recv_nothing;
      continue;
    }
    slot->result = accept_received(s, slot->pkt, static_cast<long>(len), &slot->from, &addrs[i], addr_len,
                                   decrypt ? &slot->ctx : nullptr);
  }
  return got;
}

}  // namespace corvane::rpc
