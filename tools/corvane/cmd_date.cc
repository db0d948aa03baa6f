// corvane date VALUE|TEXT: a date value as its date, or a date text as its
// date value.
#include <corvane/dates.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"

namespace corvane::tool {
namespace {

constexpr const char kHelp[] =
    "usage: corvane date VALUE|MM/DD/YYYY\n"
    "A VALUE (decimal, 0 to 65535) is a 16-bit date value, days since 12/28/1986\n"
    "modulo 65536, and is printed as its date MM/DD/YYYY. A date text is printed as\n"
    "its date value. With KALVET_DATE_FORMAT_OLD set in the environment, date texts\n"
    "are year first instead: \"98 12 31\", \"98/12/31\" or \"1998/12/31\".\n";

bool all_digits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

}  // namespace

int cmd_date(int argc, char** argv) {
  if (wants_help(argc, argv)) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  if (argc != 2) {
    complain("date: expected one date value or date text (see 'corvane date --help')");
    return kExitUsage;
  }
  const char* arg = argv[1];
  if (all_digits(arg)) {
    const unsigned long v = std::strtoul(arg, nullptr, 10);  // saturates when too long
    if (v > 65535) {
      complain("date: '%s' is not a date value: 0 to 65535", arg);
      return kExitUsage;
    }
    char text[30];
    date_to_string(text, static_cast<std::uint16_t>(v));
    std::printf("%s\n", text);
    return kExitOk;
  }
  std::uint16_t value;
  if (string_to_date(arg, &value) == 0) {
    complain("date: '%s' is not a valid date (see 'corvane date --help')", arg);
    return kExitUsage;
  }
  std::printf("%u\n", static_cast<unsigned>(value));
  return kExitOk;
}

}  // namespace corvane::tool
