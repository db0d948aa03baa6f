// The sender's bookkeeping for the calls it may have open at once (one, or
// two where the listener holds the next call while the first is repaired),
// kept as one span of fragments: the first call's, then the second's. It
// tracks which fragments are outstanding, which arrived, which are lost and go again first, the
// round-trip estimate and time-out, when to ask for an acknowledgement and
// how long the listener has been silent. It sees events only (a fragment
// sent, an acknowledgement, a time-out, the clock passed in), never a socket,
// so tables of events can drive it. Plain data: it lives in a record that a
// fault may abandon at any point.
#ifndef CORVANE_TRANSFER_SEND_BOOK_H
#define CORVANE_TRANSFER_SEND_BOOK_H

#include <cstdint>

#include "transfer/congestion.h"
#include "transfer/protocol.h"

namespace corvane::transfer {

enum class FragState : std::uint8_t { kUnsent, kInFlight, kArrived, kLost };

struct FragRecord {
  std::uint64_t serial;  // of its latest send; 0 before the first
  FragState state;
  bool app_limited;
  bool resent;  // sent more than once: an arrival does not tell which copy
  // The send an acknowledgement took for lost (0: none since it last
  // arrived): shown arrived sooner than the resend could, it was overtaken.
  std::uint64_t lost_serial;
  std::int64_t sent_ns;
  std::uint64_t delivered_at_send;
  std::int64_t delivered_time_at_send;
  std::int64_t first_sent_at_send;  // the book's newest_arrived_sent_ns then
};

// Transmit serials whose fragment the book remembers: more than any number
// of fragments in flight (kMaxInFlight) and a power of two, since the
// listener echoes 16 bits of a serial.
constexpr std::uint32_t kSerialRing = 65536;
constexpr std::uint32_t kMaxInFlight = 30000;
// The calls one span holds, and the fragments it may hold.
constexpr std::uint32_t kSpanCalls = 2;
constexpr std::uint32_t kSpanFrags = kSpanCalls * kMaxFragsPerCall;
// The listener's window assumed before its first acknowledgement.
constexpr std::uint32_t kInitialListenerWindow = 64;

enum class Silence : std::uint8_t { kFine, kNoFirstAnswer, kStopped, kGone };

// What a time-out asks for: the fragments to send again at once, each
// asking for an acknowledgement (none when nothing is outstanding), and
// whether the silence has lasted long enough to take the path as congested.
struct TimeoutResult {
  std::uint32_t probes;  // 0..2
  std::uint32_t probe[2];
  bool persistent;
};

// What one acknowledgement did.
struct AckResult {
  bool valid;  // false: inconsistent with what was sent, ignored
  AckEvent event;
  std::uint32_t resend_queue;  // fragments waiting to go again
};

struct SendBook {
  // ---- the span: its calls' fragments, the first call's from 0
  std::uint32_t frags;
  std::uint32_t call_frags[kSpanCalls];  // 0: no such call in the span
  std::uint32_t cum;       // fragments 0..cum-1 known arrived
  std::uint32_t next_new;  // fragments below it were sent at least once
  std::uint32_t in_flight;
  std::uint32_t arrived;
  // ---- transmit serials (over the transfer): 64 bits, so that no
  // transfer outlives them; the wire carries the low 16 bits
  std::uint64_t next_serial;   // the next send's serial (from 1)
  std::uint64_t scan_serial;   // older serials are resolved for loss
  std::uint64_t high_arrived;  // highest serial whose fragment arrived
  // ---- the reorder window: the serials and the eighths of a round trip a
  // later fragment's arrival must be ahead before an earlier one counts as
  // lost; both widen when a fragment taken for lost is shown to have arrived
  std::uint64_t reorder_serials;
  std::int64_t reorder_eighths;
  // ---- lost fragments, in the order found
  std::uint32_t lost_head;
  std::uint32_t lost_tail;
  // ---- the listener and the path
  std::uint32_t listener_window;
  std::uint64_t delivered;  // fragments known arrived over the transfer
  std::int64_t delivered_time;
  std::int64_t newest_arrived_sent_ns;  // when the latest-sent fragment known arrived was sent
  std::int64_t srtt;
  std::int64_t rttvar;
  std::int64_t latest_rtt;
  std::int64_t rto;  // from the estimate; each time-out in a row doubles the wait
  bool have_rtt;
  // The acknowledgement delay: what a round trip takes beyond the smallest
  // seen (the listener's holding, a host's scheduling stalls, a queue). Its
  // mean and variation, and its peak over the last two kAckDelayWindowNs
  // halves, give the time-out its floor.
  std::int64_t min_rtt;
  std::int64_t ack_delay_mean;
  std::int64_t ack_delay_var;
  std::int64_t ack_delay_peak[2];
  std::int64_t ack_delay_slot_ns;  // when the current half began
  std::uint32_t ack_delay_slot;
  // Spread of each backed-off wait, in thousandths of it (0..999): drawn
  // at each time-out, so that retries do not keep a period's phase.
  std::uint32_t backoff_jitter;
  std::int64_t timer_ns;  // the time-out runs from here
  std::uint32_t quiet_timeouts;  // time-outs since an acknowledgement last showed progress
  // ---- asking for acknowledgements
  std::uint32_t since_ask;
  std::int64_t last_ask_ns;
  // ---- silence
  std::int64_t last_heard_ns;
  bool heard;
  std::int64_t unreachable_ns;  // the first port unreachable since last heard; 0: none
  // ---- counters over the transfer
  std::uint64_t resends;
  std::uint64_t timeouts;
  std::uint64_t ignored_acks;
  std::uint64_t spurious;  // fragments taken for lost that had arrived
  // ---- tables
  FragRecord frag[kSpanFrags];
  std::uint32_t next_open[kSpanFrags + 1];  // smallest g >= f not known arrived (path-halved)
  std::uint32_t lost[kSpanFrags + 1];       // ring of lost fragments
  std::uint32_t by_serial[kSerialRing];           // fragment of each serial
};

// A new transfer at time now; its first datagram goes with first_serial
// (1, or another value to try serials far into a transfer).
void book_start(SendBook* b, std::int64_t now, std::uint64_t first_serial = 1);
// A new span holding one call of frags fragments (1..kMaxFragsPerCall).
void book_begin_call(SendBook* b, std::uint32_t frags, std::int64_t now);
// Adds the next call, of frags fragments, to a span holding one: its
// fragments follow the first call's and go once those have all gone.
void book_add_call(SendBook* b, std::uint32_t frags);
// The calls the span holds.
std::uint32_t book_calls(const SendBook* b);
// Whether every fragment of the span's first call is known arrived.
bool book_first_complete(const SendBook* b);
// Drops the first call, complete, from a span holding two: the second call
// becomes the first, with its fragments, serials and losses as they were.
void book_drop_first(SendBook* b);

// The fragment to send next: the oldest lost one, else the next new one; -1
// when there is none.
std::int32_t book_next(SendBook* b);
// Fragments that may be outstanding given the path model's window.
std::uint32_t book_allowed(const SendBook* b, std::uint32_t model_window);
// Records that fragment f left now; returns its serial. app_limited: nothing
// else was ready to go.
std::uint64_t book_sent(SendBook* b, std::uint32_t f, std::int64_t now, bool app_limited);
// Whether the send just recorded should ask for an acknowledgement: every
// quarter window (at most kMaxAckEvery), after kAckIntervalNs, or when it is
// the last one that can go for now.
bool book_should_ask(SendBook* b, std::uint32_t window, std::int64_t now, bool last_for_now);

// An acknowledgement of the span's call `call` (0 the first, 1 the second);
// its fragment numbers, and echo_frag, the one its header echoes, count from
// that call's start. It shows nothing of the other call. Anything that
// contradicts what was sent (a fragment never sent shown arrived, a range
// past the call) or lists its ranges out of their order (ack_ranges.h) is
// ignored whole. An outstanding fragment it shows missing
// is lost when a fragment sent after it is known to have arrived and either
// reorder_serials (from kReorderAllowance) lie between them or the loss
// delay has passed since it was sent (book_loss_delay). A fragment taken for
// lost that an acknowledgement then shows arrived (its first copy, not the
// resend) widens both (the serials toward the distance by which it was
// overtaken, at most twofold each time; the delay by kReorderEighthsStep, up
// to kMaxReorderEighths) and
// is counted in the event's spurious figure.
AckResult book_ack(SendBook* b, const AckBody& a, std::uint32_t echo_frag, std::int64_t now,
                   std::uint32_t call = 0);
// How long after its send a fragment overtaken by a later one counts as
// lost: reorder_eighths (from kLossDelayEighths) eighths of the larger of
// the smoothed and the latest round trip, at least kMinLossDelayNs.
std::int64_t book_loss_delay(const SendBook* b);
// No acknowledgement showed progress within the time-out: nothing is
// declared lost. The probes are the oldest fragment outstanding (the first
// to block the listener's cumulative point) and the newest (an
// acknowledgement shows every hole below the fragment that caused it, none
// above): their acknowledgements bring the losses to light by the usual
// rules. The wait doubles for each time-out in a row, up to kMaxRtoNs, and
// the second in a row (three time-outs' worth of silence) is persistent,
// but only once a round trip was measured: before that a time-out only says
// the first answer is late (a long path), not that the path is congested.
// jitter (0..999, drawn from a real random source by the caller) spreads the
// next backed-off wait (after its cap) over up to half of it again, so that
// the tries of a row do not all meet a periodic outage.
TimeoutResult book_timeout(SendBook* b, std::int64_t now, std::uint32_t jitter = 0);
// The time-out's floor: the smallest round trip, plus the larger of the
// acknowledgement delay's recent peak and its mean with four times its
// variation, plus kRtoGranularityNs; kInitialRtoNs before a sample.
std::int64_t book_rto_floor(const SendBook* b);
// When the time-out expires, with its back-off; meaningful while
// fragments are outstanding or an answer is awaited.
std::int64_t book_deadline(const SendBook* b);
// Marks fragment f (already arrived) to go again: the closing call's probe
// while the response is awaited.
void book_requeue(SendBook* b, std::uint32_t f);

// Whether every fragment of the span is known arrived.
bool book_complete(const SendBook* b);

// Anything heard from the listener (a valid packet of the activity).
void book_heard(SendBook* b, std::int64_t now);
// The listener's host said that nothing listens on its port.
void book_unreachable(SendBook* b, std::int64_t now);
// kGone once the port was reported closed kPeerGoneNs ago with nothing heard
// since; else as the silence limits say.
Silence book_silence(const SendBook* b, std::int64_t now);
// When silence ends the transfer.
std::int64_t book_silence_deadline(const SendBook* b);

}  // namespace corvane::transfer

#endif
