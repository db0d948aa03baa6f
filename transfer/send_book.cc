#include "transfer/send_book.h"

#include <cstring>

#include "transfer/ack_ranges.h"

namespace corvane::transfer {
namespace {

constexpr std::uint32_t kLostRing = kSpanFrags + 1;
// A serial whose fragment is no longer in the span.
constexpr std::uint32_t kNoFrag = 0xFFFFFFFF;

// The smallest fragment >= f not known to have arrived (frags when none).
std::uint32_t open_from(SendBook* b, std::uint32_t f) {
  std::uint32_t root = f;
  while (root < b->frags && b->next_open[root] != root) root = b->next_open[root];
  while (f < root) {
    const std::uint32_t up = b->next_open[f];
    b->next_open[f] = root;
    f = up;
  }
  return root;
}

// After a fragment went back from arrived: the skip table from the states.
void rebuild_open(SendBook* b) {
  for (std::uint32_t f = 0; f < b->frags; ++f) b->next_open[f] = b->frag[f].state == FragState::kArrived ? f + 1 : f;
  b->next_open[b->frags] = b->frags;
  b->cum = open_from(b, 0);
}

void push_lost(SendBook* b, std::uint32_t f) {
  b->lost[b->lost_tail] = f;
  b->lost_tail = (b->lost_tail + 1) % kLostRing;
}

void declare_lost(SendBook* b, std::uint32_t f) {
  b->frag[f].state = FragState::kLost;
  b->frag[f].lost_serial = b->frag[f].serial;
  --b->in_flight;
  push_lost(b, f);
}

// The full serial of the latest send whose low 16 bits are echo.
std::uint64_t widen_serial(const SendBook* b, std::uint16_t echo) {
  const std::uint64_t latest = b->next_serial - 1;
  return latest - static_cast<std::uint16_t>(static_cast<std::uint16_t>(latest) - echo);
}

// The delay beyond the bare round trip, into its mean, variation and the
// peak of the last two windows' halves.
void ack_delay_sample(SendBook* b, std::int64_t sample, std::int64_t now) {
  if (b->min_rtt == 0 || sample < b->min_rtt) b->min_rtt = sample;
  const std::int64_t d = sample - b->min_rtt;
  const std::int64_t err = d > b->ack_delay_mean ? d - b->ack_delay_mean : b->ack_delay_mean - d;
  b->ack_delay_var = (3 * b->ack_delay_var + err) / 4;
  b->ack_delay_mean = (7 * b->ack_delay_mean + d) / 8;
  if (now - b->ack_delay_slot_ns >= kAckDelayWindowNs / 2) {
    b->ack_delay_slot ^= 1;
    b->ack_delay_peak[b->ack_delay_slot] = 0;
    b->ack_delay_slot_ns = now;
  }
  if (d > b->ack_delay_peak[b->ack_delay_slot]) b->ack_delay_peak[b->ack_delay_slot] = d;
}

void rtt_sample(SendBook* b, std::int64_t sample, std::int64_t now) {
  ack_delay_sample(b, sample, now);
  b->latest_rtt = sample;
  if (!b->have_rtt) {
    b->srtt = sample;
    b->rttvar = sample / 2;
    b->have_rtt = true;
  } else {
    const std::int64_t err = sample > b->srtt ? sample - b->srtt : b->srtt - sample;
    b->rttvar = (3 * b->rttvar + err) / 4;
    b->srtt = (7 * b->srtt + sample) / 8;
  }
  // A steady path's variation is small; the first acknowledgements of a
  // burst still come a queue later. Half the round trip covers that.
  const std::int64_t slack = 4 * b->rttvar > b->srtt / 2 ? 4 * b->rttvar : b->srtt / 2;
  std::int64_t rto = b->srtt + slack;
  const std::int64_t floor = book_rto_floor(b);
  if (rto < floor) rto = floor;
  if (rto > kMaxRtoNs) rto = kMaxRtoNs;
  b->rto = rto;
}

// A fragment taken for lost had arrived: it was only overtaken. The reorder
// window grows toward what would have let it arrive in time, at most twofold
// each time: the distance is measured to the highest serial arrived when the
// news came, which may lie far beyond the one that overtook it, and one stray
// late arrival must not leave losses to the time threshold alone.
void widen_reorder(SendBook* b, std::uint64_t serial) {
  ++b->spurious;
  std::uint64_t distance = b->high_arrived > serial ? b->high_arrived - serial + 1 : 0;
  if (distance > 2 * b->reorder_serials) distance = 2 * b->reorder_serials;
  if (distance > b->reorder_serials) b->reorder_serials = distance < kSerialRing ? distance : kSerialRing;
  b->reorder_eighths += kReorderEighthsStep;
  if (b->reorder_eighths > kMaxReorderEighths) b->reorder_eighths = kMaxReorderEighths;
}

// Whether fragment r, taken for lost, arrived by the copy taken for lost:
// it was not sent again yet, or the acknowledgement came sooner after the
// resend than any round trip seen.
bool overtaken_only(const SendBook* b, const FragRecord& r, std::int64_t now) {
  if (r.lost_serial == 0) return false;
  if (r.state == FragState::kLost) return true;
  return r.state == FragState::kInFlight && b->have_rtt && now - r.sent_ns < b->min_rtt;
}

// Marks fragment f arrived when it was outstanding or lost.
bool mark_arrived(SendBook* b, std::uint32_t f, std::int64_t now) {
  FragRecord& r = b->frag[f];
  if (r.state == FragState::kArrived || r.state == FragState::kUnsent) return false;
  if (overtaken_only(b, r, now)) widen_reorder(b, r.lost_serial);
  r.lost_serial = 0;
  if (r.state == FragState::kInFlight) --b->in_flight;
  r.state = FragState::kArrived;
  b->next_open[f] = f + 1;
  ++b->arrived;
  ++b->delivered;
  // A fragment sent more than once may have arrived by an earlier copy; only
  // a single send (or the echoed serial) shows how far the path has got.
  if (!r.resent && r.serial > b->high_arrived) b->high_arrived = r.serial;
  if (r.sent_ns > b->newest_arrived_sent_ns) b->newest_arrived_sent_ns = r.sent_ns;
  return true;
}

std::uint32_t mark_range(SendBook* b, std::uint32_t start, std::uint32_t end, std::int64_t now) {
  std::uint32_t n = 0;
  for (std::uint32_t f = open_from(b, start); f < end; f = open_from(b, f + 1)) {
    if (mark_arrived(b, f, now)) ++n;
  }
  return n;
}

// The fragments whose absence an acknowledgement shows: all from the
// call's start up to the top of its list but what its order leaves unsaid
// (ack_ranges.h); nothing of the other call.
struct Shown {
  std::uint32_t bottom;   // nor anything below it (the other call's)
  std::uint32_t top;      // nothing at or above it is shown
  std::uint32_t gap_lo;   // nor anything in gap_lo..gap_hi-1
  std::uint32_t gap_hi;
};

// What acknowledgement a (ordered) of the call starting at span fragment
// base shows.
Shown shown_by(const AckBody& a, std::uint32_t base) {
  const AckUnsaid u = ack_ranges_unsaid(a.cum, a.range, a.ranges);
  return Shown{base, base + u.top, base + u.gap_lo, base + u.gap_hi};
}

bool is_shown(const Shown& k, std::uint32_t f) {
  return f >= k.bottom && f < k.top && (f < k.gap_lo || f >= k.gap_hi);
}

// Outstanding fragments sent before one that arrived are lost, where the
// acknowledgement shows them missing, once kReorderAllowance serials or more
// lie between them or the loss delay has passed since their send; one it
// does not show may have arrived and waits for a later one (or the probes).
// Both tests hold for every serial below the first that passes neither.
std::uint32_t detect_losses(SendBook* b, const Shown& shown, std::int64_t now) {
  const std::int64_t delay = book_loss_delay(b);
  std::uint32_t n = 0;
  bool waiting = false;  // an outstanding one before s is not yet resolved
  for (std::uint64_t s = b->scan_serial; s < b->next_serial; ++s) {
    const std::uint32_t f = b->by_serial[s % kSerialRing];
    // A serial of no fragment of the span (kNoFrag) is looked at no further.
    if (f < b->frags && b->frag[f].serial == s && b->frag[f].state == FragState::kInFlight) {
      const FragRecord& r = b->frag[f];
      const bool overtaken = s + b->reorder_serials <= b->high_arrived;
      const bool overdue = s < b->high_arrived && now - r.sent_ns >= delay;
      const bool ring_full = b->next_serial - s >= kSerialRing - 1;
      if (!overtaken && !overdue && !ring_full) break;
      if (ring_full || is_shown(shown, f)) {
        declare_lost(b, f);
        ++n;
      } else {
        waiting = true;
      }
    }
    if (!waiting) b->scan_serial = s + 1;
  }
  return n;
}

// The outstanding fragment of the oldest send, or of the newest; kNoFrag
// when none is outstanding.
std::uint32_t oldest_outstanding(const SendBook* b) {
  for (std::uint64_t s = b->scan_serial; s < b->next_serial; ++s) {
    const std::uint32_t f = b->by_serial[s % kSerialRing];
    if (f < b->frags && b->frag[f].serial == s && b->frag[f].state == FragState::kInFlight) return f;
  }
  return kNoFrag;
}

std::uint32_t newest_outstanding(const SendBook* b) {
  for (std::uint64_t s = b->next_serial; s > b->scan_serial;) {
    --s;
    const std::uint32_t f = b->by_serial[s % kSerialRing];
    if (f < b->frags && b->frag[f].serial == s && b->frag[f].state == FragState::kInFlight) return f;
  }
  return kNoFrag;
}

}  // namespace

void book_start(SendBook* b, std::int64_t now, std::uint64_t first_serial) {
  std::memset(static_cast<void*>(b), 0, sizeof *b);
  if (first_serial == 0) first_serial = 1;  // 0 marks a fragment never sent
  b->next_serial = first_serial;
  b->scan_serial = first_serial;
  b->high_arrived = first_serial - 1;
  b->reorder_serials = kReorderAllowance;
  b->reorder_eighths = kLossDelayEighths;
  b->ack_delay_slot_ns = now;
  b->listener_window = kInitialListenerWindow;
  b->rto = kInitialRtoNs;
  b->last_heard_ns = now;
  b->last_ask_ns = now;
  b->delivered_time = now;
}

void book_begin_call(SendBook* b, std::uint32_t frags, std::int64_t now) {
  if (frags == 0) frags = 1;
  if (frags > kMaxFragsPerCall) frags = kMaxFragsPerCall;
  b->frags = frags;
  b->call_frags[0] = frags;
  b->call_frags[1] = 0;
  b->cum = 0;
  b->next_new = 0;
  b->in_flight = 0;
  b->arrived = 0;
  b->scan_serial = b->next_serial;
  b->lost_head = 0;
  b->lost_tail = 0;
  b->timer_ns = now;
  b->since_ask = 0;
  std::memset(static_cast<void*>(b->frag), 0, sizeof(FragRecord) * frags);
  for (std::uint32_t f = 0; f <= frags; ++f) b->next_open[f] = f;
}

void book_add_call(SendBook* b, std::uint32_t frags) {
  if (b->call_frags[1] != 0) return;
  if (frags == 0) frags = 1;
  if (frags > kMaxFragsPerCall) frags = kMaxFragsPerCall;
  const std::uint32_t from = b->frags;
  b->call_frags[1] = frags;
  b->frags = from + frags;
  std::memset(static_cast<void*>(b->frag + from), 0, sizeof(FragRecord) * frags);
  // The first call's open fragments pointed at its end: now the second's start.
  for (std::uint32_t f = from; f <= b->frags; ++f) b->next_open[f] = f;
}

std::uint32_t book_calls(const SendBook* b) { return b->call_frags[1] != 0 ? 2 : 1; }

bool book_first_complete(const SendBook* b) { return b->cum >= b->call_frags[0]; }

void book_drop_first(SendBook* b) {
  const std::uint32_t n0 = b->call_frags[0];
  const std::uint32_t n1 = b->call_frags[1];
  if (n1 == 0 || b->cum < n0) return;
  std::memmove(static_cast<void*>(b->frag), b->frag + n0, sizeof(FragRecord) * n1);
  b->frags = n1;
  b->call_frags[0] = n1;
  b->call_frags[1] = 0;
  b->next_new = b->next_new > n0 ? b->next_new - n0 : 0;
  b->arrived -= n0;
  // Serials still to be resolved name the second call's fragments anew.
  for (std::uint64_t s = b->scan_serial; s != b->next_serial; ++s) {
    std::uint32_t& f = b->by_serial[s % kSerialRing];
    f = f >= n0 && f < n0 + n1 ? f - n0 : kNoFrag;
  }
  // The lost ones go again lowest first.
  b->lost_head = 0;
  b->lost_tail = 0;
  for (std::uint32_t f = 0; f < n1; ++f) {
    if (b->frag[f].state == FragState::kLost) push_lost(b, f);
  }
  rebuild_open(b);
}

std::int32_t book_next(SendBook* b) {
  while (b->lost_head != b->lost_tail) {
    const std::uint32_t f = b->lost[b->lost_head];
    if (b->frag[f].state == FragState::kLost) return static_cast<std::int32_t>(f);
    b->lost_head = (b->lost_head + 1) % kLostRing;  // arrived after all
  }
  return b->next_new < b->frags ? static_cast<std::int32_t>(b->next_new) : -1;
}

std::uint32_t book_allowed(const SendBook* b, std::uint32_t model_window) {
  std::uint32_t w = model_window < b->listener_window ? model_window : b->listener_window;
  if (w > kMaxInFlight) w = kMaxInFlight;
  return w < 1 ? 1 : w;
}

std::uint64_t book_sent(SendBook* b, std::uint32_t f, std::int64_t now, bool app_limited) {
  FragRecord& r = b->frag[f];
  r.resent = r.serial != 0;
  if (r.state == FragState::kLost) {
    if (b->lost_head != b->lost_tail && b->lost[b->lost_head] == f) b->lost_head = (b->lost_head + 1) % kLostRing;
    ++b->resends;
  } else if (r.state == FragState::kArrived) {
    ++b->resends;  // a probe of a fragment known to have arrived
    --b->arrived;
    --b->delivered;
    r.state = FragState::kUnsent;
    rebuild_open(b);
  } else if (r.state == FragState::kInFlight) {
    ++b->resends;
    --b->in_flight;
  }
  if (f >= b->next_new) b->next_new = f + 1;
  if (b->in_flight == 0) b->timer_ns = now;
  const std::uint64_t serial = b->next_serial++;
  r.serial = serial;
  r.state = FragState::kInFlight;
  r.app_limited = app_limited;
  r.sent_ns = now;
  r.delivered_at_send = b->delivered;
  r.delivered_time_at_send = b->delivered_time;
  r.first_sent_at_send = b->newest_arrived_sent_ns;
  b->by_serial[serial % kSerialRing] = f;
  ++b->in_flight;
  ++b->since_ask;
  return serial;
}

bool book_should_ask(SendBook* b, std::uint32_t window, std::int64_t now, bool last_for_now) {
  std::uint32_t every = window / 4;
  if (every < 1) every = 1;
  if (every > kMaxAckEvery) every = kMaxAckEvery;
  const bool ask = last_for_now || b->since_ask >= every || now - b->last_ask_ns >= kAckIntervalNs;
  if (ask) {
    b->since_ask = 0;
    b->last_ask_ns = now;
  }
  return ask;
}

AckResult book_ack(SendBook* b, const AckBody& a, std::uint32_t echo_frag, std::int64_t now, std::uint32_t call) {
  AckResult res{};
  const std::uint32_t n = call < kSpanCalls ? b->call_frags[call] : 0;
  const std::uint32_t base = call == 1 ? b->call_frags[0] : 0;
  // Only fragments already sent can have arrived.
  if (n == 0 || !ack_ranges_ordered(a.cum, a.range, a.ranges, n) ||
      base + ack_ranges_unsaid(a.cum, a.range, a.ranges).top > b->next_new) {
    ++b->ignored_acks;
    return res;
  }
  res.valid = true;
  const std::uint64_t echo_serial = widen_serial(b, a.echo);
  const std::uint32_t echo_at = base + echo_frag;
  const bool echo_fresh = echo_frag < n && b->frag[echo_at].serial == echo_serial &&
                          b->frag[echo_at].state != FragState::kArrived;
  const std::uint64_t spurious_before = b->spurious;
  std::uint32_t newly = mark_range(b, base, base + a.cum, now);
  for (std::uint32_t i = 0; i < a.ranges; ++i) {
    newly += mark_range(b, base + a.range[i].start, base + a.range[i].end, now);
  }
  b->cum = open_from(b, b->cum);
  if (newly > 0) {
    b->delivered_time = now;
    b->timer_ns = now;
    b->quiet_timeouts = 0;
  }
  // The echoed serial is the copy that arrived.
  const bool echo_arrived = echo_fresh && b->frag[echo_at].state == FragState::kArrived;
  if (echo_arrived && echo_serial > b->high_arrived) b->high_arrived = echo_serial;
  const FragRecord* sample = echo_arrived ? &b->frag[echo_at] : nullptr;
  // The round trip first: the loss delay follows the latest one.
  if (sample != nullptr && now > sample->sent_ns) rtt_sample(b, now - sample->sent_ns, now);
  const std::uint32_t lost = detect_losses(b, shown_by(a, base), now);
  if (a.window != 0) b->listener_window = a.window;

  AckEvent& e = res.event;
  e.now_ns = now;
  e.newly_acked = newly;
  e.newly_lost = lost;
  e.spurious = static_cast<std::uint32_t>(b->spurious - spurious_before);
  e.in_flight = b->in_flight;
  e.delivered = b->delivered;
  if (sample != nullptr) {
    e.has_sample = true;
    e.sent_ns = sample->sent_ns;
    e.delivered_at_send = sample->delivered_at_send;
    e.delivered_time_at_send = sample->delivered_time_at_send;
    e.first_sent_ns = sample->first_sent_at_send;
    e.app_limited = sample->app_limited;
  }
  res.resend_queue = (b->lost_tail + kLostRing - b->lost_head) % kLostRing;
  return res;
}

std::int64_t book_loss_delay(const SendBook* b) {
  const std::int64_t rtt = !b->have_rtt ? kInitialRtoNs : b->latest_rtt > b->srtt ? b->latest_rtt : b->srtt;
  const std::int64_t eighths = b->reorder_eighths;
  const std::int64_t delay = rtt / 8 * eighths + rtt % 8 * eighths / 8;
  return delay > kMinLossDelayNs ? delay : kMinLossDelayNs;
}

TimeoutResult book_timeout(SendBook* b, std::int64_t now, std::uint32_t jitter) {
  TimeoutResult t{};
  ++b->timeouts;
  ++b->quiet_timeouts;
  b->backoff_jitter = jitter % 1000;
  t.persistent = b->have_rtt && b->quiet_timeouts >= kPersistentTimeouts;
  const std::uint32_t oldest = oldest_outstanding(b);
  if (oldest != kNoFrag) t.probe[t.probes++] = oldest;
  const std::uint32_t newest = newest_outstanding(b);
  if (newest != kNoFrag && newest != oldest) t.probe[t.probes++] = newest;
  b->timer_ns = now;
  return t;
}

std::int64_t book_rto_floor(const SendBook* b) {
  if (!b->have_rtt) return kInitialRtoNs;
  const std::int64_t peak = b->ack_delay_peak[0] > b->ack_delay_peak[1] ? b->ack_delay_peak[0] : b->ack_delay_peak[1];
  const std::int64_t spread = b->ack_delay_mean + 4 * b->ack_delay_var;
  return b->min_rtt + (peak > spread ? peak : spread) + kRtoGranularityNs;
}

std::int64_t book_deadline(const SendBook* b) {
  std::int64_t wait = b->rto;
  for (std::uint32_t i = 0; i < b->quiet_timeouts && wait < kMaxRtoNs; ++i) wait *= 2;
  const std::int64_t most = b->have_rtt ? kMaxRtoNs : kMaxFirstRtoNs;
  if (wait > most) wait = most;
  // The spread comes after the cap: waits at the cap keep no period either.
  if (b->quiet_timeouts > 0) wait += wait / 2000 * b->backoff_jitter;
  return b->timer_ns + wait;
}

void book_requeue(SendBook* b, std::uint32_t f) {
  if (f >= b->frags || b->frag[f].state == FragState::kLost) return;
  if (b->frag[f].state == FragState::kInFlight) --b->in_flight;
  const bool was_arrived = b->frag[f].state == FragState::kArrived;
  b->frag[f].state = FragState::kLost;
  b->frag[f].lost_serial = 0;  // sent again on purpose, not taken for lost
  if (was_arrived) {
    --b->arrived;
    --b->delivered;
    rebuild_open(b);
  }
  push_lost(b, f);
}

bool book_complete(const SendBook* b) { return b->arrived == b->frags; }

void book_heard(SendBook* b, std::int64_t now) {
  b->last_heard_ns = now;
  b->heard = true;
  b->unreachable_ns = 0;
}

void book_unreachable(SendBook* b, std::int64_t now) {
  if (b->unreachable_ns == 0) b->unreachable_ns = now;
}

Silence book_silence(const SendBook* b, std::int64_t now) {
  if (b->unreachable_ns != 0 && now - b->unreachable_ns >= kPeerGoneNs) return Silence::kGone;
  const std::int64_t quiet = now - b->last_heard_ns;
  if (!b->heard && quiet >= kFirstAnswerNs) return Silence::kNoFirstAnswer;
  if (b->heard && quiet >= kSilenceNs) return Silence::kStopped;
  return Silence::kFine;
}

std::int64_t book_silence_deadline(const SendBook* b) {
  const std::int64_t quiet = b->last_heard_ns + (b->heard ? kSilenceNs : kFirstAnswerNs);
  if (b->unreachable_ns == 0) return quiet;
  const std::int64_t gone = b->unreachable_ns + kPeerGoneNs;
  return gone < quiet ? gone : quiet;
}

}  // namespace corvane::transfer
