#include "name_port.h"

#include <cstring>
#include <string>

#include "commands.h"

namespace corvane::tool {

NamePortCheck check_name_port(const char* name) {
  // The library looks for "[" after the family prefix; a prefix holding one
  // names no family, and the library refuses the name itself.
  const char* open = std::strchr(name, '[');
  if (open == nullptr) return {NamePort::kNone, {}};
  const char* close = std::strchr(open + 1, ']');
  if (close == nullptr) return {NamePort::kNone, {}};
  const std::string_view text(open + 1, static_cast<std::size_t>(close - open - 1));
  std::int32_t port = 0;
  const bool ok = parse_port(std::string(text).c_str(), &port);
  return {ok ? NamePort::kValid : NamePort::kInvalid, text};
}

bool require_valid_port(const char* command, const char* name) {
  const NamePortCheck c = check_name_port(name);
  if (c.state != NamePort::kInvalid) return true;
  complain("%s: '%s': the port '%.*s' is not a number 0-65535", command, name, static_cast<int>(c.text.size()),
           c.text.data());
  return false;
}

}  // namespace corvane::tool
