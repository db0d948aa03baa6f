// corvane status CODE...: the text of each status code.
#include <corvane/error.h>

#include <cctype>
#include <cstdio>

#include "commands.h"
#include "options.h"

namespace corvane::tool {
namespace {

constexpr CommandSpec kSpec{
    "status", "CODE...",
    "Prints the text of each status code, one line each. A code is hexadecimal,\n"
    "with or without a leading 0x, at most 32 bits.\n",
    {}, 1, kUnlimited};

// Hexadecimal, optional 0x, 1 to 8 significant digits after leading zeros.
bool parse_code(const char* text, status_t* out) {
  const char* p = text;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  if (*p == '\0') return false;
  unsigned long long v = 0;
  for (; *p != '\0'; ++p) {
    if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    const unsigned digit = std::isdigit(static_cast<unsigned char>(*p))
                               ? static_cast<unsigned>(*p - '0')
                               : static_cast<unsigned>(std::tolower(static_cast<unsigned char>(*p)) - 'a' + 10);
    v = v * 16 + digit;
    if (v > 0xFFFFFFFFull) return false;
  }
  *out = static_cast<status_t>(v);
  return true;
}

int run(const ParsedArgs& args) {
  // Check every argument first, so bad input prints nothing to standard output.
  for (const char* code : args.operands()) {
    status_t st;
    if (!parse_code(code, &st)) {
      complain("status: '%s' is not a 32-bit hexadecimal status code", code);
      return kExitUsage;
    }
  }
  for (const char* code : args.operands()) {
    status_t st = 0;
    parse_code(code, &st);
    char text[100];
    std::printf("%s\n", error__c_text(&st, text, sizeof text));
  }
  return kExitOk;
}

}  // namespace

extern const Command kStatusCommand{"status", "print the texts of status codes", &kSpec, run};

}  // namespace corvane::tool
