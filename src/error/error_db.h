// The status text database: direct selection on subsystem, module and code.
// Every function returns nullptr where the level has no text.
#ifndef CORVANE_ERROR_ERROR_DB_H
#define CORVANE_ERROR_ERROR_DB_H

namespace corvane::error {

const char* subsystem_text(unsigned subsystem);
const char* module_text(unsigned subsystem, unsigned module);
const char* code_text(unsigned subsystem, unsigned module, unsigned code);

}  // namespace corvane::error

#endif
