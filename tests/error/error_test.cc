// Status code layout, the four line formats, cutting to buffer sizes, the
// static lookup area and the bounded copy.
#include <corvane/error.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs status values through the one-line formatter, the three-part lookup, the static-slot lookup
// and xstrcpy, and compares the results with exact strings. line_of and texts_of allocate one byte
// more than the size they pass and preset the buffer to 0x7F, so a write just past the size shows
// up as a changed last byte. Their default of 100 bytes leaves the texts whole, while the cutting
// tests pass smaller sizes. The last two tests call the library directly, because they examine
// pointers, lengths and untouched bytes.
std::string line_of(status_t st, unsigned size = 100) {
  std::vector<char> buf(size + 1, '\x7f');
  const char* r = error__c_text(&st, buf.data(), size);
  EXPECT_EQ(r, buf.data());
  EXPECT_EQ(buf[size], '\x7f') << "wrote past the given size";
  return std::string(buf.data());
}

struct Texts {
  std::string subsys, module, code;
};

// Each size must be at least 1: the buffers are read back as C strings, and a size of 0 would
// leave no room for a terminator.
Texts texts_of(status_t st, unsigned s_size = 100, unsigned m_size = 100, unsigned c_size = 100) {
  std::vector<char> s(s_size + 1, '\x7f'), m(m_size + 1, '\x7f'), c(c_size + 1, '\x7f');
  error__c_get_text(&st, s.data(), s_size, m.data(), m_size, c.data(), c_size);
  EXPECT_EQ(s[s_size], '\x7f');
  EXPECT_EQ(m[m_size], '\x7f');
  EXPECT_EQ(c[c_size], '\x7f');
  return {s.data(), m.data(), c.data()};
}

// With a code text the number comes last, in square brackets; without one the line starts with
// "status" and the number, followed by whichever names exist. The number is hex without leading
// zeros, so 0x000E0008 prints as e0008.
TEST(ErrorText, FormatsByWhichLevelsHaveTexts) {
  const struct {
    status_t value;
    const char* line;
  } cases[] = {
      // All three levels.
      {0x1C010001, "communications failure (corvane/RPC runtime) [1c010001]"},
      {0x00120001, "odd address error (OS/fault handler) [120001]"},
      {0x03040003,
       "cleanup handler established successfully (process manager/process fault manager) [3040003]"},
      {0x1C0700FF, "Generic kerberos error (corvane/Kerberos) [1c0700ff]"},
      // Subsystem and module, no code text.
      {0x1C010000, "status 1c010000 (corvane/RPC runtime)"},
      {0x0304FFFF, "status 304ffff (process manager/process fault manager)"},
      {0x000E0008, "status e0008 (OS/naming server)"},
      {0x1C070052, "status 1c070052 (corvane/Kerberos)"},
      // Subsystem only.
      {0x1C0E0001, "status 1c0e0001 (corvane)"},
      {0x00000000, "status 0 (OS)"},
      {0x80000000, "status 80000000 (OS)"},
      // Nothing.
      {0x05000001, "status 5000001"},
      {0x01000001, "status 1000001"},
      {0x7F000001, "status 7f000001"},
      {0xFFFFFFFF, "status ffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(line_of(c.value), c.line);
  }
}

TEST(ErrorText, FailureFlagIsIgnoredInLookupButPrinted) {
  // One value for each line format, plus the last fault handler code. The top bit is clear in all
  // of them, so OR-ing in 0x80000000 gives a different status.
  for (status_t v : {0x1C010001u, 0x0304FFFFu, 0x1C0E0001u, 0x05000001u, 0x00120048u}) {
    SCOPED_TRACE(v);
    const Texts clear = texts_of(v), set = texts_of(v | 0x80000000u);
    EXPECT_EQ(set.subsys, clear.subsys);
    EXPECT_EQ(set.module, clear.module);
    EXPECT_EQ(set.code, clear.code);
  }
  EXPECT_EQ(line_of(0x9C010001), "communications failure (corvane/RPC runtime) [9c010001]");
  EXPECT_EQ(line_of(0x8304FFFF), "status 8304ffff (process manager/process fault manager)");
  EXPECT_EQ(line_of(0x85000001), "status 85000001");
}

TEST(ErrorText, CutsToEverySizeKeepingTheStart) {
  for (status_t v : {0x1C010001u, 0x0304FFFFu, 0x1C0E0001u, 0x85000001u}) {
    const std::string full = line_of(v);
    // Size 1 leaves room for the terminator only, and full.size() + 1 is the first size that holds
    // the whole line. One size more must change nothing; substr then stops at the end of the
    // string.
    for (unsigned size = 1; size <= full.size() + 2; ++size) {
      SCOPED_TRACE(full + " at size " + std::to_string(size));
      EXPECT_EQ(line_of(v, size), full.substr(0, size - 1));
    }
  }
  // A fixed string that does not depend on full: 20 bytes hold 19 characters and the terminator.
  EXPECT_EQ(line_of(0x1C010001, 20), "communications fail");
}

// Without its top bit 0xFFFFFFFF asks for subsystem 0x7F, which has no name. Zero does find OS,
// but OS has no module 0.
TEST(ErrorGetText, FillsThreeLevelsAndStopsAtTheFirstMissing) {
  const struct {
    status_t value;
    Texts texts;
  } cases[] = {
      {0x1C01001A, {"corvane", "RPC runtime", "can't allocate heap storage"}},
      {0x10020001, {"socket manager", "address manipulation", "input buffer too large"}},
      {0x1002000B, {"socket manager", "address manipulation", "invalid name format"}},
      {0x0304FFFF, {"process manager", "process fault manager", ""}},
      {0x1C0E0001, {"corvane", "", ""}},
      {0x00000000, {"OS", "", ""}},
      {0x05000001, {"", "", ""}},
      {0xFFFFFFFF, {"", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const Texts t = texts_of(c.value);
    EXPECT_EQ(t.subsys, c.texts.subsys);
    EXPECT_EQ(t.module, c.texts.module);
    EXPECT_EQ(t.code, c.texts.code);
  }
}

TEST(ErrorGetText, CutsEachOutputToItsOwnSize) {
  const status_t v = 0x0012002C;
  const Texts ones = texts_of(v, 1, 1, 1);
  EXPECT_EQ(ones.subsys, "");
  EXPECT_EQ(ones.module, "");
  EXPECT_EQ(ones.code, "");

  // Only the code buffer is short: 9 bytes keep the 8 characters of "fault(s)", and the other two
  // texts must stay whole.
  const Texts small_code = texts_of(v, 100, 100, 9);
  EXPECT_EQ(small_code.subsys, "OS");
  EXPECT_EQ(small_code.module, "fault handler");
  EXPECT_EQ(small_code.code, "fault(s)");

  const Texts small_module = texts_of(v, 2, 6, 100);
  EXPECT_EQ(small_module.subsys, "O");
  EXPECT_EQ(small_module.module, "fault");
  EXPECT_EQ(small_module.code,
            "fault(s) lost; process suspended or pfm__enable/pfm__inhibit mismatch?");

  // Exactly the text plus its terminator fits; one less loses the last character.
  EXPECT_EQ(texts_of(0x1C01001A, 8, 12, 28).code, "can't allocate heap storage");
  EXPECT_EQ(texts_of(0x1C01001A, 7, 11, 27).subsys, "corvan");
  EXPECT_EQ(texts_of(0x1C01001A, 7, 11, 27).module, "RPC runtim");
  EXPECT_EQ(texts_of(0x1C01001A, 7, 11, 27).code, "can't allocate heap storag");
}

TEST(ErrorFindText, ReturnsTheStaticSlotsAndLengths) {
  char *s1, *m1, *c1, *s2, *m2, *c2;
  short sl, ml, cl;
  const status_t first = 0x0201005B;
  error__find_text(&first, &s1, &sl, &m1, &ml, &c1, &cl);
  // The three texts share one static area in slots 100 bytes apart, so the caller gets pointers
  // into it and has nothing to free.
  EXPECT_EQ(s1, error__find_text_static);
  EXPECT_EQ(m1, error__find_text_static + 100);
  EXPECT_EQ(c1, error__find_text_static + 200);
  EXPECT_STREQ(s1, "display manager");
  EXPECT_STREQ(m1, "DM process");
  EXPECT_STREQ(c1, "Can't logout from DM.  Use 'ex' to exit DM.");
  // Lengths leave out the terminator: "DM process" counts 10.
  EXPECT_EQ(sl, 15);
  EXPECT_EQ(ml, 10);
  EXPECT_EQ(cl, 43);

  // The second call reuses the slots; its shorter texts replace the first's.
  const status_t second = 0x1C0E0001;
  error__find_text(&second, &s2, &sl, &m2, &ml, &c2, &cl);
  // The first call's pointers now show the second call's texts, so a caller must copy a text it
  // wants to keep.
  EXPECT_EQ(s2, s1);
  EXPECT_EQ(m2, m1);
  EXPECT_EQ(c2, c1);
  EXPECT_STREQ(s2, "corvane");
  EXPECT_STREQ(m2, "");
  EXPECT_STREQ(c2, "");
  EXPECT_EQ(sl, 7);
  // A missing level gives length 0 and an empty string in its usual slot, not a null pointer.
  EXPECT_EQ(ml, 0);
  EXPECT_EQ(cl, 0);
}

TEST(Xstrcpy, CopiesUpToSizeMinusOne) {
  const struct {
    const char* src;
    unsigned size;
    const char* expected;
  } cases[] = {
      {"abc", 1, ""}, {"abc", 2, "a"}, {"abc", 3, "ab"}, {"abc", 4, "abc"},
      {"abc", 50, "abc"}, {"", 1, ""}, {"", 8, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.src) + " at size " + std::to_string(c.size));
    // Larger than the biggest size passed, 50, so a copy that padded the rest with zeros, as
    // strncpy does, would be caught inside the array.
    char dst[64];
    std::memset(dst, '\x7f', sizeof dst);
    xstrcpy(dst, c.src, c.size);
    EXPECT_STREQ(dst, c.expected);
    // Nothing beyond the terminator is touched.
    const std::size_t end = std::strlen(c.expected) + 1;
    for (std::size_t i = end; i < sizeof dst; ++i) ASSERT_EQ(dst[i], '\x7f') << i;
  }
}

}  // namespace
