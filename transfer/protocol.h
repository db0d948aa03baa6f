// The transfer protocol, version 2: one body moved whole, in fragments, from
// a sender to a listener over the packet layer. This header is the one
// description of it; the codecs (codec.h) read and write exactly what it says.
//
// Packets
// -------
// Every packet is an 80-byte header and a body. All packets of one transfer
// carry the same activity UUID (actuid), fresh from uuid__gen, and the
// transfer interface kTransferInterface with if_vers kTransferIfVers. The
// header's seq is the call number. Multi-byte fields of a body are in the
// byte order of the packet's sender, as the header's drep names it.
//
//   request (sender to listener): one fragment of a call. opnum kOpAnnounce,
//     kOpData or kOpClose; fragnum the fragment number within the call (from
//     0); ahint the low 16 bits of the datagram's transmit serial (1, 2, ...
//     over the transfer, a fresh one for every datagram sent, resends
//     included). Flags 0x04 (fragment) always, 0x02 on the call's last
//     fragment, kFlagWantAck when the sender asks for an acknowledgement.
//     server_boot: 0 in the announcement; in every later packet of the
//     activity, the cookie the grant carried.
//   fack (listener to sender): the acknowledgement of one call (AckBody).
//     Header seq, opnum, fragnum and ahint echo the request that caused it.
//   response (listener to sender): the end of the transfer (ResponseBody),
//     after the closing call completed, the digest was checked and the body
//     stored; or earlier, when the listener could not store the body. Sent
//     again for every later request of the activity that asks for an
//     acknowledgement during the linger.
//   ack (sender to listener): the response has arrived.
//   reject (listener to sender): the activity is refused; the body status (4
//     bytes) says why, one of the kStatus* values.
//   quit (sender to listener): the sender gave up; the listener drops it.
//
// Every reply of an activity carries in server_boot the activity's cookie,
// 32 random bits (never 0) the listener draws when it opens the activity.
//
// Calls
// -----
//   call 0, opnum kOpAnnounce: one fragment, the announcement (AnnounceBody):
//     the body's length, the fragment size and fragments per call the sender
//     proposes, and the body's file name (a sender names generated data as
//     the listener would: "corvane-" and the activity's hexadecimal digits,
//     so that its announcement is no smaller than the grant). A proposal
//     below kDefaultFragSize (less the trailer with --integrity) is refused
//     (kStatusProtocolError). The listener answers with an
//     acknowledgement of call 0 that carries the grant: the fragment size
//     (at most the proposal) and fragments per call (at most the proposal,
//     limited by what it will buffer for one activity). Every later call is
//     cut to the grant. Every peer accepts kDefaultFragSize (less the
//     trailer with --integrity). The sender proposes the largest fragment
//     its path carries: the route's MTU to the listener less the IP and UDP
//     headers, the packet header and the trailer, at most a datagram of
//     kMaxDatagram bytes and never below the default; the listener grants
//     at most what it takes (kMaxDatagram a datagram, or less if set so).
//   calls 1..N, opnum kOpData: call c carries body bytes [(c-1)*S,
//     min(length, c*S)) where S = frag_size * frags_per_call of the grant;
//     N = max(1, ceil(length / S)); an empty body is one call with one empty
//     fragment.
//   call N+1, opnum kOpClose: one fragment (CloseBody): the length again and
//     the body digest (below, beside CloseBody) of the whole body.
// A call holds at most kMaxFragsPerCall fragments (16-bit numbering, counted
// as signed). The listener holds the calls from the first incomplete one up
// to kOpenCalls of them (AckBody.calls_open): a sender may send fragments of
// call c + k only for k < calls_open. This version's listener holds two: the
// first incomplete call c and c + 1 (a data call or the closing call), each
// acknowledged with its own cumulative point and ranges, and ignores
// fragments of later calls. It digests and stores the body in order: c + 1
// waits until c is complete, then finishes at once if it is complete too (a
// closing call is acknowledged like a data call, early or not, and one that
// came early ends the transfer as soon as the last data call is complete;
// a sender whose closing call was acknowledged waits for the response while
// the body is stored, asking again from kAskAgainNs on at growing gaps,
// which are no time-outs and change nothing of the path model). Its grant lets
// two calls' buffers fit what it buffers for one activity, when the body
// needs two data calls or more, and cuts the body into calls of one size.
//
// Acknowledgements
// ----------------
// An acknowledgement's size does not grow with the window: a cumulative
// point (fragments 0..cum-1 of the call have arrived) and at most kMaxRanges
// ranges of fragments that arrived above it. The first range is the one that
// holds the fragment that caused the acknowledgement (when it lies above
// cum); then the ranges just below it, descending, up to half of kMaxRanges
// (what arrived since the last acknowledgement asked); then the rest in
// ascending order from cum (where resent fragments fill the oldest holes).
// Both ends keep this order through ack_ranges.h: the listener lists by it,
// the sender refuses a list out of it and reads from it what a full list
// leaves out.
// The listener sends one for every request flagged kFlagWantAck and one
// when a call becomes complete; a flagged request of the second call it
// holds, while the first has holes (a fragment above its cumulative point
// arrived, and the call is incomplete), brings one of the first call too,
// whose ranges are the lowest ones from its cumulative point (a sender with
// nothing of the first call left to send learns its holes from these). The
// echoed serial and fragment give the sender its round-trip and
// delivery-rate samples. The window is what the listener will take in flight
// from this activity, in fragments, from its receive buffer.
//
// Sending
// -------
// Where the listener's grant says it holds two calls (calls_open 2), the
// sender keeps the call after the first incomplete one open as well: its
// fragments go once every fragment of the first has gone at least once,
// lost ones of either call before new ones, and each acknowledgement speaks
// only for the call it names. When the first call is complete, the second
// becomes the first and the one after it opens, so no call boundary leaves
// the path empty. With calls_open 1 the calls go one at a time.
// The sender keeps at most min(window of the path model, listener's window)
// fragments outstanding: sent, not known to have arrived, not declared lost.
// Transmit serials are 64-bit at the sender (the wire carries their low 16
// bits, widened against the latest sent), so no transfer outlives them.
// A fragment is lost only when an acknowledgement shows it missing (below
// its highest run, outside what a full list of runs leaves out) and a
// fragment sent after it is known to have arrived (a fragment sent twice
// counts only by the serial echoed), and either
//   - that one went the reorder allowance (kReorderAllowance serials to
//     begin with) or more after it: the count of later arrivals that
//     reordering alone seldom reaches, so a loss shows within a few
//     fragments on a path that keeps order; or
//   - the reorder delay (kLossDelayEighths/8 of the larger of the smoothed
//     and the latest round trip to begin with, at least kMinLossDelayNs) has
//     passed since its send: a time, not a count, so that a path that
//     reorders by a fraction of its round trip still finds its losses (the
//     time threshold of QUIC's recovery and RACK).
// A fragment taken for lost that an acknowledgement shows arrived by the copy
// taken for lost (not yet sent again, or shown arrived sooner after the resend
// than the smallest round trip: the resend cannot have arrived yet) was only
// overtaken: the allowance grows toward the distance it was overtaken by (at
// most twofold each time: that distance is measured to the highest serial
// arrived when the news came, an upper bound, and one stray late arrival must
// not leave every loss to the delay), the delay by kReorderEighthsStep
// eighths up to kMaxReorderEighths, so that a
// reordering path stops paying resends for fragments that arrive; the path
// model does not count such losses as congestion.
// Lost fragments are sent again before new ones. The retransmission
// time-out is the smoothed round trip plus the larger of four times its
// variation and half of it, at most kMaxRtoNs and at least its floor: the
// smallest round trip, plus the larger of the acknowledgement delay's peak
// over the last kAckDelayWindowNs and its mean plus four times its
// variation, plus kRtoGranularityNs (the acknowledgement delay being what a
// round trip takes beyond the smallest: the listener's holding, a busy
// host's scheduling stalls). A floor of fixed time would be too long for a
// fast path and too short for a stalled host; one measured from the path
// lets neither a stall pass for a loss nor a loss wait long. Before the first
// round-trip sample the time-out is kInitialRtoNs. It is counted from the
// last acknowledgement that showed progress. When it expires nothing is
// declared lost: the sender probes, sending again at once (past the window
// and the pacing) the oldest fragment outstanding and the newest, each
// flagged kFlagWantAck; the newest, since an acknowledgement shows nothing
// above the run of the fragment that caused it. With nothing outstanding and
// the closing call's fragment known arrived, the probe is that fragment,
// until the response comes. Each time-out in a row doubles the next one's
// wait (up to kMaxRtoNs, before the first sample up to kMaxFirstRtoNs) and
// adds up to half of it again at random (drawn from the system's random
// source at each time-out), so that the tries of a row keep no period a
// periodic outage could share; an acknowledgement that shows progress ends
// the row. Before the first sample the first answer's wait (kFirstAnswerNs)
// holds four or five tries. Only the kPersistentTimeouts-th time-out of a
// row and those after it, a persistent silence, and only once a round trip
// was measured, drop the path model's window to its floor until an
// acknowledgement shows progress, which gives the window back: an outage is
// no narrower path, and what a silence lost is not counted as congestion.
// The sender asks for an acknowledgement every few fragments (a quarter of the window, at most
// kMaxAckEvery), after kAckIntervalNs without one asked, and on the last
// fragment it can send for now. It gives up when the listener said nothing
// for kFirstAnswerNs before its first answer, or for kSilenceNs later, or
// when the listener's host reported its port closed (ICMP port unreachable)
// and nothing was heard for kPeerGoneNs since. A sender that stops on its
// own while the listener holds the activity (the body cannot be read, the
// grant makes no sense) sends a quit.
//
// The listening end under hostile peers
// --------------------------------------
// A datagram's source address proves nothing until the source echoes the
// activity's cookie: until then the listener sends an activity's peer no
// more bytes (header, body and trailer) than the peer sent it, over the
// whole activity, and a source without an activity no more than the one
// request it answers (a request of fewer than 4 body bytes draws no reject);
// replies beyond that are not sent. A request of the activity that carries
// the cookie validates it, and lifts the bound.
// Activities are found by their UUID in constant time (a keyed hash).
// The table holds max_transfers activities under way and as many lingering;
// when it is full, the one that finished first gives way to a newcomer.
// While a newcomer was refused for want of a place in the last 2 s, an
// activity that took in fewer than 64 KiB of new fragments over its last 2 s
// is dropped, and a source address (without the port) that holds half the
// places or more gets no new one unless it was that newcomer's own address.
// The listener refuses at once the announcement of any of the latest 1024
// activities it forgot, and never stores again a body it stored (the same
// activity, length and digest) while it runs: when such a closing call
// arrives, the listener rejects it (kStatusNotInCall) and drops the
// activity. It remembers the bodies in a fixed filter (no forgetting; a new
// body is taken for one stored with a chance that grows as the filter fills,
// 1.8 % after four million bodies). Activity UUIDs carry no usable time
// (their time stamp saturated long ago and then counts on from where the
// last generation left off), so nothing is decided by their time.
//
// Success
// -------
// The sender reports success only for a response to its own closing call
// (seq N+1) of its own activity, from the address it sent to, whose status
// is 0 and whose length and digest equal what it sent. The listener answers
// status 0 only after every byte was written, flushed and (for a file)
// renamed into place, and only with its length and digest equal to the
// closing call's; else it answers kStatusDigestMismatch. So a status-0
// response with another length or digest comes from no honest listener: the
// sender ignores it (counted) and waits for the real answer. Replies from
// any other address, and of other activities, are ignored the same way.
//
// Integrity
// ---------
// With --integrity both ends register kIntegrityType, whose 16-byte trailer
// is the MD4 digest of the packet as sent (header, body). A packet whose
// trailer does not match, or whose length field reaches into its trailer, is
// dropped. It guards against accidental corruption only. A listener with
// --integrity rejects unprotected requests, one without it rejects protected
// ones, both with kStatusWrongAuthType; a sender with --integrity ignores
// everything unprotected except a reject.
//
// Secure transfers
// ----------------
// With keys (listen --key --authorized, send --key --peer) the transfer runs
// over a Noise_IK_25519_ChaChaPoly_BLAKE2b handshake and every later packet
// is protected by the packet protection (include/corvane/secure.h),
// registered as encryption type kSecureType. The prologue of the handshake
// is kSecurePrologue followed by the activity UUID's 16 bytes in canonical
// order (time_high, time_low, reserved big-endian, then family and the 7
// host bytes): a handshake belongs to its activity and no other.
//   initiation (sender to listener): the request of call 0, opnum
//     kOpAnnounce, fragment 0 and last, auth_type kHandshakeAuth (a number
//     that no encryption type of the packet layer has: the packet layer
//     passes it through untouched), no trailer. Its body is IK message 1
//     (e, es, s, ss: kFirstMessageOverhead bytes and the payload), whose
//     payload is a TAI64N time stamp (kTai64nLen bytes) and the
//     announcement (AnnounceBody, in the header's byte order).
//   grant (listener to sender): the fack of call 0, auth_type
//     kHandshakeAuth, no trailer, its body IK message 2 (e, ee, se:
//     kSecondMessageOverhead bytes and the payload), whose payload is the
//     acknowledgement of call 0 (AckBody) with the grant.
// Both ends then Split: the sender sends with the first key, the listener
// with the second, each opening one session of the packet protection. Every
// other packet of the activity, both ways, is protected with it: the header
// in the clear and authenticated, the body encrypted, a trailer of
// kSecureTrailer bytes (receiver index, counter, tag). A resent fragment is
// a new packet with the next counter.
// The listener refuses, opening nothing (no slot, no file, no grant) and
// answering nothing, an initiation that is not one of the protocol (a bad
// tag, a wrong length), from a key not in its authorized list, or whose
// time stamp is not later than the last it accepted from that key. It reads
// at most kHandshakeBurst initiations in a row from one IPv4 source, and
// kHandshakeRate a second after that, and kHandshakeGlobalRate a second
// from all sources together (kHandshakeGlobalBurst in a row): checked
// before any X25519 work, so a flood of initiations costs it little. While
// the rate of all sources ran dry less than kCookieLoadNs ago (under load)
// it reads only initiations whose server_boot echoes the cookie of their
// source (4 bytes of a keyed hash of the address, port and the
// kCookiePeriodNs period, this one or the one before, never 0), outside the
// rate of all sources; any other initiation gets the cookie: a fack of call 0
// of kHandshakeAuth with an empty body and the cookie in server_boot,
// smaller than the initiation. A sender sends its initiation again at once
// with a new cookie in server_boot (the handshake does not cover the
// header's server_boot, so the message is the same). A
// repeated initiation of an activity under way (its bytes the same as the
// first's) gets the same grant again, without a new handshake. Once the
// handshake holds, a refusal of the announcement (busy, a bad name) is an
// unprotected reject, as without keys. A listener with keys answers no other
// unprotected request (kStatusWrongAuthType); a sender with keys takes no
// unprotected reply but a cookie, a grant and, before the grant, a reject.
#ifndef CORVANE_TRANSFER_PROTOCOL_H
#define CORVANE_TRANSFER_PROTOCOL_H

#include <corvane/corvane.h>

#include <cstddef>
#include <cstdint>

namespace corvane::transfer {

// 3: the body digest is XXH3-128 (2 and before: MD4).
constexpr std::uint32_t kTransferIfVers = 4;
// The transfer interface's UUID.
constexpr uuid_t kTransferInterface = {0x5a3c9e01, 0x7d42, 0, 0x02, {0x7f, 0x00, 0x00, 0x01, 0x63, 0x76, 0x6e}};

constexpr std::uint8_t kFlagWantAck = 0x08;

constexpr std::uint16_t kOpAnnounce = 0;
constexpr std::uint16_t kOpData = 1;
constexpr std::uint16_t kOpClose = 2;

constexpr std::uint32_t kAnnounceCall = 0;
constexpr std::uint32_t kMaxFragsPerCall = 32767;
// The fragment size every peer accepts: the Internet family's largest packet
// (1024 bytes) less the header.
constexpr std::uint32_t kDefaultFragSize = 944;
// The largest datagram of a transfer (header, fragment, trailer) where both
// ends agree and the path carries it.
constexpr std::uint32_t kMaxDatagram = 8192;
constexpr std::uint32_t kOpenCalls = 2;

// Announcement body, 30 + name_len bytes:
//   0  u64  length of the body in bytes
//   8  u16  fragment size proposed (1..65535)
//  10  u16  fragments per call proposed (1..kMaxFragsPerCall)
//  12  u16  name_len (0..kMaxNameLen): bytes of the file name that follow
//  14  u16  flags: kAnnounce* (others must be 0)
//  16  u16  mode: the file's permission bits (with kAnnounceHasMeta; <= 07777)
//  18  u32  nanoseconds of the file's modification time (< 10^9)
//  22  i64  seconds of the file's modification time (since the epoch)
//  30  name_len bytes: the body's file name (no NUL); 0 for generated data
// The fields a sender does not fill are 0. (Version 3 of the interface
// carried only the first 14 bytes and the name.)
constexpr std::size_t kAnnounceFixedSize = 30;
constexpr std::size_t kMaxNameLen = 255;
constexpr std::uint16_t kAnnounceHasMeta = 0x0001;   // mode and time are the file's
constexpr std::uint16_t kAnnounceTree = 0x0002;      // the body is a stream of a tree's entries
constexpr std::uint16_t kAnnounceNoResume = 0x0004;  // the sender takes no stored prefix
constexpr std::uint16_t kAnnounceFlags = kAnnounceHasMeta | kAnnounceTree | kAnnounceNoResume;
struct AnnounceBody {
  std::uint64_t length;
  std::uint16_t frag_size;
  std::uint16_t frags_per_call;
  std::uint16_t name_len;
  char name[kMaxNameLen + 1];  // NUL-terminated copy
  std::uint16_t flags;
  std::uint16_t mode;
  std::uint32_t mtime_nsec;
  std::int64_t mtime_sec;
};

// Acknowledgement body, kAckFixedSize + 4 * ranges bytes:
//   0  u32  window: fragments the listener takes in flight from the activity
//   4  u16  cum: fragments 0..cum-1 of the call have arrived
//   6  u16  ranges (0..kMaxRanges)
//   8  u16  granted fragment size
//  10  u16  granted fragments per call
//  12  u16  serial echoed (the ahint of the request that caused it)
//  14  u8   flags: kAckAsked (a request asked for it), kAckComplete
//  15  u8   calls_open (1..kOpenCalls)
//  16  ranges x (u16 start, u16 end): fragments start..end-1 arrived;
//      cum < start < end <= fragments of the call
constexpr std::size_t kAckFixedSize = 16;
constexpr std::size_t kMaxRanges = 16;
constexpr std::size_t kAckMaxSize = kAckFixedSize + 4 * kMaxRanges;

// The grant's offer, kOfferSize bytes after the ranges of an
// acknowledgement of call 0 (never of another call), when the listener
// holds a prefix of this body (the same name and length, and with keys the
// same sender's key) that a transfer abandoned earlier left:
//   0  u64  the prefix's length: a whole number of the granted calls, at
//           least kOpenCalls of them, fewer than the body's data calls
//   8  16   the body digest (as in CloseBody) of the prefix
// A sender whose file's prefix has that digest (and that announced no
// kAnnounceNoResume) starts at the call after the prefix; else at call 1,
// as without an offer. The listener tells which from the first data or
// closing fragment that arrives: of a call within the prefix, the transfer
// starts over (the prefix is dropped); of a later one, it resumed (its
// digest of the body reads the prefix from the file first), and calls
// within the prefix are complete. An acknowledgement of call 0 with any
// other number of bytes after its ranges, or an offer of length 0, is not
// one. With keys the grant's acknowledgement, offer included, is the
// payload of the handshake's second message. An offer makes the grant
// larger: to a source not proven yet it goes once the announcements heard
// outweigh it (a name of fewer than 10 bytes: at the second).
constexpr std::size_t kOfferSize = 24;
constexpr std::size_t kGrantMaxSize = kAckMaxSize + kOfferSize;
struct ResumeOffer {
  std::uint64_t length;
  unsigned char digest[16];
};
constexpr std::uint8_t kAckAsked = 1;
constexpr std::uint8_t kAckComplete = 2;
struct AckRange {
  std::uint16_t start;
  std::uint16_t end;
};
struct AckBody {
  std::uint32_t window;
  std::uint16_t cum;
  std::uint16_t ranges;
  std::uint16_t frag_size;
  std::uint16_t frags_per_call;
  std::uint16_t echo;
  std::uint8_t flags;
  std::uint8_t calls_open;
  AckRange range[kMaxRanges];
};

// Closing body, kCloseBodySize bytes:
//   0  u64  length of the body in bytes
//   8  16   the body digest: XXH3's 128-bit hash of the body (seed 0), in
//           its canonical form (big-endian)
// The digest guards against accidental corruption (a disk, a buffer, a bug
// at either end mangling bytes that a packet's checksum did not): for that a
// hash made for speed suffices, and XXH3 runs at memory speed where MD4 took
// more than half of each end's CPU. It does not stand against an adversary,
// and need not: a secure transfer authenticates every packet it carries, so
// a body altered on the way never reaches the digest. (Versions up to 2 of
// the interface carried MD4 here: hence kTransferIfVers 3.)
constexpr std::size_t kCloseBodySize = 24;
struct CloseBody {
  std::uint64_t length;
  unsigned char digest[16];
};

// Response body, kResponseBodySize bytes:
//   0  u32  body status (rpc__set_pkt_body_st): 0 when the body arrived whole
//           and is stored, else a kStatus* value
//   4  u32  cause: with kStatusStoreFailed, the listener's system error
//           number; else 0
//   8  u32  duplicate fragments the listener received
//  12  u32  0
//  16  u64  bytes the listener took in
//  24  16   the listener's body digest of them (as in CloseBody)
// and, when the body was stored under a name, a tail:
//  40  u16  name_len (1..kMaxNameLen)
//  42       the name the body was stored under (a base name, no NUL)
// A response of kResponseBodySize bytes names nothing (a body not stored,
// or not under a name: discarded, written through, or a listener before the
// tail). A sender shows the name only when it is one a listener takes as an
// announced name (valid_body_name).
constexpr std::size_t kResponseBodySize = 40;
constexpr std::size_t kResponseTailFixed = 2;
constexpr std::size_t kResponseMaxSize = kResponseBodySize + kResponseTailFixed + kMaxNameLen;
struct ResponseBody {
  status_t status;
  std::uint32_t cause;
  std::uint32_t dups;
  std::uint64_t length;
  unsigned char digest[16];
  std::uint16_t name_len;  // 0: no name
  char name[kMaxNameLen + 1];  // NUL-terminated
};

// Status values carried in response and reject bodies.
constexpr status_t kStatusBadOpnum = 0x1C010002;          // "operation number out of range"
constexpr status_t kStatusUnknownInterface = 0x1C010003;  // "unknown interface"
constexpr status_t kStatusNotInCall = 0x1C010008;         // "not in call"
constexpr status_t kStatusProtocolError = 0x1C01000B;     // "protocol error"
constexpr status_t kStatusDigestMismatch = 0x1C01000F;    // "bad packet"
constexpr status_t kStatusBusy = 0x1C010014;              // "server is too busy to handle call"
constexpr status_t kStatusWrongAuthType = 0x1C010019;     // "invalid authentication type"
constexpr status_t kStatusBadName = 0x1C010015;  // "string parameter longer than declared maximum length"
constexpr status_t kStatusStoreFailed = 0x1C0A000C;  // "file I/O error"
// A listener that keeps existing files (--no-clobber) found one of the name.
constexpr status_t kStatusNameExists = 0x000E0003;  // "name already exists"
// A tree (kAnnounceTree) announced to a listener that stores no tree: one
// without --dir.
constexpr status_t kStatusTreeNeedsDir = 0x000E0011;  // "illegal directory operation"

// ------------------------------------------------------------------ timing

constexpr std::uint32_t kReorderAllowance = 3;
// A fragment shown missing is lost this many eighths of the round trip
// (the larger of the smoothed and the latest) after its send, once one sent
// after it arrived; never sooner than kMinLossDelayNs. A round trip and an
// eighth: the arrival of a later fragment already says the round trip has
// passed, the eighth is room for a small reordering.
constexpr std::int64_t kLossDelayEighths = 9;
constexpr std::int64_t kMinLossDelayNs = 1'000'000;
// Each fragment found overtaken rather than lost widens the delay by this
// many eighths, up to two round trips (beyond that a loss waits longer than
// the time-out's own room).
constexpr std::int64_t kReorderEighthsStep = 2;
constexpr std::int64_t kMaxReorderEighths = 16;
// The time-out of this rank in a row, with no acknowledgement showing
// progress between, is a persistent silence: the window waits at its floor.
constexpr std::uint32_t kPersistentTimeouts = 2;
constexpr std::uint32_t kMaxAckEvery = 64;
constexpr std::int64_t kAckIntervalNs = 2'000'000;
// The timer's own resolution on a busy host: the time-out's floor adds it.
constexpr std::int64_t kRtoGranularityNs = 1'000'000;
// The acknowledgement delay's peak is the largest of about this long.
constexpr std::int64_t kAckDelayWindowNs = 10'000'000'000;
constexpr std::int64_t kMaxRtoNs = 1'000'000'000;
// Before the first answer: a round trip of a long path (some 200 ms) and a
// listener's first reply fit inside the first wait, and the backed-off
// waits stay at half a second (three quarters with the most spread) so that
// five or six tries fit in kFirstAnswerNs: a path that drops a good share
// of small datagrams (the lossy simulation's) still gets its first answer.
constexpr std::int64_t kInitialRtoNs = 250'000'000;
constexpr std::int64_t kMaxFirstRtoNs = 500'000'000;
constexpr std::int64_t kFirstAnswerNs = 3'000'000'000;
// A sender whose closing call was acknowledged asks again for the response
// after this long, then at twice the gap each time, up to kMaxRtoNs.
constexpr std::int64_t kAskAgainNs = 50'000'000;
constexpr std::int64_t kSilenceNs = 10'000'000'000;
// A sender ends when the listener's host has said for this long that nothing
// listens on its port (ICMP port unreachable), with nothing heard since.
constexpr std::int64_t kPeerGoneNs = 1'000'000'000;
// A listener drops an activity that made no progress (no new fragment) for
// this long, and remembers a finished one this long to answer it again.
constexpr std::int64_t kSessionIdleNs = 10'000'000'000;
constexpr std::int64_t kLingerNs = 3'000'000'000;

// ------------------------------------------------------------------ integrity

constexpr std::uint32_t kIntegrityType = 1;
constexpr std::uint32_t kIntegrityTrailer = 16;

// ------------------------------------------------------------------ secure

constexpr std::uint32_t kSecureType = 2;
constexpr std::uint8_t kHandshakeAuth = 3;
constexpr std::uint32_t kSecureTrailer = 28;  // secure__trailer_len
constexpr char kSecurePrologue[] = "corvane transfer 2";
// The largest trailer of any mode: buffers are sized for it.
constexpr std::uint32_t kMaxTrailer = kSecureTrailer;
constexpr std::uint32_t kHandshakeBurst = 32;
constexpr std::uint32_t kHandshakeRate = 16;
constexpr std::uint32_t kHandshakeGlobalBurst = 256;
constexpr std::uint32_t kHandshakeGlobalRate = 2000;
constexpr std::int64_t kCookieLoadNs = 1'000'000'000;
constexpr std::int64_t kCookiePeriodNs = 2'000'000'000;

}  // namespace corvane::transfer

#endif
