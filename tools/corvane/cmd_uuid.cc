// corvane uuid gen|decode: UUID texts.
#include <corvane/uuid.h>

#include <cstdint>
#include <cstdio>

#include "commands.h"
#include "options.h"

namespace corvane::tool {
namespace {

constexpr CommandSpec kDecodeSpec{
    "uuid decode", "TEXT...",
    "Prints, for each UUID text, one line: the text in its canonical form, then\n"
    "time_high, time_low, family and host_part. A text is 12 hex digits (time_high\n"
    "and time_low) and eight groups of a dot and 1-2 hex digits (family and the\n"
    "seven host bytes), as in 8f8271337890.02.c0.a8.01.0a.00.00.00; blanks before\n"
    "a number are skipped and anything after the last group is ignored.\n"
    "Exits 2 when any text is malformed, after reporting each one.\n",
    {}, 1, kUnlimited};

int uuid_decode(const ParsedArgs& args) {
  int status = kExitOk;
  for (const char* arg : args.operands()) {
    uuid_t u;
    status_t st;
    uuid__decode(arg, &u, &st);
    // u is used only when st is 0; a malformed text is reported and the rest are still decoded,
    // with the status kept at 2.
    if (st != 0) {
      complain("uuid decode: '%s' is not a UUID text", arg);
      status = kExitUsage;
      continue;
    }
    char text[uuid__text_size];
    // Encoded again from the fields instead of echoing arg, which drops skipped blanks and ignored
    // trailing text.
    uuid__encode(&u, text);
    // The first 12 digits split 8 and 4: 8f8271337890.02.c0.a8.01.0a.00.00.00 gives
    // time_high=0x8f827133, time_low=0x7890, family=2 and host_part=c0a8010a000000.
    std::printf("%s time_high=0x%08x time_low=0x%04x family=%u host_part=", text, static_cast<unsigned>(u.time_high),
                unsigned{u.time_low}, unsigned{u.family});
    for (std::uint8_t b : u.host_part) std::printf("%02x", unsigned{b});
    std::putchar('\n');
  }
  return status;
}

constexpr CommandSpec kGenSpec{
    "uuid gen", "[N]",
    "Generates N new UUIDs (default 1) and prints their texts, one a line. Their\n"
    "time stamps increase across every process of this host that generates\n"
    "UUIDs, through the shared file /tmp/last_uuid.\n",
    {}, 0, 1};

int uuid_gen(const ParsedArgs& args) {
  // Stands when no operand is given. A count of 0 is accepted and prints nothing.
  std::uint32_t count = 1;
  if (!args.operands().empty() && !parse_count(args.operands()[0], &count)) {
    complain("uuid gen: '%s' is not a count of UUIDs (0 to %u)", args.operands()[0], UINT32_MAX);
    return kExitUsage;
  }
  // i stays below count, so even the largest 32-bit count ends without wrapping.
  for (std::uint32_t i = 0; i < count; ++i) {
    uuid_t u;
    uuid__gen(&u);
    char text[uuid__text_size];
    uuid__encode(&u, text);
    // A full or closed output ends the work; main reports it.
    if (std::puts(text) == EOF) break;
  }
  return kExitOk;
}

constexpr Command kDecode{"decode", "print the fields of each UUID text", &kDecodeSpec, uuid_decode};
constexpr Command kGen{"gen", "print N new UUIDs (default 1), one a line", &kGenSpec, uuid_gen};
// print_group_usage lists them in this order.
constexpr const Command* kSubcommands[] = {&kDecode, &kGen};

}  // namespace

// The null grammar, run and run_raw make run_command treat uuid as a group and look argv[1] up in
// kSubcommands.
extern const Command kUuidCommand{"uuid", "generate UUIDs, decode UUID texts into their fields", nullptr, nullptr,
                                  nullptr, kSubcommands};

}  // namespace corvane::tool
