// The status text database as seen through the public lookup: which
// subsystems, modules and codes have texts, and a sample of exact texts.
#include <corvane/error.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Sweeps status values through error__c_get_text and compares what comes back with tables written
// out below. status_of packs a subsystem, module and code into one value, texts_of turns that
// value into three strings, and the tests look at which of them are empty. kModules serves both
// sweeps: the first walks the 16-bit codes of each listed module, the second walks subsystems and
// modules and demands that a module it finds is listed. The remaining tests probe single values,
// gaps beside their neighbours and then exact wordings.
struct Texts {
  std::string subsys, module, code;
};

// The longest text expected below has 70 characters, so 100 bytes hold it with its terminator and
// nothing is cut. A missing text comes back as an empty string.
Texts texts_of(status_t st) {
  char s[100], m[100], c[100];
  error__c_get_text(&st, s, sizeof s, m, sizeof m, c, sizeof c);
  return {s, m, c};
}

// The code fills the low 16 bits, the module the next 8 and the subsystem the top 8: (0x1C, 0x01,
// 0x1A) gives 0x1C01001A. Nothing is masked, so a code above 0xFFFF would spill into the module.
status_t status_of(unsigned subsystem, unsigned module, unsigned code) {
  return (subsystem << 24) | (module << 16) | code;
}

// Accepts space through tilde, so a tab or newline fails. An empty string passes; callers set
// empty texts aside first.
bool printable_ascii(const std::string& s) {
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch > 0x7E) return false;
  }
  return true;
}

// count is how many codes have a text; first and last are the lowest and highest of them. A count
// below the span means gaps: the naming server has 49 texts from 0x02 to 0x34, a span of 51, so
// two codes are missing.
struct ModuleRow {
  unsigned subsystem, module;
  const char* subsys_text;
  const char* module_text;
  unsigned count, first, last;
};

// A text added to or removed from the database changes its row and also the fixed totals in the
// sweeps: the counts add up to 505, and the 22 rows cover five subsystems.
constexpr ModuleRow kModules[] = {
    {0x00, 0x0D, "OS", "time manager", 14, 0x0001, 0x000E},
    {0x00, 0x0E, "OS", "naming server", 49, 0x0002, 0x0034},
    {0x00, 0x0F, "OS", "file server", 22, 0x0001, 0x0016},
    {0x00, 0x12, "OS", "fault handler", 72, 0x0001, 0x0048},
    {0x00, 0x18, "OS", "level 2 eventcount manager", 6, 0x0001, 0x0006},
    {0x02, 0x01, "display manager", "DM process", 95, 0x0001, 0x005F},
    {0x03, 0x04, "process manager", "process fault manager", 10, 0x0001, 0x000B},
    {0x10, 0x02, "socket manager", "address manipulation", 11, 0x0001, 0x000B},
    {0x1C, 0x00, "corvane", "VRX", 7, 0x0001, 0x0007},
    {0x1C, 0x01, "corvane", "RPC runtime", 27, 0x0001, 0x001B},
    {0x1C, 0x02, "corvane", "locating broker", 7, 0x0001, 0x0007},
    {0x1C, 0x03, "corvane", "DRM", 34, 0x0001, 0x0030},
    {0x1C, 0x04, "corvane", "Registry Server", 18, 0x0001, 0x0012},
    {0x1C, 0x05, "corvane", "Registry Server Replication", 19, 0x0001, 0x0013},
    {0x1C, 0x06, "corvane", "RPROC", 6, 0x0001, 0x0006},
    {0x1C, 0x07, "corvane", "Kerberos", 46, 0x0001, 0x00FF},
    {0x1C, 0x08, "corvane", "Authentication", 5, 0x0001, 0x0005},
    {0x1C, 0x09, "corvane", "Location Broker Cache Manager", 10, 0x0001, 0x000A},
    {0x1C, 0x0A, "corvane", "data access manager", 12, 0x0001, 0x000C},
    {0x1C, 0x0B, "corvane", "data store manager", 13, 0x0001, 0x000D},
    {0x1C, 0x0C, "corvane", "attribute broker", 19, 0x0001, 0x0013},
    {0x1C, 0x0D, "corvane", "attribute broker client agent", 3, 0x0001, 0x0003},
};

TEST(ErrorDb, EveryModuleHasItsCodeTextsAndNoOthers) {
  unsigned total = 0;
  std::string longest;
  for (const ModuleRow& row : kModules) {
    SCOPED_TRACE(row.module_text);
    unsigned count = 0, first = 0, last = 0;
    for (unsigned code = 0; code <= 0xFFFF; ++code) {
      const Texts t = texts_of(status_of(row.subsystem, row.module, code));
      // Asserted rather than expected, since one wrong name would otherwise be reported for up to
      // 65536 codes. These two checks come before the skip, so codes without a text must still
      // yield both names.
      ASSERT_EQ(t.subsys, row.subsys_text);
      ASSERT_EQ(t.module, row.module_text);
      if (t.code.empty()) continue;
      ASSERT_TRUE(printable_ascii(t.code)) << t.code;
      ++count;
      // Zero stands for "none seen yet", which works because no row starts at code 0. A text at
      // code 0 would be missed here but would make count one too high.
      if (first == 0) first = code;
      last = code;
      if (t.code.size() > longest.size()) longest = t.code;
    }
    EXPECT_EQ(count, row.count);
    EXPECT_EQ(first, row.first);
    EXPECT_EQ(last, row.last);
    total += count;
  }
  EXPECT_EQ(total, 505u);
  EXPECT_EQ(longest, "fault(s) lost; process suspended or pfm__enable/pfm__inhibit mismatch?");
  EXPECT_EQ(longest.size(), 70u);
}

TEST(ErrorDb, OnlyTheListedSubsystemsAndModulesHaveTexts) {
  unsigned subsystems = 0, modules = 0;
  std::string longest_subsys, longest_module;
  // The sweep ends at 0x7F because the top bit of a status takes no part in the lookup: 0x80 would
  // find subsystem 0 again.
  for (unsigned s = 0; s <= 0x7F; ++s) {
    // No listed module is 0xFF, so this probe is about the subsystem's name alone.
    const Texts top = texts_of(status_of(s, 0xFF, 1));
    if (top.subsys.empty()) {
      // Nothing below a missing subsystem, whatever the module and code.
      for (unsigned m : {0x00u, 0x01u, 0x0Du, 0x12u}) {
        const Texts t = texts_of(status_of(s, m, 1));
        // Joining the three strings checks in one comparison that all are empty.
        EXPECT_EQ(t.subsys + t.module + t.code, "") << s << "/" << m;
      }
      continue;
    }
    ++subsystems;
    EXPECT_TRUE(printable_ascii(top.subsys));
    if (top.subsys.size() > longest_subsys.size()) longest_subsys = top.subsys;
    for (unsigned m = 0; m <= 0xFF; ++m) {
      const Texts t = texts_of(status_of(s, m, 1));
      // Only the module name decides here. Code 1 need not have a text: the naming server starts
      // at 2 and is still counted.
      if (t.module.empty()) {
        EXPECT_EQ(t.code, "") << s << "/" << m;
        continue;
      }
      ++modules;
      EXPECT_TRUE(printable_ascii(t.module));
      bool listed = false;
      for (const ModuleRow& row : kModules) listed |= row.subsystem == s && row.module == m;
      // Together with the total of 22 below, this makes the match exact: each module found has a
      // row, and no row is left unfound.
      EXPECT_TRUE(listed) << t.subsys << "/" << t.module;
      if (t.module.size() > longest_module.size()) longest_module = t.module;
    }
  }
  EXPECT_EQ(subsystems, 5u);
  EXPECT_EQ(modules, 22u);
  // Lengths are compared because names tie: "display manager" and "process manager" both have 15
  // characters, and two module names have 29.
  EXPECT_EQ(longest_subsys.size(), 15u);
  EXPECT_EQ(longest_module.size(), 29u);
}

TEST(ErrorDb, GapsHaveNoCodeTextButTheirNeighboursDo) {
  const struct {
    status_t gap;
    status_t neighbour;
    const char* neighbour_text;
  } cases[] = {
      {0x000E0001, 0x000E0002, "directory is full"},  // codes start at 2
      {0x000E0008, 0x000E0007, "name not found"},
      {0x000E0009, 0x000E000A, "invalid link operation"},
      {0x03040009, 0x03040008, "attempt to release fault handler at wrong level"},
      {0x03040009, 0x0304000A, "stranded or corrupted cleanup handler record"},
      {0x1C070052, 0x1C070051, "Bad Kerberos name format"},
      {0x1C070100, 0x1C0700FF, "Generic kerberos error"},  // past the highest
      {0x0304FFFF, 0x0304000B, "unable to unwind stack because of invalid stack frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap);
    const Texts t = texts_of(c.gap);
    // A named module shows that the code itself is what is missing, and the neighbour's text shows
    // that the entries beside the gap have not shifted.
    EXPECT_FALSE(t.module.empty());
    EXPECT_EQ(t.code, "");
    EXPECT_EQ(texts_of(c.neighbour).code, c.neighbour_text);
  }
}

// Wording is compared to the letter, including odd capitals and the double space in the logout
// text.
TEST(ErrorDb, ExactTexts) {
  const struct {
    status_t value;
    const char* code_text;
  } cases[] = {
      {0x00120001, "odd address error"},
      {0x00120002, "illegal instruction"},
      {0x00120005, "arithmetic overflow"},
      {0x00120007, "invalid SVC code"},
      {0x00120010, "process quit"},
      {0x00120018, "process stop"},
      {0x0012001F, "process interrupt"},
      {0x00120041, "Floating Point Exception"},
      {0x0012003B, "AT bus parity error -- (I/O channel chk)"},
      {0x00120042, "Q88K FPU Internal Error: Specific code in FPCSR<6:0>"},
      {0x0012002C, "fault(s) lost; process suspended or pfm__enable/pfm__inhibit mismatch?"},
      {0x000D000E, "relative time is too large"},
      {0x000F0016, "volume has been mounted read-only"},
      {0x00180006, "level 1 eventcount not allocated"},
      {0x0201005B, "Can't logout from DM.  Use 'ex' to exit DM."},
      {0x0201005E, "Loading user preferred key defs from ~/user_data/key_defs"},
      {0x02010051, "Mailbox data not available; pad request lost."},
      {0x03040001, "cleanup handler released out of order"},
      {0x03040003, "cleanup handler established successfully"},
      {0x10020001, "input buffer too large"},
      {0x1002000B, "invalid name format"},
      {0x1C000007, "invalid array bound"},
      {0x1C010019, "invalid authentication type"},
      {0x1C01001A, "can't allocate heap storage"},
      {0x1C030030, "no default replica specified"},
      {0x1C040012, "Invalid data - record too long"},
      {0x1C070051, "Bad Kerberos name format"},
      {0x1C0700FF, "Generic kerberos error"},
      {0x1C080002, "Non-IP address families not supported, sorry"},
      {0x1C09000A, "Cache ID doesn't match existing cache"},
      {0x1C0C000B, "Stale marker (i.e. has expired)"},
      {0x1C0D0003, "Can't convert attribute name to UUID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(texts_of(c.value).code, c.code_text);
  }
}

}  // namespace
