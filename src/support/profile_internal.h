// Internals of the profile files shared with the tests.
#ifndef CORVANE_SUPPORT_PROFILE_INTERNAL_H
#define CORVANE_SUPPORT_PROFILE_INTERNAL_H

namespace corvane::support {

// The writer's scratch file: one fixed path for every writer on the machine.
inline constexpr char kProfileScratchPath[] = "/tmp/q5vt.tmp";

// The scratch path the writer uses, kProfileScratchPath unless a test points
// it into a directory of its own. When that file cannot be used, the writer
// makes a private unnamed file in the same directory instead.
extern const char* profile_scratch_path;

}  // namespace corvane::support

#endif
