// Status code layout and text lookup.
#include <corvane/error.h>

#include <cstdio>
#include <cstring>

#include "error/error_db.h"

namespace {

struct Fields {
  unsigned subsystem, module, code;
};

constexpr Fields split(status_t value) {
  const status_t v = value & 0x7FFFFFFFu;
  return {v >> 24, (v >> 16) & 0xFFu, v & 0xFFFFu};
}

constexpr unsigned kTextSlot = 100;

// Appends src to dst at *pos, keeping within cap - 1 characters.
void put(char* dst, unsigned cap, unsigned* pos, const char* src) {
  while (*src != '\0' && *pos + 1 < cap) dst[(*pos)++] = *src++;
}

// Lower-case hexadecimal without leading zeros or prefix.
void put_hex(char* dst, unsigned cap, unsigned* pos, status_t v) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0 && *pos + 1 < cap) dst[(*pos)++] = digits[--n];
}

}  // namespace

char error__find_text_static[300];

void xstrcpy(char* dst, const char* src, unsigned size) {
  unsigned i = 0;
  for (; i + 1 < size && src[i] != '\0'; ++i) dst[i] = src[i];
  dst[i] = '\0';
}

void error__c_get_text(const status_t* status, char* subsys_text, unsigned subsys_size,
                       char* module_text, unsigned module_size, char* code_text,
                       unsigned code_size) {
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
  // Signal-safe: no stdio, no heap, only the caller's buffer and locals.
  const status_t v = *status;
  char subsys[kTextSlot], module[kTextSlot], code[kTextSlot];
  error__c_get_text(&v, subsys, sizeof subsys, module, sizeof module, code, sizeof code);
  unsigned pos = 0;
  if (subsys[0] == '\0' || code[0] == '\0') {
    put(buffer, buffer_size, &pos, "status ");
    put_hex(buffer, buffer_size, &pos, v);
    if (subsys[0] != '\0') {
      put(buffer, buffer_size, &pos, " (");
      put(buffer, buffer_size, &pos, subsys);
      if (module[0] != '\0') {
        put(buffer, buffer_size, &pos, "/");
        put(buffer, buffer_size, &pos, module);
      }
      put(buffer, buffer_size, &pos, ")");
    }
  } else {
    put(buffer, buffer_size, &pos, code);
    put(buffer, buffer_size, &pos, " (");
    put(buffer, buffer_size, &pos, subsys);
    put(buffer, buffer_size, &pos, "/");
    put(buffer, buffer_size, &pos, module);
    put(buffer, buffer_size, &pos, ") [");
    put_hex(buffer, buffer_size, &pos, v);
    put(buffer, buffer_size, &pos, "]");
  }
  buffer[pos] = '\0';
  return buffer;
}

void error__find_text(const status_t* status, char** subsys_text, short* subsys_len,
                      char** module_text, short* module_len, char** code_text, short* code_len) {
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
