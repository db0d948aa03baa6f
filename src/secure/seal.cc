// The packet protection's fast paths: a packet sealed where it is built,
// its body read from where the bytes lie, and a received body deciphered
// straight into where it belongs.
#include "secure/seal.h"

#include <sodium.h>

#include <cstring>

#include "common/bytes.h"
#include "rpc_util/wire.h"
#include "secure/batch_check.h"
#include "secure/session_internal.h"

namespace wire = corvane::rpc::wire;

namespace corvane::secure {
namespace {

// Header, body and extension: where the trailer starts.
long sealed_length(const rpc__pkt_t* pkt) {
  long n = static_cast<long>(wire::kHeaderSize) + wire::body_len(pkt);
  if ((wire::get8(pkt, wire::kFlags) & rpc__pf_ext24) != 0) n += static_cast<long>(kExtensionBytes);
  return n;
}

void record_sealed(secure__session_t* s, const rpc__pkt_t* pkt, std::uint64_t counter, long len) {
  // A packet sealed again drops its earlier record: only the latest seal is
  // sent.
  for (SealedRecord& r : s->sealed) {
    if (r.pkt == pkt) r.pkt = nullptr;
  }
  // A full ring forgets its oldest record, whose send is then refused.
  s->sealed[s->sealed_next] = SealedRecord{pkt, counter, len};
  s->sealed_next = (s->sealed_next + 1) % kSealedMax;
}

// Takes the record of pkt sealed with counter, at length len: true when it
// was there.
bool take_sealed(secure__session_t* s, const rpc__pkt_t* pkt, std::uint64_t counter, long len) {
  for (SealedRecord& r : s->sealed) {
    if (r.pkt == pkt) {
      const bool same = r.counter == counter && r.len == len;
      r.pkt = nullptr;
      return same;
    }
  }
  return false;
}

}  // namespace

bool seal_prepare(secure__session_t* s, rpc__pkt_t* pkt, const unsigned char* body, CipherJob* job, status_t* st) {
  if (s->send_counter == kNonceSpent) {
    *st = secure__exhausted;
    return false;
  }
  // The header as rpc__sendto stamps it before it encrypts: it is the
  // associated data.
  wire::set8(pkt, wire::kAuthType, static_cast<std::uint8_t>(g_type.type));
  std::memcpy(wire::bytes(pkt) + wire::kDrep, rpc__local_drep_packed, sizeof rpc__local_drep_packed);
  const long len = sealed_length(pkt);
  const std::uint64_t counter = s->send_counter++;
  unsigned char* trailer = wire::bytes(pkt) + len;
  bytes::store32_le(trailer + kIndexAt, s->send_index);
  bytes::store64_le(trailer + kCounterAt, counter);
  job->work = CipherWork::kSeal;
  job->header = wire::bytes(pkt);
  job->in = body;
  job->out = wire::bytes(pkt) + wire::kHeaderSize;
  job->len = static_cast<std::size_t>(len) - wire::kHeaderSize;
  job->tag = trailer + kTagAt;
  chachapoly_nonce(counter, job->nonce);
  job->key = s->send_key;
  record_sealed(s, pkt, counter, len);
  *st = 0;
  return true;
}

void cipher_run(const CipherJob& job) {
  if (job.work == CipherWork::kSeal) {
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(job.out, job.tag, nullptr, job.in, job.len, job.header,
                                                       wire::kHeaderSize, nullptr, job.nonce, job.key);
    return;
  }
  if (job.work == CipherWork::kCheck) {
    // A null output only checks: a bad packet's body stays as it came.
    *job.verdict = crypto_aead_chacha20poly1305_ietf_decrypt_detached(nullptr, nullptr, job.in, job.len, job.tag,
                                                                      job.header, wire::kHeaderSize, job.nonce,
                                                                      job.key) == 0;
    if (*job.verdict == 0) return;
  }
  // The AEAD's cipher: the stream from block 1 (block 0 keyed the tag).
  crypto_stream_chacha20_ietf_xor_ic(job.out, job.in, job.len, job.nonce, 1, job.key);
}

// The sealed context's encrypt: the packet goes as it was sealed, once.
void sealed_encrypt(rpc__encr_ctx_t* ctx, rpc__pkt_t* pkt, long len, std::uint32_t, unsigned char* trailer,
                    status_t* st) {
  // A fault may unwind through here: no objects with destructors.
  secure__session_t* s = secure__session_of(ctx);
  const std::uint64_t counter = bytes::load64_le(trailer + kCounterAt);
  *st = s != nullptr && take_sealed(s, pkt, counter, len) ? 0 : secure__bad_packet;
}

}  // namespace corvane::secure

void secure__seal(secure__session_t* session, rpc__pkt_t* pkt, const unsigned char* body, status_t* st) {
  corvane::secure::CipherJob job;
  if (corvane::secure::seal_prepare(session, pkt, body, &job, st)) corvane::secure::cipher_run(job);
}

void secure__defer_bodies(secure__session_t* session) { session->defer_bodies = true; }

void secure__open_body(rpc__encr_ctx_t* ctx, const rpc__pkt_t* pkt, unsigned long n, unsigned char* dst) {
  namespace secure = corvane::secure;
  secure__session_t* s = secure__session_of(ctx);
  const unsigned char* body = wire::bytes(pkt) + wire::kHeaderSize;
  if (s == nullptr || !s->defer_bodies || secure::batch_opened(pkt, s)) {
    std::memcpy(dst, body, n);
    return;
  }
  const unsigned char* trailer = wire::bytes(pkt) + secure::sealed_length(pkt);
  secure::CipherJob job{secure::CipherWork::kOpen, nullptr, body, dst, n, nullptr, {}, s->recv_key};
  secure::chachapoly_nonce(corvane::bytes::load64_le(trailer + secure::kCounterAt), job.nonce);
  secure::cipher_run(job);
}
