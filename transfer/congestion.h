// The sender's model of the path: how many fragments may be outstanding and
// when the next one may leave. It sees only events (a fragment sent, an
// acknowledgement taken, a time-out), never a socket or a clock of its own,
// so its rules can be driven by tables of events in tests.
//
// Rate samples follow the usual delivery-rate estimate: when the sender puts a
// fragment on the wire it records the transfer's delivered count and the time
// of the latest delivery; when an acknowledgement first shows that fragment
// arrived, the rate over that interval is
//   (delivered_now - delivered_at_send) / (now - max(delivered_time_at_send, ...))
// and the round trip is now - sent_ns. The sender reports the newest fragment
// an acknowledgement newly shows; a fragment sent more than once is reported
// only with the send the acknowledgement answers (the echoed serial tells).
//
// The model is BBR's as the IETF draft of BBRv3 describes it, with these
// departures, each for a reason:
//   - bandwidth: a windowed maximum of delivery-rate samples over the last
//     10 rounds (the draft: two probe cycles). A sample is first checked:
//     one faster than the highest pacing rate in force while the fragments
//     it covers were sent (times 1.1) spans bunched acknowledgements, or a
//     burst, and is dropped; so is one, once the pipe is full, faster than
//     1.1 times the higher delivery rate of the last two whole rounds (a
//     moment of a path that delivers in bursts: the maximum of a round's
//     many samples picks up every one, and the filter then runs ahead of
//     the path); samples of
//     fragments sent during the round-trip probe are kept out altogether.
//   - probe cycle: BBRv1's eight rounds of gains 1.25, 0.75, 1 x 6 rather
//     than the draft's down / cruise / refill / up with its 2-3 s wait; the
//     cycle starts in a phase drawn at random (any but the 0.75 one), as the
//     draft's random wait does, so that flows started together probe out of
//     step.
//   - round-trip probe: every 10 s, the window at 4 fragments for 200 ms and
//     a round (the draft's values); the window before it is restored after.
//   - loss bound: of BBRv3's inflight_hi shape: a round losing more than the
//     threshold (10 %, not the draft's 2 %: why beside kLossThreshold in
//     congestion.cc) bounds what may be in flight at 0.7 of what was in
//     flight then (the draft's beta); the bound is raised in clean rounds that
//     it held back, by 1, 2, 4... fragments (the draft's probe-up growth).
//     Losses later shown to be only overtaken fragments do not count, and a
//     cut most of whose losses prove so is undone.
//   - time-outs: a persistent one (the draft: the retransmission time-out)
//     saves the window and drops it to its floor; the first acknowledgement
//     that shows progress gives it back (the draft's save and restore of the
//     window). Nothing else of the model changes: an outage is no narrower
//     path. The losses a silence leaves come to light in the two rounds after
//     a time-out; they do not count against the loss threshold.
//   - no inflight_lo / bw_lo (the draft's short-term bounds in cruise).
#ifndef CORVANE_TRANSFER_CONGESTION_H
#define CORVANE_TRANSFER_CONGESTION_H

#include <cstdint>

namespace corvane::transfer {

// One acknowledgement as the sender's bookkeeping digested it.
struct AckEvent {
  std::int64_t now_ns;
  std::uint32_t newly_acked;  // fragments this acknowledgement first shows arrived
  std::uint32_t newly_lost;   // fragments it shows lost (to be sent again)
  // Fragments taken for lost earlier that it shows arrived by that copy:
  // overtaken, not lost.
  std::uint32_t spurious;
  std::uint32_t in_flight;    // fragments outstanding after it
  std::uint64_t delivered;    // fragments known arrived over the transfer, after it
  // The sample: the newest fragment it newly shows, when one is known with
  // the send it answers; has_sample false otherwise.
  bool has_sample;
  std::int64_t sent_ns;                 // when that send left
  std::uint64_t delivered_at_send;      // `delivered` then
  std::int64_t delivered_time_at_send;  // time of the latest delivery then
  bool app_limited;                     // the sender had nothing to send then
  // When the newest fragment known arrived at that send had itself been
  // sent; 0 when not known. Fragments cannot arrive faster than they were
  // sent: the sample's interval is at least sent_ns - first_sent_ns, so
  // acknowledgements that come late in a bunch do not pass for a fast path.
  std::int64_t first_sent_ns;
};

class Congestion {
 public:
  // The model's phase: filling the pipe, draining the queue that made,
  // cruising with periodic probes for more, or briefly shrinking to see the
  // path's bare round trip again.
  enum class Phase : std::uint8_t { kStartup, kDrain, kProbeBandwidth, kProbeRtt };

  // frag_bytes: bytes one fragment takes on the wire; draw: a number from
  // a real random source, which picks the probe cycle's starting phase.
  Congestion(std::uint32_t frag_bytes, std::int64_t now_ns, std::uint32_t draw);

  void on_sent(std::int64_t now_ns, std::uint32_t in_flight);
  void on_ack(const AckEvent& e);
  // No acknowledgement showed progress within the retransmission time-out.
  // A time-out alone is no congestion (acknowledgements held up, a lost
  // tail): only a persistent one, the silence lasting through the probes
  // of earlier time-outs, drops the window to its floor, until an
  // acknowledgement shows progress and the window comes back. Either keeps
  // the losses of the next two rounds from the loss threshold.
  void on_timeout(std::int64_t now_ns, bool persistent);

  // Fragments that may be outstanding (never below 1).
  std::uint32_t window() const;
  // The bunching of acknowledgements the window allows for, in fragments.
  std::uint32_t extra_acked() const;
  // The earliest time the next fragment may leave; at or before now: at once.
  std::int64_t next_send_ns() const;
  // Bytes a second the sender paces at; 0 before the first sample.
  std::uint64_t pacing_rate() const;
  // The smallest round trip seen; 0 before the first sample.
  std::int64_t min_rtt_ns() const;
  // The path's estimated delivery rate in bytes a second (the windowed
  // maximum of the rounds' rates, each mostly its highest sample); 0 before
  // the first sample.
  std::uint64_t bandwidth() const;
  Phase phase() const;
  // Samples dropped as faster than the fragments they cover were sent.
  std::uint64_t samples_dropped() const { return samples_dropped_; }
  // The fragments in flight that loss bounds the sender to (none: the
  // largest unsigned value).
  std::uint32_t in_flight_cap() const { return in_flight_cap_; }
  // The probe cycle's phase (an index into its gains) and where it starts.
  int cycle_index() const { return cycle_index_; }
  int cycle_start() const { return cycle_start_; }

 private:
  // Delivery rates of the last rounds, one slot a round trip: the round's
  // highest sample that passed the check.
  static constexpr int kBandwidthRounds = 10;

  void take_rtt(std::int64_t now_ns, std::int64_t rtt_ns);
  void take_rate(const AckEvent& e);
  void take_spurious(std::uint32_t n);
  void end_round(const AckEvent& e);
  void take_round_rate(const AckEvent& e);
  void check_full_bandwidth();
  void advance_phase(const AckEvent& e);
  void enter_probe_bandwidth(std::int64_t now_ns);
  void set_window(const AckEvent& e);
  void set_pacing(std::int64_t now_ns);
  std::uint64_t fastest_pacing(std::int64_t from_ns, std::int64_t to_ns) const;
  void take_aggregation(const AckEvent& e);
  double bdp_fragments(double gain) const;

  std::uint32_t frag_bytes_;
  std::uint32_t window_;
  std::int64_t next_send_ns_;
  std::uint64_t pacing_rate_;
  std::int64_t min_rtt_ns_;

  Phase phase_ = Phase::kStartup;
  double pacing_gain_;
  double window_gain_;

  // Round trips: a round ends when a fragment sent after its start is acked.
  std::uint64_t round_count_ = 0;
  std::uint64_t next_round_delivered_ = 0;
  std::uint64_t filter_round_ = 0;
  bool round_had_sample_ = false;
  std::uint64_t bw_max_[kBandwidthRounds] = {};
  std::uint64_t bandwidth_ = 0;
  std::uint64_t samples_dropped_ = 0;
  // The pacing rate's latest changes (when, what), newest at pace_head_ - 1:
  // what the sender may have sent at over a sample's interval.
  static constexpr int kPaceMarks = 64;
  struct PaceMark {
    std::int64_t at_ns;
    std::uint64_t rate;
  };
  PaceMark pace_marks_[kPaceMarks] = {};
  int pace_head_ = 0;
  int pace_count_ = 0;

  // The min-RTT filter: its value, when it was last lowered or refreshed.
  std::int64_t min_rtt_stamp_ns_ = 0;
  // Probe RTT: when the shrunken window may end it (0 until it is reached),
  // and the round it was reached in.
  std::int64_t probe_rtt_done_ns_ = 0;
  std::uint64_t probe_rtt_round_ = 0;
  // The latest probe's start and end (0: none yet): fragments sent in
  // between give no rate sample. The window before it, given back after.
  std::int64_t probe_rtt_start_ns_ = 0;
  std::int64_t probe_rtt_end_ns_ = 0;
  std::uint32_t prior_window_ = 0;

  // Startup ends when the estimate stops growing by a quarter for 3 rounds.
  bool full_bandwidth_ = false;
  std::uint64_t full_bandwidth_mark_ = 0;
  int full_bandwidth_rounds_ = 0;

  // The probe-bandwidth gain cycle.
  int cycle_index_ = 0;
  int cycle_start_ = 0;
  std::int64_t cycle_stamp_ns_ = 0;

  // Loss over the current round, and the in-flight bound that loss above
  // the threshold (a real bottleneck, not random loss) sets.
  std::uint64_t round_acked_ = 0;
  std::uint64_t round_lost_ = 0;
  std::uint64_t round_spurious_ = 0;  // losses shown since to be overtaken fragments
  // The latest cut of the bound: the bound before it, the losses that made
  // it and how many of those have since proved overtaken.
  std::uint32_t cap_before_cut_ = 0;
  std::uint64_t cut_lost_ = 0;
  std::uint64_t spurious_since_cut_ = 0;
  std::uint32_t round_max_in_flight_ = 0;
  bool round_app_limited_ = false;
  std::uint32_t in_flight_cap_;
  std::uint32_t cap_step_ = 1;
  // A persistent time-out since the last acknowledgement that showed
  // progress, and the window before it (given back once one does).
  bool timed_out_ = false;
  std::uint32_t timeout_window_ = 0;
  // Rounds still to end before losses count as congestion again: a time-out
  // sets it (what a silence loses is no queue's overflow).
  static constexpr int kSilentRounds = 2;
  int silent_rounds_ = 0;
  // The latest rounds' delivery rates, newest first (0: not known), and
  // where the current round began and whether the sender had too little
  // to send in it (its rate then measures the sender).
  std::uint64_t round_rate_[2] = {};
  std::int64_t round_start_ns_ = 0;
  std::uint64_t round_start_delivered_ = 0;
  bool round_sender_limited_ = false;

  // Acknowledgements that come in bunches (a peer that answers in batches,
  // a host that stalls a moment): fragments acknowledged since the current
  // epoch began beyond what the rate explains, and the largest such excess
  // of the last few rounds, kept in two halves of the filter's length.
  std::int64_t epoch_start_ns_ = 0;
  std::uint64_t epoch_acked_ = 0;
  std::uint32_t extra_acked_[2] = {};
  int extra_slot_ = 0;
  std::uint64_t extra_round_ = 0;
};

}  // namespace corvane::transfer

#endif
