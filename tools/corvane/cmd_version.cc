// corvane version (and corvane --version): the version and the build type.
#include <cstdio>

#include "commands.h"
#include "options.h"
#include "version.h"

#ifndef CORVANE_VERSION
#error "the build defines CORVANE_VERSION from the project version"
#endif
#ifndef CORVANE_BUILD_TYPE
// Lets print_version test the first character even when the build names no type.
#define CORVANE_BUILD_TYPE ""
#endif

namespace corvane::tool {
namespace {

constexpr CommandSpec kSpec{"version", "",
                            "Prints the program's version and the build type it was built with, as\n"
                            "corvane --version does.\n",
                            {}, 0, 0};

// kSpec allows no operands and no options, so the parsed line holds nothing to look at.
int run(const ParsedArgs&) {
  print_version(stdout);
  return kExitOk;
}

}  // namespace

// Stands outside the unnamed namespace because main calls it for --version too, which keeps both
// outputs alike.
void print_version(std::FILE* out) {
  const char* type = CORVANE_BUILD_TYPE[0] != '\0' ? CORVANE_BUILD_TYPE : "default";
  std::fprintf(out, "corvane %s (%s build)\n", CORVANE_VERSION, type);
}

extern const Command kVersionCommand{"version", "print the version and the build type", &kSpec, run};

}  // namespace corvane::tool
