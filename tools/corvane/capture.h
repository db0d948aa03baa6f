// --pcap FILE: the datagrams of one end, taken from the packet layer's wire
// tap and written to a capture file by the buffered writer (pcap.h).
//
// The tap runs on the main line of the transfer, inside the packet layer's
// send and receive, where a fault (an interrupt) may land. So each record is
// taken inside a fault-inhibited region: the writer's buffer is reserved
// before the transfer starts and a record either goes into it whole or not
// at all, and a full buffer is written out within the same region. Nothing
// is written from a signal handler.
#ifndef CORVANE_TOOLS_CAPTURE_H
#define CORVANE_TOOLS_CAPTURE_H

#include <netinet/in.h>

#include <cstdint>

#include "pcap.h"
#include "rpc_util/sendrecv.h"

namespace corvane::tool {

class CaptureTap {
 public:
  CaptureTap() = default;
  CaptureTap(const CaptureTap&) = delete;
  CaptureTap& operator=(const CaptureTap&) = delete;
  ~CaptureTap();

  // Creates the file; 0 or errno.
  int open(const char* path);
  // Takes over a descriptor open for writing (closed by close()).
  void adopt(int fd);
  // Starts and stops taking datagrams from the packet layer (one tap at a
  // time in a process).
  void start();
  void stop();
  // Stops, writes what is buffered and closes the file: 0, or the errno of
  // the first failure.
  int close();

  std::uint64_t sent() const { return sent_; }
  std::uint64_t received() const { return received_; }
  // Datagrams not in the file (a write failure, a payload too long).
  std::uint64_t lost() const { return lost_; }

  // One datagram from the wire tap.
  void take(const rpc::TapDatagram& d);

 private:
  // The address the system sends from towards peer, for a socket bound to
  // the wildcard address, so that the capture shows the real one.
  sockaddr_in local_towards(const sockaddr_in& bound, const sockaddr_in& peer);

  pcap::Writer writer_;
  bool open_ = false;
  bool started_ = false;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t lost_ = 0;
  // The last wildcard-bound lookup.
  sockaddr_in route_peer_{};
  in_addr route_local_{};
};

}  // namespace corvane::tool

#endif
