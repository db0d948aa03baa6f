// The set-up of one end of a transfer command (send, listen, and each of
// the demo's two), in one place: the capture of --pcap and a UDP socket,
// opened and named; the shared options applied, the integrity check
// registered; the capture taking datagrams while the engine runs; then the
// capture closed and the results flushed. Each step says why it failed,
// after the command's name, and the command then ends with kExitFailed.
//
// Interrupts stay with the command: it holds them (hold_interrupts) after
// apply and before its first line, and ends on them (end_on_interrupt) once
// the engine, and for the demo its listener process, has ended.
#ifndef CORVANE_TOOLS_TRANSFER_END_H
#define CORVANE_TOOLS_TRANSFER_END_H

#include <corvane/corvane.h>

#include "capture.h"
#include "common/unique_fd.h"
#include "transfer_cli.h"

namespace corvane::tool::transfer {

// A UDP socket bound at `at` (its address in *bound), or -1 after saying
// "COMMAND: failure: reason".
int open_udp(const char* command, const rpc__addr_t& at, rpc__addr_t* bound, const char* failure);

class TransferEnd {
 public:
  TransferEnd(const char* command, const Options& opt) : command_(command), opt_(opt) {}
  TransferEnd(const TransferEnd&) = delete;
  TransferEnd& operator=(const TransferEnd&) = delete;

  // The capture (when --pcap names a file), then a socket at `at`, named;
  // failure says what a socket that cannot be had means ("cannot open a UDP
  // socket").
  bool open(const rpc__addr_t& at, const char* failure);
  int sock() const { return sock_.get(); }
  const rpc__addr_t& bound() const { return bound_; }
  const char* name() const { return name_; }

  // The shared options (apply_options); false after saying that the
  // integrity check cannot be registered.
  bool apply();

  // The engine's part, work(), with the capture taking its datagrams.
  template <class Work>
  int run(Work work) {
    capture_.start();
    const int rc = work();
    capture_.stop();
    return rc;
  }

  // The capture closed and, when flush_what is given, the results flushed
  // (flush_what heading the failure): rc, or kExitFailed when either failed.
  int finish(int rc, const char* flush_what);

 private:
  const char* command_;
  const Options& opt_;
  CaptureTap capture_;
  UniqueFd sock_;
  rpc__addr_t bound_{};
  char name_[120] = "";
};

}  // namespace corvane::tool::transfer

#endif
