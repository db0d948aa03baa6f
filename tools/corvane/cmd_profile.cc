// corvane profile get|set: profile entries from the shell.
#include <corvane/profile.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "commands.h"
#include "options.h"

namespace corvane::tool {
namespace {

constexpr CommandSpec kGetSpec{
    "profile get", "SECTION KEY FILE [DEFAULT]",
    "Prints the value of KEY in SECTION of the profile FILE, or DEFAULT (else an\n"
    "empty line) when the section or the key is missing or the value is blank.\n"
    "A FILE that does not exist or cannot be read is reported, with status 1.\n",
    {}, 3, 4};

constexpr CommandSpec kSetSpec{
    "profile set", "SECTION KEY VALUE FILE",
    "Writes KEY=VALUE into SECTION of the profile FILE, adding the section or the\n"
    "file as needed, by replacing the file whole. Fails with status 1 when the\n"
    "file cannot be written.\n",
    {}, 4, 4};

// Values come from lines of at most 511 characters.
constexpr int kValueSize = 512;

// 0 when path names a regular file this process can read, else the errno.
int readable(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  int e = 0;
  char byte;
  if (fstat(fd, &st) != 0) {
    e = errno;
  } else if (S_ISDIR(st.st_mode)) {
    e = EISDIR;
  } else if (read(fd, &byte, 1) < 0) {
    e = errno;
  }
  close(fd);
  return e;
}

int get(const ParsedArgs& args) {
  const auto& a = args.operands();
  const char* path = a[2];
  // The library answers the default for a file it cannot read; the user
  // needs to know that the file, not the key, is what is missing.
  if (const int e = readable(path); e != 0) {
    complain_file("profile get", path, e);
    return kExitFailed;
  }
  char value[kValueSize];
  kalv_cfg_get_private_profile_string(a[0], a[1], a.size() == 4 ? a[3] : "", value, sizeof value, path);
  std::printf("%s\n", value);
  return kExitOk;
}

int set(const ParsedArgs& args) {
  const auto& a = args.operands();
  if (kalv_cfg_write_private_profile_string(a[0], a[1], a[2], a[3]) != 1) {
    complain("profile set: could not write '%s' (not a regular file, unreadable file, unwritable directory, a "
             "line break in the section, key or value, or a section name over 509 characters)",
             a[3]);
    return kExitFailed;
  }
  return kExitOk;
}

constexpr Command kGet{"get", "print the value of a key", &kGetSpec, get};
constexpr Command kSet{"set", "write the value of a key", &kSetSpec, set};
constexpr const Command* kSubcommands[] = {&kGet, &kSet};

}  // namespace

extern const Command kProfileCommand{"profile", "read or write an entry of a profile file", nullptr, nullptr, nullptr,
                                     kSubcommands};

}  // namespace corvane::tool
