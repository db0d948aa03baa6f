// corvane status CODE...: the text of each status code.
#include <corvane/error.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"

namespace corvane::tool {
namespace {

constexpr const char kHelp[] =
    "usage: corvane status CODE...\n"
    "Prints the text of each status code, one line each. A code is hexadecimal,\n"
    "with or without a leading 0x, at most 32 bits.\n";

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

}  // namespace

int cmd_status(int argc, char** argv) {
  if (wants_help(argc, argv)) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  int first = 1;
  if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
  if (first >= argc) {
    complain("status: no status code given (see 'corvane status --help')");
    return kExitUsage;
  }
  // Check every argument first, so bad input prints nothing to standard output.
  for (int i = first; i < argc; ++i) {
    status_t st;
    if (!parse_code(argv[i], &st)) {
      complain("status: '%s' is not a 32-bit hexadecimal status code", argv[i]);
      return kExitUsage;
    }
  }
  for (int i = first; i < argc; ++i) {
    status_t st = 0;
    parse_code(argv[i], &st);
    char text[100];
    std::printf("%s\n", error__c_text(&st, text, sizeof text));
  }
  if (!flush_results("status: cannot write the texts")) {
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace corvane::tool
