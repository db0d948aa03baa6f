// The Internet family: IPv4 socket addresses (family 2, port and address in
// network byte order, 8 zero bytes), host names through the system
// resolver, and the broadcast addresses of the host's interfaces.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include <corvane/pfm.h>
#include <corvane/socket.h>

#include "common/bytes.h"
#include "socket/platform.h"

namespace corvane::socket::inet {
namespace {

constexpr std::uint16_t kFamily = AF_INET;
constexpr std::uint32_t kRecordLen = 16;
constexpr std::uint32_t kAddrInfoLen = 6;  // family field + 4 address bytes
constexpr std::size_t kPortOffset = 2;
constexpr std::size_t kAddrOffset = 4;
constexpr std::uint32_t kMaxHostText = 100;
constexpr std::size_t kLocalNameSize = 100;
constexpr std::uint16_t kWellKnownPort = 135;
constexpr status_t kTooShort = 0xFFFFFFFFu;
constexpr std::uint32_t kNoAddress = 0xFFFFFFFFu;  // all ones, in either byte order

// Interface listing.
constexpr std::size_t kIfBufferSize = 1024;
constexpr std::size_t kIfRecordSize = kalv_ifreq_size;
constexpr std::size_t kIfDataOffset = 16;
constexpr std::size_t kIfAddrOffset = kIfDataOffset + kAddrOffset;
constexpr char kBroadcastQueryPrefix[] = "(socket_inet/get interface broadcast address)";

unsigned char* bytes_of(sockaddr* a) { return reinterpret_cast<unsigned char*>(a); }
const unsigned char* bytes_of(const sockaddr* a) { return reinterpret_cast<const unsigned char*>(a); }

// An address as 4 bytes in network order, carried in a uint32_t unchanged.
std::uint32_t load_addr(const unsigned char* p) { return bytes::load32(p); }
void store_addr(unsigned char* p, std::uint32_t a) { bytes::store32(p, a); }

// A fresh record: all zero, family 2, the port's low 16 bits, the address.
void build_record(unsigned char* out, std::int32_t port, std::uint32_t addr) {
  std::memset(out, 0, kRecordLen);
  bytes::store16(out, kFamily);
  bytes::store16_be(out + kPortOffset, static_cast<std::uint16_t>(port));
  store_addr(out + kAddrOffset, addr);
}

// The resolver takes a lock of its own, opens files and allocates: a fault
// in the middle of a lookup would leave the lock held for every later one.
// Lookups and the reading of their results are held fault-inhibited.

// First address of the resolver's entry for name, or all ones.
std::uint32_t hostbyname(const char* name) {
  pfm__inhibit_faults();
  const hostent* h = ::gethostbyname(name);
  std::uint32_t a = kNoAddress;
  if (h != nullptr && h->h_addrtype == AF_INET && h->h_length == 4 && h->h_addr_list[0] != nullptr) {
    a = load_addr(reinterpret_cast<const unsigned char*>(h->h_addr_list[0]));
  }
  pfm__enable_faults();
  return a;
}

// Official name of the address, in the resolver's storage, or nullptr. Call
// it, and read the name, with faults inhibited.
const char* hostbyaddr(std::uint32_t addr) {
  unsigned char raw[4];
  store_addr(raw, addr);
  const hostent* h = ::gethostbyaddr(raw, sizeof raw, AF_INET);
  return h != nullptr ? h->h_name : nullptr;
}

// ---------------------------------------------------------------- ports

std::int32_t inq_port(const sockaddr* addr, std::uint32_t len, status_t* st) {
  if (len < kRecordLen) {
    *st = kTooShort;
    return 0;
  }
  *st = 0;
  return bytes::load16_be(bytes_of(addr) + kPortOffset);
}

void set_port(sockaddr* addr, std::uint32_t* len, std::int32_t port, status_t* st) {
  if (*len < kRecordLen) {
    *st = kTooShort;
    return;
  }
  bytes::store16_be(bytes_of(addr) + kPortOffset, static_cast<std::uint16_t>(port));
  *st = 0;
}

void set_wk_port(sockaddr* addr, std::uint32_t* len, std::int32_t wk_port, status_t* st) {
  if (*len < kRecordLen) {
    *st = kTooShort;
    return;
  }
  if (wk_port == 0) bytes::store16_be(bytes_of(addr) + kPortOffset, kWellKnownPort);
  *st = 0;
}

// ---------------------------------------------------------------- names

void from_name(const char* host, std::uint32_t host_len, socket_boolean numeric, std::int32_t port,
               sockaddr* addr, std::uint32_t* len, status_t* st) {
  if (host_len > kMaxHostText) {
    *st = socket_st_input_too_large;
    return;
  }
  *st = 0;
  unsigned char fresh[kRecordLen];
  build_record(fresh, port, 0);
  char text[kMaxHostText + 1];
  std::memcpy(text, host, host_len);
  text[host_len] = '\0';
  std::uint32_t a;
  if (numeric) {
    a = ::inet_addr(text);
    if (a == kNoAddress) {
      *st = socket_st_bad_numeric_name;
      return;
    }
  } else {
    a = hostbyname(text);
    if (a == kNoAddress) {
      *st = socket_st_host_not_found;
      return;
    }
  }
  store_addr(fresh + kAddrOffset, a);
  *len = kRecordLen;
  std::memcpy(addr, fresh, kRecordLen);
}

void to_numeric_name(const sockaddr* addr, std::uint32_t len, char* buffer, std::uint32_t* buffer_len,
                     status_t* st) {
  if (len < kRecordLen) {
    *st = kTooShort;
    return;
  }
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, bytes_of(addr) + kAddrOffset, text, sizeof text) == nullptr) text[0] = '\0';
  const std::size_t n = std::strlen(text);
  if (*buffer_len < n + 1) {
    *st = socket_st_output_too_small;
    return;
  }
  std::memcpy(buffer, text, n + 1);
  *buffer_len = static_cast<std::uint32_t>(n);
  *st = 0;
}

void to_name(const sockaddr* addr, std::uint32_t len, char* buffer, std::uint32_t* buffer_len, status_t* st) {
  if (len < kRecordLen) {
    *st = kTooShort;
    return;
  }
  *st = 0;
  const std::uint32_t cap = *buffer_len;
  const std::uint32_t a = load_addr(bytes_of(addr) + kAddrOffset);
  std::size_t n;
  if (a == 0) {
    const std::int32_t kcap = cap > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<std::int32_t>(cap);
    if (kalv_hostname(buffer, kcap) != 0) {
      *st = socket_st_no_local_name;
      return;
    }
    n = std::strlen(buffer);
  } else {
    pfm__inhibit_faults();
    const char* name = hostbyaddr(a);
    n = 0;
    if (name != nullptr) {
      n = std::strlen(name);
      // Copy at most cap characters and NUL-fill the rest, as strncpy would.
      const std::size_t copied = n < cap ? n : cap;
      std::memcpy(buffer, name, copied);
      if (copied < cap) std::memset(buffer + copied, 0, cap - copied);
    }
    pfm__enable_faults();
    if (name == nullptr) {
      *st = socket_st_addr_not_named;
      return;
    }
  }
  if (n < cap) *buffer_len = static_cast<std::uint32_t>(n);
}

// ---------------------------------------------------------------- sizes, addresses

std::uint32_t max_pkt_size(std::int32_t, status_t* st) {
  *st = 0;
  return 1024;
}

void inq_my_netaddr(std::int32_t, socket_netaddr* netaddr, std::uint32_t* netaddr_len, status_t* st) {
  std::memset(netaddr->data, 0, sizeof netaddr->data);
  *netaddr_len = kAddrInfoLen;
  char name[kLocalNameSize];
  if (kalv_hostname(name, sizeof name) != 0) {
    *st = socket_st_no_local_name;
    return;
  }
  const std::uint32_t a = hostbyname(name);
  if (a == kNoAddress) {
    *st = socket_st_host_not_found;
    return;
  }
  store_addr(netaddr->data, a);
  *st = 0;
}

// Host identities have the network address layout; both pairs share these.
template <typename Info>
void inq_addr_info(const sockaddr* addr, std::uint32_t len, Info* info, std::uint32_t* info_len, status_t* st) {
  if (len < kRecordLen) {
    *st = kTooShort;
    return;
  }
  std::memcpy(info->data, bytes_of(addr) + kAddrOffset, 4);
  *info_len = kAddrInfoLen;
  *st = 0;
}

template <typename Info>
void set_addr_info(sockaddr* addr, std::uint32_t* len, const Info* info, std::uint32_t info_len, status_t* st) {
  if (info_len < kAddrInfoLen) {
    *st = kTooShort;
    return;
  }
  std::memcpy(bytes_of(addr) + kAddrOffset, info->data, 4);
  *len = kRecordLen;
  *st = 0;
}

void inq_netaddr(const sockaddr* a, std::uint32_t l, socket_netaddr* n, std::uint32_t* nl, status_t* st) {
  inq_addr_info(a, l, n, nl, st);
}
void set_netaddr(sockaddr* a, std::uint32_t* l, const socket_netaddr* n, std::uint32_t nl, status_t* st) {
  set_addr_info(a, l, n, nl, st);
}
void inq_hostid(const sockaddr* a, std::uint32_t l, socket_hostid* h, std::uint32_t* hl, status_t* st) {
  inq_addr_info(a, l, h, hl, st);
}
void set_hostid(sockaddr* a, std::uint32_t* l, const socket_hostid* h, std::uint32_t hl, status_t* st) {
  set_addr_info(a, l, h, hl, st);
}

// ---------------------------------------------------------------- networks

// Network part under the classful rule, with the class in the top bits so
// that addresses of different classes never compare equal; 0 for class D/E.
std::uint64_t classful_network(std::uint32_t a) {
  if ((a & 0x80000000u) == 0) return (std::uint64_t{1} << 32) | (a & 0xFF000000u);
  if ((a & 0xC0000000u) == 0x80000000u) return (std::uint64_t{2} << 32) | (a & 0xFFFF0000u);
  if ((a & 0xE0000000u) == 0xC0000000u) return (std::uint64_t{3} << 32) | (a & 0xFFFFFF00u);
  return 0;
}

socket_boolean eq_network(const sockaddr* a1, std::uint32_t l1, const sockaddr* a2, std::uint32_t l2,
                          status_t* st) {
  if (l1 < kRecordLen || l2 < kRecordLen) {
    *st = kTooShort;
    return 0;
  }
  *st = 0;
  const std::uint64_t n1 = classful_network(bytes::load32_be(bytes_of(a1) + kAddrOffset));
  const std::uint64_t n2 = classful_network(bytes::load32_be(bytes_of(a2) + kAddrOffset));
  return n1 != 0 && n1 == n2 ? 1 : 0;
}

// ---------------------------------------------------------------- interfaces

struct IfInfo {
  unsigned char address[kRecordLen];
  unsigned char broadcast[kRecordLen];
  std::uint16_t flags;
};

bool is_loopback_interface(const IfInfo& info) { return (info.flags & kalv_iff_loopback) != 0; }

socket_boolean is_broadcast_interface(const IfInfo& info) {
  const bool usable = (info.flags & kalv_iff_up) != 0 && (info.flags & kalv_iff_broadcast) != 0 &&
                      (info.flags & kalv_iff_private) == 0;
  return usable ? 0xFF : 0;
}

// Examines the record at *cursor, advancing the cursor by one record.
int get_if_info(int fd, char** cursor, IfInfo* info) {
  auto* rec = reinterpret_cast<unsigned char*>(*cursor);
  *cursor += kIfRecordSize;
  if (bytes::load16(rec + kIfDataOffset) != kFamily) return -1;
  // The flags query overwrites the address part of the record.
  std::memcpy(info->address, rec + kIfDataOffset, kRecordLen);
  if (kalv_ioctl(fd, kalv_siocgifflags, rec, kIfRecordSize) < 0) return -1;
  info->flags = bytes::load16(rec + kIfDataOffset);
  if (!is_broadcast_interface(*info)) return 0;
  if (kalv_ioctl(fd, kalv_siocgifbrdaddr, rec, kIfRecordSize) < 0) {
    std::perror(kBroadcastQueryPrefix);
    return -1;
  }
  std::memcpy(info->broadcast, info->address, kRecordLen);
  if (!is_loopback_interface(*info)) std::memcpy(info->broadcast + kAddrOffset, rec + kIfAddrOffset, 4);
  return 0;
}

// Lists the broadcast addresses over the endpoint fd, as inq_broad_addrs
// describes.
void list_broad_addrs(int fd, std::int32_t port, sockaddr* addrs, std::uint32_t* lens, std::uint32_t* count,
                      status_t* st) {
  char buffer[kIfBufferSize];
  char* start = buffer;
  const std::int32_t listed = kalv_ifconf(fd, &start, sizeof buffer);
  if (listed < 0) {
    *st = socket_st_no_if_config;
    return;
  }
  // Never walk past the buffer, whatever count the listing claims.
  const std::size_t room = static_cast<std::size_t>(buffer + sizeof buffer - start);
  const char* end = start + (static_cast<std::size_t>(listed) < room ? static_cast<std::size_t>(listed) : room);
  std::uint32_t found = 0;
  for (char* cursor = start; found < *count && static_cast<std::size_t>(end - cursor) >= kIfRecordSize;) {
    IfInfo info;
    if (get_if_info(fd, &cursor, &info) != 0) continue;
    if (!is_broadcast_interface(info)) continue;
    build_record(bytes_of(&addrs[found]), port, load_addr(info.broadcast + kAddrOffset));
    lens[found] = kRecordLen;
    ++found;
  }
  *count = found;
  *st = 0;
}

// A fault may unwind through here: no objects with destructors. The
// endpoint is closed by this function's own cleanup handler, and faults are
// inhibited while it is opened and recorded, and while it is closed and
// forgotten.
void inq_broad_addrs(std::int32_t, std::int32_t port, sockaddr* addrs, std::uint32_t* lens, std::uint32_t* count,
                     status_t* st) {
  if (*count == 0) {
    *st = socket_st_output_too_small;
    return;
  }
  volatile int fd = -1;
  pfm__crec_t rec;
  status_t fault = pfm__cleanup(&rec);
  if (fault != pfm__cleanup_set) {
    if (fd >= 0) platform::services().close_endpoint(fd);
    pfm__enable_faults();
    pfm__signal(&fault);
  }
  pfm__inhibit_faults();
  fd = platform::services().open_endpoint();
  pfm__enable_faults();
  if (fd < 0) {
    *st = socket_st_no_internal_socket;
  } else {
    list_broad_addrs(fd, port, addrs, lens, count, st);
  }
  pfm__inhibit_faults();
  status_t released = 0;
  pfm___rls_cleanup(&rec, &released);
  if (fd >= 0) platform::services().close_endpoint(fd);
  fd = -1;
  pfm__enable_faults();
}

// ---------------------------------------------------------------- local representation

void copy_without_tail(unsigned char* to, const unsigned char* from) {
  std::memcpy(to, from, kAddrOffset + 4);
  std::memset(to + kAddrOffset + 4, 0, kRecordLen - kAddrOffset - 4);
}

void to_local_rep(const sockaddr* addr, socket_local_rep* local, status_t* st) {
  copy_without_tail(reinterpret_cast<unsigned char*>(local), bytes_of(addr));
  *st = 0;
}

void from_local_rep(sockaddr* addr, const socket_local_rep* local, status_t* st) {
  copy_without_tail(bytes_of(addr), reinterpret_cast<const unsigned char*>(local));
  *st = 0;
}

}  // namespace
}  // namespace corvane::socket::inet

extern "C" {

CORVANE_API extern const socket_handler inet__socket_handler = {
    corvane::socket::inet::inq_port,        corvane::socket::inet::set_port,
    corvane::socket::inet::set_wk_port,     corvane::socket::inet::from_name,
    corvane::socket::inet::to_numeric_name, corvane::socket::inet::to_name,
    corvane::socket::inet::max_pkt_size,    corvane::socket::inet::inq_my_netaddr,
    corvane::socket::inet::inq_netaddr,     corvane::socket::inet::set_netaddr,
    corvane::socket::inet::inq_hostid,      corvane::socket::inet::set_hostid,
    corvane::socket::inet::eq_network,      corvane::socket::inet::inq_broad_addrs,
    corvane::socket::inet::to_local_rep,    corvane::socket::inet::from_local_rep,
};

CORVANE_API int32_t kalv_hostname(char* buffer, int32_t capacity) {
  if (capacity < 1) return -1;
  char name[256];
  if (corvane::socket::platform::services().host_name(name, sizeof name) != 0) return -1;
  name[sizeof name - 1] = '\0';
  std::size_t n = std::strlen(name);
  if (n > static_cast<std::size_t>(capacity) - 1) n = static_cast<std::size_t>(capacity) - 1;
  std::memcpy(buffer, name, n);
  buffer[n] = '\0';
  return 0;
}

CORVANE_API int32_t kalv_ioctl(int fd, uint32_t command, void* data, int32_t data_len) {
  return corvane::socket::platform::services().request(fd, command, data, data_len);
}

CORVANE_API int32_t kalv_ifconf(int fd, char** buffer, int32_t buffer_len) {
  const std::int32_t n = kalv_ioctl(fd, kalv_siocgifconf, *buffer, buffer_len);
  if (n < 0) return -1;
  if (n % static_cast<std::int32_t>(corvane::socket::inet::kIfRecordSize) == 0) return n;
  // The data starts with a 4-byte prefix; a count too small to hold it is no listing.
  if (n < 4) return -1;
  *buffer += 4;
  return n - 4;
}

}  // extern "C"
