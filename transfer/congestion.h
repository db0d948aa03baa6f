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
};

class Congestion {
 public:
  // frag_bytes: bytes one fragment takes on the wire.
  Congestion(std::uint32_t frag_bytes, std::int64_t now_ns);

  void on_sent(std::int64_t now_ns, std::uint32_t in_flight);
  void on_ack(const AckEvent& e);
  // No acknowledgement within the retransmission time-out.
  void on_timeout(std::int64_t now_ns);

  // Fragments that may be outstanding (never below 1).
  std::uint32_t window() const;
  // The earliest time the next fragment may leave; at or before now: at once.
  std::int64_t next_send_ns() const;
  // Bytes a second the sender paces at; 0 before the first sample.
  std::uint64_t pacing_rate() const;
  // The smallest round trip seen; 0 before the first sample.
  std::int64_t min_rtt_ns() const;

 private:
  std::uint32_t frag_bytes_;
  std::uint32_t window_;
  std::int64_t next_send_ns_;
  std::uint64_t pacing_rate_;
  std::int64_t min_rtt_ns_;
};

}  // namespace corvane::transfer

#endif
