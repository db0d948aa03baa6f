// corvane addr [--port N] NAME...: what each socket name parses to.
#include <corvane/error.h>
#include <corvane/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands.h"

namespace corvane::tool {
namespace {

constexpr const char kHelp[] =
    "usage: corvane addr [--port N] NAME...\n"
    "Parses each socket name, which must carry its family prefix (for example\n"
    "ip:#10.1.2.3[99], ip:somehost, ip:[1234], ip:), and prints one line:\n"
    "  FAMILY NUMERIC-NAME HOST-NAME PORT\n"
    "HOST-NAME is \"-\" where the address has no name. --port N gives the port\n"
    "of names without one (default 0).\n";

// The host part of a printed socket name: what follows "family:".
const char* host_part(const char* name, std::uint32_t len, std::uint32_t family_len) {
  return family_len + 1 <= len ? name + family_len + 1 : "";
}

// Prints one parsed name; false when it does not parse.
bool show(const char* name, std::int32_t default_port) {
  struct sockaddr addr;
  std::memset(&addr, 0, sizeof addr);
  std::uint32_t addr_len = 0;
  status_t st = 0;
  socket__from_name(0, name, static_cast<std::uint32_t>(std::strlen(name)), default_port, &addr, &addr_len, &st);
  if (st != 0) {
    char text[200];
    complain("addr: %s: %s", name, error__c_text(&st, text, sizeof text));
    return false;
  }
  char family[32] = {};
  std::uint32_t family_len = sizeof family - 1;
  socket__family_to_name(addr.sa_family, family, &family_len, &st);
  char numeric[281] = {};
  std::uint32_t numeric_len = sizeof numeric - 1;
  std::int32_t port = 0;
  if (st == 0) socket__to_numeric_name(&addr, addr_len, numeric, &numeric_len, &port, &st);
  if (st != 0) {
    char text[200];
    complain("addr: %s: %s", name, error__c_text(&st, text, sizeof text));
    return false;
  }
  char by_name[281] = {};
  std::uint32_t by_name_len = sizeof by_name - 1;
  std::int32_t ignored = 0;
  socket__to_name(&addr, addr_len, by_name, &by_name_len, &ignored, &st);
  // socket__to_name falls back to the numeric form where there is no name.
  const bool named = st == 0 && std::strcmp(by_name, numeric) != 0;
  std::printf("%.*s %s %s %d\n", static_cast<int>(family_len), family, host_part(numeric, numeric_len, family_len),
              named ? host_part(by_name, by_name_len, family_len) : "-", static_cast<int>(port));
  return true;
}

// Reads the options, wherever they stand before "--", and marks in is_name
// which arguments are socket names. Returns false after complaining.
bool read_options(int argc, char** argv, std::int32_t* port, char* is_name) {
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    is_name[i] = 0;
    if (options_done || std::strncmp(a, "--", 2) != 0) {
      is_name[i] = 1;
      continue;
    }
    const char* value = nullptr;
    if (std::strcmp(a, "--") == 0) {
      options_done = true;
      continue;
    } else if (std::strcmp(a, "--port") == 0) {
      if (i + 1 >= argc) {
        complain("addr: --port needs a value (see 'corvane addr --help')");
        return false;
      }
      value = argv[++i];
      is_name[i] = 0;
    } else if (std::strncmp(a, "--port=", 7) == 0) {
      value = a + 7;
    } else {
      complain("addr: unknown option '%s' (see 'corvane addr --help')", a);
      return false;
    }
    if (!parse_port(value, port)) {
      complain("addr: '%s' is not a port number 0-65535", value);
      return false;
    }
  }
  return true;
}

}  // namespace

int cmd_addr(int argc, char** argv) {
  if (wants_help(argc, argv)) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  std::int32_t port = 0;
  std::vector<char> is_name(static_cast<std::size_t>(argc), 0);
  if (!read_options(argc, argv, &port, is_name.data())) return kExitUsage;
  bool any = false;
  bool all_parsed = true;
  for (int i = 1; i < argc; ++i) {
    if (!is_name[static_cast<std::size_t>(i)]) continue;
    any = true;
    all_parsed = show(argv[i], port) && all_parsed;
  }
  if (!any) {
    complain("addr: no socket name given (see 'corvane addr --help')");
    return kExitUsage;
  }
  if (!flush_results("addr: cannot write the results")) {
    return kExitFailed;
  }
  return all_parsed ? kExitOk : kExitUsage;
}

}  // namespace corvane::tool
