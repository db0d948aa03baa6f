// Internals of the profile files shared with the tests.
#ifndef CORVANE_SUPPORT_PROFILE_H
#define CORVANE_SUPPORT_PROFILE_H

namespace corvane::support {

// The writer's scratch file: one fixed path for every writer on the machine.
inline constexpr char kProfileScratchPath[] = "/tmp/q5vt.tmp";

}  // namespace corvane::support

#endif
