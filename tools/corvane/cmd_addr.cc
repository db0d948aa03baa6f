// corvane addr [--port N] NAME...: what each socket name parses to.
#include <corvane/error.h>
#include <corvane/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "name_port.h"
#include "options.h"

namespace corvane::tool {
namespace {

// Turns each operand into a socket address with the library's own parser, then turns that address
// back into text and prints the parts on one line. The operands are handled one by one, and a name
// that parsed is then checked a second time, as text, for a port the stricter commands would
// refuse. A name that fails is reported and the rest are still shown.
enum Option : std::size_t { kPort };
constexpr OptionSpec kOptions[] = {
    {"port", 0, ValueKind::kPort, "N", "the port of names without one (default 0)"},
};

constexpr CommandSpec kSpec{
    "addr", "[--port N] NAME...",
    "Parses each socket name, which must carry its family prefix (for example\n"
    "ip:#10.1.2.3[99], ip:somehost, ip:[1234], ip:), and prints one line:\n"
    "  FAMILY NUMERIC-NAME HOST-NAME PORT\n"
    "HOST-NAME is \"-\" where the address has no name. A port text that is not a\n"
    "number 0-65535 is read as the library reads it, with a warning: listen, send\n"
    "and demo refuse such a name.\n",
    kOptions, 1, kUnlimited};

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
  // Each length goes in as the room for text and comes back as the length used. Offering one byte
  // less than the zeroed buffer keeps its last byte as a terminator, which strcmp and %s below
  // rely on.
  std::uint32_t family_len = sizeof family - 1;
  socket__family_to_name(addr.sa_family, family, &family_len, &st);
  char numeric[281] = {};
  std::uint32_t numeric_len = sizeof numeric - 1;
  std::int32_t port = 0;
  // Skipped when the family lookup failed, so that st still holds the first error for the message
  // below.
  if (st == 0) socket__to_numeric_name(&addr, addr_len, numeric, &numeric_len, &port, &st);
  if (st != 0) {
    char text[200];
    complain("addr: %s: %s", name, error__c_text(&st, text, sizeof text));
    return false;
  }
  char by_name[281] = {};
  std::uint32_t by_name_len = sizeof by_name - 1;
  std::int32_t ignored = 0;
  // A failure here does not fail the command: the numeric form is already in hand, and the host
  // name column becomes "-".
  socket__to_name(&addr, addr_len, by_name, &by_name_len, &ignored, &st);
  // socket__to_name falls back to the numeric form where there is no name.
  const bool named = st == 0 && std::strcmp(by_name, numeric) != 0;
  std::printf("%.*s %s %s %d\n", static_cast<int>(family_len), family, host_part(numeric, numeric_len, family_len),
              named ? host_part(by_name, by_name_len, family_len) : "-", static_cast<int>(port));
  return true;
}

// Called only for names that parsed. It prints a warning and leaves the exit status alone, so a
// name with an odd port text still counts as parsed.
void warn_about_port(const char* name) {
  const NamePortCheck c = check_name_port(name);
  if (c.state != NamePort::kInvalid) return;
  complain("addr: warning: '%s': the port '%.*s' is not a number 0-65535 (listen, send and demo refuse it)", name,
           static_cast<int>(c.text.size()), c.text.data());
}

int run(const ParsedArgs& args) {
  const auto port = static_cast<std::int32_t>(args.number(kPort, 0));
  bool all_parsed = true;
  for (const char* name : args.operands()) {
    const bool parsed = show(name, port);
    if (parsed) warn_about_port(name);
    // show has already run by this point, so the && cannot skip a name; one failure makes the
    // final status 2 whatever follows.
    all_parsed = parsed && all_parsed;
  }
  return all_parsed ? kExitOk : kExitUsage;
}

}  // namespace

// A const at namespace scope is private to its file by default; extern gives it a name other files
// can link to.
extern const Command kAddrCommand{"addr", "parse socket names and show their parts", &kSpec, run};

}  // namespace corvane::tool
