// corvane: a thin command-line front to the library.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "commands.h"

namespace corvane::tool {
namespace {

constexpr Command kCommands[] = {
    {"status", "print the texts of status codes", cmd_status},
    {"uuid", "generate UUIDs, decode UUID texts into their fields", cmd_uuid},
    {"hexdump", "print a file in the raw packet dump format", cmd_hexdump},
    {"addr", "parse socket names and show their parts", cmd_addr},
    {"broadcast", "list the host's broadcast addresses", cmd_broadcast},
    {"demo", "send a body between two processes on 127.0.0.1", cmd_demo},
    {"listen", "serve transfers at a socket name", cmd_listen},
    {"send", "send a body to a listener", cmd_send},
    {"md4", "print MD4 digests of files", cmd_md4},
    {"profile", "read or write an entry of a profile file", cmd_profile},
    {"date", "convert between date values and dates", cmd_date},
};

void usage(std::FILE* out) {
  std::fputs("usage: corvane COMMAND [ARGS...]\n"
             "       corvane COMMAND --help\n\ncommands:\n",
             out);
  for (const Command& c : kCommands) std::fprintf(out, "  %-10s %s\n", c.name, c.summary);
}

}  // namespace

bool wants_help(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

void complain(const char* fmt, ...) {
  std::fputs("corvane: ", stderr);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

bool parse_port(const char* text, std::int32_t* out) {
  if (*text == '\0') return false;
  long v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > 65535) return false;
  }
  *out = static_cast<std::int32_t>(v);
  return true;
}

bool flush_results(const char* what) {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  complain("%s: %s", what, std::strerror(errno));
  return false;
}

}  // namespace corvane::tool

int main(int argc, char** argv) {
  using namespace corvane::tool;
  if (argc < 2) {
    usage(stderr);
    return kExitUsage;
  }
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    usage(stdout);
    return kExitOk;
  }
  for (const Command& c : kCommands) {
    if (std::strcmp(argv[1], c.name) == 0) return c.run(argc - 1, argv + 1);
  }
  complain("unknown command '%s' (see 'corvane --help')", argv[1]);
  return kExitUsage;
}
