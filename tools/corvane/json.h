// JSON text for the program's machine-readable output.
#ifndef CORVANE_TOOLS_JSON_H
#define CORVANE_TOOLS_JSON_H

#include <string>

namespace corvane::tool {

// Appends s as a JSON string, quotes included: '"' and '\\' escaped, control
// characters as \u00XX, whole UTF-8 sequences as they are, and every byte
// that is not part of one as \ufffd, so that the result is always valid.
void append_json_string(std::string* out, const char* s);

}  // namespace corvane::tool

#endif
