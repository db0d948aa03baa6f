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
#ifndef CORVANE_TRANSFER_CONGESTION_H
#define CORVANE_TRANSFER_CONGESTION_H

#include <cstdint>

namespace corvane::transfer {

// One acknowledgement as the sender's bookkeeping digested it.
struct AckEvent {
  std::int64_t now_ns;
  std::uint32_t newly_acked;  // fragments this acknowledgement first shows arrived
  std::uint32_t newly_lost;   // fragments it shows lost (to be sent again)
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

  // frag_bytes: bytes one fragment takes on the wire.
  Congestion(std::uint32_t frag_bytes, std::int64_t now_ns);

  void on_sent(std::int64_t now_ns, std::uint32_t in_flight);
  void on_ack(const AckEvent& e);
  // No acknowledgement showed progress within the retransmission time-out.
  // A time-out alone is no congestion (acknowledgements held up, a lost
  // tail): only a persistent one, the silence lasting through the probes
  // of earlier time-outs, drops the window to its floor and bounds what may
  // be in flight.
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

 private:
  // Delivery rates of the last rounds, one slot a round trip: mostly the
  // round's highest sample.
  static constexpr int kBandwidthRounds = 10;

  void take_rtt(std::int64_t now_ns, std::int64_t rtt_ns);
  void take_rate(const AckEvent& e);
  void end_round(const AckEvent& e);
  void check_full_bandwidth();
  void advance_phase(const AckEvent& e);
  void enter_probe_bandwidth(std::int64_t now_ns);
  void set_window(const AckEvent& e);
  void set_pacing();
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
  // The current round's samples: their sum, count and highest.
  double round_rate_sum_ = 0;
  std::uint64_t round_rates_ = 0;
  std::uint64_t round_rate_max_ = 0;
  std::uint64_t bandwidth_ = 0;

  // The min-RTT filter: its value, when it was last lowered or refreshed.
  std::int64_t min_rtt_stamp_ns_ = 0;
  // Probe RTT: when the shrunken window may end it (0 until it is reached),
  // and the round it was reached in.
  std::int64_t probe_rtt_done_ns_ = 0;
  std::uint64_t probe_rtt_round_ = 0;

  // Startup ends when the estimate stops growing by a quarter for 3 rounds.
  bool full_bandwidth_ = false;
  std::uint64_t full_bandwidth_mark_ = 0;
  int full_bandwidth_rounds_ = 0;

  // The probe-bandwidth gain cycle.
  int cycle_index_ = 0;
  std::int64_t cycle_stamp_ns_ = 0;

  // Loss over the current round, and the in-flight bound that loss above
  // the threshold (a real bottleneck, not random loss) sets.
  std::uint64_t round_acked_ = 0;
  std::uint64_t round_lost_ = 0;
  std::uint32_t round_max_in_flight_ = 0;
  bool round_app_limited_ = false;
  std::uint32_t in_flight_cap_;
  std::uint32_t cap_step_ = 1;
  bool timed_out_ = false;  // since the last acknowledgement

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
