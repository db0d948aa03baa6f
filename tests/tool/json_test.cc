// JSON strings of the program's machine-readable output.
#include "json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JsonString, EscapesWhatJsonRequiresAndKeepsItValid) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "\"\""},
      {"no answer", "\"no answer\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"line\nbreak\ttab\x01\x1f\x7f", "\"line\\u000abreak\\u0009tab\\u0001\\u001f\\u007f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Bytes outside any whole UTF-8 sequence: a lone Latin-1 byte, a cut
      // sequence, an overlong form, a surrogate, a code point past U+10FFFF.
      {"caf\xe9", "\"caf\\ufffd\""},
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
      {"\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out = "x";
    corvane::tool::append_json_string(&out, c.in);
    EXPECT_EQ(out, std::string("x") + c.want);
  }
}

TEST(JsonLine, MembersInOrderOnOneLine) {
  corvane::tool::JsonLine j;
  j.text("event", "say \"hi\"").number("bytes", 18446744073709551615u).fixed("seconds", 1234, 3);
  j.fixed("early", 5, 3).fixed("whole", 7, 0).boolean("ok", true).boolean("no", false).null("file");
  const std::string want =
      "{\"event\":\"say \\\"hi\\\"\",\"bytes\":18446744073709551615,\"seconds\":1.234,\"early\":0.005,"
      "\"whole\":7,\"ok\":true,\"no\":false,\"file\":null}\n";
  EXPECT_EQ(std::string(j.line()), want);
  EXPECT_EQ(j.line_length(), want.size());
  EXPECT_FALSE(j.full());
}

TEST(JsonLine, AMemberThatDoesNotFitIsLeftOutWhole) {
  corvane::tool::JsonLine j;
  j.text("event", "stored");
  // Each control character takes six bytes escaped: far more than the room.
  const std::string long_text(corvane::tool::JsonLine::kSize, '\x01');
  j.text("name", long_text.c_str()).number("bytes", 5);
  EXPECT_TRUE(j.full());
  EXPECT_EQ(std::string(j.line()), "{\"event\":\"stored\",\"bytes\":5}\n");
}

}  // namespace
