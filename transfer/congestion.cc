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
// Loss above a threshold in one round trip, or a persistent silence, is a
// bottleneck overflowing; it bounds the fragments in flight below what was outstanding
// then, and the bound is probed upwards again in rounds without such loss.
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
// The cycle starts in a cruising round (deterministic for a given path).
constexpr int kCycleStart = 2;

constexpr double kFullBandwidthGrowth = 1.25;

// How much of a round's estimate is its highest sample; the rest is the mean
// of its samples.
constexpr double kPeakWeight = 0.875;
constexpr int kFullBandwidthRounds = 3;

constexpr std::int64_t kMinRttWindowNs = 10'000'000'000;
constexpr std::int64_t kProbeRttNs = 200'000'000;
constexpr std::uint32_t kProbeRttWindow = kMinWindow;

// A round that loses more than this share of what it resolved, and at least
// kMinCongestionLosses fragments, met a bottleneck's full queue.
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

Congestion::Congestion(std::uint32_t frag_bytes, std::int64_t now_ns)
    : frag_bytes_(frag_bytes == 0 ? 1 : frag_bytes),
      window_(kInitialWindow),
      next_send_ns_(now_ns),
      pacing_rate_(0),
      min_rtt_ns_(0),
      pacing_gain_(kStartupGain),
      window_gain_(kStartupGain),
      in_flight_cap_(kNoCap) {}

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
  timed_out_ = false;
  round_acked_ += e.newly_acked;
  round_lost_ += e.newly_lost;
  if (e.has_sample) {
    take_rtt(e.now_ns, e.now_ns - e.sent_ns);
    if (e.delivered_at_send >= next_round_delivered_) {
      // A fragment sent after the round began arrived: the round is over.
      end_round(e);
      next_round_delivered_ = e.delivered;
      ++round_count_;
      // The oldest round's maximum leaves the filter, counting only rounds
      // that gave it a sample: while the sender has too little to send, the
      // estimate stays what the path last showed.
      if (round_had_sample_) {
        ++filter_round_;
        bw_max_[filter_round_ % kBandwidthRounds] = 0;
        round_rate_sum_ = 0;
        round_rates_ = 0;
        round_rate_max_ = 0;
        bandwidth_ = *std::max_element(bw_max_, bw_max_ + kBandwidthRounds);
      }
      round_had_sample_ = false;
    }
    take_rate(e);
  }
  take_aggregation(e);
  advance_phase(e);
  set_window(e);
  set_pacing();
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

std::uint32_t Congestion::extra_acked() const { return std::max(extra_acked_[0], extra_acked_[1]); }

void Congestion::on_timeout(std::int64_t now_ns, bool persistent) {
  if (!persistent) return;
  // Only the first persistent time-out of a silence bounds what may be in flight: a
  // link that is out for a while must not leave a bound of nothing behind.
  if (!timed_out_) {
    const std::uint32_t before = std::max(window_, round_max_in_flight_);
    in_flight_cap_ = std::min(in_flight_cap_, clamp_window(before * 0.5));
    cap_step_ = 1;
  }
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
    // Not seen for the filter's window: see the bare path again.
    phase_ = Phase::kProbeRtt;
    probe_rtt_done_ns_ = 0;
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
  // A round's slot holds mostly its highest sample, tempered by their mean:
  // where acknowledgements come in bursts, single samples can span two
  // bursts in one burst's time, and the highest alone runs well ahead of what
  // the path carries (and starves a flow that shares the bottleneck).
  round_rate_sum_ += static_cast<double>(sample);
  ++round_rates_;
  round_rate_max_ = std::max(round_rate_max_, sample);
  const double mean = round_rate_sum_ / static_cast<double>(round_rates_);
  bw_max_[filter_round_ % kBandwidthRounds] =
      static_cast<std::uint64_t>(kPeakWeight * static_cast<double>(round_rate_max_) + (1 - kPeakWeight) * mean);
  round_had_sample_ = true;
  bandwidth_ = *std::max_element(bw_max_, bw_max_ + kBandwidthRounds);
  if (e.app_limited) round_app_limited_ = true;
}

void Congestion::end_round(const AckEvent& e) {
  const std::uint64_t resolved = round_acked_ + round_lost_;
  const bool congested = round_lost_ >= kMinCongestionLosses &&
                         static_cast<double>(round_lost_) > kLossThreshold * static_cast<double>(resolved);
  if (congested) {
    const std::uint32_t was = std::max(round_max_in_flight_, e.in_flight + e.newly_lost);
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
  round_max_in_flight_ = e.in_flight;
  round_app_limited_ = false;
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
  cycle_index_ = kCycleStart;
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
void Congestion::set_pacing() {
  if (bandwidth_ == 0) return;
  auto rate = static_cast<std::uint64_t>(pacing_gain_ * kPacingMargin * static_cast<double>(bandwidth_));
  if (!full_bandwidth_ && min_rtt_ns_ > 0) {
    const double initial = kStartupGain * kInitialWindow * frag_bytes_ * 1e9 / static_cast<double>(min_rtt_ns_);
    rate = std::max({rate, pacing_rate_, static_cast<std::uint64_t>(initial)});
  }
  pacing_rate_ = rate == 0 ? 1 : rate;
}

std::uint32_t Congestion::window() const { return window_; }
std::int64_t Congestion::next_send_ns() const { return next_send_ns_; }
std::uint64_t Congestion::pacing_rate() const { return pacing_rate_; }
std::int64_t Congestion::min_rtt_ns() const { return min_rtt_ns_; }
std::uint64_t Congestion::bandwidth() const { return bandwidth_; }
Congestion::Phase Congestion::phase() const { return phase_; }

}  // namespace corvane::transfer
