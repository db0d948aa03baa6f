// The sender's path model: the bottleneck's delivery rate (the maximum of
// recent rate samples) and the path's bare round trip (the minimum of recent
// round trips) give the bandwidth-delay product; the sender paces at a gain
// times the rate and keeps a gain times that product outstanding. Gains
// change with the phase: startup doubles the rate each round trip until it
// stops growing, drain empties the queue startup built, probe bandwidth
// cruises at the estimate with one round a little above and one a little
// below, and probe RTT shrinks the window for a moment every 10 seconds so
// that a queue does not pass for the path's own delay.
//
// Random loss is not a signal: the model neither shrinks nor slows for it.
// Loss above a threshold in one round trip is a bottleneck overflowing; it
// bounds the fragments in flight below what was outstanding then, and the
// bound is probed upwards again in rounds without such loss. A silence (a
// link out for a while) is none: the window waits at its floor and comes
// back with the acknowledgements, and what the silence lost is not counted.
#include "congestion.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane::transfer {

namespace {

constexpr std::uint32_t kInitialWindow = 32;
// The window's floor: enough to keep acknowledgements coming.
constexpr std::uint32_t kMinWindow = 4;
constexpr std::uint32_t kMaxWindow = 1u << 20;
// Room beyond the product for acknowledgements that cover several fragments.
constexpr std::uint32_t kAckHeadroom = 16;

constexpr double kStartupGain = 2.885;  // 2 / ln 2: the rate doubles each round trip
constexpr double kDrainGain = 1.0 / kStartupGain;
constexpr double kWindowGain = 2.0;
// Pacing stays just under the estimate so that a queue does not build.
constexpr double kPacingMargin = 0.99;
constexpr double kCycleGains[] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr int kCycleLength = static_cast<int>(sizeof kCycleGains / sizeof kCycleGains[0]);
// The phase the cycle starts in is drawn (any but the one below the
// estimate, as BBR does), so that flows started together do not probe in step.
constexpr int kSlowCycleIndex = 1;

constexpr double kFullBandwidthGrowth = 1.25;

// A sample above this many times the fastest pacing rate in force while its
// fragments were sent is no measure of the path: they cannot have arrived
// faster than they left, so it spans bunched acknowledgements (or a burst
// after a stall) and is dropped, not let into the maximum. The room over 1
// is for the pacing's own catch-up after a late wake-up.
constexpr double kMaxSampleOverPacing = 1.1;
// Once the pipe is full, a sample above this many times the delivery rate of
// the latest whole rounds (the higher of the last two, over everything they
// delivered) is no measure of the path either: it spans a moment of a path
// that delivers in bursts (a forwarding host scheduled late, acknowledgements
// of a flow beside it held back). Its interval is a round trip, like the
// round's, but the maximum of the many samples a round takes picks up every
// such burst, and a maximum filter of those runs ahead of the path: the
// pacing above what the path delivers fills its queue, and a flow beside it
// that backs off on loss is pushed out. A path that widens still shows it:
// a probe's round delivers more, and the rounds after it may sample more.
constexpr double kMaxSampleOverRound = 1.1;
constexpr int kFullBandwidthRounds = 3;

constexpr std::int64_t kMinRttWindowNs = 10'000'000'000;
constexpr std::int64_t kProbeRttNs = 200'000'000;
constexpr std::uint32_t kProbeRttWindow = kMinWindow;

// A round that loses more than this share of what it resolved, and at least
// kMinCongestionLosses fragments, met a bottleneck's full queue. BBRv3 uses
// 2 %; this model keeps 10 %: the paths it must serve lose up to 5 % at
// random with no queue at all (a radio link, the lossy rows of the link
// bench), and a bound cut at 2 % would take every such round for a full
// queue and hold the flow far under the path (TCP's bbr, which ignores loss
// well past 5 %, would then outrun it tenfold). A bottleneck that overflows
// loses far more than 10 % of a round that overshoots it by the probe's
// quarter, so the threshold still finds it; what is overtaken, not lost,
// does not count (take_spurious).
constexpr double kLossThreshold = 0.10;
constexpr std::uint64_t kMinCongestionLosses = 8;
// What remains of the in-flight figure when that happens.
constexpr double kLossBackoff = 0.7;
constexpr std::uint32_t kNoCap = std::numeric_limits<std::uint32_t>::max();

// Rounds each half of the bunching filter covers, and the most bunching
// allowed for, as time at the estimated rate.
constexpr std::uint64_t kExtraAckedRounds = 5;
constexpr double kMaxExtraAckedNs = 100e6;

// A sender woken late may catch up this far without bursting further.
constexpr std::int64_t kPacingSlackNs = 500'000;

std::uint32_t clamp_window(double w) {
  if (!(w < kMaxWindow)) return kMaxWindow;
  return std::max(kMinWindow, static_cast<std::uint32_t>(w));
}

}  // namespace

Congestion::Congestion(std::uint32_t frag_bytes, std::int64_t now_ns, std::uint32_t draw)
    : frag_bytes_(frag_bytes == 0 ? 1 : frag_bytes),
      window_(kInitialWindow),
      next_send_ns_(now_ns),
      pacing_rate_(0),
      min_rtt_ns_(0),
      pacing_gain_(kStartupGain),
      window_gain_(kStartupGain),
      in_flight_cap_(kNoCap) {
  const int start = static_cast<int>(draw % (kCycleLength - 1));
  cycle_start_ = start >= kSlowCycleIndex ? start + 1 : start;
}

void Congestion::on_sent(std::int64_t now_ns, std::uint32_t in_flight) {
  round_max_in_flight_ = std::max(round_max_in_flight_, in_flight);
  if (pacing_rate_ == 0) {
    next_send_ns_ = now_ns;
    return;
  }
  const std::int64_t gap = static_cast<std::int64_t>(1e9 * frag_bytes_ / static_cast<double>(pacing_rate_));
  next_send_ns_ = std::max(next_send_ns_, now_ns - kPacingSlackNs) + gap;
}

void Congestion::on_ack(const AckEvent& e) {
  if (timed_out_ && e.newly_acked > 0) {
    // The silence is over: the window it shrank goes back to what it was
    // (BBR's restore of the window saved on a time-out). The path did not
    // narrow because it was silent a while; if it did, loss shows it.
    window_ = std::max(window_, std::min(timeout_window_, in_flight_cap_));
    timed_out_ = false;
  }
  round_acked_ += e.newly_acked;
  round_lost_ += e.newly_lost;
  take_spurious(e.spurious);
  if (e.has_sample) {
    take_rtt(e.now_ns, e.now_ns - e.sent_ns);
    if (e.app_limited) round_sender_limited_ = true;
    if (e.delivered_at_send >= next_round_delivered_) {
      // A fragment sent after the round began arrived: the round is over.
      end_round(e);
      take_round_rate(e);
      next_round_delivered_ = e.delivered;
      ++round_count_;
      // The oldest round's maximum leaves the filter, counting only rounds
      // that gave it a sample: while the sender has too little to send, the
      // estimate stays what the path last showed.
      if (round_had_sample_) {
        ++filter_round_;
        bw_max_[filter_round_ % kBandwidthRounds] = 0;
        bandwidth_ = *std::max_element(bw_max_, bw_max_ + kBandwidthRounds);
      }
      round_had_sample_ = false;
    }
    take_rate(e);
  }
  take_aggregation(e);
  advance_phase(e);
  set_window(e);
  set_pacing(e.now_ns);
}

// How far acknowledgements run ahead of the rate: they came in a bunch, and
// while the next bunch is held back the window must cover it or the sender
// idles. An epoch restarts whenever acknowledgements fall behind the rate.
void Congestion::take_aggregation(const AckEvent& e) {
  if (bandwidth_ == 0 || e.newly_acked == 0) return;
  if (round_count_ >= extra_round_ + kExtraAckedRounds) {
    extra_round_ = round_count_;
    extra_slot_ ^= 1;
    extra_acked_[extra_slot_] = 0;
  }
  const double per_ns = static_cast<double>(bandwidth_) / frag_bytes_ / 1e9;
  const double expected = per_ns * static_cast<double>(e.now_ns - epoch_start_ns_);
  if (epoch_start_ns_ == 0 || static_cast<double>(epoch_acked_) <= expected) {
    epoch_start_ns_ = e.now_ns;
    epoch_acked_ = 0;
  }
  epoch_acked_ += e.newly_acked;
  const double since = per_ns * static_cast<double>(e.now_ns - epoch_start_ns_);
  double extra = static_cast<double>(epoch_acked_) - since;
  extra = std::min(extra, per_ns * kMaxExtraAckedNs);
  if (extra > extra_acked_[extra_slot_]) extra_acked_[extra_slot_] = static_cast<std::uint32_t>(extra);
}

// Losses shown to be fragments only overtaken leave this round's count;
// once half or more of those that cut the in-flight bound prove so, the cut
// is undone: it was reordering, not a full queue.
void Congestion::take_spurious(std::uint32_t n) {
  if (n == 0) return;
  round_spurious_ += n;
  if (cut_lost_ == 0) return;
  spurious_since_cut_ += n;
  if (2 * spurious_since_cut_ >= cut_lost_) {
    in_flight_cap_ = std::max(in_flight_cap_, cap_before_cut_);
    cut_lost_ = 0;
  }
}

std::uint32_t Congestion::extra_acked() const { return std::max(extra_acked_[0], extra_acked_[1]); }

void Congestion::on_timeout(std::int64_t now_ns, bool persistent) {
  // The losses a silence leaves (everything in flight while the path was out)
  // come to light in the rounds after it; they say nothing of a queue.
  silent_rounds_ = kSilentRounds;
  if (!persistent) return;
  // The window goes to its floor while the silence lasts (nothing is known
  // to leave the path) and comes back when acknowledgements do: an outage
  // is no narrower path. The first persistent time-out of a silence keeps
  // the window to give back.
  if (!timed_out_) timeout_window_ = window_;
  timed_out_ = true;
  window_ = kMinWindow;
  next_send_ns_ = now_ns;
}

void Congestion::take_rtt(std::int64_t now_ns, std::int64_t rtt_ns) {
  if (rtt_ns <= 0) return;
  const bool expired = min_rtt_ns_ != 0 && now_ns - min_rtt_stamp_ns_ > kMinRttWindowNs;
  if (min_rtt_ns_ == 0 || rtt_ns <= min_rtt_ns_) {
    min_rtt_ns_ = rtt_ns;
    min_rtt_stamp_ns_ = now_ns;
  } else if (expired && phase_ != Phase::kProbeRtt) {
    // Not seen for the filter's window: see the bare path again, keeping
    // the window to give back afterwards.
    phase_ = Phase::kProbeRtt;
    probe_rtt_done_ns_ = 0;
    probe_rtt_start_ns_ = now_ns;
    prior_window_ = window_;
    min_rtt_ns_ = rtt_ns;
  } else if (phase_ == Phase::kProbeRtt && rtt_ns < min_rtt_ns_) {
    min_rtt_ns_ = rtt_ns;
  }
}

void Congestion::take_rate(const AckEvent& e) {
  std::int64_t interval = e.now_ns - e.delivered_time_at_send;
  if (e.first_sent_ns > 0 && e.sent_ns - e.first_sent_ns > interval) interval = e.sent_ns - e.first_sent_ns;
  if (interval <= 0 || e.delivered <= e.delivered_at_send) return;
  // An interval shorter than the round trip measures the acknowledgements'
  // bunching, not the path.
  if (interval < min_rtt_ns_) return;
  const double rate = static_cast<double>(e.delivered - e.delivered_at_send) * frag_bytes_ * 1e9 /
                      static_cast<double>(interval);
  const auto sample = static_cast<std::uint64_t>(rate);
  // A sender that had nothing to send measured itself, not the path: its
  // sample may raise the estimate but never lower it.
  if (e.app_limited && sample < bandwidth_) return;
  // Fragments sent while the window was shrunk to see the bare round trip
  // measure that window, not the path.
  if (probe_rtt_start_ns_ != 0 && e.sent_ns >= probe_rtt_start_ns_ &&
      (phase_ == Phase::kProbeRtt || e.sent_ns <= probe_rtt_end_ns_)) {
    return;
  }
  const std::int64_t from = e.first_sent_ns > 0 ? e.first_sent_ns : e.sent_ns - interval;
  const std::uint64_t paced = fastest_pacing(from, e.sent_ns);
  if (paced != 0 && static_cast<double>(sample) > kMaxSampleOverPacing * static_cast<double>(paced)) {
    ++samples_dropped_;
    return;
  }
  // Rounds whose rate is not known (app-limited ones, startup's first) set
  // no bound: 0 passes every sample.
  const std::uint64_t delivered = full_bandwidth_ && round_rate_[0] != 0 && round_rate_[1] != 0
                                      ? std::max(round_rate_[0], round_rate_[1])
                                      : 0;
  if (delivered != 0 && static_cast<double>(sample) > kMaxSampleOverRound * static_cast<double>(delivered)) {
    ++samples_dropped_;
    return;
  }
  std::uint64_t& slot = bw_max_[filter_round_ % kBandwidthRounds];
  slot = std::max(slot, sample);
  round_had_sample_ = true;
  bandwidth_ = *std::max_element(bw_max_, bw_max_ + kBandwidthRounds);
  if (e.app_limited) round_app_limited_ = true;
}

void Congestion::end_round(const AckEvent& e) {
  // Losses since shown to be overtaken fragments are no congestion, and
  // nor are those of a silence (a time-out in this round or the one before).
  const std::uint64_t lost = round_lost_ - std::min(round_lost_, round_spurious_);
  const std::uint64_t resolved = round_acked_ + lost;
  const bool after_silence = silent_rounds_ > 0;
  if (silent_rounds_ > 0) --silent_rounds_;
  const bool congested = !after_silence && lost >= kMinCongestionLosses &&
                         static_cast<double>(lost) > kLossThreshold * static_cast<double>(resolved);
  if (congested) {
    const std::uint32_t was = std::max(round_max_in_flight_, e.in_flight + e.newly_lost);
    cap_before_cut_ = in_flight_cap_;
    cut_lost_ = lost;
    spurious_since_cut_ = 0;
    in_flight_cap_ = std::min(in_flight_cap_, clamp_window(was * kLossBackoff));
    cap_step_ = 1;
    if (phase_ == Phase::kStartup) full_bandwidth_ = true;
  } else if (in_flight_cap_ != kNoCap && round_max_in_flight_ + kAckHeadroom >= in_flight_cap_) {
    // The bound held the sender back and nothing overflowed: raise it,
    // faster each clean round.
    const std::uint64_t raised = std::uint64_t{in_flight_cap_} + cap_step_;
    in_flight_cap_ = raised >= kMaxWindow ? kNoCap : static_cast<std::uint32_t>(raised);
    cap_step_ = std::min<std::uint32_t>(cap_step_ * 2, kMaxWindow);
  }
  if (!full_bandwidth_ && !round_app_limited_) check_full_bandwidth();
  round_acked_ = 0;
  round_lost_ = 0;
  round_spurious_ = 0;
  round_max_in_flight_ = e.in_flight;
  round_app_limited_ = false;
}

// The round's delivery rate: everything it delivered over its length.
void Congestion::take_round_rate(const AckEvent& e) {
  const std::int64_t length = e.now_ns - round_start_ns_;
  const bool whole = round_start_ns_ != 0 && length > 0 && e.delivered > round_start_delivered_;
  round_rate_[1] = round_rate_[0];
  round_rate_[0] = 0;
  if (whole && !round_sender_limited_) {
    round_rate_[0] = static_cast<std::uint64_t>(static_cast<double>(e.delivered - round_start_delivered_) *
                                                frag_bytes_ * 1e9 / static_cast<double>(length));
  }
  round_start_ns_ = e.now_ns;
  round_start_delivered_ = e.delivered;
  round_sender_limited_ = false;
}

void Congestion::check_full_bandwidth() {
  if (bandwidth_ >= static_cast<std::uint64_t>(full_bandwidth_mark_ * kFullBandwidthGrowth)) {
    full_bandwidth_mark_ = bandwidth_;
    full_bandwidth_rounds_ = 0;
    return;
  }
  if (++full_bandwidth_rounds_ >= kFullBandwidthRounds) full_bandwidth_ = true;
}

void Congestion::enter_probe_bandwidth(std::int64_t now_ns) {
  phase_ = Phase::kProbeBandwidth;
  cycle_index_ = cycle_start_;
  cycle_stamp_ns_ = now_ns;
}

void Congestion::advance_phase(const AckEvent& e) {
  switch (phase_) {
    case Phase::kStartup:
      if (full_bandwidth_) phase_ = Phase::kDrain;
      [[fallthrough]];
    case Phase::kDrain:
      if (phase_ == Phase::kDrain && e.in_flight <= bdp_fragments(1.0)) enter_probe_bandwidth(e.now_ns);
      break;
    case Phase::kProbeBandwidth: {
      const double gain = kCycleGains[cycle_index_];
      const bool full_length = e.now_ns - cycle_stamp_ns_ > min_rtt_ns_;
      bool next = full_length;
      if (gain > 1) next = full_length && (e.newly_lost > 0 || e.in_flight >= bdp_fragments(gain));
      if (gain < 1) next = full_length || e.in_flight <= bdp_fragments(1.0);
      if (next) {
        cycle_index_ = (cycle_index_ + 1) % kCycleLength;
        cycle_stamp_ns_ = e.now_ns;
      }
      break;
    }
    case Phase::kProbeRtt:
      if (probe_rtt_done_ns_ == 0 && e.in_flight <= kProbeRttWindow) {
        probe_rtt_done_ns_ = e.now_ns + kProbeRttNs;
        probe_rtt_round_ = round_count_;
      } else if (probe_rtt_done_ns_ != 0 && e.now_ns >= probe_rtt_done_ns_ && round_count_ > probe_rtt_round_) {
        min_rtt_stamp_ns_ = e.now_ns;
        probe_rtt_end_ns_ = e.now_ns;
        // The window as it was before the probe: the path did not change,
        // only the queue was let drain (BBR's restore of the prior window).
        window_ = std::max(window_, std::min(prior_window_, in_flight_cap_));
        if (full_bandwidth_) {
          enter_probe_bandwidth(e.now_ns);
        } else {
          phase_ = Phase::kStartup;
        }
      }
      break;
  }
  switch (phase_) {
    case Phase::kStartup:
      pacing_gain_ = kStartupGain;
      window_gain_ = kStartupGain;
      break;
    case Phase::kDrain:
      pacing_gain_ = kDrainGain;
      window_gain_ = kStartupGain;
      break;
    case Phase::kProbeBandwidth:
      pacing_gain_ = kCycleGains[cycle_index_];
      window_gain_ = kWindowGain;
      break;
    case Phase::kProbeRtt:
      pacing_gain_ = 1;
      window_gain_ = 1;
      break;
  }
}

double Congestion::bdp_fragments(double gain) const {
  if (bandwidth_ == 0 || min_rtt_ns_ == 0) return static_cast<double>(kInitialWindow);
  return gain * static_cast<double>(bandwidth_) * static_cast<double>(min_rtt_ns_) / 1e9 / frag_bytes_;
}

void Congestion::set_window(const AckEvent& e) {
  const bool known = bandwidth_ != 0 && min_rtt_ns_ != 0;
  // Room for bunched acknowledgements only once the pipe is known full: in
  // startup it would be overshoot on top of the gain's, into a queue that
  // is already overflowing.
  const std::uint32_t bunching = full_bandwidth_ ? extra_acked() : 0;
  const std::uint32_t target =
      known ? clamp_window(bdp_fragments(window_gain_) + bunching + kAckHeadroom) : kMaxWindow;
  // Growth by what arrived: doubling each round trip until the target.
  // Startup only grows the window, never cuts it: its first samples (the
  // announcement's lone fragment) make a product far below the path's.
  const std::uint64_t grown = std::uint64_t{window_} + e.newly_acked;
  const auto grown_w = static_cast<std::uint32_t>(std::min<std::uint64_t>(grown, kMaxWindow));
  std::uint32_t w = window_;
  if (full_bandwidth_) {
    w = std::min(grown_w, target);
  } else if (window_ < target || e.delivered < kInitialWindow) {
    w = grown_w;
  }
  if (phase_ == Phase::kProbeRtt) w = std::min(w, kProbeRttWindow);
  w = std::min(w, in_flight_cap_);
  window_ = std::max(w, kMinWindow);
}

// Until the pipe is known full the pacing never slows: the first samples
// come from a sender with next to nothing in flight (the announcement is one
// fragment), and pacing at them would hold startup to a fragment or two a
// round trip. It starts at what the initial window sent each round trip
// would be.
// The fastest pacing in force at some time in from..to: 0 (no bound) when
// the sender was unpaced then or the marks do not reach back so far.
std::uint64_t Congestion::fastest_pacing(std::int64_t from_ns, std::int64_t to_ns) const {
  std::uint64_t fastest = 0;
  for (int i = 1; i <= pace_count_; ++i) {
    const PaceMark& m = pace_marks_[(pace_head_ - i + kPaceMarks) % kPaceMarks];
    if (m.at_ns <= to_ns) {
      if (m.rate == 0) return 0;
      fastest = std::max(fastest, m.rate);
    }
    if (m.at_ns <= from_ns) return fastest;
  }
  return 0;
}

void Congestion::set_pacing(std::int64_t now_ns) {
  if (bandwidth_ == 0) return;
  auto rate = static_cast<std::uint64_t>(pacing_gain_ * kPacingMargin * static_cast<double>(bandwidth_));
  if (!full_bandwidth_ && min_rtt_ns_ > 0) {
    const double initial = kStartupGain * kInitialWindow * frag_bytes_ * 1e9 / static_cast<double>(min_rtt_ns_);
    rate = std::max({rate, pacing_rate_, static_cast<std::uint64_t>(initial)});
  }
  if (rate == 0) rate = 1;
  if (rate != pacing_rate_) {
    pace_marks_[pace_head_] = PaceMark{now_ns, rate};
    pace_head_ = (pace_head_ + 1) % kPaceMarks;
    pace_count_ = std::min(pace_count_ + 1, kPaceMarks);
  }
  pacing_rate_ = rate;
}

std::uint32_t Congestion::window() const { return window_; }
std::int64_t Congestion::next_send_ns() const { return next_send_ns_; }
std::uint64_t Congestion::pacing_rate() const { return pacing_rate_; }
std::int64_t Congestion::min_rtt_ns() const { return min_rtt_ns_; }
std::uint64_t Congestion::bandwidth() const { return bandwidth_; }
Congestion::Phase Congestion::phase() const { return phase_; }

}  // namespace corvane::transfer
