#include "common/assert.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace corvane {
namespace {

// Appends text to buf at pos, never past cap - 1.
unsigned append(char* buf, unsigned pos, unsigned cap, const char* text) {
  while (*text != '\0' && pos + 1 < cap) buf[pos++] = *text++;
  return pos;
}

unsigned append_unsigned(char* buf, unsigned pos, unsigned cap, unsigned value) {
  char digits[12];
  unsigned n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0 && pos + 1 < cap) buf[pos++] = digits[--n];
  return pos;
}

}  // namespace

void assertion_failed(const char* module, unsigned line, const char* expression) {
  // May run in signal context: no stdio, no heap.
  char buf[512];
  unsigned pos = 0;
  pos = append(buf, pos, sizeof buf, module);
  pos = append(buf, pos, sizeof buf, ":");
  pos = append_unsigned(buf, pos, sizeof buf, line);
  pos = append(buf, pos, sizeof buf, ": failed assertion `");
  pos = append(buf, pos, sizeof buf, expression);
  pos = append(buf, pos, sizeof buf, "'\n");
  ssize_t ignored = write(2, buf, pos);
  (void)ignored;
  std::abort();
}

}  // namespace corvane
