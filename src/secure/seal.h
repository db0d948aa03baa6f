// The cipher's work on one packet, split from the session's bookkeeping so
// that the jobs of a batch may run on several threads at once (cipher_pool.h):
// a job reads only its own fields and the bytes they point at, and writes
// only its output (and tag).
//
// Sealing ahead of the send: seal_prepare, on the thread of control, takes
// the packet's counter and writes its header's stamps and its trailer but
// for the tag; the job then encrypts the body from where it lies into the
// packet and writes the tag. The packet is sent with the session's sealed
// context (secure__sealed_context).
#ifndef CORVANE_SECURE_SEAL_H
#define CORVANE_SECURE_SEAL_H

#include <corvane/secure.h>

#include <cstddef>
#include <cstdint>

#include "secure/noise_cipher.h"

namespace corvane::secure {

enum class CipherWork : std::uint8_t {
  kSeal,  // the AEAD's encryption of in into out, header as associated data, the tag
  kOpen,  // the AEAD's cipher alone over in into out: a body whose tag was checked
  kCheck,  // the AEAD's check of tag over header and in, then, when good, its cipher into out
};

struct CipherJob {
  CipherWork work;
  const unsigned char* header;  // kSeal: the associated data, rpc__pkt_hdr_size bytes
  const unsigned char* in;
  unsigned char* out;
  std::size_t len;
  unsigned char* tag;  // kSeal: in the trailer; kCheck: the tag to check
  std::uint8_t nonce[kNonceLen];
  const std::uint8_t* key;
  std::uint8_t* verdict;  // kCheck: set to 1 when the tag was good, else 0
};

// Prepares the sealing of pkt, whose body (header length bytes, and the
// 24-byte extension when flagged) is to be read from body. False with *st
// secure__exhausted when the counter is spent.
bool seal_prepare(secure__session_t* s, rpc__pkt_t* pkt, const unsigned char* body, CipherJob* job, status_t* st);

// The cipher's work of a prepared job.
void cipher_run(const CipherJob& job);

}  // namespace corvane::secure

#endif
