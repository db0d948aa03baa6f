// corvane uuid SUBCOMMAND ...: UUID texts.
#include <corvane/uuid.h>

#include <cerrno>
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
int uuid_gen(int argc, char** argv);

constexpr Subcommand kSubcommands[] = {
    {"decode", "decode TEXT...", "print the fields of each UUID text", uuid_decode},
    {"gen", "gen [N]", "print N new UUIDs (default 1), one a line", uuid_gen},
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
  if (!flush_results("uuid decode: cannot write the fields")) {
    return kExitFailed;
  }
  return status;
}

constexpr const char kGenHelp[] =
    "usage: corvane uuid gen [N]\n"
    "Generates N new UUIDs (default 1) and prints their texts, one a line. Their\n"
    "time stamps increase across every process of this host that generates\n"
    "UUIDs, through the shared file /tmp/last_uuid.\n";

// A count in decimal digits only, up to 2^32 - 1.
bool parse_count(const char* text, std::uint32_t* count) {
  if (*text == '\0') return false;
  std::uint64_t n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(*p - '0');
    if (n > UINT32_MAX) return false;
  }
  *count = static_cast<std::uint32_t>(n);
  return true;
}

int uuid_gen(int argc, char** argv) {
  if (wants_help(argc, argv)) {
    std::fputs(kGenHelp, stdout);
    return kExitOk;
  }
  int first = 1;
  if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
  if (argc - first > 1) {
    complain("uuid gen: too many arguments (see 'corvane uuid gen --help')");
    return kExitUsage;
  }
  std::uint32_t count = 1;
  if (first < argc && !parse_count(argv[first], &count)) {
    complain("uuid gen: '%s' is not a count of UUIDs (0 to %u)", argv[first], UINT32_MAX);
    return kExitUsage;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    uuid_t u;
    uuid__gen(&u);
    char text[uuid__text_size];
    uuid__encode(&u, text);
    if (std::puts(text) == EOF) break;
  }
  if (!flush_results("uuid gen: cannot write the UUIDs")) {
    return kExitFailed;
  }
  return kExitOk;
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
