#include "capture.h"

#include <corvane/pfm.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace corvane::tool {
namespace {

void tap_function(void* context, const rpc::TapDatagram& d) { static_cast<CaptureTap*>(context)->take(d); }

std::uint64_t wall_clock_us() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000;
}

// An Internet socket record out of a tap's address, or a zero one.
sockaddr_in inet_of(const struct sockaddr* a, socklen_t len) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  if (a != nullptr && len >= static_cast<socklen_t>(sizeof in) && a->sa_family == AF_INET) std::memcpy(&in, a, sizeof in);
  return in;
}

}  // namespace

CaptureTap::~CaptureTap() { stop(); }

int CaptureTap::open(const char* path) {
  const int e = writer_.open(path);
  open_ = e == 0;
  return e;
}

void CaptureTap::adopt(int fd) {
  writer_.adopt(fd);
  open_ = true;
}

void CaptureTap::start() {
  if (!open_ || started_) return;
  rpc::set_wire_tap(tap_function, this);
  started_ = true;
}

void CaptureTap::stop() {
  if (!started_) return;
  rpc::set_wire_tap(nullptr, nullptr);
  started_ = false;
}

int CaptureTap::close() {
  stop();
  open_ = false;
  return writer_.close();
}

sockaddr_in CaptureTap::local_towards(const sockaddr_in& bound, const sockaddr_in& peer) {
  sockaddr_in local = bound;
  if (bound.sin_addr.s_addr != htonl(INADDR_ANY)) return local;
  if (route_peer_.sin_addr.s_addr == peer.sin_addr.s_addr && route_peer_.sin_family == AF_INET) {
    local.sin_addr = route_local_;
    return local;
  }
  // A connected datagram socket tells the source address the system picks;
  // connecting sends nothing.
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return local;
  sockaddr_in probe = peer;
  if (probe.sin_port == 0) probe.sin_port = htons(9);
  sockaddr_in got{};
  socklen_t got_len = sizeof got;
  if (connect(s, reinterpret_cast<const sockaddr*>(&probe), sizeof probe) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&got), &got_len) == 0 && got.sin_family == AF_INET) {
    route_peer_ = peer;
    route_local_ = got.sin_addr;
    local.sin_addr = got.sin_addr;
  }
  ::close(s);
  return local;
}

void CaptureTap::take(const rpc::TapDatagram& d) {
  // Nothing of a record is left half-done by a fault: the region holds
  // faults off until it is in the buffer (or written out).
  pfm__inhibit_faults();
  const sockaddr_in peer = inet_of(d.peer, d.peer_len);
  const sockaddr_in local = local_towards(inet_of(d.local, d.local_len), peer);
  const bool sent = d.direction == rpc::TapDirection::kSent;
  const bool ok = sent ? writer_.record(wall_clock_us(), local, peer, d.bytes, d.len)
                       : writer_.record(wall_clock_us(), peer, local, d.bytes, d.len);
  if (sent) {
    ++sent_;
  } else {
    ++received_;
  }
  if (!ok) ++lost_;
  pfm__enable_faults();
}

}  // namespace corvane::tool
