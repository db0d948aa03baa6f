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

}  // namespace
