// A plain window: grows by what each acknowledgement shows arrived (slow
// start) up to a ceiling, halves on a time-out, no pacing. The rate model
// replaces it.
#include "congestion.h"

#include <algorithm>

namespace corvane::transfer {

namespace {
constexpr std::uint32_t kInitialWindow = 64;
constexpr std::uint32_t kMaxWindow = 1u << 16;
}  // namespace

Congestion::Congestion(std::uint32_t frag_bytes, std::int64_t now_ns)
    : frag_bytes_(frag_bytes), window_(kInitialWindow), next_send_ns_(now_ns), pacing_rate_(0), min_rtt_ns_(0) {}

void Congestion::on_sent(std::int64_t, std::uint32_t) {}

void Congestion::on_ack(const AckEvent& e) {
  window_ = std::min(kMaxWindow, window_ + e.newly_acked);
  if (e.has_sample) {
    const std::int64_t rtt = e.now_ns - e.sent_ns;
    if (rtt > 0 && (min_rtt_ns_ == 0 || rtt < min_rtt_ns_)) min_rtt_ns_ = rtt;
  }
}

void Congestion::on_timeout(std::int64_t) { window_ = std::max<std::uint32_t>(1, window_ / 2); }

std::uint32_t Congestion::window() const { return window_; }
std::int64_t Congestion::next_send_ns() const { return next_send_ns_; }
std::uint64_t Congestion::pacing_rate() const { return pacing_rate_; }
std::int64_t Congestion::min_rtt_ns() const { return min_rtt_ns_; }

}  // namespace corvane::transfer
