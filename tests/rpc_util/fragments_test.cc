// Cutting bodies into fragments, fragment lists, reassembly and the blast
// size control.
#include <corvane/rpc_util.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "capture.h"

namespace {

constexpr std::uint8_t kFrag = rpc__pf_frag;
constexpr std::uint8_t kLast = rpc__pf_last_frag;

// Reads a 16-bit field in the machine's own byte order. The copy keeps this valid at any address.
// The tests use offset 74 for the body length and 76 for the fragment number.
std::uint16_t get16(const void* base, std::size_t off) {
  std::uint16_t v;
  std::memcpy(&v, static_cast<const unsigned char*>(base) + off, 2);
  return v;
}
void set16(void* base, std::size_t off, std::uint16_t v) {
  std::memcpy(static_cast<unsigned char*>(base) + off, &v, 2);
}

// A whole packet: header with distinct bytes, body of `len` bytes.
std::vector<unsigned char> whole_packet(std::uint32_t len, std::uint32_t seed) {
  std::vector<unsigned char> p(80 + len);
  // The values run from 0x40 to 0x8F without repeating, so a header byte copied to the wrong place
  // is noticed.
  for (std::size_t i = 0; i < 80; ++i) p[i] = static_cast<unsigned char>(0x40 + i);
  p[2] = 0x20;  // a flag the fragments carry unchanged
  std::mt19937 gen(seed);
  for (std::size_t i = 80; i < p.size(); ++i) p[i] = static_cast<unsigned char>(gen());
  return p;
}

const rpc__pkt_t* as_pkt(const std::vector<unsigned char>& v) { return reinterpret_cast<const rpc__pkt_t*>(v.data()); }

// A linked fragment with the given number, flags and body length; the body
// bytes all hold the fragment number's low byte.
rpc__linked_pkt_t* fragment(std::uint16_t num, std::uint16_t len, bool last) {
  // The packet comes with one reference, which belongs to the caller; putting it in a list does
  // not use that reference up.
  rpc__linked_pkt_t* lp = rpc__alloc_linked_pkt(nullptr, len);
  std::memset(&lp->pkt, 0, 80);
  lp->pkt.hdr.rpc_vers = 4;
  lp->pkt.hdr.flags = static_cast<std::uint8_t>(kFrag | (last ? kLast : 0));
  set16(&lp->pkt, 74, len);
  set16(&lp->pkt, 76, num);
  // Filling the body with the number lets a test see which fragment each reassembled byte came
  // from.
  std::memset(lp->pkt.body, num & 0xFF, len);
  return lp;
}

// Lists the numbers from head to tail, which for a well-formed list is from highest to lowest.
std::vector<std::uint16_t> list_numbers(const rpc__frag_list_t& list) {
  std::vector<std::uint16_t> out;
  for (const rpc__linked_pkt_t* e = list.head; e != nullptr; e = e->next) out.push_back(get16(&e->pkt, 76));
  return out;
}

TEST(FillFrag, CutsTheBodyAndMarksTheLastFragment) {
  struct Case {
    std::uint32_t total, size, k;
    std::uint16_t len;
    unsigned char last;
  };
  // With 2500 bytes in pieces of 1000, fragment 2 starts at byte 2000, holds the remaining 500 and
  // is the last. An empty body still makes one fragment, of length 0 and marked last.
  const Case cases[] = {
      {2500, 1000, 0, 1000, 0}, {2500, 1000, 1, 1000, 0}, {2500, 1000, 2, 500, 1},
      {2000, 1000, 1, 1000, 1},  // an exact multiple ends at a full fragment
      {999, 1000, 0, 999, 1},   {0, 1000, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + "/" + std::to_string(c.size) + "/" + std::to_string(c.k));
    const std::vector<unsigned char> src = whole_packet(c.total, c.total);
    std::vector<unsigned char> dst(80 + c.size, 0xEE);
    const unsigned char last = rpc__fill_frag(as_pkt(src), c.total, c.k, c.size, reinterpret_cast<rpc__pkt_t*>(dst.data()));
    EXPECT_EQ(last, c.last);
    EXPECT_EQ(get16(dst.data(), 74), c.len);
    EXPECT_EQ(get16(dst.data(), 76), c.k);
    EXPECT_EQ(dst[2], 0x20 | kFrag | (c.last ? kLast : 0));
    for (std::size_t i = 0; i < 80; ++i) {
      // The flags, the length and the fragment number are the fields a fragment sets for itself;
      // the rest of the header must match the source.
      if (i != 2 && i != 74 && i != 75 && i != 76 && i != 77) {
        EXPECT_EQ(dst[i], src[i]) << "header byte " << i;
      }
    }
    EXPECT_EQ(std::memcmp(dst.data() + 80, src.data() + 80 + c.k * c.size, c.len), 0);
    // A full fragment ends exactly where the buffer does, so there is a filler byte to look at
    // only after a short one.
    if (c.len < c.size) {
      EXPECT_EQ(dst[80 + c.len], 0xEE) << "wrote past the fragment";
    }
  }
}

// One insertion and the state expected right after it. consec is the highest number reached from 0
// without a gap, or -1 while 0 is missing; last_frag is -1 until the fragment marked last has
// come.
struct Insert {
  std::uint16_t num;
  bool last;
  std::int16_t consec, last_frag;
  bool complete, duplicate;
};

struct Sequence {
  const char* name;
  std::vector<Insert> steps;
};

TEST(FragList, TracksConsecutiveAndLastFragments) {
  // Completion is reported by the insertion that closes the final gap, not by a duplicate that
  // follows. In the fourth sequence, 2 arrives after 5, 3, 0, 1 and 4, so consec jumps from 1 to
  // 5. A lone fragment that is both first and last is not reported as complete.
  const Sequence sequences[] = {
      {"2 last, 0, 1", {{2, true, -1, 2, false, false}, {0, false, 0, 2, false, false}, {1, false, 2, 2, true, false}}},
      {"0, 1, 2 last", {{0, false, 0, -1, false, false}, {1, false, 1, -1, false, false}, {2, true, 2, 2, true, false}}},
      {"0 last alone", {{0, true, 0, 0, false, false}}},
      {"gap filled from above",
       {{5, true, -1, 5, false, false},
        {3, false, -1, 5, false, false},
        {0, false, 0, 5, false, false},
        {1, false, 1, 5, false, false},
        {4, false, 1, 5, false, false},
        {2, false, 5, 5, true, false}}},
      {"duplicates change nothing",
       {{1, false, -1, -1, false, false},
        {1, false, -1, -1, false, true},
        {0, false, 1, -1, false, false},
        {0, false, 1, -1, false, true},
        {2, true, 2, 2, true, false},
        {2, true, 2, 2, false, true}}},
  };
  for (const Sequence& s : sequences) {
    SCOPED_TRACE(s.name);
    rpc__frag_list_t list = {};
    std::vector<rpc__linked_pkt_t*> owned;
    std::uint32_t expected_total = 0;
    for (const Insert& step : s.steps) {
      SCOPED_TRACE(step.num);
      // The lengths differ by number, so the running total shows which fragments were counted. A
      // repeated number gets a packet of its own here.
      rpc__linked_pkt_t* p = fragment(step.num, static_cast<std::uint16_t>(10 + step.num), step.last);
      owned.push_back(p);
      // The counter is global and keeps its value from one test to the next, so the checks compare
      // against its value just before the insertion.
      const std::uint32_t dups = rpc__stats.dup_frags_rcvd;
      const std::vector<std::uint16_t> before = list_numbers(list);
      // Starting from a non-zero value proves that the call stores both answers, including when
      // they are false.
      unsigned char complete = 0xAA, duplicate = 0xAA;
      rpc__insert_in_frag_list(&list, p, &complete, &duplicate);
      EXPECT_EQ(complete != 0, step.complete);
      EXPECT_EQ(duplicate != 0, step.duplicate);
      EXPECT_EQ(list.consec_frag, step.consec);
      EXPECT_EQ(list.last_frag, step.last_frag);
      if (step.duplicate) {
        EXPECT_EQ(rpc__stats.dup_frags_rcvd, dups + 1);
        EXPECT_EQ(p->refcnt, 1);
        EXPECT_EQ(list_numbers(list), before);
      } else {
        EXPECT_EQ(rpc__stats.dup_frags_rcvd, dups);
        // An accepted packet gains a reference for the list beside the caller's; a duplicate is
        // left with the caller's alone.
        EXPECT_EQ(p->refcnt, 2);
        expected_total += 10 + step.num;
      }
      EXPECT_EQ(list.total_len, expected_total);
      const std::vector<std::uint16_t> nums = list_numbers(list);
      // Sorted when read backwards means descending, but that check lets equal neighbours pass;
      // the second one rules them out.
      EXPECT_TRUE(std::is_sorted(nums.rbegin(), nums.rend()) &&
                  std::adjacent_find(nums.begin(), nums.end()) == nums.end());
      EXPECT_EQ(get16(&list.tail->pkt, 76), nums.back());
    }
    // This drops the list's references, so the packets must be back at one before the test
    // releases its own.
    rpc__free_frag_list(&list);
    EXPECT_EQ(list.head, nullptr);
    for (rpc__linked_pkt_t* p : owned) {
      EXPECT_EQ(p->refcnt, 1);
      rpc__free_linked_pkt(p);
    }
  }
}

TEST(FragList, ReassemblesInFragmentOrderWithTheHighestHeader) {
  rpc__frag_list_t list = {};
  rpc__linked_pkt_t* frags[3] = {fragment(0, 3, false), fragment(1, 2, false), fragment(2, 4, true)};
  frags[2]->pkt.hdr.opnum = 0x1234;  // marks the header that must be taken
  unsigned char complete = 0, duplicate = 0;
  for (rpc__linked_pkt_t* f : frags) rpc__insert_in_frag_list(&list, f, &complete, &duplicate);
  ASSERT_TRUE(complete);

  // The one byte beyond the 3 + 2 + 4 = 9 body bytes shows a write past the end.
  std::vector<unsigned char> out(80 + list.total_len + 1, 0xEE);
  auto* dst = reinterpret_cast<rpc__pkt_t*>(out.data());
  rpc__reassemble_frag_list(&list, dst);
  EXPECT_EQ(list.head, nullptr);
  // Reassembly empties the list through its head but leaves tail and the counts as they were. The
  // pointer still refers to a live packet here because the test holds its own reference.
  EXPECT_EQ(list.tail, frags[0]);
  EXPECT_EQ(list.total_len, 9u);
  EXPECT_EQ(list.consec_frag, 2);
  EXPECT_EQ(list.last_frag, 2);
  // The header comes from fragment 2, with its flags and number, but the length field is cleared
  // rather than keeping 4 or becoming 9.
  EXPECT_EQ(get16(out.data(), 74), 0);
  EXPECT_EQ(dst->hdr.opnum, 0x1234);
  EXPECT_EQ(dst->hdr.flags, kFrag | kLast);
  EXPECT_EQ(get16(out.data(), 76), 2);
  const unsigned char body[] = {0, 0, 0, 1, 1, 2, 2, 2, 2, 0xEE};
  EXPECT_EQ(std::memcmp(out.data() + 80, body, sizeof body), 0);
  for (rpc__linked_pkt_t* f : frags) {
    EXPECT_EQ(f->refcnt, 1);  // the list's reference is gone, the caller's is left
    rpc__free_linked_pkt(f);
  }
}

// A body cut into fragments, inserted in random orders with random
// duplicates, reassembles to itself, reporting complete exactly once.
TEST(FragList, RandomOrdersAndDuplicatesReassembleTheBody) {
  std::mt19937 gen(20240611);
  const std::uint32_t dup_start = rpc__stats.dup_frags_rcvd;
  std::uint32_t dups_inserted = 0;
  for (int round = 0; round < 300; ++round) {
    const std::uint32_t frag_size = 1 + gen() % 1500;
    // At least two fragments, because a single one would never be reported as complete.
    const std::uint32_t n = 2 + gen() % 60;
    // Between n - 1 whole fragments plus one byte and n whole fragments.
    const std::uint32_t total = (n - 1) * frag_size + 1 + gen() % frag_size;
    SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(total) + " bytes in " + std::to_string(n));
    const std::vector<unsigned char> src = whole_packet(total, gen());

    std::vector<rpc__linked_pkt_t*> frags;
    for (std::uint32_t k = 0; k < n; ++k) {
      rpc__linked_pkt_t* lp = rpc__alloc_linked_pkt(nullptr, frag_size);
      const unsigned char last = rpc__fill_frag(as_pkt(src), total, k, frag_size, &lp->pkt);
      ASSERT_EQ(last != 0, k == n - 1);
      frags.push_back(lp);
    }
    std::vector<std::uint32_t> order(n);
    for (std::uint32_t k = 0; k < n; ++k) order[k] = k;
    const std::uint32_t extra = gen() % (n + 1);
    // A repeated index inserts the same packet object again, unlike the duplicates above; the
    // check for one reference at the end of the round would show an extra one taken.
    for (std::uint32_t i = 0; i < extra; ++i) order.push_back(gen() % n);
    std::shuffle(order.begin(), order.end(), gen);

    rpc__frag_list_t list = {};
    std::vector<bool> present(n, false);
    std::uint32_t distinct = 0;
    int completions = 0;
    bool complete_when_last_arrived = false;
    for (std::uint32_t k : order) {
      unsigned char complete = 0, duplicate = 0;
      rpc__insert_in_frag_list(&list, frags[k], &complete, &duplicate);
      ASSERT_EQ(duplicate != 0, present[k]);
      if (duplicate != 0) ++dups_inserted;
      if (!present[k]) {
        present[k] = true;
        ++distinct;
      }
      // Works out the expected value from scratch out of the arrivals so far, independently of the
      // list's own bookkeeping.
      std::int16_t consec = -1;
      while (consec + 1 < static_cast<int>(n) && present[consec + 1]) ++consec;
      ASSERT_EQ(list.consec_frag, consec);
      ASSERT_EQ(list.last_frag, present[n - 1] ? static_cast<std::int16_t>(n - 1) : -1);
      if (complete != 0) {
        ++completions;
        // Records whether all n different fragments were in when completion was reported, so an
        // early report fails the test.
        complete_when_last_arrived = distinct == n;
      }
    }
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(complete_when_last_arrived);
    EXPECT_EQ(list.total_len, total);
    EXPECT_EQ(rpc__stats.dup_frags_rcvd - dup_start, dups_inserted);

    std::vector<unsigned char> out(80 + total);
    rpc__reassemble_frag_list(&list, reinterpret_cast<rpc__pkt_t*>(out.data()));
    // Bodies are compared without their headers, since the reassembled header carries fragment
    // flags that the source lacks.
    EXPECT_TRUE(std::equal(out.begin() + 80, out.end(), src.begin() + 80)) << "body differs";
    EXPECT_EQ(out[2], 0x20 | kFrag | kLast);
    for (rpc__linked_pkt_t* lp : frags) {
      ASSERT_EQ(lp->refcnt, 1);
      rpc__free_linked_pkt(lp);  // the last reference: the leak checker sees any left
    }
  }
  // Makes sure that the random orders really did contain duplicates, without which the checks on
  // them would prove nothing.
  EXPECT_GT(dups_inserted, 0u);
}

TEST(FragList, FreeingDropsOnlyTheListsReferences) {
  rpc__frag_list_t list = {};
  rpc__linked_pkt_t* kept = fragment(1, 8, false);
  unsigned char complete = 0, duplicate = 0;
  rpc__insert_in_frag_list(&list, kept, &complete, &duplicate);
  // The caller hands its own reference of these to the list.
  for (std::uint16_t num : {3, 0}) {
    rpc__linked_pkt_t* p = fragment(num, 8, num == 3);
    rpc__insert_in_frag_list(&list, p, &complete, &duplicate);
    // The list now holds the sole reference, so freeing the list frees this packet, while the one
    // in kept survives. Fragment 2 is missing, so this also covers freeing an incomplete list.
    rpc__free_linked_pkt(p);
  }
  EXPECT_EQ(list_numbers(list), (std::vector<std::uint16_t>{3, 1, 0}));
  EXPECT_EQ(kept->refcnt, 2);
  rpc__free_frag_list(&list);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(kept->refcnt, 1);
  rpc__free_linked_pkt(kept);
}

// An acknowledgement and what must follow from it: the return value, then the three fields of the
// blast state. An ignored one leaves that state unchanged.
struct Fack {
  std::uint32_t rcvd, curr;
  unsigned char ignored;
  std::uint16_t ppb, history, bad;
};

TEST(ProcessFack, TwoBadAcknowledgementsHalveTheBlast) {
  struct Run {
    const char* name;
    rpc__blast_t start;
    std::vector<Fack> facks;
  };
  // The history is a 16-bit window with the newest acknowledgement in bit 0. Fifteen good ones
  // move the bad bit up to 0x8000 and the sixteenth pushes it out, taking the count to 0. The bad
  // one after that is again the first, so the size stays at 8.
  std::vector<Fack> slide_out = {{16, 16, 0, 8, 1, 1}};  // bad: 16 < 16 + 7
  for (int i = 0; i < 15; ++i) {
    slide_out.push_back({23, 16, 0, 8, static_cast<std::uint16_t>(1u << (i + 1)), 1});
  }
  slide_out.push_back({23, 16, 0, 8, 0, 0});  // the bad one leaves the window
  slide_out.push_back({17, 16, 0, 8, 1, 1});
  // With 8 packets per blast and curr 16, an acknowledgement is good from 23 up. 20 is bad, 14 is
  // too far behind and ignored, and 15 is the second bad one: the size drops to 4 and the history
  // is cleared. 0xFFFF stands for nothing received, so it is ignored at curr 16 but counts as bad
  // at curr 0.
  const Run runs[] = {
      {"good, bad, behind, bad",
       {8, 0, 0},
       {{23, 16, 0, 8, 0, 0}, {20, 16, 0, 8, 1, 1}, {14, 16, 1, 8, 1, 1}, {15, 16, 0, 4, 0, 0}}},
      {"none reported", {8, 0, 0}, {{0xFFFF, 16, 1, 8, 0, 0}, {0xFFFF, 0, 0, 8, 1, 1}, {0xFFFF, 0, 0, 4, 0, 0}}},
      {"one per blast stays one", {1, 0, 0}, {{0xFFFF, 0, 0, 1, 1, 1}, {4, 5, 0, 1, 0, 0}}},
      {"a bad acknowledgement slides out after sixteen", {8, 0, 0}, slide_out},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    // The copy carries its state through the whole run, so the order of the acknowledgements
    // matters.
    rpc__blast_t b = r.start;
    for (const Fack& f : r.facks) {
      SCOPED_TRACE(std::to_string(f.rcvd) + "/" + std::to_string(f.curr));
      EXPECT_EQ(rpc__process_fack(&b, f.rcvd, f.curr), f.ignored);
      EXPECT_EQ(b.pkts_per_blast, f.ppb);
      EXPECT_EQ(b.fack_history, f.history);
      EXPECT_EQ(b.bad_facks, f.bad);
    }
  }
}

TEST(ProcessFack, TracesUnderTheDebugSwitches) {
  struct Case {
    unsigned char debug;
    int max_debug;
    const char* expected;
  };
  // The second switch has no effect without the first. The ignored 14 leaves no line, and bad
  // tells whether that one acknowledgement was bad, not how many were: it is 1 for both 20 and 15.
  const Case cases[] = {
      {0, 0, ""},
      {0, 1, ""},
      {1, 0, "(rpc__process_fack) Pkts/blast reduced to 4, frag=15\n"},
      {1, 1,
       "(rpc__process_fack) rcvd= 23, curr= 16, bad=0\n"
       "(rpc__process_fack) rcvd= 20, curr= 16, bad=1\n"
       "(rpc__process_fack) rcvd= 15, curr= 16, bad=1\n"
       "(rpc__process_fack) Pkts/blast reduced to 4, frag=15\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.debug) + "/" + std::to_string(c.max_debug));
    rpc__debug = c.debug;
    rpc__max_debug = c.max_debug;
    const std::string err = corvane::test::capture_fd(2, [] {
      rpc__blast_t b = {8, 0, 0};
      for (std::uint32_t rcvd : {23u, 20u, 14u, 15u}) rpc__process_fack(&b, rcvd, 16);
    });
    // The switches are global, so they are turned off again before the comparison, to keep later
    // tests quiet.
    rpc__debug = 0;
    rpc__max_debug = 0;
    EXPECT_EQ(err, c.expected);
  }
}

}  // namespace
