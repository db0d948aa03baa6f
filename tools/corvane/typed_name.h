// The socket names a person types, translated into the library's syntax.
// Besides the library's own form (family prefix, ":", "#" before a numeric
// address, the port in brackets: ip:#127.0.0.1[5135]) the transfer commands
// take HOST and HOST:PORT, HOST being a dotted address or a host name. A
// host name is resolved here, for IPv4 only, and the name handed to the
// library is always numeric; the library's form is handed over as it is.
#ifndef CORVANE_TOOLS_TYPED_NAME_H
#define CORVANE_TOOLS_TYPED_NAME_H

#include <cstdint>
#include <string>

namespace corvane::tool {

// Resolves host to its first IPv4 address (network byte order): 0, or an
// EAI_* code. The default asks getaddrinfo for AF_INET only.
using HostResolver = int (*)(const char* host, std::uint32_t* address);

// Replaces the resolver (null: the default back); for tests, which must
// never reach a name server.
void set_host_resolver(HostResolver r);

struct TypedName {
  bool ok;
  std::string library;  // ok: the name in the library's syntax
  std::string why;      // not ok: what is wrong, for a message
};

// text as the library should read it, with default_port for HOST.
TypedName translate_name(const char* text, int default_port);

// The line that follows a refused name: the accepted forms, the default
// port and examples, without the "corvane: COMMAND: " head.
std::string accepted_name_forms(int default_port);

}  // namespace corvane::tool

#endif
