// The packet layer's trace primitives.
#include <corvane/rpc_util.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr int kTraceBufferSize = 200;
}

void rpc__printf(const char* format, ...) {
  char buf[kTraceBufferSize];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return;
  // A longer text is cut to what the buffer holds.
  const std::size_t len = static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1;
  ssize_t ignored = write(2, buf, len);
  (void)ignored;
}

void rpc__die(const char* message, const char* file, int line) {
  const char* slash = std::strrchr(file, '/');
  const char* base = slash != nullptr ? slash + 1 : file;
  rpc__printf("(rpc) *** FATAL ERROR \"%s\" at %s\\%d ***\n", message, base, line);
  std::abort();
}
