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
  Book() : b(std::make_unique<SendBook>()) { book_start(b.get(), 0); }
  SendBook* operator->() { return b.get(); }
  SendBook* get() { return b.get(); }
  // Sends the next n fragments the book picks, 1 ms apart from `at`.
  std::vector<std::uint32_t> send(int n, std::int64_t at) {
    std::vector<std::uint32_t> sent;
    for (int i = 0; i < n; ++i) {
      const std::int32_t f = book_next(b.get());
      if (f < 0) break;
      book_sent(b.get(), static_cast<std::uint32_t>(f), at + i * kMs, false);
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
// are known to have arrived; lost ones go again first, oldest first.
TEST(SendBook, LossNeedsLaterSendsToHaveArrived) {
  const struct {
    const char* what;
    std::vector<AckRange> ranges;  // above cum 0; fragment f went with serial f + 1
    std::uint32_t lost;
    std::vector<std::uint32_t> next;
  } cases[] = {
      {"the next two arrived: reordering, not loss", {{1, 3}}, 0, {10, 11}},
      {"three later ones arrived", {{1, 4}}, 1, {0, 10}},
      {"only the fourth after it", {{3, 4}}, 1, {0, 10}},
      {"the last one: all but the three sent just before it", {{9, 10}}, 7, {0, 1, 2, 3, 4, 5, 6, 10}},
      {"holes between ranges", {{2, 3}, {6, 7}}, 3, {0, 1, 3, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Book b;
    book_begin_call(b.get(), 100, 0);
    ASSERT_EQ(b.send(10, 0).size(), 10u);
    std::uint16_t echo = 0;
    for (const AckRange& r : c.ranges) echo = static_cast<std::uint16_t>(r.end);  // serial of fragment end-1
    const AckResult r = book_ack(b.get(), ack(0, c.ranges, echo), echo - 1u, 20 * kMs);
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(r.event.newly_lost, c.lost);
    EXPECT_EQ(upcoming(b.get(), static_cast<int>(c.next.size())), c.next);
    std::uint32_t arrived = 0;
    for (const AckRange& g : c.ranges) arrived += g.end - g.start;
    EXPECT_EQ(r.event.newly_acked, arrived);
    EXPECT_EQ(b->in_flight, 10 - arrived - c.lost) << "outstanding: sent, not arrived, not lost";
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
    ASSERT_EQ(b.send(60, 0).size(), 60u);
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
  // Fragment 8 was overtaken by 9..11: it goes again first, then 12..19.
  EXPECT_EQ(b.send(9, 40 * kMs), (std::vector<std::uint32_t>{8, 12, 13, 14, 15, 16, 17, 18, 19}));
  EXPECT_TRUE(book_ack(b.get(), ack(20, {}, 20), 19, 50 * kMs).valid);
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

// A time-out declares every outstanding fragment lost, in the order they
// were sent, doubles the time-out up to its ceiling, and runs from now.
TEST(SendBook, TimeoutLosesEverythingOutstanding) {
  Book b;
  book_begin_call(b.get(), 50, 0);
  b.send(6, 0);
  ASSERT_TRUE(book_ack(b.get(), ack(0, {{2, 3}}, 3), 2, 10 * kMs).valid);
  EXPECT_EQ(book_deadline(b.get()), 10 * kMs + b->rto) << "progress restarts the time-out";
  const std::int64_t before = b->rto;
  book_timeout(b.get(), 500 * kMs);
  EXPECT_EQ(b->in_flight, 0u);
  EXPECT_EQ(b->rto, before * 2);
  EXPECT_EQ(book_deadline(b.get()), 500 * kMs + 2 * before);
  EXPECT_EQ(upcoming(b.get(), 6), (std::vector<std::uint32_t>{0, 1, 3, 4, 5, 6}));
  for (int i = 0; i < 20; ++i) book_timeout(b.get(), 600 * kMs);
  EXPECT_EQ(b->rto, kMaxRtoNs);
  // Sending lost ones again counts resends.
  b.send(3, 700 * kMs);
  EXPECT_EQ(b->resends, 3u);
}

// A time-out at a call's tail (every fragment sent, the last round showing
// progress) is the loss of the last fragments, not congestion; another
// without progress in between, or one while fragments are still unsent, is.
TEST(SendBook, TimeoutAtTheTailIsNoCongestion) {
  const struct {
    const char* name;
    int sent;                  // of a 10-fragment call
    bool progress_between;     // an acknowledgement with news between the time-outs
    bool first, second;        // the two time-outs' verdicts
  } cases[] = {
      {"tail", 10, false, false, true},
      {"tail with news between", 10, true, false, false},
      {"unsent fragments left", 6, false, true, true},
      {"unsent left, news between", 6, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Book b;
    book_begin_call(b.get(), 10, 0);
    b.send(c.sent, 0);
    ASSERT_TRUE(book_ack(b.get(), ack(2, {}, 2), 1, 30 * kMs).valid);
    EXPECT_EQ(book_timeout(b.get(), 200 * kMs), c.first);
    b.send(c.sent - 2, 200 * kMs);
    if (c.progress_between) {
      ASSERT_TRUE(book_ack(b.get(), ack(4, {}, static_cast<std::uint16_t>(c.sent + 2)), 3, 230 * kMs).valid);
    }
    EXPECT_EQ(book_timeout(b.get(), 600 * kMs), c.second);
  }
}

// A time-out loses only fragments sent a time-out ago or earlier: later
// ones may still be answered when the round trip grew for a moment.
TEST(SendBook, TimeoutLosesOnlyWhatIsOverdue) {
  const struct {
    std::int64_t at;  // the time-out, 10 fragments sent 0..9 ms
    std::vector<std::uint32_t> lost;
  } cases[] = {
      {kInitialRtoNs + 4 * kMs, {0, 1, 2, 3, 4}},
      {kInitialRtoNs, {0}},
      {kInitialRtoNs + 20 * kMs, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    Book b;
    book_begin_call(b.get(), 20, 0);
    b.send(10, 0);
    book_timeout(b.get(), c.at);
    EXPECT_EQ(b->in_flight, 10 - c.lost.size());
    std::vector<std::uint32_t> next = upcoming(b.get(), static_cast<int>(c.lost.size()));
    EXPECT_EQ(next, c.lost);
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
    book_timeout(b.get(), kInitialRtoNs + 9 * kMs);  // 0..9 lost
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
  book_timeout(b.get(), 103 * kMs);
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
  EXPECT_EQ(b->rto, kMinRtoNs > 7 * kMs + 4 * 3500000 ? kMinRtoNs : 7 * kMs + 4 * 3500000);
}

// Steady round trips leave almost no variation; the time-out still keeps
// half a round trip of room over the smoothed one (the first answers of a
// burst come a queue later), and never goes below kMinRtoNs.
TEST(SendBook, TimeoutKeepsRoomOverASteadyRoundTrip) {
  const struct {
    std::int64_t rtt;
    std::int64_t least, most;
  } cases[] = {
      {20 * kMs, 30 * kMs, 31 * kMs},
      {100 * kMs, 150 * kMs, 152 * kMs},
      {200'000, kMinRtoNs, kMinRtoNs},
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

// Silence ends the transfer: kFirstAnswerNs before the first answer,
// kSilenceNs after it.
TEST(SendBook, SilenceLimits) {
  const struct {
    bool heard;
    std::int64_t quiet;
    Silence verdict;
  } cases[] = {
      {false, kFirstAnswerNs - 1, Silence::kFine},
      {false, kFirstAnswerNs, Silence::kNoFirstAnswer},
      {true, kFirstAnswerNs, Silence::kFine},
      {true, kSilenceNs - 1, Silence::kFine},
      {true, kSilenceNs, Silence::kStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.heard) + " " + std::to_string(c.quiet));
    Book b;
    const std::int64_t t0 = 5 * kMs;
    if (c.heard) book_heard(b.get(), t0);
    const std::int64_t from = c.heard ? t0 : 0;
    EXPECT_EQ(book_silence(b.get(), from + c.quiet), c.verdict);
    EXPECT_EQ(book_silence_deadline(b.get()), from + (c.heard ? kSilenceNs : kFirstAnswerNs));
  }
}

// A port reported closed by the listener's host ends the transfer
// kPeerGoneNs later unless the listener is heard meanwhile; what is heard
// clears the report, and a later one starts the count again.
TEST(SendBook, PortUnreachableEndsAfterASecondOfNothingHeard) {
  const std::int64_t t0 = 5 * kMs;
  const std::int64_t half = kPeerGoneNs / 2;
  const struct {
    const char* name;
    std::int64_t unreachable[2];  // when reported (-1: not)
    std::int64_t heard;           // when heard after t0 (-1: not)
    std::int64_t at;
    Silence verdict;
    std::int64_t deadline;
  } cases[] = {
      {"just before", {0, -1}, -1, kPeerGoneNs - 1, Silence::kFine, kPeerGoneNs},
      {"a second on", {0, -1}, -1, kPeerGoneNs, Silence::kGone, kPeerGoneNs},
      {"repeats do not postpone", {0, half}, -1, kPeerGoneNs, Silence::kGone, kPeerGoneNs},
      {"heard since", {0, -1}, half, kPeerGoneNs, Silence::kFine, half + kSilenceNs},
      {"reported again after", {0, half + 1}, half, half + kPeerGoneNs, Silence::kFine, half + 1 + kPeerGoneNs},
      {"and then gone", {0, half + 1}, half, half + 1 + kPeerGoneNs, Silence::kGone, half + 1 + kPeerGoneNs},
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

}  // namespace
