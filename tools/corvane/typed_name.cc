#include "typed_name.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string_view>

#include "commands.h"

namespace corvane::tool {
namespace {

// The family names the library reads before its ":"; a name starting with
// one of them is the library's form.
constexpr std::string_view kFamilyNames[] = {"ip", "unspec", "ns", "ipx", "dn", "dds"};

// Host names longer than this are no host names (the DNS limit).
constexpr std::size_t kMaxHostLen = 253;

int getaddrinfo_ipv4(const char* host, std::uint32_t* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (const int e = getaddrinfo(host, nullptr, &hints, &list); e != 0) return e;
  int result = EAI_NONAME;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in sin;
    std::memcpy(&sin, a->ai_addr, sizeof sin);
    *address = sin.sin_addr.s_addr;
    result = 0;
    break;
  }
  freeaddrinfo(list);
  return result;
}

HostResolver g_resolver = getaddrinfo_ipv4;

bool has_family_prefix(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  for (std::string_view f : kFamilyNames) {
    if (text.substr(0, colon) == f) return true;
  }
  return false;
}

bool all_of(std::string_view s, const char* allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

constexpr char kDotted[] = "0123456789.";
constexpr char kHostChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._";

TypedName refused(std::string why) { return {false, "", std::move(why)}; }

std::string numeric(std::string_view address, int port) {
  return "ip:#" + std::string(address) + "[" + std::to_string(port) + "]";
}

}  // namespace

void set_host_resolver(HostResolver r) { g_resolver = r != nullptr ? r : getaddrinfo_ipv4; }

TypedName translate_name(const char* text, int default_port) {
  const std::string_view t(text);
  // No form of an IPv4 name holds two colons; every IPv6 address does.
  const std::size_t colon = t.find(':');
  if (colon != std::string_view::npos && t.find(':', colon + 1) != std::string_view::npos) {
    return refused("it looks like an IPv6 address, and the Internet family here is IPv4");
  }
  if (has_family_prefix(t) || t.find_first_of("#[]") != std::string_view::npos) return {true, std::string(t), ""};
  const std::string_view host = t.substr(0, colon);
  int port = default_port;
  if (colon != std::string_view::npos) {
    const std::string port_text(t.substr(colon + 1));
    std::int32_t p = 0;
    if (!parse_port(port_text.c_str(), &p)) return refused("the port '" + port_text + "' is not a number 0-65535");
    port = p;
  }
  if (host.empty()) return refused("it names no host");
  if (all_of(host, kDotted)) return {true, numeric(host, port), ""};
  if (host.size() > kMaxHostLen || !all_of(host, kHostChars)) return refused("it is no host name");
  std::uint32_t address = 0;
  const std::string h(host);
  if (const int e = g_resolver(h.c_str(), &address); e != 0) {
    return refused("the host '" + h + "' has no IPv4 address: " + gai_strerror(e));
  }
  char dotted[INET_ADDRSTRLEN];
  in_addr in{};
  in.s_addr = address;
  inet_ntop(AF_INET, &in, dotted, sizeof dotted);
  return {true, numeric(dotted, port), ""};
}

std::string accepted_name_forms(int default_port) {
  const std::string port = std::to_string(default_port);
  return "a socket name is HOST, HOST:PORT or ip:#ADDRESS[PORT], HOST a host name or a dotted IPv4 address "
         "(port " + port + " when none is given), for example 127.0.0.1, localhost:" + port +
         " or 'ip:#127.0.0.1[" + port + "]'";
}

}  // namespace corvane::tool
