// Interface queries and the host name on Linux. The interface requests go
// to an Internet datagram socket; Linux's own ifreq is 40 bytes, so each
// answer is re-laid into the 32-byte record form the family reads: the
// 16-byte name, then the 16-byte socket address or the 16-bit flags.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <corvane/socket.h>

#include "common/bytes.h"
#include "socket/platform.h"

namespace corvane::socket::platform {
namespace {

constexpr std::size_t kRecordSize = kalv_ifreq_size;
constexpr std::size_t kNameSize = 16;
constexpr std::size_t kMaxListed = 64;
static_assert(IFNAMSIZ == kNameSize, "interface names are 16 bytes");
static_assert(sizeof(sockaddr) == kRecordSize - kNameSize, "the request data is one socket address");

struct FlagPair {
  unsigned linux_bit;
  std::uint16_t record_bit;
};

// Only these bits are carried. Linux's 0x8000 (IFF_DYNAMIC, a dynamic
// address) would read as "not to be advertised" in the record layout, and
// Linux has no such marking, so kalv_iff_private is never set.
constexpr FlagPair kFlagMap[] = {
    {IFF_UP, kalv_iff_up},
    {IFF_BROADCAST, kalv_iff_broadcast},
    {IFF_LOOPBACK, kalv_iff_loopback},
};

int open_inet_datagram() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

void close_descriptor(int fd) { ::close(fd); }

std::int32_t fail(int error) {
  errno = error;
  return -1;
}

std::int32_t list_interfaces(int fd, unsigned char* out, std::size_t out_len) {
  ifreq scratch[kMaxListed];
  std::size_t room = out_len / kRecordSize;
  if (room > kMaxListed) room = kMaxListed;
  if (room == 0) return 0;
  ifconf conf{};
  conf.ifc_len = static_cast<int>(room * sizeof(ifreq));
  conf.ifc_req = scratch;
  if (::ioctl(fd, SIOCGIFCONF, &conf) < 0) return -1;
  std::size_t listed = static_cast<std::size_t>(conf.ifc_len) / sizeof(ifreq);
  if (listed > room) listed = room;
  for (std::size_t i = 0; i < listed; ++i) {
    unsigned char* rec = out + i * kRecordSize;
    std::memcpy(rec, scratch[i].ifr_name, kNameSize);
    std::memcpy(rec + kNameSize, &scratch[i].ifr_addr, sizeof(sockaddr));
  }
  return static_cast<std::int32_t>(listed * kRecordSize);
}

// The name as the record carries it, always terminated for the kernel.
ifreq named_request(const unsigned char* rec) {
  ifreq req{};
  std::memcpy(req.ifr_name, rec, kNameSize);
  req.ifr_name[kNameSize - 1] = '\0';
  return req;
}

std::int32_t interface_flags(int fd, unsigned char* rec) {
  ifreq req = named_request(rec);
  const int rc = ::ioctl(fd, SIOCGIFFLAGS, &req);
  if (rc < 0) return -1;
  bytes::store16(rec + kNameSize, record_flags(static_cast<unsigned short>(req.ifr_flags)));
  return rc;
}

std::int32_t interface_broadcast(int fd, unsigned char* rec) {
  ifreq req = named_request(rec);
  const int rc = ::ioctl(fd, SIOCGIFBRDADDR, &req);
  if (rc < 0) return -1;
  std::memcpy(rec + kNameSize, &req.ifr_broadaddr, sizeof(sockaddr));
  return rc;
}

std::int32_t system_request(int fd, std::uint32_t command, void* data, std::int32_t data_len) {
  if (data == nullptr || data_len < 0) return fail(EINVAL);
  auto* bytes_out = static_cast<unsigned char*>(data);
  const auto len = static_cast<std::size_t>(data_len);
  switch (command) {
    case kalv_siocgifconf:
      return list_interfaces(fd, bytes_out, len);
    case kalv_siocgifflags:
      if (len < kRecordSize) return fail(EINVAL);
      return interface_flags(fd, bytes_out);
    case kalv_siocgifbrdaddr:
      if (len < kRecordSize) return fail(EINVAL);
      return interface_broadcast(fd, bytes_out);
    default:
      return fail(EINVAL);
  }
}

int system_host_name(char* buffer, std::size_t size) {
  if (size == 0) return -1;
  if (::gethostname(buffer, size) != 0) return -1;
  buffer[size - 1] = '\0';
  return 0;
}

constexpr Services kSystem = {open_inet_datagram, close_descriptor, system_request, system_host_name};

const Services* g_replacement = nullptr;

}  // namespace

std::uint16_t record_flags(unsigned linux_flags) {
  std::uint16_t out = 0;
  for (const FlagPair& p : kFlagMap) {
    if ((linux_flags & p.linux_bit) != 0) out = static_cast<std::uint16_t>(out | p.record_bit);
  }
  return out;
}

const Services& system_services() { return kSystem; }

const Services& services() { return g_replacement != nullptr ? *g_replacement : kSystem; }

void set_services(const Services* replacement) { g_replacement = replacement; }

}  // namespace corvane::socket::platform
