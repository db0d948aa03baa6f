// The library's stop for programming errors it detects: a reference or
// inhibition count going below zero, a sixth periodic task. It writes
// "<module>:<line>: failed assertion `<expression>'\n" to descriptor 2 with
// async-signal-safe calls only, then aborts.
#ifndef CORVANE_COMMON_ASSERT_H
#define CORVANE_COMMON_ASSERT_H

namespace corvane {

[[noreturn]] void assertion_failed(const char* module, unsigned line, const char* expression);

}  // namespace corvane

// `module` names the source module, for example "rpc_util" or "u_pfm".
#define CORVANE_ASSERT(module, expr) \
  ((expr) ? static_cast<void>(0) : ::corvane::assertion_failed((module), __LINE__, #expr))

#endif
