// corvane broadcast [PORT]: the host's broadcast addresses as socket names.
#include <corvane/error.h>
#include <corvane/socket.h>

#include <cstdint>
#include <cstdio>

#include "commands.h"
#include "options.h"

namespace corvane::tool {
namespace {

// Asks the library for the host's IPv4 broadcast addresses, with the wanted port put in, and
// prints each as a numeric socket name. The port operand is checked before the lookup, so a bad
// one ends with status 2 and no output.
constexpr CommandSpec kSpec{
    "broadcast", "[PORT]",
    "Lists the broadcast addresses of the host's interfaces that are up and\n"
    "broadcast-capable, one socket name a line (ip:#192.0.2.255). With PORT\n"
    "(0-65535) each name carries it (ip:#192.0.2.255[PORT]).\n",
    {}, 0, 1};

// Sets the size of both arrays and the limit passed to the lookup.
constexpr std::uint32_t kMaxAddresses = 32;

int run(const ParsedArgs& args) {
  const bool with_port = !args.operands().empty();
  std::int32_t port = 0;
  if (with_port && !parse_port(args.operands()[0], &port)) {
    complain("broadcast: '%s' is not a port number 0-65535", args.operands()[0]);
    return kExitUsage;
  }
  struct sockaddr addrs[kMaxAddresses];
  std::uint32_t lens[kMaxAddresses];
  // Goes in as the capacity and comes back as the number of entries filled, which bounds the loop
  // below.
  std::uint32_t count = kMaxAddresses;
  status_t st = 0;
  socket__inq_broad_addrs(AF_INET, port, addrs, lens, &count, &st);
  char text[200];
  if (st != 0) {
    complain("broadcast: %s", error__c_text(&st, text, sizeof text));
    return kExitFailed;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    char name[281] = {};
    std::uint32_t name_len = sizeof name - 1;
    std::int32_t got_port = 0;
    socket__to_numeric_name(&addrs[i], lens[i], name, &name_len, &got_port, &st);
    // Names printed before a failure stay on standard output; the status of 1 tells that the list
    // is incomplete.
    if (st != 0) {
      complain("broadcast: %s", error__c_text(&st, text, sizeof text));
      return kExitFailed;
    }
    // The port comes back apart from the name, so the brackets are added here. The test is on the
    // operand and not on the value: an explicit 0 prints [0].
    if (with_port)
      std::printf("%.*s[%d]\n", static_cast<int>(name_len), name, static_cast<int>(got_port));
    else
      std::printf("%.*s\n", static_cast<int>(name_len), name);
  }
  return kExitOk;
}

}  // namespace

extern const Command kBroadcastCommand{"broadcast", "list the host's broadcast addresses", &kSpec, run};

}  // namespace corvane::tool
