// The system services beneath the Internet family: an endpoint for
// interface queries, the three interface requests in 32-byte record form,
// and the host name. Tests replace them to feed interface listings and
// query answers that a real host cannot be made to give.
#ifndef CORVANE_SOCKET_PLATFORM_H
#define CORVANE_SOCKET_PLATFORM_H

#include <cstddef>
#include <cstdint>

namespace corvane::socket::platform {

struct Services {
  // A descriptor for interface requests, or -1.
  int (*open_endpoint)();
  void (*close_endpoint)(int fd);
  // One interface request, as kalv_ioctl describes it.
  std::int32_t (*request)(int fd, std::uint32_t command, void* data, std::int32_t data_len);
  // The host name into buffer, terminated within size bytes; 0 or -1.
  int (*host_name)(char* buffer, std::size_t size);
};

// The services in force: the system's unless a test installed others.
const Services& services();

// Installs replacement services; nullptr restores the system's. For tests.
void set_services(const Services* replacement);

// The system's own services.
const Services& system_services();

// Linux interface flags in the record form's bit layout.
std::uint16_t record_flags(unsigned linux_flags);

}  // namespace corvane::socket::platform

#endif
