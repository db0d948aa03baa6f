// Tokens between delimiters.
#include <corvane/tokens.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Checks the functions that read text held between two equal delimiter characters: one token by
// index, one after another, and as a count. A non-null result points just past the closing
// delimiter, so it can be handed back in to read on. Most buffers are filled with '#' first, so
// that a byte still holding '#' shows it was not written.
TEST(DelimitedTokens, ReadsEachTokenByIndex) {
  const char* text = "\"alpha\" \"\" , \"gamma delta\" tail";
  // The pairs are alpha, the empty token and gamma delta. The blank, comma and blank between two
  // tokens do not count, as a closing delimiter does not open the next token.
  EXPECT_EQ(count_delimited_tokens_in_string(text, '"'), 3);
  struct Case {
    int index;
    const char* token;
    const char* rest;  // what follows the returned pointer, or null for a null result
  };
  // Index -1 reads the first token, just as 0 does. Index 3 gives null but still empties the
  // buffer.
  const Case cases[] = {
      {-1, "alpha", " \"\" , \"gamma delta\" tail"},
      {0, "alpha", " \"\" , \"gamma delta\" tail"},
      {1, "", " , \"gamma delta\" tail"},
      {2, "gamma delta", " tail"},
      {3, "", nullptr},  // three passed over, then no opening delimiter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    const char* after = get_delimited_token_in_string(text, static_cast<std::int16_t>(c.index), '"', buffer,
                                                      sizeof buffer);
    if (c.rest == nullptr) {
      EXPECT_EQ(after, nullptr);
      EXPECT_STREQ(buffer, c.token);
    } else {
      ASSERT_NE(after, nullptr);
      EXPECT_STREQ(buffer, c.token);
      EXPECT_STREQ(after, c.rest);
      // Equal text alone would also accept a pointer into a copy. The end of the text is allowed,
      // for a token that closes it.
      EXPECT_GE(after, text);
      EXPECT_LE(after, text + std::strlen(text));
    }
  }
}

TEST(DelimitedTokens, ContinuesFromTheReturnedPointer) {
  const char* text = "'a','bc','def'";
  std::string seen;
  char buffer[8];
  // After 'a' the pointer stands at the comma. Were it left on the closing quote, the comma would
  // be read as a token.
  for (const char* p = text; (p = get_first_delimited_token_in_string(p, '\'', buffer, sizeof buffer));) {
    seen += buffer;
    seen += '|';
  }
  EXPECT_EQ(seen, "a|bc|def|");
}

TEST(DelimitedTokens, FirstTokenEdges) {
  struct Case {
    const char* name;
    const char* text;
    // The size counts the terminating null: 5 holds "abcd", while "abcde" is cut to "abcd" and
    // gives null.
    int size;
    const char* buffer;  // expected content
    bool found;
  };
  const Case cases[] = {
      {"no delimiter", "plain text", 8, "", false},
      {"empty text", "", 8, "", false},
      {"unclosed token", "x \"open end", 16, "open end", false},
      {"fits exactly: n-1 characters", "\"abcd\"", 5, "abcd", true},
      {"one too long", "\"abcde\"", 5, "abcd", false},
      {"buffer of one byte, empty token", "\"\"", 1, "", true},
      {"buffer of one byte, token", "\"a\"", 1, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    const char* after = get_first_delimited_token_in_string(c.text, '"', buffer, c.size);
    EXPECT_EQ(after != nullptr, c.found);
    EXPECT_STREQ(buffer, c.buffer);
    // The array is larger than each size in the table, so this index is in range.
    EXPECT_EQ(buffer[c.size], '#') << "written past the buffer";
  }
}

TEST(DelimitedTokens, WithoutBufferPassesTheTokenOver) {
  const char* text = "\"a long token\"rest";
  // With a null buffer the size does not matter: the 12 characters are passed over at size 0 and
  // at -3.
  EXPECT_STREQ(get_first_delimited_token_in_string(text, '"', nullptr, 0), "rest");
  EXPECT_STREQ(get_first_delimited_token_in_string(text, '"', nullptr, -3), "rest");
  EXPECT_EQ(get_first_delimited_token_in_string("\"unclosed", '"', nullptr, 0), nullptr);
}

TEST(DelimitedTokens, NullTextOrTooFewTokensLeaveTheBuffer) {
  char buffer[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(get_delimited_token_in_string(nullptr, 0, '"', buffer, sizeof buffer), nullptr);
  // Unlike empty text, which empties the buffer, null text leaves it alone.
  EXPECT_EQ(buffer[0], '#');
  // Passing over the second token fails: the buffer is never reached.
  EXPECT_EQ(get_delimited_token_in_string("\"a\" \"b", 2, '"', buffer, sizeof buffer), nullptr);
  EXPECT_EQ(buffer[0], '#');
}

TEST(DelimitedTokens, CountsCompletePairs) {
  struct Case {
    const char* text;
    int delimiter;
    int count;
  };
  // An unpaired delimiter adds nothing. 0xFF is passed as 255 and must match a byte that is
  // negative where char is signed.
  const Case cases[] = {
      {"", '"', 0},          {"\"", '"', 0},       {"\"a\" \"b", '"', 1}, {"|a|b|c|", '|', 2},
      {"\"a\" 'b'", '\'', 1}, {"\xff" "a\xff", 0xFF, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(count_delimited_tokens_in_string(c.text, c.delimiter), c.count);
  }
  // Past the 16-bit range the count stays at its largest value instead of
  // wrapping to a small one.
  const std::string many(2 * 40000, '"');
  // The text holds 40000 pairs, past the limit of 32767.
  EXPECT_EQ(count_delimited_tokens_in_string(many.c_str(), '"'), INT16_MAX);
}

}  // namespace
