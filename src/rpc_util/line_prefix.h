// An internal, default-off hook that puts a prefix (a time stamp, say) at the
// start of every line rpc__printf writes. The prefix and the text still go in
// one write. Unset, it costs one test per call.
#ifndef CORVANE_RPC_UTIL_LINE_PREFIX_H
#define CORVANE_RPC_UTIL_LINE_PREFIX_H

#include <cstddef>

namespace corvane::rpc {

// Room for a prefix, terminator included.
inline constexpr std::size_t kLinePrefixRoom = 32;

// Writes the prefix into out (kLinePrefixRoom bytes) and returns its length.
// Called from wherever rpc__printf is, a fault landing or a periodic task
// included: async-signal-safe work only.
using LinePrefixFn = std::size_t (*)(char* out);

// Sets the hook (null: none). Not reentrant.
void set_line_prefix(LinePrefixFn fn);

// For text written to descriptor 2 other than through rpc__printf, so that
// the next rpc__printf knows whether it starts a line.
void note_trace_text(const char* text, std::size_t len);

}  // namespace corvane::rpc

#endif
