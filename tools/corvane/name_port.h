// The port text of a socket name, checked more strictly than the library
// reads it. The library takes the characters between "[" and "]" as atoi
// does (a sign, blanks, trailing junk, no digits at all and values beyond
// 65535 all give some port); the program's commands that bind or send
// accept only a decimal number 0-65535 there.
#ifndef CORVANE_TOOLS_NAME_PORT_H
#define CORVANE_TOOLS_NAME_PORT_H

#include <string_view>

namespace corvane::tool {

enum class NamePort {
  kNone,     // the name has no port part: the default port applies
  kValid,    // a decimal number 0-65535
  kInvalid,  // anything else
};

struct NamePortCheck {
  NamePort state;
  std::string_view text;  // the port text between the brackets
};

// Finds the port part as the library does: from the first '[' to the first
// ']' after it. A '[' without a ']' counts as no port part: the library
// refuses such a name itself.
NamePortCheck check_name_port(const char* name);

// For commands that must refuse a bad port: false after saying
// "corvane: COMMAND: 'NAME': the port 'TEXT' is not a number 0-65535".
bool require_valid_port(const char* command, const char* name);

}  // namespace corvane::tool

#endif
