// A simulated path for driving the sender's path model with events: a
// bottleneck of a given rate with a tail-drop queue at the sender's end, the
// path's propagation delay after it, and random loss, carrying fragments sent under the model's window
// and pacing, one acknowledgement per arrived fragment. No sockets, no
// clock: time is the simulation's own.
#ifndef CORVANE_TESTS_TRANSFER_PARTS_PATH_SIM_H
#define CORVANE_TESTS_TRANSFER_PARTS_PATH_SIM_H

#include <algorithm>
#include <cstdint>
#include <deque>

#include "congestion.h"

namespace corvane::test {

struct Path {
  double rate;            // bottleneck bytes a second
  std::int64_t rtt_ns;    // round trip without queueing
  double loss;            // random loss per fragment, 0..1
  std::uint32_t buffer;   // fragments the bottleneck queue holds
};

constexpr std::uint32_t kFragBytes = 1024;

class PathSim {
 public:
  explicit PathSim(Path path, std::uint32_t draw = 1) : path_(path), cc_(kFragBytes, 0, draw) {}

  transfer::Congestion& cc() { return cc_; }
  std::int64_t now() const { return now_; }
  std::uint64_t delivered() const { return delivered_; }
  std::uint64_t lost() const { return lost_; }
  std::uint64_t sent() const { return sent_; }
  std::uint32_t in_flight() const { return in_flight_; }
  void set_path(Path path) { path_ = path; }
  // The far end answers nothing for stall_ns out of every period_ns (busy
  // with other work), then everything held back at once.
  void set_ack_stall(std::int64_t period_ns, std::int64_t stall_ns) {
    stall_period_ = period_ns;
    stall_ = stall_ns;
  }
  // Fragments the sender may send a second: 0 is no limit.
  void set_app_rate(double per_second) { app_rate_ = per_second; }
  // Called after every acknowledgement.
  template <typename F>
  void run_until(std::int64_t end_ns, F&& after_ack) {
    while (now_ < end_ns) {
      const std::int64_t ack_at = next_ack_ns();
      std::int64_t send_at = std::max(now_, cc_.next_send_ns());
      if (app_rate_ > 0) send_at = std::max(send_at, next_app_ns_);
      const bool may_send = in_flight_ < cc_.window();
      if (may_send && send_at <= ack_at && send_at < end_ns) {
        now_ = send_at;
        send();
      } else if (ack_at < end_ns) {
        now_ = ack_at;
        ack();
        after_ack();
      } else {
        now_ = end_ns;
      }
    }
  }
  void run_until(std::int64_t end_ns) {
    run_until(end_ns, [] {});
  }
  // The path goes silent: whatever is in flight is lost without a word.
  void black_hole() {
    for (auto& f : flight_) f.dropped = true;
    silent_ = true;
  }
  void restore() { silent_ = false; }
  // Forget everything outstanding (the sender's time-out resends it).
  void forget_in_flight() {
    flight_.clear();
    in_flight_ = 0;
  }

 private:
  struct Fragment {
    std::int64_t sent_ns;
    std::int64_t ack_ns;  // when its acknowledgement arrives, if not dropped
    std::uint64_t delivered_at_send;
    std::int64_t delivered_time_at_send;
    bool app_limited;
    bool dropped;
    std::int64_t first_sent_ns;  // when the newest fragment then delivered was sent
  };

  static constexpr std::int64_t kNever = INT64_MAX;

  double random() {
    rng_ = rng_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(rng_ >> 11) / 9007199254740992.0;
  }

  std::int64_t next_ack_ns() const {
    for (const auto& f : flight_) {
      if (!f.dropped) return f.ack_ns;
    }
    return kNever;
  }

  void send() {
    const std::int64_t serial = static_cast<std::int64_t>(1e9 * kFragBytes / path_.rate);
    const std::int64_t arrive = now_;
    const std::int64_t start = std::max(arrive, last_departure_);
    const std::int64_t queued = (start - arrive) / std::max<std::int64_t>(serial, 1);
    Fragment f = {now_, 0, delivered_, delivered_time_, app_rate_ > 0, false, newest_sent_ns_};
    if (silent_ || random() < path_.loss || queued >= path_.buffer) {
      f.dropped = true;
    } else {
      last_departure_ = start + serial;
      // Acknowledgements arrive in order even when the delay shrinks.
      f.ack_ns = std::max(held_back(last_departure_ + path_.rtt_ns), last_ack_ns_);
      last_ack_ns_ = f.ack_ns;
    }
    flight_.push_back(f);
    ++in_flight_;
    ++sent_;
    if (app_rate_ > 0) next_app_ns_ = std::max(next_app_ns_, now_) + static_cast<std::int64_t>(1e9 / app_rate_);
    cc_.on_sent(now_, in_flight_);
  }

  std::int64_t held_back(std::int64_t ack_ns) const {
    if (stall_ == 0) return ack_ns;
    const std::int64_t phase = ack_ns % stall_period_;
    return phase < stall_ ? ack_ns + stall_ - phase : ack_ns;
  }

  void ack() {
    // Fragments ahead of the acknowledged one that were dropped are now
    // known lost (arrival is in order).
    std::uint32_t lost = 0;
    while (!flight_.empty() && flight_.front().dropped) {
      flight_.pop_front();
      ++lost;
    }
    const Fragment f = flight_.front();
    flight_.pop_front();
    in_flight_ -= lost + 1;
    lost_ += lost;
    ++delivered_;
    delivered_time_ = now_;
    transfer::AckEvent e = {};
    e.now_ns = now_;
    e.newly_acked = 1;
    e.newly_lost = lost;
    e.in_flight = in_flight_;
    e.delivered = delivered_;
    e.has_sample = true;
    e.sent_ns = f.sent_ns;
    e.delivered_at_send = f.delivered_at_send;
    e.delivered_time_at_send = f.delivered_time_at_send;
    e.app_limited = f.app_limited;
    e.first_sent_ns = f.first_sent_ns;
    newest_sent_ns_ = f.sent_ns;
    cc_.on_ack(e);
  }

  Path path_;
  transfer::Congestion cc_;
  std::int64_t now_ = 0;
  std::int64_t last_departure_ = 0;
  std::int64_t last_ack_ns_ = 0;
  std::deque<Fragment> flight_;
  std::uint32_t in_flight_ = 0;
  std::uint64_t delivered_ = 0;
  std::int64_t delivered_time_ = 0;
  std::int64_t newest_sent_ns_ = 0;
  std::uint64_t lost_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t rng_ = 0x2545F4914F6CDD1Dull;
  double app_rate_ = 0;
  std::int64_t next_app_ns_ = 0;
  bool silent_ = false;
  std::int64_t stall_period_ = 1;
  std::int64_t stall_ = 0;
};

}  // namespace corvane::test

#endif
