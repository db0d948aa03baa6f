// corvane uuid SUBCOMMAND ...: UUID texts.
#include <corvane/uuid.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "commands.h"

namespace corvane::tool {
namespace {

struct Subcommand {
  const char* name;
  const char* usage;
  const char* summary;
  int (*run)(int argc, char** argv);
};

int uuid_decode(int argc, char** argv);

constexpr Subcommand kSubcommands[] = {
    {"decode", "decode TEXT...", "print the fields of each UUID text", uuid_decode},
};

void print_usage(std::FILE* out) {
  std::fputs("usage:", out);
  const char* lead = " ";
  for (const Subcommand& s : kSubcommands) {
    std::fprintf(out, "%scorvane uuid %s\n", lead, s.usage);
    lead = "       ";
  }
  std::fputs("\nsubcommands:\n", out);
  for (const Subcommand& s : kSubcommands) std::fprintf(out, "  %-8s %s\n", s.name, s.summary);
}

constexpr const char kDecodeHelp[] =
    "usage: corvane uuid decode TEXT...\n"
    "Prints, for each UUID text, one line: the text in its canonical form, then\n"
    "time_high, time_low, family and host_part. A text is 12 hex digits (time_high\n"
    "and time_low) and eight groups of a dot and 1-2 hex digits (family and the\n"
    "seven host bytes), as in 8f8271337890.02.c0.a8.01.0a.00.00.00; blanks before\n"
    "a number are skipped and anything after the last group is ignored.\n"
    "Exits 2 when any text is malformed, after reporting each one.\n";

int uuid_decode(int argc, char** argv) {
  if (wants_help(argc, argv)) {
    std::fputs(kDecodeHelp, stdout);
    return kExitOk;
  }
  int first = 1;
  if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
  if (first >= argc) {
    complain("uuid decode: no UUID text given (see 'corvane uuid decode --help')");
    return kExitUsage;
  }
  int status = kExitOk;
  for (int i = first; i < argc; ++i) {
    uuid_t u;
    status_t st;
    uuid__decode(argv[i], &u, &st);
    if (st != 0) {
      complain("uuid decode: '%s' is not a UUID text", argv[i]);
      status = kExitUsage;
      continue;
    }
    char text[uuid__text_size];
    uuid__encode(&u, text);
    std::printf("%s time_high=0x%08x time_low=0x%04x family=%u host_part=", text, static_cast<unsigned>(u.time_high),
                unsigned{u.time_low}, unsigned{u.family});
    for (std::uint8_t b : u.host_part) std::printf("%02x", unsigned{b});
    std::putchar('\n');
  }
  return status;
}

}  // namespace

int cmd_uuid(int argc, char** argv) {
  if (argc < 2) {
    print_usage(stderr);
    return kExitUsage;
  }
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    print_usage(stdout);
    return kExitOk;
  }
  for (const Subcommand& s : kSubcommands) {
    if (std::strcmp(argv[1], s.name) == 0) return s.run(argc - 1, argv + 1);
  }
  complain("uuid: unknown subcommand '%s' (see 'corvane uuid --help')", argv[1]);
  return kExitUsage;
}

}  // namespace corvane::tool
