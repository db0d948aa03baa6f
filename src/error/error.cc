// Status code layout and text lookup.
#include <corvane/error.h>

#include <cstring>

#include "common/text_builder.h"
#include "error/error_db.h"

namespace {

// Turns a status value into text by splitting it into three numbers and looking each one up, from
// subsystem to module to code, stopping at the first level that has no text. The result goes
// either into three separate buffers or into one composed line. The composed line uses only the
// caller's buffer, while error__find_text hands out pointers into one shared static array.
struct Fields {
  unsigned subsystem, module, code;
};

constexpr Fields split(status_t value) {
  // The top bit is dropped, so it never affects a lookup: 0x9234ABCD becomes 0x1234ABCD, giving
  // subsystem 0x12, module 0x34 and code 0xABCD.
  const status_t v = value & 0x7FFFFFFFu;
  return {v >> 24, (v >> 16) & 0xFFu, v & 0xFFFFu};
}

constexpr unsigned kTextSlot = 100;

bool present(const char* text) { return text != nullptr && *text != '\0'; }

}  // namespace

// Holds three slots of kTextSlot bytes, at offsets 0, 100 and 200; the two sizes must change
// together.
char error__find_text_static[300];

// size must be at least 1, because size - 1 is unsigned and would wrap at 0. Longer text is cut to
// leave room for the terminator.
void xstrcpy(char* dst, const char* src, unsigned size) {
  const std::size_t n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

void error__c_get_text(const status_t* status, char* subsys_text, unsigned subsys_size,
                       char* module_text, unsigned module_size, char* code_text,
                       unsigned code_size) {
  // Clearing all three first means an early return still leaves terminated, empty texts, so each
  // buffer needs at least one byte.
  subsys_text[0] = '\0';
  module_text[0] = '\0';
  code_text[0] = '\0';
  const Fields f = split(*status);
  const char* s = corvane::error::subsystem_text(f.subsystem);
  if (s == nullptr) return;
  xstrcpy(subsys_text, s, subsys_size);
  const char* m = corvane::error::module_text(f.subsystem, f.module);
  if (m == nullptr) return;
  xstrcpy(module_text, m, module_size);
  const char* c = corvane::error::code_text(f.subsystem, f.module, f.code);
  if (c != nullptr) xstrcpy(code_text, c, code_size);
}

char* error__c_text(const status_t* status, char* buffer, unsigned buffer_size) {
  // The same texts error__c_get_text gives into 100-byte buffers, taken
  // straight from the database and cut the same way.
  namespace db = corvane::error;
  const status_t v = *status;
  const Fields f = split(v);
  const char* subsys = db::subsystem_text(f.subsystem);
  const char* module = present(subsys) ? db::module_text(f.subsystem, f.module) : nullptr;
  const char* code = present(module) ? db::code_text(f.subsystem, f.module, f.code) : nullptr;
  // Signal-safe: only the caller's buffer and constant data. Each database
  // text is cut at kTextSlot - 1 characters, the line at buffer_size - 1.
  corvane::TextBuilder line(buffer, buffer_size);
  // Without a code text the line falls back to the number, as in "status 1234abcd
  // (subsystem/module)". The hex is the unmasked value, so a set top bit shows here.
  if (!present(code)) {
    line.text("status ").hex(v);
    if (present(subsys)) {
      line.text(" (").text(subsys, kTextSlot - 1);
      if (present(module)) line.text("/").text(module, kTextSlot - 1);
      line.text(")");
    }
  } else {
    line.text(code, kTextSlot - 1).text(" (").text(subsys, kTextSlot - 1).text("/");
    line.text(module, kTextSlot - 1).text(") [").hex(v).text("]");
  }
  // The builder adds no terminator while appending, so this must come last.
  line.terminate();
  return buffer;
}

void error__find_text(const status_t* status, char** subsys_text, short* subsys_len,
                      char** module_text, short* module_len, char** code_text, short* code_len) {
  // Every call overwrites the same slots, so texts from an earlier call must be copied before the
  // next one.
  char* s = error__find_text_static;
  char* m = error__find_text_static + kTextSlot;
  char* c = error__find_text_static + 2 * kTextSlot;
  error__c_get_text(status, s, kTextSlot, m, kTextSlot, c, kTextSlot);
  *subsys_text = s;
  *module_text = m;
  *code_text = c;
  *subsys_len = static_cast<short>(std::strlen(s));
  *module_len = static_cast<short>(std::strlen(m));
  *code_len = static_cast<short>(std::strlen(c));
}
