/*
 * Low-level helpers for positioned writes, time, packet calls, addresses and owned resources. The
 * release functions empty the caller's slot before giving the resource back, so a repeated call
 * finds nothing to release. Heap and packet allocation, and packet calls while tracing, run
 * between pfm__inhibit_faults and pfm__enable_faults, and each path through such a region reaches
 * the enabling call.
 */
#include "util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace corvane::transfer {

bool pwrite_all(int fd, const void* data, std::size_t n, std::uint64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      // A write of 0 bytes sets no errno; a caller that returns errno, as write_sink does, needs a
      // nonzero value here to report the failure.
      errno = ENOSPC;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    offset += static_cast<std::uint64_t>(w);
  }
  return true;
}

// Monotonic time is unaffected by changes to the wall clock; only differences between two readings
// mean anything.
std::int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void release_pkt(rpc__pkt_t* volatile* slot) {
  rpc__pkt_t* p = *slot;
  *slot = nullptr;
  if (p != nullptr) rpc__free_pkt(p);
}

void release_fd(volatile int* slot) {
  const int fd = *slot;
  *slot = -1;
  if (fd >= 0) close(fd);
}

unsigned char send_pkt(int sock, rpc__pkt_t* pkt, rpc__addr_t* to, rpc__encr_ctx_t* ctx) {
  if (rpc__debug == 0) return rpc__sendto(sock, pkt, to, ctx);
  pfm__inhibit_faults();
  const unsigned char r = rpc__sendto(sock, pkt, to, ctx);
  pfm__enable_faults();
  return r;
}

int recv_pkt(int sock, rpc__pkt_t* pkt, std::size_t size, rpc__addr_t* from, rpc__encr_ctx_t** ctx) {
  if (rpc__debug == 0) return rpc__recvfrom(sock, pkt, size, from, ctx);
  pfm__inhibit_faults();
  const int r = rpc__recvfrom(sock, pkt, size, from, ctx);
  pfm__enable_faults();
  return r;
}

bool same_endpoint(const rpc__addr_t& a, const rpc__addr_t& b) {
  sockaddr_in x;
  sockaddr_in y;
  // Copied out rather than cast, which avoids alignment and aliasing trouble; comparing fields
  // leaves the structure's padding out of the result.
  std::memcpy(&x, &a.sa, sizeof x);
  std::memcpy(&y, &b.sa, sizeof y);
  return x.sin_family == y.sin_family && x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
}

namespace {
char* put_text(char* p, char* end, const char* s) {
  while (*s != '\0' && p < end) *p++ = *s++;
  return p;
}
char* put_u32(char* p, char* end, std::uint32_t v) {
  // A 32-bit value has at most 10 digits. They come out lowest first, 5135 as 5, 3, 1, 5, and are
  // copied backwards; the do loop gives 0 its one digit.
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0 && p < end) *p++ = digits[--n];
  return p;
}
}  // namespace

void numeric_name(const rpc__addr_t& a, char* buf, std::size_t size) {
  if (size == 0) return;
  sockaddr_in sin;
  std::memcpy(&sin, &a.sa, sizeof sin);
  char* p = buf;
  // Keeps the last byte for the NUL: text that does not fit is cut off, still terminated.
  char* end = buf + size - 1;
  if (sin.sin_family != AF_INET) {
    p = put_text(p, end, "(not an Internet address)");
  } else {
    const std::uint32_t h = ntohl(sin.sin_addr.s_addr);
    p = put_text(p, end, "ip:#");
    for (int i = 3; i >= 0; --i) {
      p = put_u32(p, end, (h >> (8 * i)) & 0xFF);
      if (i > 0) p = put_text(p, end, ".");
    }
    p = put_text(p, end, "[");
    p = put_u32(p, end, ntohs(sin.sin_port));
    p = put_text(p, end, "]");
  }
  *p = '\0';
}

}  // namespace corvane::transfer

namespace corvane::transfer {
// Overwrites the slot without freeing what it held, so it must be empty on entry. A size of 0 asks
// for 1 byte, because malloc(0) may return null, which would read as a failure.
bool alloc_block(unsigned char* volatile* slot, std::size_t n) {
  pfm__inhibit_faults();
  *slot = static_cast<unsigned char*>(std::malloc(n == 0 ? 1 : n));
  const bool ok = *slot != nullptr;
  pfm__enable_faults();
  return ok;
}

void alloc_pkt(rpc__pkt_t* volatile* slot, unsigned capacity) {
  pfm__inhibit_faults();
  *slot = rpc__alloc_pkt(capacity);
  pfm__enable_faults();
}

void free_block(unsigned char* volatile* slot) {
  pfm__inhibit_faults();
  unsigned char* p = *slot;
  *slot = nullptr;
  std::free(p);
  pfm__enable_faults();
}
}  // namespace corvane::transfer
