// Helpers of the socket tests: Internet records from text, golden bytes,
// and a fake host that answers the interface queries and the host name.
#ifndef CORVANE_TESTS_SOCKET_TESTING_H
#define CORVANE_TESTS_SOCKET_TESTING_H

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <corvane/pfm.h>
#include <corvane/socket.h>

#include "socket/platform.h"

namespace corvane::test {

// The 16 bytes of an Internet record: family 2 (host order), port and
// address in network order, 8 zero bytes.
inline std::array<unsigned char, 16> in_bytes(const char* dotted, int port) {
  std::array<unsigned char, 16> b{};
  const std::uint16_t family = AF_INET;
  std::memcpy(b.data(), &family, 2);
  b[2] = static_cast<unsigned char>((port >> 8) & 0xFF);
  b[3] = static_cast<unsigned char>(port & 0xFF);
  if (inet_pton(AF_INET, dotted, b.data() + 4) != 1) std::memset(b.data() + 4, 0xEE, 4);
  return b;
}

inline sockaddr in_record(const char* dotted, int port) {
  sockaddr a;
  const auto b = in_bytes(dotted, port);
  std::memcpy(&a, b.data(), sizeof a);
  return a;
}

inline std::array<unsigned char, 16> bytes_of(const sockaddr& a) {
  std::array<unsigned char, 16> b;
  std::memcpy(b.data(), &a, b.size());
  return b;
}

inline sockaddr filled_record(unsigned char fill) {
  sockaddr a;
  std::memset(&a, fill, sizeof a);
  return a;
}

inline std::string status_text(status_t st) {
  char text[200];
  return error__c_text(&st, text, sizeof text);
}

// The machine's own host name.
inline std::string own_host_name() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// Every IPv4 address the resolver gives for a name, in network order.
inline std::vector<std::uint32_t> resolver_addresses(const char* name) {
  std::vector<std::uint32_t> out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0) return out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    out.push_back(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr);
  }
  freeaddrinfo(res);
  return out;
}

// The resolver's name for an address, or "" when it has none.
inline std::string resolver_name(const char* dotted) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, dotted, &sin.sin_addr);
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
    return "";
  return host;
}

// Broadcast addresses of the interfaces that are up, as the system lists them.
inline std::multiset<std::string> system_broadcasts() {
  std::multiset<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_broadaddr == nullptr) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_BROADCAST) == 0) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr)->sin_addr, text, sizeof text);
    out.insert(text);
  }
  freeifaddrs(list);
  return out;
}

// One interface as the fake host lists and answers it.
struct FakeInterface {
  std::string name;
  std::string address;
  std::uint16_t flags;     // in the record layout
  std::string broadcast;   // answer of the broadcast query
  std::uint16_t family = AF_INET;
  bool flags_fail = false;
  int broadcast_errno = 0;  // non-zero: the broadcast query fails with it
};

// A host whose interface listing, interface answers and host name a test
// sets. Installed for the lifetime of the object.
class FakeHost {
 public:
  static constexpr int kFd = 1000;

  bool open_fails = false;
  bool list_fails = false;
  bool prefixed = false;  // the listing starts with a 4-byte prefix
  int listed_bytes = -1;  // >= 0: the listing writes nothing and claims this count
  const char* host_name = "fakehost";  // nullptr: the host name query fails
  // > 0: the request with this number (1 for the first) signals fault_status
  // as a fault instead of answering.
  int fault_at_request = 0;
  status_t fault_status = 0;
  int requests = 0;
  std::vector<FakeInterface> interfaces;

  int opens = 0;
  int closes = 0;
  std::vector<std::int32_t> list_lengths;
  std::vector<std::int32_t> query_lengths;
  std::vector<std::string> queried;  // "flags NAME" / "broadcast NAME" in order

  FakeHost() {
    current_ = this;
    ::corvane::socket::platform::set_services(&kServices);
  }
  ~FakeHost() {
    ::corvane::socket::platform::set_services(nullptr);
    current_ = nullptr;
  }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

 private:
  static int open_endpoint() {
    if (current_->open_fails) {
      errno = EMFILE;
      return -1;
    }
    ++current_->opens;
    return kFd;
  }
  static void close_endpoint(int fd) {
    if (fd == kFd) ++current_->closes;
  }
  static FakeInterface* find(const unsigned char* rec) {
    const std::string name(reinterpret_cast<const char*>(rec), strnlen(reinterpret_cast<const char*>(rec), 16));
    for (FakeInterface& i : current_->interfaces)
      if (i.name == name) return &i;
    return nullptr;
  }
  static std::int32_t list(unsigned char* out, std::int32_t len) {
    current_->list_lengths.push_back(len);
    if (current_->list_fails) {
      errno = EIO;
      return -1;
    }
    if (current_->listed_bytes >= 0) return current_->listed_bytes;
    std::int32_t off = 0;
    if (current_->prefixed) {
      if (len < 4) return 0;
      std::memset(out, 0xEE, 4);
      off = 4;
    }
    for (const FakeInterface& i : current_->interfaces) {
      if (off + 32 > len) break;
      unsigned char* r = out + off;
      std::memset(r, 0, 32);
      std::memcpy(r, i.name.data(), i.name.size() < 16 ? i.name.size() : 16);
      std::memcpy(r + 16, &i.family, 2);
      inet_pton(AF_INET, i.address.c_str(), r + 20);
      off += 32;
    }
    return off;
  }
  static std::int32_t request(int fd, std::uint32_t command, void* data, std::int32_t len) {
    if (fd != kFd) {
      errno = EBADF;
      return -1;
    }
    if (++current_->requests == current_->fault_at_request) pfm__signal(&current_->fault_status);
    auto* rec = static_cast<unsigned char*>(data);
    if (command == kalv_siocgifconf) return list(rec, len);
    current_->query_lengths.push_back(len);
    FakeInterface* i = find(rec);
    if (i == nullptr) {
      errno = ENXIO;
      return -1;
    }
    if (command == kalv_siocgifflags) {
      current_->queried.push_back("flags " + i->name);
      if (i->flags_fail) {
        errno = ENXIO;
        return -1;
      }
      // The answer overwrites the whole request part of the record.
      std::memset(rec + 16, 0xAB, 16);
      std::memcpy(rec + 16, &i->flags, 2);
      return 0;
    }
    if (command == kalv_siocgifbrdaddr) {
      current_->queried.push_back("broadcast " + i->name);
      if (i->broadcast_errno != 0) {
        errno = i->broadcast_errno;
        return -1;
      }
      std::memset(rec + 16, 0, 16);
      const std::uint16_t family = AF_INET;
      std::memcpy(rec + 16, &family, 2);
      inet_pton(AF_INET, i->broadcast.c_str(), rec + 20);
      return 0;
    }
    errno = EINVAL;
    return -1;
  }
  static int host_name_query(char* buffer, std::size_t size) {
    if (current_->host_name == nullptr) return -1;
    std::strncpy(buffer, current_->host_name, size - 1);
    buffer[size - 1] = '\0';
    return 0;
  }

  static constexpr ::corvane::socket::platform::Services kServices = {open_endpoint, close_endpoint, request, host_name_query};
  static inline FakeHost* current_ = nullptr;
};

}  // namespace corvane::test

#endif
