// The status text database. Transcription of the full tables is in progress;
// until then only the subsystem level is present.
#include "error/error_db.h"

namespace corvane::error {

const char* subsystem_text(unsigned subsystem) {
  switch (subsystem) {
    case 0x00: return "OS";
    case 0x02: return "display manager";
    case 0x03: return "process manager";
    case 0x10: return "socket manager";
    case 0x1C: return "corvane";
    default: return nullptr;
  }
}

const char* module_text(unsigned, unsigned) { return nullptr; }
const char* code_text(unsigned, unsigned, unsigned) { return nullptr; }

}  // namespace corvane::error
