// The listener's counts for its display: the transfers under way only.
#include "transfer/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

namespace tr = corvane::transfer;

struct Step {
  char op;  // 'o'pen, 'a'dd, 'd'up, 'c'lose
  std::uint32_t slot;
  std::uint64_t n;   // bytes added, or the length announced
  const char* name;  // open: the name announced
  // The totals after the step.
  std::uint32_t active;
  std::uint64_t done, total, dups;
  const char* shown;
};

TEST(ListenProgress, CountsTheTransfersUnderWayOnly) {
  tr::progress_begin(nullptr, 0);
  const Step steps[] = {
      {'o', 3, 300, "first.bin", 1, 0, 300, 0, "first.bin"},
      {'a', 3, 100, nullptr, 1, 100, 300, 0, "first.bin"},
      {'o', 7, 1000, "second.bin", 2, 100, 1300, 0, "first.bin"},
      {'a', 7, 500, nullptr, 2, 600, 1300, 0, "first.bin"},
      {'d', 7, 0, nullptr, 2, 600, 1300, 1, "first.bin"},
      // The first is stored: the second's counts alone, and its name.
      {'a', 3, 200, nullptr, 2, 800, 1300, 1, "first.bin"},
      {'c', 3, 0, nullptr, 1, 500, 1000, 1, "second.bin"},
      {'c', 3, 0, nullptr, 1, 500, 1000, 1, "second.bin"},  // closing twice changes nothing
      // The second abandoned: nothing under way.
      {'c', 7, 0, nullptr, 0, 0, 0, 0, ""},
      // A slot used again starts from nothing; a name that could not be
      // shown is not; slots past the table are not counted.
      {'o', 3, 50, "line\nbreak", 1, 0, 50, 0, ""},
      {'o', tr::kTrackedTransfers, 99, "far.bin", 1, 0, 50, 0, ""},
      {'a', tr::kTrackedTransfers, 99, nullptr, 1, 0, 50, 0, ""},
      {'c', 3, 0, nullptr, 0, 0, 0, 0, ""},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(++i);
    switch (s.op) {
      case 'o':
        tr::transfer_open(s.slot, s.name, s.n);
        break;
      case 'a':
        tr::transfer_add(s.slot, s.n);
        break;
      case 'd':
        tr::transfer_dup(s.slot);
        break;
      default:
        tr::transfer_close(s.slot);
        break;
    }
    tr::TransferTotals t;
    tr::transfer_totals(&t);
    EXPECT_EQ(t.active, s.active);
    EXPECT_EQ(t.done, s.done);
    EXPECT_EQ(t.total, s.total);
    EXPECT_EQ(t.dups, s.dups);
    EXPECT_EQ(std::string(t.name), s.shown);
  }
  // The bytes taken in since the start, for the rate, count every transfer.
  EXPECT_EQ(tr::progress().done.load(), 100u + 500 + 200 + 99);
  // A new listener starts with nothing under way.
  tr::transfer_open(5, "x", 10);
  tr::progress_begin(nullptr, 0);
  tr::TransferTotals t;
  tr::transfer_totals(&t);
  EXPECT_EQ(t.active, 0u);
  tr::progress_end();
}

TEST(ListenProgress, LongNamesAreCutAtACharacter) {
  tr::progress_begin(nullptr, 0);
  // 62 ASCII bytes and a two-byte character: the character does not fit
  // the 63 bytes a name keeps.
  const std::string name = std::string(62, 'n') + "\xc3\xa9";
  tr::transfer_open(0, name.c_str(), 1);
  tr::TransferTotals t;
  tr::transfer_totals(&t);
  EXPECT_EQ(std::string(t.name), std::string(62, 'n'));
  tr::transfer_close(0);
  tr::progress_end();
}

}  // namespace
