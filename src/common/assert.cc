#include "common/assert.h"

#include <cstdlib>

#include "common/text_builder.h"
#include "common/write_all.h"

namespace corvane {

void assertion_failed(const char* module, unsigned line, const char* expression) {
  // May run in signal context: no stdio, no heap.
  char buf[512];
  TextBuilder msg(buf, sizeof buf);
  msg.text(module).text(":").decimal(line).text(": failed assertion `").text(expression).text("'\n");
  (void)write_all(2, msg.data(), msg.size());
  std::abort();
}

}  // namespace corvane
