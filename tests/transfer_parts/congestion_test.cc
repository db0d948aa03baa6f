// The sender's path model driven by events: directly, and through a
// simulated bottleneck (path_sim.h) for its behaviour over many round trips.
#include "congestion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "path_sim.h"

namespace {

using corvane::test::kFragBytes;
using corvane::test::Path;
using corvane::test::PathSim;
using corvane::transfer::AckEvent;
using corvane::transfer::Congestion;
using Phase = corvane::transfer::Congestion::Phase;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSec = 1000 * kMs;

double bdp_of(const Path& p) { return p.rate * static_cast<double>(p.rtt_ns) / 1e9 / kFragBytes; }

// What a stretch of simulated time showed.
struct Stretch {
  double goodput;  // bytes a second that arrived
  std::uint32_t min_window;
  std::uint32_t max_window;
  double mean_pacing;
  std::uint64_t lost;
  std::uint64_t sent;
  std::vector<Phase> phases;
};

Stretch run_for(PathSim& sim, std::int64_t ns) {
  Stretch s = {0, UINT32_MAX, 0, 0, 0, 0, {}};
  const std::uint64_t delivered = sim.delivered();
  const std::uint64_t lost = sim.lost();
  const std::uint64_t sent = sim.sent();
  double pacing_sum = 0;
  std::uint64_t acks = 0;
  sim.run_until(sim.now() + ns, [&] {
    s.min_window = std::min(s.min_window, sim.cc().window());
    s.max_window = std::max(s.max_window, sim.cc().window());
    pacing_sum += static_cast<double>(sim.cc().pacing_rate());
    ++acks;
    if (s.phases.empty() || s.phases.back() != sim.cc().phase()) s.phases.push_back(sim.cc().phase());
  });
  s.goodput = static_cast<double>(sim.delivered() - delivered) * kFragBytes * 1e9 / static_cast<double>(ns);
  s.mean_pacing = acks ? pacing_sum / static_cast<double>(acks) : 0;
  s.lost = sim.lost() - lost;
  s.sent = sim.sent() - sent;
  return s;
}

bool saw(const Stretch& s, Phase p) { return std::find(s.phases.begin(), s.phases.end(), p) != s.phases.end(); }

// ------------------------------------------------------------- plateau

struct PlateauCase {
  const char* name;
  Path path;
};

const PlateauCase kPlateaus[] = {
    {"10MBps_20ms", {10e6, 20 * kMs, 0, 1000}},
    {"50MBps_20ms", {50e6, 20 * kMs, 0, 2000}},
    {"100MBps_1ms", {100e6, 1 * kMs, 0, 100}},
    {"50MBps_100ms", {50e6, 100 * kMs, 0, 10000}},
    {"20MBps_20ms_shallow_queue", {20e6, 20 * kMs, 0, 30}},
};

// At a fixed bottleneck the estimate settles on its rate, the pacing on the
// estimate, the window on twice the product, the round trip on the path's.
TEST(PathModel, SettlesOnAFixedBottleneck) {
  for (const auto& c : kPlateaus) {
    SCOPED_TRACE(c.name);
    PathSim sim(c.path);
    run_for(sim, 3 * kSec);
    const Stretch s = run_for(sim, 1 * kSec);
    const double bdp = bdp_of(c.path);
    EXPECT_GE(s.goodput, 0.9 * c.path.rate);
    EXPECT_NEAR(static_cast<double>(sim.cc().bandwidth()), c.path.rate, 0.1 * c.path.rate);
    EXPECT_NEAR(s.mean_pacing, c.path.rate, 0.1 * c.path.rate);
    EXPECT_GE(s.min_window, 0.6 * bdp);
    EXPECT_LE(s.max_window, 2.2 * bdp + 20);
    const double serial = 1e9 * kFragBytes / c.path.rate;
    EXPECT_GE(sim.cc().min_rtt_ns(), c.path.rtt_ns);
    EXPECT_LE(static_cast<double>(sim.cc().min_rtt_ns()), static_cast<double>(c.path.rtt_ns) + 2 * serial);
    EXPECT_TRUE(saw(s, Phase::kProbeBandwidth));
    EXPECT_FALSE(saw(s, Phase::kStartup));
  }
}

// Startup multiplies the window each round trip until the pipe is full,
// then drains and cruises.
TEST(PathModel, StartupGrowsEachRoundTripThenDrains) {
  const Path path = {100e6, 20 * kMs, 0, 4000};
  PathSim sim(path);
  const std::uint32_t first = sim.cc().window();
  std::vector<std::uint32_t> per_round;
  std::vector<Phase> phases;
  for (int round = 0; round < 25; ++round) {
    const Stretch s = run_for(sim, path.rtt_ns);
    per_round.push_back(s.max_window);
    phases.insert(phases.end(), s.phases.begin(), s.phases.end());
  }
  const double bdp = bdp_of(path);
  // Until the window passes the product it grows by half at least a round.
  std::size_t r = 1;
  for (; r < per_round.size() && per_round[r - 1] < bdp; ++r) {
    SCOPED_TRACE(r);
    EXPECT_GE(per_round[r], per_round[r - 1] * 3 / 2);
  }
  EXPECT_LT(r, 12u) << "the pipe was full within a dozen round trips";
  EXPECT_GT(per_round.back(), first);
  EXPECT_NE(std::find(phases.begin(), phases.end(), Phase::kDrain), phases.end());
  EXPECT_EQ(phases.back(), Phase::kProbeBandwidth);
}

// ------------------------------------------------------------ random loss

// Random loss is no signal: the window stays over the product and the
// goodput near what the loss leaves.
TEST(PathModel, RandomLossDoesNotCollapseTheWindow) {
  for (double loss : {0.01, 0.02, 0.05}) {
    SCOPED_TRACE(loss);
    const Path path = {50e6, 20 * kMs, loss, 4000};
    PathSim sim(path);
    const Stretch warm = run_for(sim, 2 * kSec);
    EXPECT_GE(warm.goodput, 0.6 * (1 - loss) * path.rate) << "startup is not held back";
    const Stretch s = run_for(sim, 3 * kSec);
    EXPECT_GE(s.min_window, bdp_of(path));
    EXPECT_GE(s.goodput, 0.9 * (1 - loss) * path.rate);
    EXPECT_NEAR(static_cast<double>(sim.cc().bandwidth()), path.rate, 0.1 * path.rate);
  }
}

// ------------------------------------------------------- real bottleneck

// When another flow takes three quarters of a shallow bottleneck, the loss
// that follows is soon gone and the window fits the share left.
TEST(PathModel, BacksOffWhenTheBottleneckNarrows) {
  const Path wide = {50e6, 20 * kMs, 0, 100};
  Path narrow = wide;
  narrow.rate = wide.rate / 4;
  PathSim sim(wide);
  run_for(sim, 3 * kSec);
  sim.set_path(narrow);
  const Stretch first = run_for(sim, 300 * kMs);
  const Stretch later = run_for(sim, 2 * kSec);
  EXPECT_GT(first.lost, 0u) << "the narrowing overflowed the queue";
  EXPECT_LE(static_cast<double>(later.lost), 0.03 * static_cast<double>(later.sent));
  EXPECT_LE(later.max_window, 2.2 * bdp_of(narrow) + 20);
  EXPECT_GE(later.goodput, 0.85 * narrow.rate);
  EXPECT_NEAR(static_cast<double>(sim.cc().bandwidth()), narrow.rate, 0.15 * narrow.rate);
}

// A time-out alone (acknowledgements held up, a lost tail) leaves the model
// as it was: the sender probes. A persistent one (the silence lasting
// through the probes) drops the window to its floor, again and again while
// silent; once acknowledgements come back the window regrows within a few
// round trips.
TEST(PathModel, OnlyAPersistentTimeOutBacksOffAndItRecoversQuickly) {
  const Path path = {50e6, 20 * kMs, 0, 4000};
  const struct {
    const char* what;
    std::vector<bool> persistent;  // the time-outs in a row, 200 ms apart
    bool backs_off;
  } cases[] = {
      {"one time-out", {false}, false},
      {"a persistent silence", {false, true, true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PathSim sim(path);
    run_for(sim, 3 * kSec);
    const std::uint32_t before = sim.cc().window();
    const std::uint64_t rate = sim.cc().bandwidth();
    const std::uint64_t pacing = sim.cc().pacing_rate();
    ASSERT_GT(before, 100u);
    for (std::size_t i = 0; i < c.persistent.size(); ++i) {
      sim.cc().on_timeout(sim.now() + static_cast<std::int64_t>(i + 1) * 200 * kMs, c.persistent[i]);
      if (c.persistent[i]) {
        EXPECT_GE(sim.cc().window(), 1u);
        EXPECT_LE(sim.cc().window(), 4u);
      } else {
        EXPECT_EQ(sim.cc().window(), before);
        EXPECT_EQ(sim.cc().pacing_rate(), pacing);
      }
    }
    if (!c.backs_off) {
      const Stretch on = run_for(sim, 300 * kMs);
      EXPECT_GE(on.min_window, before * 3 / 4) << "no cut, no bound left behind";
      continue;
    }
    sim.forget_in_flight();
    sim.run_until(sim.now() + 600 * kMs);  // the time-outs' time
    const Stretch back = run_for(sim, 300 * kMs);
    const Stretch then = run_for(sim, 300 * kMs);
    EXPECT_GE(back.max_window, before / 2);
    EXPECT_GE(then.goodput, 0.85 * path.rate);
    EXPECT_GE(sim.cc().bandwidth(), rate * 9 / 10);
  }
}

// ---------------------------------------------------------------- min RTT

struct RttCase {
  const char* name;
  std::int64_t from_ns, to_ns;
  std::int64_t settle_ns;  // by when the minimum follows
  bool probes;             // it takes a probe-RTT phase
};

// A shorter path shows at once; a longer one only when the minimum is not
// seen again for the filter's window and the model probes for it.
TEST(PathModel, MinRttFollowsThePath) {
  const RttCase cases[] = {{"shorter", 40 * kMs, 10 * kMs, 1 * kSec, false},
                           {"longer", 20 * kMs, 60 * kMs, 12 * kSec, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Path path = {10e6, c.from_ns, 0, 2000};
    PathSim sim(path);
    run_for(sim, 2 * kSec);
    EXPECT_NEAR(static_cast<double>(sim.cc().min_rtt_ns()), static_cast<double>(c.from_ns), 1e6);
    path.rtt_ns = c.to_ns;
    sim.set_path(path);
    if (c.probes) {
      const Stretch early = run_for(sim, 5 * kSec);
      EXPECT_NEAR(static_cast<double>(sim.cc().min_rtt_ns()), static_cast<double>(c.from_ns), 1e6)
          << "a queue does not pass for the path at once";
      EXPECT_FALSE(saw(early, Phase::kProbeRtt));
    }
    std::uint32_t probe_window = UINT32_MAX;
    sim.run_until(sim.now() + c.settle_ns - (c.probes ? 5 * kSec : 0), [&] {
      if (sim.cc().phase() == Phase::kProbeRtt) probe_window = std::min(probe_window, sim.cc().window());
    });
    EXPECT_NEAR(static_cast<double>(sim.cc().min_rtt_ns()), static_cast<double>(c.to_ns), 1e6);
    if (c.probes) {
      EXPECT_LE(probe_window, 4u) << "probe RTT shrank the window";
      const Stretch after = run_for(sim, 1 * kSec);
      EXPECT_GE(after.goodput, 0.9 * path.rate) << "and gave it back";
    }
  }
}

// ------------------------------------------------------------- bunching

// A far end that answers in bunches (busy for a few milliseconds, then all
// at once): the window covers what arrives while the answers are held back,
// so the sender keeps the bottleneck busy through each stall, on a short
// path as on a long one, and the bunching is no reason to fill a queue.
TEST(PathModel, WindowCoversAcknowledgementsHeldBack) {
  struct Case {
    const char* name;
    Path path;
    std::int64_t period_ns, stall_ns;
  };
  const Case cases[] = {
      {"100MBps_200us_4ms_of_20ms", {100e6, 200'000, 0, 4000}, 20 * kMs, 4 * kMs},
      {"50MBps_2ms_3ms_of_10ms", {50e6, 2 * kMs, 0, 4000}, 10 * kMs, 3 * kMs},
      {"20MBps_20ms_5ms_of_50ms", {20e6, 20 * kMs, 0, 4000}, 50 * kMs, 5 * kMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PathSim sim(c.path);
    sim.set_ack_stall(c.period_ns, c.stall_ns);
    run_for(sim, 3 * kSec);
    const Stretch s = run_for(sim, 2 * kSec);
    EXPECT_GE(s.goodput, 0.9 * c.path.rate);
    EXPECT_EQ(s.lost, 0u);
    // Not much beyond twice the product and what one stall holds back.
    const double held = c.path.rate * static_cast<double>(c.stall_ns) / 1e9 / kFragBytes;
    EXPECT_LE(s.max_window, 2.2 * bdp_of(c.path) + 1.5 * held + 20);
  }
}

// ------------------------------------------------------------- app-limited

// A sender with little to send measures itself, not the path: the estimate
// and the pacing stay, and full speed is back at once when data is.
TEST(PathModel, AppLimitedSamplesDoNotLowerTheEstimate) {
  const Path path = {50e6, 20 * kMs, 0, 4000};
  PathSim sim(path);
  run_for(sim, 2 * kSec);
  sim.set_app_rate(path.rate / kFragBytes / 10);
  const Stretch limited = run_for(sim, 2 * kSec);
  EXPECT_LE(limited.goodput, 0.15 * path.rate);
  EXPECT_GE(sim.cc().bandwidth(), 0.9 * path.rate);
  EXPECT_GE(sim.cc().pacing_rate(), 0.7 * path.rate);
  sim.set_app_rate(0);
  run_for(sim, 100 * kMs);
  const Stretch free = run_for(sim, 300 * kMs);
  EXPECT_GE(free.goodput, 0.85 * path.rate);
}

// ----------------------------------------------------------------- pacing

AckEvent sample_ack(std::int64_t now, std::uint64_t delivered, std::int64_t rtt, std::uint64_t per_rtt) {
  AckEvent e = {};
  e.now_ns = now;
  e.newly_acked = 1;
  e.in_flight = static_cast<std::uint32_t>(per_rtt);
  e.delivered = delivered;
  e.has_sample = true;
  e.sent_ns = now - rtt;
  e.delivered_at_send = delivered > per_rtt ? delivered - per_rtt : 0;
  e.delivered_time_at_send = now - rtt;
  return e;
}

// Acknowledgements that come late in a bunch (the ranges of a later
// acknowledgement show at once what arrived over a long stretch) measure no
// more than the rate the fragments were sent at.
TEST(PathModel, SamplesNoFasterThanTheSends) {
  Congestion cc(kFragBytes, 0, 0);
  // One fragment a millisecond sent; their arrivals shown 100 at a time,
  // each bunch over 10 ms of acknowledgements.
  std::int64_t now = 200 * kMs;
  std::uint64_t delivered = 0;
  for (int bunch = 0; bunch < 20; ++bunch) {
    for (int i = 0; i < 100; ++i, now += 100'000) {
      delivered += 1;
      AckEvent e = sample_ack(now, delivered + 100, 20 * kMs, 100);
      e.delivered_time_at_send = now - 20 * kMs;  // 100 newly shown over a round trip
      e.first_sent_ns = e.sent_ns - 100 * kMs;    // but sent over 100 ms
      cc.on_ack(e);
    }
  }
  const double sent_rate = 1000.0 * kFragBytes;
  EXPECT_LE(static_cast<double>(cc.bandwidth()), 1.05 * sent_rate);
  EXPECT_GE(static_cast<double>(cc.bandwidth()), 0.9 * sent_rate);
}

// Before any sample nothing is paced; after, fragments leave one pacing
// interval apart, and a sender that woke late catches up only a little.
TEST(PathModel, PacingSpacesFragmentsAtTheRate) {
  Congestion cc(kFragBytes, 0, 0);
  EXPECT_EQ(cc.pacing_rate(), 0u);
  EXPECT_EQ(cc.min_rtt_ns(), 0);
  cc.on_sent(5 * kMs, 1);
  EXPECT_LE(cc.next_send_ns(), 5 * kMs) << "unpaced: at once";
  // 100 fragments a round trip of 10 ms: 10,240,000 bytes a second.
  std::int64_t now = 10 * kMs;
  for (std::uint64_t d = 1; d <= 400; ++d, now += 100'000) cc.on_ack(sample_ack(now, d + 100, 10 * kMs, 100));
  EXPECT_EQ(cc.min_rtt_ns(), 10 * kMs);
  EXPECT_NEAR(static_cast<double>(cc.bandwidth()), 10.24e6, 0.02 * 10.24e6);
  ASSERT_GT(cc.pacing_rate(), 0u);
  // Acknowledgements that arrive bunched (100 fragments over 1 ms) measure
  // the bunching, not the path.
  AckEvent bunched = sample_ack(now, 600, 10 * kMs, 100);
  bunched.delivered_time_at_send = now - 1 * kMs;
  cc.on_ack(bunched);
  EXPECT_NEAR(static_cast<double>(cc.bandwidth()), 10.24e6, 0.02 * 10.24e6);
  const double gap = 1e9 * kFragBytes / static_cast<double>(cc.pacing_rate());
  // A sender that sends whenever it may: a short catch-up burst after the
  // idle stretch, then one fragment a pacing interval.
  std::int64_t t = now;
  int burst = 0;
  std::vector<std::int64_t> gaps;
  for (int i = 0; i < 60; ++i) {
    cc.on_sent(t, 50);
    if (cc.next_send_ns() <= t) {
      ++burst;
      continue;
    }
    gaps.push_back(cc.next_send_ns() - t);
    t = cc.next_send_ns();
  }
  EXPECT_LE(burst, static_cast<int>(500'000 / gap) + 1);
  ASSERT_GE(gaps.size(), 20u);
  for (std::size_t i = gaps.size() - 20; i < gaps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(static_cast<double>(gaps[i]), gap, 2);
  }
  // Woken a second late: the next send is due almost at once, not a
  // second's worth of fragments early.
  const std::int64_t late = t + 1 * kSec;
  cc.on_sent(late, 50);
  EXPECT_GT(cc.next_send_ns(), late - 1 * kMs);
  EXPECT_LE(cc.next_send_ns(), late + static_cast<std::int64_t>(gap) + 1);
}

// The first sample comes from the announcement: one fragment alone, a round
// trip after it left. Startup keeps at least the initial window and paces
// at least at it a round trip (times its gain) from then on, not at one
// fragment a round trip, and a slower sample in startup does not slow it.
TEST(PathModel, StartupPacesAtLeastTheInitialWindowFromTheFirstSample) {
  Congestion cc(kFragBytes, 0, 0);
  const std::uint32_t initial = cc.window();
  cc.on_sent(0, 1);
  AckEvent first = {};
  first.now_ns = 20 * kMs;
  first.newly_acked = 1;
  first.delivered = 1;
  first.has_sample = true;
  first.app_limited = true;
  cc.on_ack(first);
  ASSERT_EQ(cc.phase(), Phase::kStartup);
  EXPECT_GE(cc.window(), initial) << "the lone sample's product cuts nothing";
  const double floor = 2.0 * initial * kFragBytes / 0.020;
  EXPECT_GE(static_cast<double>(cc.pacing_rate()), floor);
  const std::uint64_t before = cc.pacing_rate();
  // 4 fragments over the next round trip: slower than the pacing.
  AckEvent slow = sample_ack(40 * kMs, 5, 20 * kMs, 4);
  cc.on_ack(slow);
  EXPECT_GE(cc.pacing_rate(), before);
  // Once startup is over the pacing follows the estimate, up or down.
  PathSim sim({10e6, 20 * kMs, 0, 1000});
  run_for(sim, 2 * kSec);
  EXPECT_NE(sim.cc().phase(), Phase::kStartup);
  EXPECT_LE(static_cast<double>(sim.cc().pacing_rate()), 1.3 * 10e6);
}

// Startup on a path whose answers come in bunches: the allowance for the
// bunching waits until the pipe is known full, so what startup keeps in
// flight is what its gain makes of the product, not that plus what a bunch
// held back (on a shallow queue, all of it lost).
TEST(PathModel, StartupWindowHasNoRoomForBunching) {
  const Path path = {50e6, 20 * kMs, 0, 4000};
  PathSim sim(path);
  sim.set_ack_stall(20 * kMs, 10 * kMs);
  double most = 0;  // window over the product estimated then, in startup
  sim.run_until(1 * kSec, [&] {
    const Congestion& cc = sim.cc();
    if (cc.phase() != Phase::kStartup || cc.bandwidth() == 0 || cc.min_rtt_ns() == 0) return;
    const double bdp = static_cast<double>(cc.bandwidth()) * static_cast<double>(cc.min_rtt_ns()) / 1e9 / kFragBytes;
    most = std::max(most, cc.window() - 2.885 * bdp);
  });
  // The headroom, and what the last acknowledgements of a growing round
  // added before the target stopped the growth: not a bunch's worth.
  EXPECT_LE(most, 16 + 64);
  // Once cruising, the allowance is there: the window covers a bunch.
  const Stretch s = run_for(sim, 2 * kSec);
  EXPECT_GE(s.goodput, 0.9 * path.rate);
  EXPECT_GT(s.max_window, 2 * bdp_of(path) + 16 + 100);
}

// Where acknowledgements come in bursts a lone sample can span two bursts in
// one burst's time. The estimate is the plain maximum of checked samples: one
// faster than the fastest pacing in force while its fragments were sent
// (times 1.1) is dropped whole, one within that is taken whole.
TEST(PathModel, SamplesFasterThanTheirSendsAreDropped) {
  // 100 fragments a round trip of 10 ms until the model cruises at the rate
  // with no faster pacing (startup's, a probe's) in the last three round
  // trips.
  Congestion steady(kFragBytes, 0, 1);
  std::int64_t now = 10 * kMs;
  std::uint64_t d = 1;
  const auto next = [&](std::uint64_t per_rtt) {
    AckEvent e = sample_ack(now, d + per_rtt, 10 * kMs, per_rtt);
    e.first_sent_ns = e.sent_ns - 10 * kMs;
    ++d;
    now += 100'000;
    return e;
  };
  for (int i = 0; steady.phase() != Phase::kProbeBandwidth || steady.cycle_index() < 5; ++i) {
    steady.on_ack(next(100));
    ASSERT_LT(i, 100000) << "the model never settled";
  }
  const double rate = 100.0 * kFragBytes / 0.010;
  ASSERT_NEAR(static_cast<double>(steady.bandwidth()), rate, 0.02 * rate);
  const double paced = static_cast<double>(steady.pacing_rate());
  ASSERT_NEAR(paced, 0.99 * rate, 0.02 * rate);
  const struct {
    const char* what;
    std::uint64_t per_rtt;  // the odd sample's fragments a round trip
    bool taken;
  } cases[] = {
      {"within the pacing's room", 108, true},
      {"just past it", 112, false},
      {"twice the rate", 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Congestion cc = steady;
    const std::int64_t was_now = now;
    const std::uint64_t was_d = d;
    cc.on_ack(next(c.per_rtt));
    for (int i = 0; i < 20; ++i) cc.on_ack(next(100));
    const double odd = static_cast<double>(c.per_rtt) * kFragBytes / 0.010;
    if (c.taken) {
      EXPECT_NEAR(static_cast<double>(cc.bandwidth()), odd, 0.01 * odd) << "taken whole";
      EXPECT_EQ(cc.samples_dropped(), steady.samples_dropped());
    } else {
      EXPECT_NEAR(static_cast<double>(cc.bandwidth()), rate, 0.02 * rate) << "dropped";
      EXPECT_EQ(cc.samples_dropped(), steady.samples_dropped() + 1);
    }
    now = was_now;
    d = was_d;
  }
}


// Losses shown later to have been overtaken fragments (the bookkeeping's
// spurious count) are no congestion: in the round they were counted in they
// leave its loss, and once half or more of a cut's losses prove so the cut
// of the in-flight bound is undone.
TEST(PathModel, OvertakenLossesAreNoCongestion) {
  const struct {
    const char* what;
    std::uint32_t spurious;  // shown overtaken after the losses
    int after;               // that many acknowledgements after them (0: with them)
    bool bounded;            // the in-flight bound stands at the end
  } cases[] = {
      {"real losses", 0, 0, true},
      {"all overtaken, within the round", 20, 0, false},
      {"half overtaken, after the cut", 10, 150, false},
      {"a quarter overtaken, after the cut", 5, 150, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Congestion cc(kFragBytes, 0, 1);
    std::int64_t now = 10 * kMs;
    std::uint64_t d = 1;
    const auto step = [&](std::uint32_t lost, std::uint32_t spurious) {
      AckEvent e = sample_ack(now, d + 100, 10 * kMs, 100);
      e.first_sent_ns = e.sent_ns - 10 * kMs;
      e.newly_lost = lost;
      e.spurious = spurious;
      cc.on_ack(e);
      ++d;
      now += 100'000;
    };
    for (int i = 0; i < 2000; ++i) step(0, 0);
    ASSERT_EQ(cc.phase(), Phase::kProbeBandwidth);
    ASSERT_EQ(cc.in_flight_cap(), UINT32_MAX);
    // 20 of the round's 120 taken for lost: over the threshold.
    step(20, c.after == 0 ? c.spurious : 0);
    for (int i = 0; i < 400; ++i) step(0, i + 1 == c.after ? c.spurious : 0);
    if (c.bounded) {
      EXPECT_LT(cc.in_flight_cap(), UINT32_MAX);
    } else {
      EXPECT_EQ(cc.in_flight_cap(), UINT32_MAX);
    }
  }
}

// Once the pipe is full a sample is also held against what the path
// delivered over the latest whole rounds: one more than 1.1 times the higher
// of the last two rounds' rates is a burst of a path that delivers in bursts
// and is dropped, even where the pacing (still at the older, higher
// estimate) would let it through.
TEST(PathModel, SamplesFasterThanTheLatestRoundsAreDropped) {
  // 100 fragments a round trip of 10 ms until the model cruises with no
  // faster pacing in the last round trips.
  Congestion cruising(kFragBytes, 0, 1);
  std::int64_t now = 10 * kMs;
  std::uint64_t d = 1;
  // One acknowledgement per fragment, gap_ns apart, each a sample of
  // per_rtt fragments over a round trip.
  const auto feed = [&](Congestion& cc, std::uint64_t per_rtt, std::int64_t gap_ns) {
    AckEvent e = sample_ack(now, d + per_rtt, 10 * kMs, per_rtt);
    e.first_sent_ns = e.sent_ns - 10 * kMs;
    cc.on_ack(e);
    ++d;
    now += gap_ns;
  };
  for (int i = 0; cruising.phase() != Phase::kProbeBandwidth || cruising.cycle_index() < 5; ++i) {
    feed(cruising, 100, 100'000);
    ASSERT_LT(i, 100000) << "the model never settled";
  }
  const double rate = 100.0 * kFragBytes / 0.010;
  ASSERT_NEAR(static_cast<double>(cruising.bandwidth()), rate, 0.02 * rate);
  const struct {
    const char* what;
    std::uint64_t per_rtt;  // the odd sample's fragments a round trip
    bool dropped;
  } cases[] = {
      {"what the path gives now", 50, false},
      {"within the room over it", 54, false},
      {"past the room, within the pacing's", 60, true},
      {"near the older estimate", 95, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Congestion cc = cruising;
    const std::int64_t was_now = now;
    const std::uint64_t was_d = d;
    // Three rounds in which the path delivers half as much (another flow
    // took the rest): 50 fragments a round trip, samples to match.
    for (int i = 0; i < 150; ++i) feed(cc, 50, 200'000);
    ASSERT_GE(static_cast<double>(cc.pacing_rate()), 0.9 * rate) << "the estimate still the older one";
    const std::uint64_t dropped = cc.samples_dropped();
    feed(cc, c.per_rtt, 200'000);
    EXPECT_EQ(cc.samples_dropped(), dropped + (c.dropped ? 1 : 0));
    now = was_now;
    d = was_d;
  }
}

// A persistent time-out drops the window to its floor while the silence
// lasts; the first acknowledgement that shows progress gives back the window
// from before it, and no bound on what may be in flight is left behind (a
// link out for a while is no narrower link).
TEST(PathModel, TheWindowComesBackAfterASilence) {
  const Path path = {50e6, 20 * kMs, 0, 4000};
  const struct {
    const char* what;
    std::vector<bool> persistent;  // the time-outs in a row, 100 ms apart
  } cases[] = {
      {"one time-out", {false}},
      {"a persistent silence", {false, true}},
      {"a long one", {false, true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PathSim sim(path);
    run_for(sim, 3 * kSec);
    const std::uint32_t before = sim.cc().window();
    ASSERT_GT(before, 100u);
    ASSERT_EQ(sim.cc().in_flight_cap(), UINT32_MAX);
    std::int64_t at = sim.now();
    for (const bool persistent : c.persistent) {
      at += 100 * kMs;
      sim.cc().on_timeout(at, persistent);
    }
    if (c.persistent.back()) {
      EXPECT_LE(sim.cc().window(), 4u) << "at its floor while silent";
    }
    AckEvent e = {};
    e.now_ns = at + 10 * kMs;
    e.newly_acked = 1;
    e.delivered = sim.delivered() + 1;
    sim.cc().on_ack(e);
    EXPECT_GE(sim.cc().window(), before * 95 / 100) << "the window as it was";
    EXPECT_EQ(sim.cc().in_flight_cap(), UINT32_MAX) << "no bound left behind";
  }
}

// What a silence loses (everything in flight while the link was out) comes
// to light in the rounds after the time-out: their losses are no full queue
// and bound nothing; two rounds on, a round losing as much does.
TEST(PathModel, LossesAfterATimeOutAreNoCongestion) {
  const struct {
    const char* what;
    int timeout;           // 0: none; 1: one; 2: a persistent one
    int rounds_after;      // whole rounds between the time-out and the losses
    bool bounded;
  } cases[] = {
      {"no time-out", 0, 0, true},
      {"right after a time-out", 1, 0, false},
      {"right after a persistent one", 2, 0, false},
      {"a round after it", 1, 1, false},
      {"two rounds after it", 1, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Congestion cc(kFragBytes, 0, 1);
    std::int64_t now = 10 * kMs;
    std::uint64_t d = 1;
    const auto step = [&](std::uint32_t lost) {
      AckEvent e = sample_ack(now, d + 100, 10 * kMs, 100);
      e.first_sent_ns = e.sent_ns - 10 * kMs;
      e.newly_lost = lost;
      cc.on_ack(e);
      ++d;
      now += 100'000;
    };
    for (int i = 0; i < 2000; ++i) step(0);
    ASSERT_EQ(cc.phase(), Phase::kProbeBandwidth);
    ASSERT_EQ(cc.in_flight_cap(), UINT32_MAX);
    if (c.timeout >= 1) cc.on_timeout(now, false);
    if (c.timeout >= 2) cc.on_timeout(now + 20 * kMs, true);
    for (int i = 0; i < 100 * c.rounds_after; ++i) step(0);
    // 20 of the round's 120 taken for lost: over the threshold.
    step(20);
    for (int i = 0; i < 150; ++i) step(0);
    if (c.bounded) {
      EXPECT_LT(cc.in_flight_cap(), UINT32_MAX);
    } else {
      EXPECT_EQ(cc.in_flight_cap(), UINT32_MAX);
    }
  }
}

// The round-trip probe gives the window back when it ends (the path did not
// change, only its queue was let drain), and the rates of the fragments
// sent during it (few in flight) stay out of the bandwidth estimate.
TEST(PathModel, RoundTripProbeGivesTheWindowBack) {
  // A short path: the probe's 200 ms are more rounds than the estimate's
  // filter holds.
  Path path = {10e6, 10 * kMs, 0, 2000};
  PathSim sim(path);
  run_for(sim, 2 * kSec);
  const double bdp = bdp_of(path);
  // A millisecond longer: the 10 ms minimum is not seen again and expires.
  path.rtt_ns = 11 * kMs;
  sim.set_path(path);
  std::uint32_t before = 0, after = 0;
  bool in_probe = false, probed = false;
  std::uint64_t lowest_bw = UINT64_MAX;
  sim.run_until(sim.now() + 12 * kSec, [&] {
    const bool now_probe = sim.cc().phase() == Phase::kProbeRtt;
    if (!now_probe && !probed) before = sim.cc().window();
    if (in_probe && !now_probe) {
      after = sim.cc().window();
      probed = true;
    }
    in_probe = now_probe;
    if (probed || now_probe) lowest_bw = std::min(lowest_bw, sim.cc().bandwidth());
  });
  ASSERT_TRUE(probed) << "a probe within 12 s";
  EXPECT_GE(before, 2 * bdp);
  EXPECT_GE(after, before - 1) << "the window as it was before the probe";
  EXPECT_GE(static_cast<double>(lowest_bw), 0.97 * path.rate) << "the probe's rates kept out";
}

// The probe cycle starts in a phase drawn at random: any of its eight but
// the one below the estimate.
TEST(PathModel, ProbeCycleStartsInADrawnPhase) {
  const struct {
    std::uint32_t draw;
    int start;
  } cases[] = {{0, 0}, {1, 2}, {2, 3}, {6, 7}, {7, 0}, {8, 2}, {0xFFFFFFFFu, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.draw);
    EXPECT_EQ(Congestion(kFragBytes, 0, c.draw).cycle_start(), c.start);
  }
  // Every phase but the slow one is drawn by some value.
  std::vector<int> seen(8, 0);
  for (std::uint32_t draw = 0; draw < 70; ++draw) ++seen[Congestion(kFragBytes, 0, draw).cycle_start()];
  for (int i = 0; i < 8; ++i) EXPECT_EQ(seen[i] > 0, i != 1) << i;
  // And it is where the cycle begins once the pipe is full.
  PathSim sim({10e6, 20 * kMs, 0, 2000}, 6);
  int first = -1;
  sim.run_until(2 * kSec, [&] {
    if (first < 0 && sim.cc().phase() == Phase::kProbeBandwidth) first = sim.cc().cycle_index();
  });
  EXPECT_EQ(first, 7);
}

}  // namespace
