// The packet layer's trace primitives.
#include <corvane/rpc_util.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rpc_util/line_prefix.h"

namespace {
constexpr int kTraceBufferSize = 200;

corvane::rpc::LinePrefixFn line_prefix = nullptr;
// Whether the last text written to descriptor 2 ended its line.
volatile bool at_line_start = true;
}  // namespace

namespace corvane::rpc {

void set_line_prefix(LinePrefixFn fn) {
  line_prefix = fn;
  // The next trace counts as starting a line, so a newly set hook is called on the very next
  // rpc__printf.
  at_line_start = true;
}

void note_trace_text(const char* text, std::size_t len) {
  // Empty text leaves the state alone and avoids reading text[-1].
  if (len != 0) at_line_start = text[len - 1] == '\n';
}

}  // namespace corvane::rpc

void rpc__printf(const char* format, ...) {
  // The prefix takes at most 31 bytes, so the 200 bytes for the text fit behind it: 31 + 200 is
  // below 232.
  char buf[corvane::rpc::kLinePrefixRoom + kTraceBufferSize];
  std::size_t start = 0;
  if (line_prefix != nullptr && at_line_start) [[unlikely]] {
    start = line_prefix(buf);
    if (start >= corvane::rpc::kLinePrefixRoom) start = 0;
  }
  char* text = buf + start;
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(text, kTraceBufferSize, format, ap);
  va_end(ap);
  // On a formatting error nothing is written, and at_line_start keeps its value.
  if (n < 0) return;
  // A longer text is cut to what the buffer holds.
  const std::size_t len = static_cast<std::size_t>(n) < kTraceBufferSize ? static_cast<std::size_t>(n)
                                                                          : kTraceBufferSize - 1;
  // Takes the cut length, not n: for a 250-character text, len is 199 and the last character
  // looked at is text[198].
  corvane::rpc::note_trace_text(text, len);
  ssize_t ignored = write(2, buf, start + len);
  (void)ignored;
}

void rpc__die(const char* message, const char* file, int line) {
  const char* slash = std::strrchr(file, '/');
  const char* base = slash != nullptr ? slash + 1 : file;
  rpc__printf("(rpc) *** FATAL ERROR \"%s\" at %s\\%d ***\n", message, base, line);
  // The message went out through write, so no stdio buffer needs flushing before the abort.
  std::abort();
}
