// corvane broadcast [PORT]: the host's broadcast addresses as socket names.
#include <corvane/error.h>
#include <corvane/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "commands.h"

namespace corvane::tool {
namespace {

constexpr const char kHelp[] =
    "usage: corvane broadcast [PORT]\n"
    "Lists the broadcast addresses of the host's interfaces that are up and\n"
    "broadcast-capable, one socket name a line (ip:#192.0.2.255). With PORT\n"
    "(0-65535) each name carries it (ip:#192.0.2.255[PORT]).\n";

constexpr std::uint32_t kMaxAddresses = 32;

}  // namespace

int cmd_broadcast(int argc, char** argv) {
  if (wants_help(argc, argv)) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  int first = 1;
  if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
  if (argc - first > 1) {
    complain("broadcast: too many arguments (see 'corvane broadcast --help')");
    return kExitUsage;
  }
  const bool with_port = argc - first == 1;
  std::int32_t port = 0;
  if (with_port && !parse_port(argv[first], &port)) {
    complain("broadcast: '%s' is not a port number 0-65535", argv[first]);
    return kExitUsage;
  }
  struct sockaddr addrs[kMaxAddresses];
  std::uint32_t lens[kMaxAddresses];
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
    if (st != 0) {
      complain("broadcast: %s", error__c_text(&st, text, sizeof text));
      return kExitFailed;
    }
    if (with_port)
      std::printf("%.*s[%d]\n", static_cast<int>(name_len), name, static_cast<int>(got_port));
    else
      std::printf("%.*s\n", static_cast<int>(name_len), name);
  }
  if (!flush_results("broadcast: cannot write the addresses")) {
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace corvane::tool
