// corvane md4 [FILE...]: the MD4 digest of each file, as md5sum prints its
// digests.
#include <corvane/md4.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "commands.h"

namespace corvane::tool {
namespace {

constexpr const char kHelp[] =
    "usage: corvane md4 [FILE...]\n"
    "Prints the MD4 digest of each FILE: 32 lower-case hexadecimal digits, two\n"
    "blanks and the name. With no FILE, or where FILE is -, reads standard input.\n"
    "A file that cannot be read is reported on standard error; the others are\n"
    "still digested, and the exit status is then 1.\n";

// Digests everything readable from fd; false with errno on a read error.
bool digest_fd(int fd, MD4Context* context) {
  MD4Init(context);
  static unsigned char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    MD4Update(context, buffer, static_cast<std::uint32_t>(n));
  }
  MD4Final(context);
  return true;
}

// Prints the digest line of one file; false when it cannot be read.
bool digest_file(const char* name) {
  const bool from_stdin = std::strcmp(name, "-") == 0;
  const int fd = from_stdin ? 0 : open(name, O_RDONLY | O_CLOEXEC);
  MD4Context context;
  const bool ok = fd >= 0 && digest_fd(fd, &context);
  const int saved = errno;
  if (fd >= 0 && !from_stdin) close(fd);
  if (!ok) {
    complain("md4: %s: %s", name, std::strerror(saved));
    return false;
  }
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", context.digest[i]);
  std::printf("%s  %s\n", hex, name);
  return true;
}

}  // namespace

int cmd_md4(int argc, char** argv) {
  if (wants_help(argc, argv)) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  // Names in order; options end at "--". Checked whole before any output.
  std::vector<const char*> names;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!options_done && std::strcmp(arg, "--") == 0) {
      options_done = true;
    } else if (!options_done && arg[0] == '-' && arg[1] != '\0') {
      complain("md4: unknown option '%s' (see 'corvane md4 --help')", arg);
      return kExitUsage;
    } else {
      names.push_back(arg);
    }
  }
  if (names.empty()) names.push_back("-");
  bool all_ok = true;
  for (const char* name : names) all_ok = digest_file(name) && all_ok;
  return all_ok ? kExitOk : kExitFailed;
}

}  // namespace corvane::tool
