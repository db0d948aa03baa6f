// corvane date VALUE|TEXT: a date value as its date, or a date text as its
// date value.
#include <corvane/dates.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "options.h"

namespace corvane::tool {
namespace {

// Picks the direction of the conversion from the form of its one operand: digits alone are a date
// value, anything else is handed to the library as a date text.
constexpr CommandSpec kSpec{
    "date", "VALUE|MM/DD/YYYY",
    "A VALUE (decimal, 0 to 65535) is a 16-bit date value, days since 12/28/1986\n"
    "modulo 65536, and is printed as its date MM/DD/YYYY. A date text is printed as\n"
    "its date value. With KALVET_DATE_FORMAT_OLD set in the environment, date texts\n"
    "are year first instead: \"98 12 31\", \"98/12/31\" or \"1998/12/31\".\n",
    {}, 1, 1};

// An empty text is not a number, nor is one with a sign or a blank; run passes these on as date
// texts.
bool all_digits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

int run(const ParsedArgs& args) {
  const char* arg = args.operands()[0];
  if (all_digits(arg)) {
    const unsigned long v = std::strtoul(arg, nullptr, 10);  // saturates when too long
    // Must come before the cast to 16 bits, which would turn 65536 into 0 and print a wrong date.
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
  // A result of 0 marks a text that is no date, and value is read only after this test.
  if (string_to_date(arg, &value) == 0) {
    complain("date: '%s' is not a valid date (see 'corvane date --help')", arg);
    return kExitUsage;
  }
  std::printf("%u\n", static_cast<unsigned>(value));
  return kExitOk;
}

}  // namespace

extern const Command kDateCommand{"date", "convert between date values and dates", &kSpec, run};

}  // namespace corvane::tool
