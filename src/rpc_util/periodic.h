// Periodic task internals, for the tests.
#ifndef CORVANE_RPC_UTIL_PERIODIC_H
#define CORVANE_RPC_UTIL_PERIODIC_H

#include <cstdint>
#include <ctime>

namespace corvane::rpc {

struct PeriodicTask {
  void (*proc)();
  std::uint32_t interval;
  std::time_t next_time;
};

// The number of table entries ever used (0-5).
unsigned periodic_entries_used();
PeriodicTask periodic_entry(unsigned i);
// True while the library's SIGALRM action and one-second alarm are in force.
bool periodic_alarm_running();

}  // namespace corvane::rpc

#endif
