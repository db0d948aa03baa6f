// The program's version and build type, as the build gave them.
#ifndef CORVANE_TOOLS_VERSION_H
#define CORVANE_TOOLS_VERSION_H

#include <cstdio>

namespace corvane::tool {

// "corvane 0.1.0 (Release build)" and a newline.
void print_version(std::FILE* out);

}  // namespace corvane::tool

#endif
