// The transfer protocol of `corvane send`, `corvane listen` and `corvane
// demo`: one body moved whole, in fragments, from a sender to a listener over
// the packet layer.
//
// Packets
// -------
// Every packet is an 80-byte header and a body. All packets of one transfer
// carry the same activity UUID (actuid), fresh from uuid__gen, and the
// transfer interface kTransferInterface (if_id, if_vers 1). Multi-byte fields
// of a body are in the byte order of the packet's sender, as the header's drep
// names it; a reader reverses them when that int_rep differs from its own.
//
//   request (sender to listener): one fragment of a call, cut with
//     rpc__fill_frag. seq is the call number, fragnum the fragment number
//     within the call (from 0), opnum kOpAnnounce, kOpData or kOpClose, ahint
//     the low 16 bits of the serial of the blast that carried it. Flags 0x04
//     (fragment), 0x02 on the call's last fragment, and kFlagWantFack on the
//     last fragment of each blast.
//   fack (listener to sender): the state of one call's fragment list, sent
//     for every request that asks for it and once more when the call's list
//     becomes complete. Header fields seq, fragnum, opnum and ahint echo the
//     request that caused it. Body: FackBody below.
//   response (listener to sender): the end of a transfer, after the closing
//     call completed and the body's digest was checked. Body: ResponseBody.
//     Sent again for every later request of the activity that asks for a fack.
//   ack (sender to listener): the response has arrived; the listener may
//     forget the activity.
//   reject (listener to sender): the listener refuses the activity; the body
//     status (4 bytes) says why. See the kStatus* values.
//   quit (sender to listener): the sender gave up (interrupt); the listener
//     drops the activity.
//
// Calls and fragment numbers
// --------------------------
// Fragment numbers are 16 bits wide and a fragment list counts them as signed
// values, so one list holds at most 32767 fragments; a 64 MiB body needs more
// than 71000 fragments of 944 bytes. A transfer is therefore a sequence of
// calls, each its own fragment list:
//
//   call 0, opnum kOpAnnounce: one fragment whose body is the announcement
//     (AnnounceBody): the body's length, the fragment size, the fragments
//     per call and the number of data calls N.
//   calls 1..N, opnum kOpData: call c carries body bytes
//     [(c-1)*S, min(length, c*S)) where S = fragment size * fragments per
//     call. N = max(1, ceil(length / S)); an empty body is one call with one
//     empty fragment.
//   call N+1, opnum kOpClose: one fragment whose body (CloseBody) repeats
//     the length and gives the MD4 digest of the whole body. The sender
//     digests the body as it reads it, call by call, so the digest comes last.
//
// The sender works on one call at a time and starts call c+1 only when a fack
// has shown call c complete, so the listener holds one fragment list per
// transfer. The listener reassembles each complete list and digests the body
// call by call; when the closing call arrives it answers with the response:
// body status 0 when length and digest match its own, kStatusDigestMismatch
// otherwise.
//
// Fragment size: socket__max_pkt_size of the family, less the 80-byte header,
// less the trailer of the encryption type in use, so that every datagram,
// trailer included, fits the family's largest packet (944 bytes plain, 928
// with the integrity trailer, over the Internet family).
//
// Blasts, acknowledgements and resends
// ------------------------------------
// The sender sends a call's fragments in blasts of rpc__blast_t.pkts_per_blast
// fragments, the last one flagged kFlagWantFack. It keeps no more fragments
// in flight (in blasts not yet answered) than the window of the latest fack
// (kInitialWindow before the first), and never sends a fragment kFackMaskBits
// or more beyond the first fragment not yet known to have arrived, so that
// every fack's mask covers all fragments in flight. Each fack that answers a
// full blast goes through rpc__process_fack with rcvd = the fack's consec and
// curr = the blast's first fragment; facks that answer a shorter blast (the
// tail of a call, a time-out probe) are not fed to it, since a blast of fewer
// than pkts_per_blast fragments can never reach curr + pkts_per_blast - 1 and
// would always count as bad.
//
// A fack answering blast s means every fragment sent in blast s or earlier
// that it does not report has been lost: those are sent again first in the
// next blasts (each one counted in rpc__stats.frag_resends). When no fack
// comes within the retransmission time-out (from the measured round trip,
// kMinRtoNs..kMaxRtoNs, doubled after each time-out), the sender sends a probe:
// the first fragment not known to have arrived (or the call's last fragment,
// when all are known), alone and asking for a fack. The sender gives up when
// the listener has said nothing at all for kFirstAnswerNs before its first
// answer, or for kSilenceNs later.
//
// Integrity
// ---------
// With --integrity both ends register encryption type kIntegrityType, whose
// 16-byte trailer is the MD4 digest of the packet as sent (header, body). A
// packet whose trailer does not match is dropped on receipt. It guards against
// accidental corruption only: anybody can compute the trailer. A listener
// with --integrity rejects unprotected requests, one without it rejects
// protected ones, both with kStatusWrongAuthType; a sender with --integrity
// ignores unprotected facks and responses.
#ifndef CORVANE_TOOLS_TRANSFER_H
#define CORVANE_TOOLS_TRANSFER_H

#include <corvane/corvane.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace corvane::tool::transfer {

// ------------------------------------------------------------------ wire

// Request flag: the last fragment of a blast; answer with a fack.
constexpr std::uint8_t kFlagWantFack = 0x08;

constexpr std::uint16_t kOpAnnounce = 0;
constexpr std::uint16_t kOpData = 1;
constexpr std::uint16_t kOpClose = 2;
constexpr std::uint32_t kTransferIfVers = 1;

// The transfer interface's UUID, as its text form reads.
constexpr uuid_t kTransferInterface = {0x5a3c9e01, 0x7d42, 0, 0x02, {0x7f, 0x00, 0x00, 0x01, 0x63, 0x76, 0x6e}};

constexpr std::uint32_t kAnnounceCall = 0;
// Fragments per data call: several calls keep each list far below 32767.
constexpr std::uint32_t kFragsPerCall = 2048;
constexpr std::uint32_t kMaxFragsPerCall = 32767;

// Fack body, kFackBodySize bytes:
//   0  u16  consec: the largest n such that fragments 0..n of the call have
//           all arrived, 0xFFFF when fragment 0 has not (the rcvd of
//           rpc__process_fack)
//   2  u8   kFackAsked when a request flagged kFlagWantFack caused the fack,
//           0 for the fack that reports a list just completed
//   3  u8   0
//   4  u16  window: fragments the listener can hold unread (its socket's
//           receive buffer over what one datagram takes of it)
//   6  u16  0
//   8  32   mask: bit i (byte i / 8, bit i % 8 from the least significant)
//           set when fragment consec + 1 + i (mod 2^16) has arrived
constexpr std::size_t kFackMaskBits = 256;
constexpr std::size_t kFackBodySize = 8 + kFackMaskBits / 8;
constexpr std::uint8_t kFackAsked = 1;
constexpr std::uint16_t kFackNone = 0xFFFF;

struct FackBody {
  std::uint16_t consec;
  std::uint8_t asked;
  std::uint16_t window;
  std::uint8_t mask[kFackMaskBits / 8];
};

// Announcement body, kAnnounceBodySize bytes:
//   0  u64  length of the body in bytes
//   8  u32  number of data calls N
//  12  u16  fragment body size
//  14  u16  fragments per data call (1..32767)
constexpr std::size_t kAnnounceBodySize = 16;

struct AnnounceBody {
  std::uint64_t length;
  std::uint32_t calls;
  std::uint16_t frag_size;
  std::uint16_t frags_per_call;
};

// Closing body, kCloseBodySize bytes:
//   0  u64  length of the body in bytes
//   8  16   MD4 digest of the body
constexpr std::size_t kCloseBodySize = 24;

struct CloseBody {
  std::uint64_t length;
  unsigned char digest[16];
};

// Response body, kResponseBodySize bytes:
//   0  u32  body status (rpc__set_pkt_body_st): 0 when the listener's length
//           and digest match the closing call's
//   4  u32  duplicate fragments the listener received over the transfer
//   8  u64  bytes the listener reassembled
//  16  16   the listener's MD4 digest of them
constexpr std::size_t kResponseBodySize = 32;

struct ResponseBody {
  status_t status;
  std::uint32_t dups;
  std::uint64_t length;
  unsigned char digest[16];
};

// Status values carried in response and reject bodies, and reported locally.
constexpr status_t kStatusBadOpnum = 0x1C010002;          // "operation number out of range"
constexpr status_t kStatusUnknownInterface = 0x1C010003;  // "unknown interface"
constexpr status_t kStatusNotInCall = 0x1C010008;         // "not in call"
constexpr status_t kStatusProtocolError = 0x1C01000B;     // "protocol error"
constexpr status_t kStatusDigestMismatch = 0x1C01000F;    // "bad packet"
constexpr status_t kStatusBusy = 0x1C010014;              // "server is too busy to handle call"
constexpr status_t kStatusWrongAuthType = 0x1C010019;     // "invalid authentication type"

// Body encoding in the local byte order; decoding given the packet's drep
// byte 4 (the sender's int_rep in its high nibble). Decoders read exactly the
// body size and are given at least that many bytes.
void encode_fack(const FackBody& f, unsigned char* out);
FackBody decode_fack(const unsigned char* in, std::uint8_t drep0);
void encode_announce(const AnnounceBody& a, unsigned char* out);
AnnounceBody decode_announce(const unsigned char* in, std::uint8_t drep0);
void encode_close(const CloseBody& c, unsigned char* out);
CloseBody decode_close(const unsigned char* in, std::uint8_t drep0);
void encode_response(const ResponseBody& r, unsigned char* out);
ResponseBody decode_response(const unsigned char* in, std::uint8_t drep0);

// Data calls of a body: max(1, ceil(length / (frag_size * frags_per_call))).
std::uint32_t data_calls(std::uint64_t length, std::uint32_t frag_size, std::uint32_t frags_per_call);

// ------------------------------------------------------------------ timing

constexpr std::uint16_t kInitialBlast = 32;
constexpr std::uint16_t kInitialWindow = 64;
// What one datagram of a full fragment takes of a receive buffer, with the
// system's bookkeeping; rounded up.
constexpr std::uint32_t kBufferPerDatagram = 3072;
constexpr std::int64_t kMinRtoNs = 5'000'000;
constexpr std::int64_t kMaxRtoNs = 1'000'000'000;
constexpr std::int64_t kFirstAnswerNs = 3'000'000'000;
constexpr std::int64_t kSilenceNs = 10'000'000'000;
// A listener drops a transfer it has heard nothing of for this long, and
// keeps a finished one this long for repeated responses.
constexpr std::int64_t kSessionIdleNs = 10'000'000'000;
constexpr std::int64_t kLingerNs = 2'000'000'000;

// ------------------------------------------------------------------ integrity

constexpr std::uint32_t kIntegrityType = 1;
constexpr std::uint32_t kIntegrityTrailer = 16;

// Registers the integrity encryption type; returns the registration status.
status_t register_integrity();
// The context a sender passes to rpc__sendto for protected packets.
rpc__encr_ctx_t* integrity_context();

// ------------------------------------------------------------------ ends

// Switches shared by both ends.
struct Options {
  bool trace = false;
  bool log = false;
  bool stats = false;
  bool lossy = false;
  bool integrity = false;
};

// Takes one of --trace, --log, --stats, --lossy, --integrity into *o;
// false for any other argument.
bool take_option(const char* arg, Options* o);

// The help lines of those options.
extern const char kOptionsHelp[];

// Sets the library's switches and registers what the options ask for.
// Returns 0 or the status of a failed registration.
status_t apply_options(const Options& o);

// After the work: the packet log and the statistics when asked for.
void finish_options(const Options& o);

// Parses a socket name with the default port kDefaultPort when it names none.
constexpr int kDefaultPort = 5135;
status_t parse_name(const char* text, rpc__addr_t* out);

// "ip:#127.0.0.1[5135]" for an address, into buf.
void numeric_name(const rpc__addr_t& a, char* buf, std::size_t size);

// A UDP socket bound to a (port 0: a free one), with large socket buffers.
// Returns the descriptor or -1 with errno set. *bound receives the address
// actually bound.
int open_socket(const rpc__addr_t& a, rpc__addr_t* bound);

// Where the sender's body comes from: a file read with pread, or (fd -1) the
// generated default data, which depends only on the offset.
struct BodySource {
  int fd;
  std::uint64_t length;
};
// Copies body bytes [offset, offset + n) to out; false when the file could
// not be read (errno set).
bool read_body(const BodySource& b, std::uint64_t offset, std::size_t n, unsigned char* out);

constexpr std::uint64_t kDefaultBodyLength = 1 << 20;

// A byte count with an optional binary suffix k, M or G ("5M" is 5 MiB).
bool parse_size(const char* text, std::uint64_t* out);

// What a send, listen or demo command line says. Options stand before the
// operands or among them, up to a "--".
struct CommandLine {
  Options opt;
  const char* operands[2] = {nullptr, nullptr};
  int operand_count = 0;
  std::uint64_t size = kDefaultBodyLength;  // --size N
  bool sized = false;
  const char* output = nullptr;  // --output FILE
  bool once = false;             // --once
};

// The options a command takes beside the shared switches.
enum CommandOption : unsigned { kSizeOption = 1, kOutputOption = 2, kOnceOption = 4 };

// Parses argv[1..] for the command cmd ("send", ...), taking the options in
// `accepted` and at most max_operands operands (at most 2). On bad usage it
// says why, naming the command, and returns false.
bool parse_command_line(const char* cmd, int argc, char** argv, unsigned accepted, int max_operands,
                        CommandLine* out);

// Owns a descriptor; for the callers of the two ends, never inside them.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Opens FILE as a body (path null: the generated default of length bytes).
// Returns 0, or errno of the failure with *what naming it.
int open_body(const char* path, std::uint64_t length, UniqueFd* fd, BodySource* out, const char** what);

// The sender. The caller owns the socket and the body's descriptor.
struct SendSetup {
  int sock;
  rpc__addr_t peer;
  const char* peer_name;
  BodySource body;
  bool progress;  // print progress lines
  Options options;
};
// Runs the transfer inside a cleanup handler, prints the summary line on
// standard output and returns the exit status: 0 only when the listener's
// digest matched.
int run_sender(const SendSetup& s);

struct ListenSetup {
  int sock;
  const char* name;  // printed in messages
  int output_fd;     // each body is written to it from offset 0, or -1
  bool once;         // end after the first transfer
  bool progress;     // print progress lines
  Options options;
};
// Serves transfers inside a cleanup handler; with once, returns after the
// first (0 when its digest matched); otherwise runs until interrupted.
int run_listener(const ListenSetup& s);

}  // namespace corvane::tool::transfer

#endif
