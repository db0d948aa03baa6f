// corvane listen --workers N: the listener as N single-threaded worker
// processes on one UDP port (SO_REUSEPORT), each with its own table and its
// share of the listener's bounds (transfer/workers.h), and the process that
// started them as their supervisor.
//
// The system picks a worker for each datagram by a hash of its addresses
// and ports, so every datagram of one sender's socket reaches the same
// worker. The supervisor passes SIGINT, SIGTERM, SIGHUP and SIGQUIT on to
// the workers (unless the terminal sent them to all at once), ends the
// others when one ends by itself (one that failed) or dies, or with --once
// when one says its transfer ends the listener (that one ends by itself
// after its linger), reports a worker that died, and ends with the status
// of the whole listener.
#ifndef CORVANE_TOOLS_LISTEN_WORKERS_H
#define CORVANE_TOOLS_LISTEN_WORKERS_H

#include <corvane/corvane.h>

#include <cstdint>

#include "transfer_cli.h"

namespace corvane::tool::transfer {

struct WorkersRun {
  ListenConfig whole;  // the listener's configuration, its bounds whole (sock unset)
  const Options* opt;
  rpc__addr_t addr;      // where to bind
  const char* name;      // as given, for messages
  std::uint32_t count;   // 2..kMostWorkers
  bool json;
};

// Returns the exit status, in every process: a worker returns its own
// (after end_on_interrupt), the supervisor the listener's.
int listen_with_workers(const WorkersRun& w);

// The listener's exit status from its workers' (each 0, 1 or 130), when
// none died and none ended by itself first: with once, the first status
// that is not 130 (a worker whose transfer was over), else 130; without,
// 130 when any was interrupted with a transfer under way, else 1 when any
// failed, else 0.
int combined_status(const int* codes, std::uint32_t n, bool once);

}  // namespace corvane::tool::transfer

#endif
