// The sending end: moves one body to a listener and says how it went. It
// prints nothing; the caller maps the summary to messages and exit codes.
#ifndef CORVANE_TRANSFER_SENDER_H
#define CORVANE_TRANSFER_SENDER_H

#include <corvane/corvane.h>

#include <cstdint>

#include "transfer/progress.h"
#include "transfer/protocol.h"
#include "transfer/secure_session.h"
#include "transfer/source.h"

namespace corvane::transfer {

struct SendConfig {
  int sock;  // owned by the caller
  rpc__addr_t peer;
  BodySource body;
  bool integrity;
  std::uint32_t frags_per_call;  // proposed; 0: kMaxFragsPerCall
  ProgressPrinter progress;      // null: no progress report
  std::uint32_t frag_size;       // proposed; 0: what the path carries
  const SendSecure* secure;      // keys: the handshake, every packet protected; null: plain
};

enum class SendResult : std::uint8_t {
  kOk,              // the listener stored the body and its digest matched
  kSetupFailed,     // no packet size for the family, or the body too large
  kReadFailed,      // the body could not be read (cause: errno)
  kNoAnswer,        // nothing heard within kFirstAnswerNs
  kStopped,         // the listener fell silent for kSilenceNs
  kRejected,        // refused (status)
  kProtocolError,   // the listener's answers made no sense (status)
  kDigestMismatch,  // the listener's digest or length differs
  kStoreFailed,     // the listener could not store the body (cause: its errno)
  kFault,           // a fault ended it (status: the fault's)
  kPeerGone,        // the listener's host reported its port closed (kPeerGoneNs, nothing heard)
};

struct SendSummary {
  SendResult result;
  status_t status;
  std::uint32_t cause;
  std::uint64_t bytes;
  std::uint64_t fragments;  // body fragments, each counted once
  std::uint64_t datagrams;  // requests sent
  std::uint64_t blasts;     // runs of fragments, each ended by a request for an acknowledgement
  std::uint64_t resends;
  std::uint64_t timeouts;
  std::uint64_t acks;     // acknowledgements taken
  std::uint32_t dups;     // duplicate fragments the listener counted
  std::uint32_t ignored;  // replies ignored: other peers, activities, calls, forgeries
  std::uint32_t corrupt;  // replies that failed the integrity check
  std::uint32_t frag_size;
  std::uint32_t frags_per_call;
  std::int64_t elapsed_ns;
  std::uint32_t unreachable;  // ICMP port unreachable reports about the listener
  bool secure;                // the transfer ran with keys
  // The body's digest once it was read whole (digest_known), and the name
  // the listener said it stored the body under ("" when it said none).
  bool digest_known;
  unsigned char digest[16];
  char stored_name[kMaxNameLen + 1];
  // Bytes of the body the listener held from an earlier transfer and this
  // one did not send (the digest of that prefix was the file's); 0: none.
  std::uint64_t resumed_at;
  // The socket's send and receive buffers: asked for and obtained (bytes;
  // obtained < requested when the system capped them).
  std::uint64_t sndbuf_requested;
  std::uint64_t sndbuf_obtained;
  std::uint64_t rcvbuf_requested;
  std::uint64_t rcvbuf_obtained;
};

// Runs the transfer inside a cleanup handler; returns the result, also in
// out->result.
SendResult run_send(const SendConfig& c, SendSummary* out);

}  // namespace corvane::transfer

#endif
