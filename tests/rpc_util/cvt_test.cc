// Character-set conversion: the two tables and string translation.
#include <corvane/rpc_util.h>
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The low half of the first byte names the character set and the high half the integer byte order.
// The conversion depends on the low half alone: labels that differ in anything else make a plain
// copy.
const unsigned char kAscii[4] = {0x10, 0x00, 0x00, 0x00};   // little-endian, ASCII
const unsigned char kEbcdic[4] = {0x01, 0x00, 0x00, 0x00};  // big-endian, EBCDIC

// The three characters whose EBCDIC positions are not those of code page 037.
constexpr struct {
  // These are '[', ']' and '^'. The pairs are written over the converter's output, so the
  // comparison with code page 037 can still cover all 128 entries.
  unsigned char ascii, ebcdic;
} kNot037[] = {{0x5B, 0xAD}, {0x5D, 0xBD}, {0x5E, 0x5F}};

// The system's own converter serves as an independent source for the expected table. A system
// without that converter skips the test rather than failing it.
TEST(AsciiToEbcdic, IsCodePage037ButForThreeCharacters) {
  iconv_t cd = iconv_open("IBM037", "ASCII");
  if (cd == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "no IBM037 converter on this system";
  char in[128];
  char out[128];
  for (int i = 0; i < 128; ++i) in[i] = static_cast<char>(i);
  char* ip = in;
  char* op = out;
  std::size_t il = sizeof in;
  std::size_t ol = sizeof out;
  // The length is passed explicitly, so the zero byte at index 0 is converted like the others. A
  // result of 0 means that no character was replaced by an approximation.
  ASSERT_EQ(iconv(cd, &ip, &il, &op, &ol), 0u);
  iconv_close(cd);
  for (const auto& e : kNot037) out[e.ascii] = static_cast<char>(e.ebcdic);
  for (int i = 0; i < 128; ++i) {
    EXPECT_EQ(rpc__ascii_to_ebcdic[i], static_cast<unsigned char>(out[i])) << "ASCII " << i;
  }
}

TEST(AsciiToEbcdic, KnownEntriesAllDifferent) {
  const struct {
    unsigned char ascii, ebcdic;
  } cases[] = {{0x00, 0x00}, {0x0A, 0x25}, {' ', 0x40}, {'0', 0xF0}, {'9', 0xF9}, {'A', 0xC1}, {'I', 0xC9},
               {'a', 0x81}, {'i', 0x89}, {'|', 0x4F}, {'!', 0x5A}, {0x7F, 0x07}, {'[', 0xAD}, {']', 0xBD},
               {'^', 0x5F}};
  for (const auto& c : cases) EXPECT_EQ(rpc__ascii_to_ebcdic[c.ascii], c.ebcdic) << "ASCII " << int{c.ascii};
  // The inverse table is checked by turning this one round, which gives one clear answer only
  // while no two ASCII codes share an EBCDIC code.
  std::set<unsigned char> distinct(rpc__ascii_to_ebcdic, rpc__ascii_to_ebcdic + 128);
  EXPECT_EQ(distinct.size(), 128u);
}

TEST(EbcdicToAscii, IsTheInverseWithItsFourteenExceptions) {
  const struct {
    unsigned char ebcdic, ascii;
  } overrides[] = {{0x00, 0x20}, {0x07, 0x10}, {0x1C, 0x3F}, {0x1D, 0x3F}, {0x1E, 0x3F},
                   {0x1F, 0x3F}, {0x22, 0x1C}, {0x25, 0x3F}, {0x30, 0x00}, {0x31, 0x00},
                   {0x33, 0x00}, {0x35, 0x1E}, {0x3E, 0x00}, {0xFA, 0x7C}};
  int expected[256];
  // The order of the three steps matters: the substitute '?' everywhere, then the inverse of the
  // forward table, then the exceptions. For 0x25 the inverse gives line feed (0x0A), and the
  // exception puts 0x3F back over it.
  for (int& e : expected) e = 0x3F;
  for (int a = 0; a < 128; ++a) expected[rpc__ascii_to_ebcdic[a]] = a;
  for (const auto& o : overrides) expected[o.ebcdic] = o.ascii;
  for (int e = 0; e < 256; ++e) EXPECT_EQ(rpc__ebcdic_to_ascii[e], expected[e]) << "EBCDIC " << e;

  int question_marks = 0;
  std::set<unsigned char> yielded;
  for (int e = 0; e < 256; ++e) {
    question_marks += rpc__ebcdic_to_ascii[e] == 0x3F;
    yielded.insert(rpc__ebcdic_to_ascii[e]);
  }
  // 128 codes have no ASCII source and '?' has its own, which makes 129. The exceptions add five
  // (0x1C to 0x1F and 0x25) and take away seven (0x22, 0x30, 0x31, 0x33, 0x35, 0x3E and 0xFA),
  // leaving 127.
  EXPECT_EQ(question_marks, 127);
  // The exceptions replaced the one code that led to each of these. 0x1C and 0x1E lost theirs too,
  // but come back through 0x22 and 0x35.
  for (unsigned char never : {0x0A, 0x1D, 0x1F, 0x7F}) EXPECT_EQ(yielded.count(never), 0u) << int{never};
}

// Returns the converted bytes without their terminator, so an input that ends at once gives an
// empty result.
Bytes convert(const unsigned char* from, const unsigned char* to, const Bytes& src) {
  Bytes s = src;
  s.push_back(0);
  // The size counts the source's terminator, so at least eight filler bytes follow a result of
  // full length and show any write past its end.
  Bytes d(s.size() + 8, 0xEE);
  rpc__cvt_string(from, to, reinterpret_cast<const char*>(s.data()), reinterpret_cast<char*>(d.data()));
  // Up to and including the first zero stored; what follows must be untouched.
  auto end = std::find(d.begin(), d.end(), 0);
  EXPECT_NE(end, d.end()) << "no terminator stored";
  for (auto it = end + 1; it < d.end(); ++it) EXPECT_EQ(*it, 0xEE) << "byte past the terminator written";
  return Bytes(d.begin(), end);
}

TEST(CvtString, TranslatesUpToTheEndingZero) {
  const unsigned char kEbcdicLe[4] = {0x11, 0x00, 0x00, 0x00};
  const unsigned char kAsciiBeOtherFloat[4] = {0x00, 0x01, 0x00, 0x00};
  const unsigned char kEbcdicRep2[4] = {0x02, 0x00, 0x00, 0x00};
  const struct {
    const char* name;
    const unsigned char* from;
    const unsigned char* to;
    Bytes src, expected;
  } cases[] = {
      {"Hello to EBCDIC", kAscii, kEbcdic, {0x48, 0x65, 0x6C, 0x6C, 0x6F}, {0xC8, 0x85, 0x93, 0x93, 0x96}},
      {"Hello to ASCII", kEbcdic, kAscii, {0xC8, 0x85, 0x93, 0x93, 0x96}, {0x48, 0x65, 0x6C, 0x6C, 0x6F}},
      {"line feed to EBCDIC", kAscii, kEbcdic, {0x0A}, {0x25}},
      {"EBCDIC line feed is not ASCII's", kEbcdic, kAscii, {0x25}, {0x3F}},
      {"EBCDIC 0x30 ends the string", kEbcdic, kAscii, {0xC1, 0x30, 0xC2}, {0x41}},
      {"EBCDIC 0x31 ends the string", kEbcdic, kAscii, {0x31, 0xC2}, {}},
      {"EBCDIC 0x33 ends the string", kEbcdic, kAscii, {0xC1, 0xC2, 0x33, 0xC2}, {0x41, 0x42}},
      {"EBCDIC 0x3E ends the string", kEbcdic, kAscii, {0xC1, 0xC2, 0xC3, 0x3E}, {0x41, 0x42, 0x43}},
      {"brackets and caret", kAscii, kEbcdic, {0x5B, 0x5D, 0x5E}, {0xAD, 0xBD, 0x5F}},
      {"bytes 128-255 become the substitute", kAscii, kEbcdic, {0x41, 0x80, 0xC1, 0xFF, 0x42},
       {0xC1, 0x3F, 0x3F, 0x3F, 0xC2}},
      {"empty string", kAscii, kEbcdic, {}, {}},
      {"any non-zero char_rep is EBCDIC", kAscii, kEbcdicRep2, {0x41}, {0xC1}},
      {"int_rep differs only: copied", kEbcdic, kEbcdicLe, {0xC1, 0x25, 0x30, 0xFA}, {0xC1, 0x25, 0x30, 0xFA}},
      {"float_rep differs only: copied", kAscii, kAsciiBeOtherFloat, {0x0A, 0x80, 0x5B}, {0x0A, 0x80, 0x5B}},
      {"both EBCDIC, other char_rep value: copied", kEbcdic, kEbcdicRep2, {0x30, 0x31}, {0x30, 0x31}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert(c.from, c.to, c.src), c.expected);
  }
}

TEST(CvtString, MatchesTheTablesAtEveryLength) {
  // Lengths around the four-byte rounds of the translation loop.
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 40; ++len) {
    Bytes ascii(len);
    Bytes ebcdic(len);
    for (std::size_t i = 0; i < len; ++i) {
      // The range is 1 to 255, since a zero in the source would end the string before the intended
      // length.
      ascii[i] = static_cast<unsigned char>(1 + rng() % 255);
      // Codes such as 0x30 translate to zero and would also cut the string short, so they are
      // drawn again.
      do {
        ebcdic[i] = static_cast<unsigned char>(1 + rng() % 255);
      } while (rpc__ebcdic_to_ascii[ebcdic[i]] == 0);
    }
    Bytes want_ebcdic(len);
    Bytes want_ascii(len);
    for (std::size_t i = 0; i < len; ++i) {
      // The forward table is indexed by 7-bit codes; bytes from 128 up must come out as the
      // substitute 0x3F.
      want_ebcdic[i] = ascii[i] < 128 ? rpc__ascii_to_ebcdic[ascii[i]] : 0x3F;
      want_ascii[i] = rpc__ebcdic_to_ascii[ebcdic[i]];
    }
    SCOPED_TRACE(len);
    EXPECT_EQ(convert(kAscii, kEbcdic, ascii), want_ebcdic);
    EXPECT_EQ(convert(kEbcdic, kAscii, ebcdic), want_ascii);
  }
}

TEST(CvtString, TakesTheLocalLabels) {
  char out[8];
  rpc__cvt_string(rpc__local_drep_packed, kEbcdic, "Hi", out);
  // Three bytes are compared so that the terminator is checked along with the text.
  EXPECT_EQ(Bytes(out, out + 3), (Bytes{0xC8, 0x89, 0x00}));
  rpc__cvt_string(kEbcdic, &rpc__local_drep, "\xC8\x89", out);
  EXPECT_STREQ(out, "Hi");
}

}  // namespace
