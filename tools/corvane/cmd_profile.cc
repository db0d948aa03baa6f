// corvane profile get|set: profile entries from the shell.
#include <corvane/profile.h>

#include <cstdio>
#include <cstring>

#include "commands.h"

namespace corvane::tool {
namespace {

constexpr const char kHelp[] =
    "usage: corvane profile get SECTION KEY FILE [DEFAULT]\n"
    "       corvane profile set SECTION KEY VALUE FILE\n"
    "get prints the value of KEY in SECTION of the profile FILE, or DEFAULT (else\n"
    "an empty line) when the file, the section or the key is missing or the value\n"
    "is blank. set writes KEY=VALUE into SECTION, adding the section or the file\n"
    "as needed; it fails with status 1 when the file cannot be written.\n";

// Values come from lines of at most 511 characters.
constexpr int kValueSize = 512;

int get(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    complain("profile: get takes SECTION KEY FILE [DEFAULT] (see 'corvane profile --help')");
    return kExitUsage;
  }
  char value[kValueSize];
  kalv_cfg_get_private_profile_string(argv[2], argv[3], argc == 6 ? argv[5] : "", value, sizeof value, argv[4]);
  std::printf("%s\n", value);
  return kExitOk;
}

int set(int argc, char** argv) {
  if (argc != 6) {
    complain("profile: set takes SECTION KEY VALUE FILE (see 'corvane profile --help')");
    return kExitUsage;
  }
  if (kalv_cfg_write_private_profile_string(argv[2], argv[3], argv[4], argv[5]) != 1) {
    complain("profile: could not write '%s' (unreadable file, unwritable directory, a scratch file "
             "/tmp/q5vt.tmp of another user, or a section name over 509 characters)",
             argv[5]);
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

int cmd_profile(int argc, char** argv) {
  if (wants_help(argc, argv)) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  if (argc >= 2 && std::strcmp(argv[1], "get") == 0) return get(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "set") == 0) return set(argc, argv);
  complain("profile: expected 'get' or 'set' (see 'corvane profile --help')");
  return kExitUsage;
}

}  // namespace corvane::tool
