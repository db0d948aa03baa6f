// The sender's bookkeeping driven by tables of events, without sockets.
#include "transfer/send_book.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace corvane::transfer;

constexpr std::int64_t kMs = 1'000'000;

struct Book {
  explicit Book(std::uint64_t first_serial = 1) : b(std::make_unique<SendBook>()) {
    book_start(b.get(), 0, first_serial);
  }
  SendBook* operator->() { return b.get(); }
  SendBook* get() { return b.get(); }
  // Sends the next n fragments the book picks, `apart` from `at` on.
  std::vector<std::uint32_t> send(int n, std::int64_t at, std::int64_t apart = kMs) {
    std::vector<std::uint32_t> sent;
    for (int i = 0; i < n; ++i) {
      const std::int32_t f = book_next(b.get());
      if (f < 0) break;
      book_sent(b.get(), static_cast<std::uint32_t>(f), at + i * apart, false);
      sent.push_back(static_cast<std::uint32_t>(f));
    }
    return sent;
  }
  std::unique_ptr<SendBook> b;
};

AckBody ack(std::uint16_t cum, std::vector<AckRange> ranges, std::uint16_t echo, std::uint32_t window = 100) {
  AckBody a{};
  a.window = window;
  a.cum = cum;
  a.ranges = static_cast<std::uint16_t>(ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) a.range[i] = ranges[i];
  a.echo = echo;
  return a;
}

// The fragments the book would send next, lost ones first, up to n.
std::vector<std::uint32_t> upcoming(SendBook* b, int n) {
  std::vector<std::uint32_t> out;
  // Take them without recording sends: peek by sending on a copy.
  auto copy = std::make_unique<SendBook>(*b);
  for (int i = 0; i < n; ++i) {
    const std::int32_t f = book_next(copy.get());
    if (f < 0) break;
    out.push_back(static_cast<std::uint32_t>(f));
    book_sent(copy.get(), static_cast<std::uint32_t>(f), 0, false);
  }
  return out;
}

// A fragment is lost once fragments sent kReorderAllowance serials after it
// are known to have arrived; lost ones go again first, oldest first. The
// serials run on past 2^32 (a transfer of some TiB) as before it.
TEST(SendBook, LossNeedsLaterSendsToHaveArrived) {
  constexpr std::uint64_t kFar = (std::uint64_t{1} << 32) - 4;  // fragment 4 goes with 2^32
  const struct {
    const char* what;
    std::uint64_t first_serial;
    std::vector<AckRange> ranges;  // above cum 0; fragment f went with serial first + f
    std::uint32_t lost;
    std::vector<std::uint32_t> next;
  } cases[] = {
      {"the next two arrived: reordering, not loss", 1, {{1, 3}}, 0, {10, 11}},
      {"three later ones arrived", 1, {{1, 4}}, 1, {0, 10}},
      {"only the fourth after it", 1, {{3, 4}}, 1, {0, 10}},
      {"the last one: all but the three sent just before it", 1, {{9, 10}}, 7, {0, 1, 2, 3, 4, 5, 6, 10}},
      {"holes between ranges", 1, {{2, 3}, {6, 7}}, 3, {0, 1, 3, 10}},
      {"serials across 2^32: three later ones", kFar, {{1, 4}}, 1, {0, 10}},
      {"serials across 2^32: the last one", kFar, {{9, 10}}, 7, {0, 1, 2, 3, 4, 5, 6, 10}},
      {"serials across 2^32: holes between ranges", kFar, {{2, 3}, {6, 7}}, 3, {0, 1, 3, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Book b(c.first_serial);
    book_begin_call(b.get(), 100, 0);
    // Sent close together: only the count of later arrivals decides.
    ASSERT_EQ(b.send(10, 0, 10'000).size(), 10u);
    const std::uint32_t echo_frag = c.ranges.back().end - 1u;
    const auto echo = static_cast<std::uint16_t>(c.first_serial + echo_frag);  // its serial's low 16 bits
    const AckResult r = book_ack(b.get(), ack(0, c.ranges, echo), echo_frag, 20 * kMs);
    ASSERT_TRUE(r.valid);
    EXPECT_TRUE(r.event.has_sample) << "the echo names the send that arrived";
    EXPECT_EQ(r.event.newly_lost, c.lost);
    EXPECT_EQ(upcoming(b.get(), static_cast<int>(c.next.size())), c.next);
    std::uint32_t arrived = 0;
    for (const AckRange& g : c.ranges) arrived += g.end - g.start;
    EXPECT_EQ(r.event.newly_acked, arrived);
    EXPECT_EQ(b->in_flight, 10 - arrived - c.lost) << "outstanding: sent, not arrived, not lost";
  }
}

// A fragment shown missing is lost, with fewer than kReorderAllowance later
// sends arrived, once 9/8 of the round trip (the larger of the smoothed and
// the latest) has passed since it went, and a fragment sent after it
// arrived; never sooner than 1 ms.
TEST(SendBook, LossByTimeSinceTheSend) {
  const struct {
    const char* what;
    std::int64_t prior_rtt;  // fragment 0 sent at 0, acknowledged then
    std::int64_t sent1;      // fragment 1 (shown missing)
    std::int64_t sent2;      // fragment 2 (shown arrived: the sample)
    std::int64_t ack_at;
    std::uint32_t lost;
    bool sample = true;  // false: the acknowledgement echoes no send
  } cases[] = {
      {"round trips 40 ms: 44 ms after its send", 40 * kMs, 96 * kMs, 100 * kMs, 140 * kMs, 0},
      {"round trips 40 ms: 45 ms after its send", 40 * kMs, 95 * kMs, 100 * kMs, 140 * kMs, 1},
      {"latest 80 ms over smoothed 45 ms: 85 ms is early", 40 * kMs, 55 * kMs, 60 * kMs, 140 * kMs, 0},
      {"latest 80 ms over smoothed 45 ms: 90 ms", 40 * kMs, 50 * kMs, 60 * kMs, 140 * kMs, 1},
      {"smoothed 71.25 ms over latest 10 ms: 75 ms is early", 80 * kMs, 125 * kMs, 190 * kMs, 200 * kMs, 0},
      {"smoothed 71.25 ms over latest 10 ms: 81 ms", 80 * kMs, 119 * kMs, 190 * kMs, 200 * kMs, 1},
      {"sent after the one that arrived: never", 40 * kMs, 61 * kMs, 60 * kMs, 900 * kMs, 0, false},
      {"round trips of 0.1 ms: 0.9 ms is early", kMs / 10, 10'100'000, 10'900'000, 11 * kMs, 0},
      {"round trips of 0.1 ms: 1 ms", kMs / 10, 10 * kMs, 10'900'000, 11 * kMs, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Book b;
    book_begin_call(b.get(), 10, 0);
    book_sent(b.get(), 0, 0, false);
    ASSERT_TRUE(book_ack(b.get(), ack(1, {}, 1), 0, c.prior_rtt).valid);
    // In the order of their sends.
    const bool one_first = c.sent1 <= c.sent2;
    book_sent(b.get(), one_first ? 1 : 2, one_first ? c.sent1 : c.sent2, false);
    book_sent(b.get(), one_first ? 2 : 1, one_first ? c.sent2 : c.sent1, false);
    const std::uint16_t echo = !c.sample ? 0xFFFF : one_first ? 3 : 2;  // fragment 2's serial
    const AckResult r = book_ack(b.get(), ack(1, {{2, 3}}, echo), 2, c.ack_at);
    ASSERT_TRUE(r.valid);
    ASSERT_EQ(r.event.has_sample, c.sample);
    EXPECT_EQ(r.event.newly_lost, c.lost);
    EXPECT_EQ(b->frag[1].state, c.lost != 0 ? FragState::kLost : FragState::kInFlight);
  }
}

// Loss is found only where an acknowledgement shows a fragment missing. It
// says nothing at or above its highest run's end (the run holding the fragment that
// caused it, when a resend below a later hole asked), nor, when all
// kMaxRanges runs are used, between the runs ascending from cum and those
// just below the first. Fragments there may have arrived: declaring them lost
// would send them again for nothing.
TEST(SendBook, LossOnlyWhereTheAcknowledgementShowsAHole) {
  // Fragments 0..59 go first (fragment f with serial f + 1), then what the
  // first acknowledgement found lost, then new ones.
  std::vector<AckRange> every_third;  // 3, 6, ..., 57 missing; as the listener lists them
  for (std::uint16_t s = 58; s >= 37; s = static_cast<std::uint16_t>(s - 3)) every_third.push_back({s, static_cast<std::uint16_t>(s + 2)});
  for (std::uint16_t s = 4; s <= 25; s = static_cast<std::uint16_t>(s + 3)) every_third.push_back({s, static_cast<std::uint16_t>(s + 2)});
  ASSERT_EQ(every_third.size(), kMaxRanges);
  const struct {
    const char* what;
    AckBody first;           // caused by fragment first.echo - 1
    int resend;              // fragments the book sends next
    AckBody second;          // echo: serial of the send that caused it; 0: none
    std::uint32_t echo_frag;
    std::vector<std::uint32_t> lost;  // going again after the last acknowledgement, in order
  } cases[] = {
      {"a resend below a later hole: nothing above its run is shown",
       ack(5, {{11, 20}, {6, 10}}, 20), 2,  // 5 and 10 lost; 5's resend lost again
       ack(5, {{6, 30}}, 62), 10, {}},
      {"the same, where the hole above is shown by a second run",
       ack(5, {{11, 20}, {6, 10}}, 20), 2,
       ack(5, {{6, 30}, {31, 40}}, 62), 10, {30}},
      {"every third missing: the runs between the two groups are not shown",
       ack(3, every_third, 60), 0, AckBody{}, 0,
       {3, 6, 9, 12, 15, 18, 21, 24, 39, 42, 45, 48, 51, 54}},
      {"fewer runs than the limit show every hole below the highest",
       ack(3, {{58, 60}, {40, 57}, {4, 39}}, 60), 0, AckBody{}, 0, {3, 39}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Book b;
    book_begin_call(b.get(), 100, 0);
    // Sent close together: the time since a send decides nothing here.
    ASSERT_EQ(b.send(60, 0, 10'000).size(), 60u);
    ASSERT_TRUE(book_ack(b.get(), c.first, c.first.echo - 1u, 70 * kMs).valid);
    b.send(c.resend, 71 * kMs);
    if (c.second.echo != 0) {
      ASSERT_TRUE(book_ack(b.get(), c.second, c.echo_frag, 80 * kMs).valid);
    }
    std::vector<std::uint32_t> lost;
    for (std::uint32_t f = 0; f < 100; ++f) {
      if (b->frag[f].state == FragState::kLost) lost.push_back(f);
    }
    EXPECT_EQ(lost, c.lost);
  }
}

// The cumulative point and the ranges mark exactly what they say, however
// they overlap earlier acknowledgements; the cumulative point moves over
// fragments that ranges showed before.
TEST(SendBook, RangesAndCumulativePoint) {
  Book b;
  book_begin_call(b.get(), 20, 0);
  b.send(12, 0);
  struct Step {
    AckBody a;
    std::uint32_t cum_after;
    std::uint32_t newly;
  } steps[] = {
      {ack(2, {{4, 6}}, 6), 2, 4},
      {ack(2, {{4, 6}, {7, 8}}, 8), 2, 1},  // 4 and 5 again: not counted twice
      {ack(4, {}, 8), 6, 2},                // 2 and 3 arrived: the point moves over 4 and 5
                                            // (2 and 3, taken for lost, were overtaken only)
      {ack(8, {{9, 12}}, 12), 8, 4},        // 6, 9, 10, 11; 7 known before; 8 not yet
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const AckResult r = book_ack(b.get(), steps[i].a, steps[i].a.echo - 1u, 30 * kMs);
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(r.event.newly_acked, steps[i].newly);
    EXPECT_EQ(b->cum, steps[i].cum_after);
  }
  EXPECT_EQ(b->arrived, 11u);
  EXPECT_FALSE(book_complete(b.get()));
  // Fragments 2 and 3 arrived by the copies taken for lost: the allowance
  // grows to what would have let 2 (serial 3) arrive in time with 8 the
  // highest serial arrived, 6, and fragment 8, overtaken by 3 (9..11), is
  // not lost yet.
  EXPECT_EQ(b->spurious, 2u);
  EXPECT_EQ(b->reorder_serials, 6u);
  EXPECT_EQ(b.send(9, 40 * kMs), (std::vector<std::uint32_t>{12, 13, 14, 15, 16, 17, 18, 19}));
  // Overtaken by 12..19 as well: lost; it goes again.
  EXPECT_EQ(book_ack(b.get(), ack(8, {{9, 20}}, 20), 19, 50 * kMs).event.newly_lost, 1u);
  EXPECT_EQ(b.send(1, 51 * kMs), (std::vector<std::uint32_t>{8}));
  EXPECT_TRUE(book_ack(b.get(), ack(20, {}, 21), 8, 60 * kMs).valid);
  EXPECT_TRUE(book_complete(b.get()));
}

// An acknowledgement that claims what was never sent is ignored whole.
TEST(SendBook, AcknowledgementsOfUnsentFragmentsAreIgnored) {
  const struct {
    const char* what;
    AckBody a;
  } cases[] = {
      {"cumulative point past the sent", ack(6, {}, 5)},
      {"a range past the sent", ack(0, {{4, 7}}, 5)},
      {"cumulative point past the call", ack(21, {}, 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Book b;
    book_begin_call(b.get(), 20, 0);
    b.send(5, 0);
    const AckResult r = book_ack(b.get(), c.a, 4, 10 * kMs);
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(b->arrived, 0u);
    EXPECT_EQ(b->in_flight, 5u);
    EXPECT_EQ(b->ignored_acks, 1u);
  }
}

// Outstanding fragments are bounded by the path model's window, the
// listener's advertised one and the sender's own ceiling.
TEST(SendBook, WindowIsTheSmallestOfTheLimits) {
  const struct {
    std::uint32_t model;
    std::uint32_t listener;
    std::uint32_t allowed;
  } cases[] = {{64, 1000, 64}, {5000, 138, 138}, {100000, 100000, kMaxInFlight}, {0, 10, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.model) + " / " + std::to_string(c.listener));
    Book b;
    book_begin_call(b.get(), 1000, 0);
    b.send(1, 0);
    ASSERT_TRUE(book_ack(b.get(), ack(1, {}, 1, c.listener), 0, kMs).valid);
    EXPECT_EQ(book_allowed(b.get(), c.model), c.allowed);
  }
  Book fresh;
  EXPECT_EQ(book_allowed(fresh.get(), 1000), kInitialListenerWindow) << "before the listener said anything";
}

// A time-out declares nothing lost: it asks for the oldest fragment
// outstanding (by its latest send) and the newest to go again at once.
// What their acknowledgements show decides what was lost.
TEST(SendBook, TimeoutProbesTheOldestAndNewestAndLosesNothing) {
  const struct {
    const char* what;
    std::uint32_t calls[2];  // fragments of the open calls; 0: no second
    int sent;                // fragments sent (0, 1, ... in order), 10 us apart
    std::vector<std::uint32_t> again;  // then sent again, in this order
    std::uint16_t cum;                 // then shown arrived: 0..cum-1 and the ranges
    std::vector<AckRange> arrived;
    std::vector<std::uint32_t> probes;
  } cases[] = {
      {"several outstanding", {20, 0}, 6, {}, 0, {{2, 3}}, {0, 5}},
      {"one outstanding", {20, 0}, 1, {}, 0, {}, {0}},
      {"the oldest by its latest send", {20, 0}, 4, {0}, 0, {}, {1, 0}},
      {"none outstanding", {20, 0}, 3, {}, 3, {}, {}},
      {"across two open calls", {4, 6}, 10, {}, 0, {}, {0, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Book b;
    book_begin_call(b.get(), c.calls[0], 0);
    if (c.calls[1] != 0) book_add_call(b.get(), c.calls[1]);
    ASSERT_EQ(b.send(c.sent, 0, 10'000).size(), static_cast<std::size_t>(c.sent));
    for (std::uint32_t f : c.again) book_sent(b.get(), f, 10 * kMs, false);
    if (c.cum != 0 || !c.arrived.empty()) {
      // Caused by the highest fragment it shows (serial fragment + 1).
      const auto echo = static_cast<std::uint16_t>(c.arrived.empty() ? c.cum : c.arrived.back().end);
      ASSERT_TRUE(book_ack(b.get(), ack(c.cum, c.arrived, echo), echo - 1u, 12 * kMs).valid);
    }
    const std::uint32_t in_flight = b->in_flight;
    const std::uint64_t resends = b->resends;
    const TimeoutResult t = book_timeout(b.get(), 500 * kMs);
    EXPECT_EQ(std::vector<std::uint32_t>(t.probe, t.probe + t.probes), c.probes);
    EXPECT_EQ(b->in_flight, in_flight) << "nothing declared lost";
    for (std::uint32_t f = 0; f < b->frags; ++f) EXPECT_NE(b->frag[f].state, FragState::kLost) << f;
    const auto unsent = static_cast<std::uint32_t>(c.sent);
    EXPECT_EQ(upcoming(b.get(), 1), unsent < b->frags ? std::vector<std::uint32_t>{unsent} : std::vector<std::uint32_t>{})
        << "new fragments next, when the window lets them";
    EXPECT_EQ(b->resends, resends);
    EXPECT_EQ(b->timeouts, 1u);
  }
}

// Each time-out in a row, with no acknowledgement showing progress between,
// doubles the wait (up to 1 s); the second in a row is a persistent silence.
// Progress starts both afresh. Here one round trip of 50 ms was measured:
// the time-out is 50 ms and four times 25 ms of variation, from 50 ms on.
TEST(SendBook, TimeoutsInARowBackOffAndPersist) {
  struct Step {
    char event;          // 't' time-out, 'a' acknowledgement with news, 'd' one without
    std::int64_t at;
    bool persistent;     // of a time-out
    std::int64_t deadline;  // after the step
  };
  const struct {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"silence",
       {{'t', 200 * kMs, false, 500 * kMs},
        {'t', 500 * kMs, true, 1100 * kMs},
        {'t', 1100 * kMs, true, 2100 * kMs},
        {'t', 2100 * kMs, true, 3100 * kMs},
        {'t', 3100 * kMs, true, 4100 * kMs}}},
      {"news between",
       {{'t', 200 * kMs, false, 500 * kMs},
        {'a', 250 * kMs, false, 400 * kMs},
        {'t', 400 * kMs, false, 700 * kMs},
        {'a', 410 * kMs, false, 560 * kMs},
        {'t', 560 * kMs, false, 860 * kMs}}},
      {"an acknowledgement without news",
       {{'t', 200 * kMs, false, 500 * kMs},
        {'d', 250 * kMs, false, 500 * kMs},
        {'t', 500 * kMs, true, 1100 * kMs}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Book b;
    book_begin_call(b.get(), 20, 0);
    b.send(8, 0, 0);
    ASSERT_EQ(book_deadline(b.get()), kInitialRtoNs);
    // Fragment 0 (serial 1) answered after 50 ms: the one round-trip sample.
    ASSERT_TRUE(book_ack(b.get(), ack(1, {}, 1), 0, 50 * kMs).event.has_sample);
    ASSERT_EQ(b->rto, 150 * kMs);
    ASSERT_EQ(book_deadline(b.get()), 200 * kMs);
    std::uint16_t cum = 1;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (s.event == 't') {
        EXPECT_EQ(book_timeout(b.get(), s.at).persistent, s.persistent);
      } else {
        // Echoing no send of the book: no round-trip sample, the time-out stays.
        if (s.event == 'a') ++cum;
        const AckResult r = book_ack(b.get(), ack(cum, {}, 0xFFFF), 0, s.at);
        ASSERT_TRUE(r.valid);
        ASSERT_FALSE(r.event.has_sample);
        EXPECT_EQ(r.event.newly_acked, s.event == 'a' ? 1u : 0u);
      }
      EXPECT_EQ(book_deadline(b.get()), s.deadline);
    }
  }
}

// Before the first round-trip sample a time-out only resends: it never
// persists (the path model is left alone), and the first answer's wait
// holds several tries, each backed-off wait (at most kMaxFirstRtoNs) spread
// by the jitter drawn at its time-out, up to half of it again.
TEST(SendBook, TimeoutsBeforeTheFirstSampleOnlyResend) {
  const struct {
    const char* what;
    std::vector<std::uint32_t> jitter;  // drawn at each time-out in turn
    std::vector<std::int64_t> tries;    // when each time-out fires
  } cases[] = {
      {"no spread", {0, 0, 0, 0, 0, 0}, {250 * kMs, 750 * kMs, 1250 * kMs, 1750 * kMs, 2250 * kMs, 2750 * kMs}},
      {"the most spread", {999, 999, 999, 999}, {250 * kMs, 999'750'000, 1'749'500'000, 2'499'250'000}},
      {"spread drawn anew each time", {500, 0, 100}, {250 * kMs, 875 * kMs, 1375 * kMs, 1900 * kMs, 2525 * kMs}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Book b;
    book_begin_call(b.get(), 1, 0);
    b.send(1, 0);
    ASSERT_EQ(book_deadline(b.get()), c.tries[0]);
    for (std::size_t i = 0; i < c.tries.size(); ++i) {
      SCOPED_TRACE("try " + std::to_string(i));
      ASSERT_EQ(book_deadline(b.get()), c.tries[i]);
      const TimeoutResult t = book_timeout(b.get(), c.tries[i], c.jitter[i < c.jitter.size() ? i : 0]);
      EXPECT_FALSE(t.persistent) << "no round trip measured yet";
      EXPECT_EQ(t.probes, 1u) << "the announcement goes again";
      book_sent(b.get(), t.probe[0], c.tries[i], false);
    }
    EXPECT_LT(c.tries.back(), kFirstAnswerNs) << "all within the first answer's wait";
    EXPECT_GE(c.tries.size(), 3u);
    EXPECT_EQ(book_silence(b.get(), c.tries.back()), Silence::kFine);
  }
}

// A fragment sent twice and shown arrived may have come by its first copy:
// its latest serial does not show that the fragments sent before that copy
// were overtaken. The serial echoed does.
TEST(SendBook, ArrivalOfAResentFragmentOvertakesNothing) {
  const struct {
    const char* what;
    std::uint16_t echo;  // serial that caused the acknowledgement
    std::uint32_t echo_frag;
    std::vector<std::uint32_t> lost;
  } cases[] = {
      {"caused by a first copy: 10 and 11 are within the reorder allowance of 12", 13, 12, {}},
      {"caused by the resend of 9 (serial 30): 10 and 11 were overtaken", 30, 9, {10, 11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Book b;
    book_begin_call(b.get(), 40, 0);
    b.send(20, 0);  // serials 1..20, 0..19 ms
    for (std::uint32_t f = 0; f < 10; ++f) book_requeue(b.get(), f);  // 0..9 to go again
    ASSERT_EQ(b.send(10, kInitialRtoNs + 10 * kMs), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    ASSERT_TRUE(book_ack(b.get(), ack(10, {{12, 13}}, c.echo), c.echo_frag, kInitialRtoNs + 30 * kMs).valid);
    std::vector<std::uint32_t> lost;
    for (std::uint32_t f = 0; f < 40; ++f) {
      if (b->frag[f].state == FragState::kLost) lost.push_back(f);
    }
    EXPECT_EQ(lost, c.lost);
  }
}

// Round-trip samples come only from the send an acknowledgement answers.
TEST(SendBook, SamplesOnlyFromTheSendAnswered) {
  Book b;
  book_begin_call(b.get(), 10, 0);
  b.send(4, 0);                     // serials 1..4 at 0..3 ms
  book_requeue(b.get(), 0);
  book_requeue(b.get(), 1);
  b.send(1, 100 * kMs);             // fragment 0 again: serial 5
  // An acknowledgement echoing the first send of fragment 0 (serial 1).
  AckResult r = book_ack(b.get(), ack(1, {}, 1), 0, 120 * kMs);
  ASSERT_TRUE(r.valid);
  EXPECT_FALSE(r.event.has_sample) << "the answer to an older send of a resent fragment";
  b.send(1, 130 * kMs);  // fragment 1 again: serial 6
  r = book_ack(b.get(), ack(2, {}, 6), 1, 137 * kMs);
  ASSERT_TRUE(r.valid);
  ASSERT_TRUE(r.event.has_sample);
  EXPECT_EQ(r.event.sent_ns, 130 * kMs);
  EXPECT_EQ(r.event.delivered_at_send, 1u);
  EXPECT_EQ(b->srtt, 7 * kMs);
  // 7 ms and four times 3.5 ms of variation, above the floor of the one
  // round trip seen and the timer's granularity.
  EXPECT_EQ(book_rto_floor(b.get()), 7 * kMs + kRtoGranularityNs);
  EXPECT_EQ(b->rto, 7 * kMs + 4 * 3500000);
}

// Steady round trips leave almost no variation; the time-out still keeps
// half a round trip of room over the smoothed one (the first answers of a
// burst come a queue later), and never goes below its floor (here the
// round trip itself and the timer's granularity: no delay varies).
TEST(SendBook, TimeoutKeepsRoomOverASteadyRoundTrip) {
  const struct {
    std::int64_t rtt;
    std::int64_t least, most;
  } cases[] = {
      {20 * kMs, 30 * kMs, 31 * kMs},
      {100 * kMs, 150 * kMs, 152 * kMs},
      {200'000, 200'000 + kRtoGranularityNs, 200'000 + kRtoGranularityNs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rtt);
    Book b;
    book_begin_call(b.get(), 2000, 0);
    std::int64_t now = 0;
    for (std::uint16_t f = 0; f < 200; ++f) {
      book_sent(b.get(), f, now, false);
      now += c.rtt;
      ASSERT_TRUE(book_ack(b.get(), ack(static_cast<std::uint16_t>(f + 1), {}, static_cast<std::uint16_t>(f + 1)), f,
                           now)
                      .valid);
    }
    EXPECT_EQ(b->srtt, c.rtt);
    EXPECT_GE(b->rto, c.least);
    EXPECT_LE(b->rto, c.most);
  }
}

// The sender asks for an acknowledgement every quarter window (at most
// kMaxAckEvery fragments), after kAckIntervalNs, and on its last fragment
// for now.
TEST(SendBook, AsksEveryQuarterWindowOrAfterAWhile) {
  const struct {
    std::uint32_t window;
    std::uint32_t every;
  } cases[] = {{64, 16}, {8, 2}, {2, 1}, {10000, kMaxAckEvery}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    Book b;
    book_begin_call(b.get(), 1000, 0);
    int asked = 0;
    int first = -1;
    for (int i = 0; i < 200; ++i) {
      book_sent(b.get(), static_cast<std::uint32_t>(i), 0, false);
      if (book_should_ask(b.get(), c.window, 0, false)) {
        ++asked;
        if (first < 0) first = i + 1;
      }
    }
    EXPECT_EQ(first, static_cast<int>(c.every));
    EXPECT_EQ(asked, 200 / static_cast<int>(c.every));
  }
  Book b;
  book_begin_call(b.get(), 10, 0);
  book_sent(b.get(), 0, 0, false);
  EXPECT_FALSE(book_should_ask(b.get(), 64, kAckIntervalNs - 1, false));
  EXPECT_TRUE(book_should_ask(b.get(), 64, kAckIntervalNs, false));
  book_sent(b.get(), 1, 0, false);
  EXPECT_TRUE(book_should_ask(b.get(), 64, kAckIntervalNs, true)) << "the last one for now";
}

// Silence ends the transfer: 3 s before the first answer, 10 s after it.
TEST(SendBook, SilenceLimits) {
  constexpr std::int64_t kSec = 1000 * kMs;
  const struct {
    bool heard;
    std::int64_t quiet;
    Silence verdict;
  } cases[] = {
      {false, 3 * kSec - 1, Silence::kFine},
      {false, 3 * kSec, Silence::kNoFirstAnswer},
      {true, 3 * kSec, Silence::kFine},
      {true, 10 * kSec - 1, Silence::kFine},
      {true, 10 * kSec, Silence::kStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.heard) + " " + std::to_string(c.quiet));
    Book b;
    const std::int64_t t0 = 5 * kMs;
    if (c.heard) book_heard(b.get(), t0);
    const std::int64_t from = c.heard ? t0 : 0;
    EXPECT_EQ(book_silence(b.get(), from + c.quiet), c.verdict);
    EXPECT_EQ(book_silence_deadline(b.get()), from + (c.heard ? 10 : 3) * kSec);
  }
}

// A port reported closed by the listener's host ends the transfer
// kPeerGoneNs later unless the listener is heard meanwhile; what is heard
// clears the report, and a later one starts the count again.
TEST(SendBook, PortUnreachableEndsAfterASecondOfNothingHeard) {
  const std::int64_t t0 = 5 * kMs;
  const std::int64_t second = 1000 * kMs;
  const std::int64_t half = second / 2;
  const struct {
    const char* name;
    std::int64_t unreachable[2];  // when reported (-1: not)
    std::int64_t heard;           // when heard after t0 (-1: not)
    std::int64_t at;
    Silence verdict;
    std::int64_t deadline;
  } cases[] = {
      {"just before", {0, -1}, -1, second - 1, Silence::kFine, second},
      {"a second on", {0, -1}, -1, second, Silence::kGone, second},
      {"repeats do not postpone", {0, half}, -1, second, Silence::kGone, second},
      {"heard since", {0, -1}, half, second, Silence::kFine, half + 10 * second},
      {"reported again after", {0, half + 1}, half, half + second, Silence::kFine, half + 1 + second},
      {"and then gone", {0, half + 1}, half, half + 1 + second, Silence::kGone, half + 1 + second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Book b;
    book_heard(b.get(), t0);
    book_unreachable(b.get(), t0 + c.unreachable[0]);
    if (c.heard >= 0 && c.heard < c.unreachable[1]) book_heard(b.get(), t0 + c.heard);
    if (c.unreachable[1] >= 0) book_unreachable(b.get(), t0 + c.unreachable[1]);
    if (c.heard >= 0 && c.heard >= c.unreachable[1]) book_heard(b.get(), t0 + c.heard);
    EXPECT_EQ(book_silence(b.get(), t0 + c.at), c.verdict);
    EXPECT_EQ(book_silence_deadline(b.get()), t0 + c.deadline);
  }
}

// ------------------------------------------------------- two calls open

// Where the listener holds the next call too, the book keeps both calls'
// fragments in one span: an acknowledgement speaks for its own call only,
// in that call's numbering, and shows nothing of the other.
TEST(SendBook, TwoOpenCallsAreAcknowledgedApart) {
  Book b;
  book_begin_call(b.get(), 10, 0);
  EXPECT_EQ(book_calls(b.get()), 1u);
  book_add_call(b.get(), 8);
  ASSERT_EQ(book_calls(b.get()), 2u);
  // Fragment f of the span goes with serial f + 1; the second call's fragment
  // g is the span's 10 + g.
  ASSERT_EQ(b.send(18, 0).back(), 17u);
  // The second call's 0, 1 and 3..7 arrived; its 2 is overtaken and shown
  // missing. The first call's are all overtaken but not shown: not lost.
  AckResult r = book_ack(b.get(), ack(2, {{3, 8}}, 18), 7, 30 * kMs, 1);
  ASSERT_TRUE(r.valid);
  EXPECT_EQ(r.event.newly_acked, 7u);
  EXPECT_EQ(r.event.newly_lost, 1u);
  EXPECT_TRUE(r.event.has_sample);
  EXPECT_EQ(b->in_flight, 10u);
  EXPECT_EQ(upcoming(b.get(), 2), (std::vector<std::uint32_t>{12}));
  EXPECT_FALSE(book_first_complete(b.get()));
  // Acknowledgements that do not fit their call are ignored whole.
  EXPECT_FALSE(book_ack(b.get(), ack(2, {{3, 9}}, 18), 7, 31 * kMs, 1).valid) << "past the second call";
  EXPECT_FALSE(book_ack(b.get(), ack(11, {}, 10), 9, 31 * kMs, 0).valid) << "past the first call";
  EXPECT_FALSE(book_ack(b.get(), ack(1, {}, 10), 9, 31 * kMs, 2).valid) << "no third call";
  // The first call's own acknowledgement completes it.
  ASSERT_TRUE(book_ack(b.get(), ack(10, {}, 10), 9, 32 * kMs, 0).valid);
  EXPECT_TRUE(book_first_complete(b.get()));
  EXPECT_FALSE(book_complete(b.get()));
  EXPECT_EQ(b->cum, 12u);
}

// Dropping the complete first call leaves the second as it was, numbered
// from 0: its states, its losses (to go again first) and its serials, so
// that acknowledgements of fragments sent before the drop still resolve.
TEST(SendBook, DroppingTheFirstCallKeepsTheSecondAsItWas) {
  Book b;
  book_begin_call(b.get(), 4, 0);
  book_add_call(b.get(), 6);
  b.send(10, 0);  // the second call's g with serial 5 + g
  ASSERT_TRUE(book_ack(b.get(), ack(4, {}, 4), 3, 20 * kMs, 0).valid);
  ASSERT_TRUE(book_first_complete(b.get()));
  book_drop_first(b.get());
  EXPECT_EQ(book_calls(b.get()), 1u);
  EXPECT_EQ(b->frags, 6u);
  EXPECT_EQ(b->cum, 0u);
  EXPECT_EQ(b->in_flight, 6u);
  EXPECT_EQ(b->next_new, 6u);
  // 4 and 5 (serials 9, 10) arrived: 0..2 are overtaken by 3 serials and
  // more, 3 (serial 8) not yet.
  AckResult r = book_ack(b.get(), ack(0, {{4, 6}}, 10), 5, 25 * kMs, 0);
  ASSERT_TRUE(r.valid);
  EXPECT_EQ(r.event.newly_acked, 2u);
  EXPECT_EQ(r.event.newly_lost, 3u);
  EXPECT_EQ(upcoming(b.get(), 4), (std::vector<std::uint32_t>{0, 1, 2}));
  // A loss found before the drop still goes first after it.
  Book c;
  book_begin_call(c.get(), 4, 0);
  book_add_call(c.get(), 6);
  c.send(10, 0);
  ASSERT_EQ(book_ack(c.get(), ack(2, {{3, 6}}, 10), 5, 20 * kMs, 1).event.newly_lost, 1u);
  ASSERT_TRUE(book_ack(c.get(), ack(4, {}, 4), 3, 21 * kMs, 0).valid);
  book_drop_first(c.get());
  EXPECT_EQ(upcoming(c.get(), 3), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(c->cum, 2u);
}


// The time-out's floor comes from the acknowledgement delay the path showed
// (what round trips take beyond the smallest), not from a fixed time: a host
// whose answers stall now and then gets room for the stalls, a steady fast
// path a floor just over its round trip.
TEST(SendBook, TimeoutFloorFollowsTheAcknowledgementDelay) {
  const struct {
    const char* what;
    std::vector<std::int64_t> rtts;  // samples in turn, 1 ms apart
    std::int64_t floor;
  } cases[] = {
      {"steady 200 us", std::vector<std::int64_t>(50, 200'000), 200'000 + kRtoGranularityNs},
      // One stall of 20 ms among 200 us round trips: its 19.8 ms beyond the
      // smallest is the peak.
      {"one stall", {200'000, 200'000, 20'000'000, 200'000, 200'000, 200'000}, 20'000'000 + kRtoGranularityNs},
      // Delays alternating 0 and 4 ms: the peak, 4 ms, is below the mean
      // (about 2 ms) with four times the variation (about 2 ms).
      {"varying", {1'000'000, 5'000'000, 1'000'000, 5'000'000, 1'000'000, 5'000'000, 1'000'000, 5'000'000,
                   1'000'000, 5'000'000, 1'000'000, 5'000'000, 1'000'000, 5'000'000, 1'000'000, 5'000'000},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Book b;
    book_begin_call(b.get(), 2000, 0);
    std::int64_t now = 0;
    for (std::size_t i = 0; i < c.rtts.size(); ++i) {
      book_sent(b.get(), static_cast<std::uint32_t>(i), now, false);
      now += c.rtts[i];
      const auto n = static_cast<std::uint16_t>(i + 1);
      ASSERT_TRUE(book_ack(b.get(), ack(n, {}, n), static_cast<std::uint32_t>(i), now).event.has_sample);
      now += kMs;
    }
    const std::int64_t floor = book_rto_floor(b.get());
    if (c.floor != 0) {
      EXPECT_EQ(floor, c.floor);
    } else {
      const std::int64_t spread = b->ack_delay_mean + 4 * b->ack_delay_var;
      EXPECT_GT(spread, 4 * kMs);
      EXPECT_EQ(floor, 1 * kMs + spread + kRtoGranularityNs);
    }
    EXPECT_GE(b->rto, floor);
  }
}

// A stall's peak is remembered for one to two halves of kAckDelayWindowNs,
// then the floor comes back down.
TEST(SendBook, TimeoutFloorForgetsAnOldStall) {
  Book b;
  book_begin_call(b.get(), 2000, 0);
  std::int64_t now = 0;
  std::uint32_t f = 0;
  const auto sample = [&](std::int64_t rtt) {
    book_sent(b.get(), f, now, false);
    now += rtt;
    ++f;
    ASSERT_TRUE(book_ack(b.get(), ack(static_cast<std::uint16_t>(f), {}, static_cast<std::uint16_t>(f)), f - 1, now)
                    .event.has_sample);
  };
  sample(200'000);
  sample(30 * kMs);
  EXPECT_GE(book_rto_floor(b.get()), 30 * kMs + kRtoGranularityNs);
  for (int i = 0; i < 60; ++i) {
    now += kAckDelayWindowNs / 60;
    sample(200'000);
  }
  EXPECT_EQ(b->ack_delay_peak[0], 0);
  EXPECT_EQ(b->ack_delay_peak[1], 0);
  EXPECT_LE(book_rto_floor(b.get()), 200'000 + kRtoGranularityNs + 100'000);
}

// A fragment taken for lost that an acknowledgement shows arrived by the
// copy taken for lost was overtaken only: counted spurious, and the reorder
// window widens (the serials to the distance it was overtaken by, the delay
// by kReorderEighthsStep eighths). One that arrived by its resend (the
// answer came a round trip after the resend) widens nothing.
TEST(SendBook, OvertakenNotLostWidensTheReorderWindow) {
  const struct {
    const char* what;
    bool resend;             // fragment 0 goes again before the news
    std::int64_t news_at;    // when the acknowledgement showing 0 arrived comes
    std::uint64_t spurious;
    std::uint64_t serials;   // the allowance after
    std::int64_t eighths;
  } cases[] = {
      {"shown arrived before its resend", false, 30 * kMs, 1, 6, kLossDelayEighths + kReorderEighthsStep},
      {"shown arrived sooner than the resend could", true, 30 * kMs, 1, 6, kLossDelayEighths + kReorderEighthsStep},
      {"shown arrived a round trip after the resend", true, 60 * kMs, 0, kReorderAllowance, kLossDelayEighths},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Book b;
    book_begin_call(b.get(), 20, 0);
    b.send(6, 0);  // serials 1..6 at 0..5 ms
    // 1..5 arrived, 0 not: overtaken by 5 serials, taken for lost (a round
    // trip of 20 ms from fragment 5's answer).
    AckResult r = book_ack(b.get(), ack(0, {{1, 6}}, 6), 5, 25 * kMs);
    ASSERT_EQ(r.event.newly_lost, 1u);
    ASSERT_EQ(b->frag[0].state, FragState::kLost);
    if (c.resend) {
      ASSERT_EQ(b.send(1, 26 * kMs), std::vector<std::uint32_t>{0});
    }
    r = book_ack(b.get(), ack(6, {}, 6), 5, c.news_at);
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(r.event.spurious, c.spurious);
    EXPECT_EQ(b->spurious, c.spurious);
    EXPECT_EQ(b->reorder_serials, c.serials);
    EXPECT_EQ(b->reorder_eighths, c.eighths);
  }
}

// The delay widens at most to kMaxReorderEighths, however many fragments
// prove overtaken.
TEST(SendBook, ReorderDelayWidensUpToItsLimit) {
  Book b;
  book_begin_call(b.get(), 200, 0);
  std::int64_t now = 0;
  for (std::uint16_t k = 0; k < 20; ++k) {
    const auto base = static_cast<std::uint16_t>(10 * k);
    // The first of ten goes 100 ms before the others (a round trip is 2 ms):
    // shown missing, it is overdue however wide the delay, then it arrives.
    b.send(1, now);
    b.send(9, now + 100 * kMs);
    ASSERT_TRUE(book_ack(b.get(), ack(base, {{static_cast<std::uint16_t>(base + 1), static_cast<std::uint16_t>(base + 10)}},
                                      static_cast<std::uint16_t>(b->next_serial - 1)),
                         base + 9u, now + 110 * kMs)
                    .valid);
    ASSERT_TRUE(book_ack(b.get(), ack(static_cast<std::uint16_t>(base + 10), {}, static_cast<std::uint16_t>(b->next_serial - 1)),
                         base + 9u, now + 111 * kMs)
                    .valid);
    now += 200 * kMs;
  }
  EXPECT_EQ(b->spurious, 20u);
  EXPECT_LE(b->reorder_eighths, kMaxReorderEighths);
  EXPECT_EQ(b->reorder_eighths, std::min<std::int64_t>(kMaxReorderEighths,
                                                      kLossDelayEighths + kReorderEighthsStep *
                                                                              static_cast<std::int64_t>(b->spurious)));
}


// The allowance grows toward the distance by which a fragment taken for lost
// was overtaken, at most twofold for each such fragment.
TEST(SendBook, ReorderAllowanceGrowsAtMostTwofold) {
  const struct {
    const char* what;
    std::uint16_t overtaken_by;  // fragments 1..n arrived before 0 did
    std::uint64_t serials;
  } cases[] = {
      // Overtaken by n serials, an allowance of n + 1 would have let it in.
      {"by 4: to 5", 4, 5},
      {"by 5: to 6", 5, 6},
      {"by 40: twice the 3 only", 40, 2 * kReorderAllowance},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Book b;
    book_begin_call(b.get(), 100, 0);
    b.send(c.overtaken_by + 1, 0, 100'000);
    const auto n = static_cast<std::uint16_t>(c.overtaken_by + 1);
    ASSERT_EQ(book_ack(b.get(), ack(0, {{1, n}}, n), n - 1u, 20 * kMs).event.newly_lost, 1u);
    ASSERT_EQ(book_ack(b.get(), ack(n, {}, n), n - 1u, 21 * kMs).event.spurious, 1u);
    EXPECT_EQ(b->reorder_serials, c.serials);
  }
}

}  // namespace
