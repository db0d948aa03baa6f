// Socket names: socket__from_name with a family argument of 0 (the text
// names its family), 2, or any other value, on texts of any length and any
// bytes.
//
// Input: a byte choosing the family argument, two bytes of port, a byte of
// print capacity, then the text. What must hold: the length is 16 after
// every call; the status follows the syntax (too long, no ":", unknown
// family, "[" without "]", a numeric host that does not convert); a parsed
// record has family 2, the port of the text or of the argument, and the
// address the numeric text names; it prints in numeric form, a printed text
// cut at any capacity is a prefix of the whole, and that text parses back
// to the same record, with a family prefix and without one; printed by host
// name it is cut the same way.
//
// Host names go to the system resolver. Where the fuzzer may make a network
// namespace of its own, they are tried in it, so no query can leave the
// machine; elsewhere inputs with a host name are passed over.
#include <arpa/inet.h>
#include <corvane/socket.h>
#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"

namespace {

using corvane::fuzz::Block;
using corvane::fuzz::Input;

bool names_allowed = false;

bool known_status(status_t st) {
  return st == 0 || st == 0xFFFFFFFFu || (st >= socket_st_input_too_large && st <= socket_st_bad_name_format);
}

// What the syntax alone says of a text; the resolver and the conversion of
// numeric hosts decide the rest.
struct Syntax {
  status_t status = 0;  // non-zero: the parse must stop with it
  bool has_port = false;
  std::string port_text;
  std::string host;  // the host part, "#" included
};

// text_len is judged before the text is cut at its first NUL.
Syntax classify(std::int32_t family, std::size_t text_len, const std::string& text) {
  Syntax s;
  if (text_len > 275) {
    s.status = socket_st_input_too_large;
    return s;
  }
  std::string rest = text;
  if (family == 0) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
      s.status = socket_st_bad_name_format;
      return s;
    }
    if (text.compare(0, colon, "ip") != 0) {
      s.status = socket_st_family_invalid;
      return s;
    }
    rest = text.substr(colon + 1);
  } else if (family != AF_INET) {
    s.status = socket_st_family_invalid;
    return s;
  }
  const std::size_t open = rest.find('[');
  s.host = rest.substr(0, open);
  if (open != std::string::npos) {
    const std::size_t close = rest.find(']', open + 1);
    if (close == std::string::npos) {
      s.status = socket_st_bad_name_format;
      return s;
    }
    s.has_port = true;
    s.port_text = rest.substr(open + 1, close - open - 1);
  }
  return s;
}

// The port text read as atoi reads it (white space, one sign, digits), its
// value taken modulo 2^16, as a port keeps it; atoi itself has no defined
// result for a number out of the int range.
std::uint16_t port_from_text(const std::string& t) {
  std::size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || (t[i] >= '\t' && t[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  std::uint16_t v = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) v = static_cast<std::uint16_t>(v * 10 + (t[i] - '0'));
  return negative ? static_cast<std::uint16_t>(0 - v) : v;
}

struct Parsed {
  sockaddr addr;
  std::uint32_t len;
  status_t st;
};

Parsed parse(std::int32_t family, const char* text, std::uint32_t len, std::int32_t port) {
  Parsed p;
  std::memset(&p.addr, 0x5C, sizeof p.addr);
  p.len = 0xDEAD;
  p.st = 0x12345678;
  socket__from_name(family, text, len, port, &p.addr, &p.len, &p.st);
  FUZZ_CHECK(p.len == 16);
  FUZZ_CHECK(known_status(p.st));
  return p;
}

// Family, port and address: the bytes every successful parse writes.
bool same_endpoint(const sockaddr& a, const sockaddr& b) { return std::memcmp(&a, &b, 8) == 0; }

std::uint16_t port_of(const sockaddr& a) {
  const auto* b = reinterpret_cast<const unsigned char*>(&a);
  return static_cast<std::uint16_t>((b[2] << 8) | b[3]);
}

void check_printing(const Parsed& p, std::uint8_t capacity) {
  char whole[300];
  std::uint32_t whole_len = sizeof whole;
  std::int32_t port = -1;
  status_t st = 1;
  socket__to_numeric_name(&p.addr, p.len, whole, &whole_len, &port, &st);
  FUZZ_CHECK(st == 0);
  FUZZ_CHECK(whole_len < sizeof whole && whole[whole_len] == '\0');
  FUZZ_CHECK(std::strncmp(whole, "ip:#", 4) == 0);
  FUZZ_CHECK(port == port_of(p.addr));

  // Cut at a capacity: a prefix, NUL-filled, its length when shorter.
  Block cut(capacity);
  cut.poison_from(capacity);
  std::uint32_t cut_len = capacity;
  std::int32_t cut_port = -1;
  socket__to_numeric_name(&p.addr, p.len, reinterpret_cast<char*>(cut.data()), &cut_len, &cut_port, &st);
  FUZZ_CHECK(st == 0);
  FUZZ_CHECK(cut_len == (whole_len < capacity ? whole_len : capacity));
  FUZZ_CHECK(std::memcmp(cut.data(), whole, cut_len) == 0);
  cut.unpoison();
  for (std::uint32_t i = cut_len; i < capacity; ++i) FUZZ_CHECK(cut.data()[i] == 0);

  // By host name (only where the resolver cannot reach out): a name or, for
  // an address without one, the numeric form; cut the same way.
  if (names_allowed) {
    char named[300];
    std::uint32_t named_len = sizeof named;
    std::int32_t named_port = -1;
    socket__to_name(&p.addr, p.len, named, &named_len, &named_port, &st);
    FUZZ_CHECK(st == 0 && named_port == port_of(p.addr));
    FUZZ_CHECK(named_len < sizeof named && std::strncmp(named, "ip:", 3) == 0);
    Block short_name(capacity);
    short_name.poison_from(capacity);
    std::uint32_t short_len = capacity;
    socket__to_name(&p.addr, p.len, reinterpret_cast<char*>(short_name.data()), &short_len, &named_port, &st);
    FUZZ_CHECK(st == 0);
    FUZZ_CHECK(short_len == (named_len < capacity ? named_len : capacity));
    FUZZ_CHECK(std::memcmp(short_name.data(), named, short_len) == 0);
    for (std::uint32_t i = short_len; i < capacity; ++i) FUZZ_CHECK(short_name.data()[i] == 0);
  }

  // The printed text parses back to the same endpoint, with its prefix and
  // without it.
  const Parsed again = parse(0, whole, whole_len, port);
  FUZZ_CHECK(again.st == 0 && same_endpoint(again.addr, p.addr));
  const Parsed bare = parse(AF_INET, whole + 3, whole_len - 3, port);
  FUZZ_CHECK(bare.st == 0 && same_endpoint(bare.addr, p.addr));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A namespace of our own has only a loopback device that is down: the
  // resolver reads the hosts file and every query to a name server fails
  // at once.
  names_allowed = unshare(CLONE_NEWNET) == 0;
  if (!names_allowed) std::fprintf(stderr, "fuzz_socket_name: no network namespace here: host names are left out\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t which = in.byte();
  std::int32_t family = which % 4 == 0 ? 0 : which % 4 == 1 ? AF_INET : static_cast<std::int32_t>(in.u16());
  if (which & 0x80) family = -family;
  const auto port = static_cast<std::int32_t>(in.u16()) - ((which & 0x40) ? 0x8000 : 0);
  const std::uint8_t capacity = in.byte();
  const std::vector<char> raw = in.rest();

  // The text stands in a block of exactly its length, without a
  // terminator, so a read past text_len is caught.
  Block text(raw.data(), raw.size(), raw.size());
  text.poison_from(raw.size());
  const char* chars = reinterpret_cast<const char*>(text.data());
  const std::string effective(chars, strnlen(chars, raw.size()));
  const Syntax syntax = classify(family, raw.size(), effective);

  const bool is_name = syntax.status == 0 && !syntax.host.empty() && syntax.host[0] != '#';
  if (is_name && !names_allowed) return 0;

  const Parsed p = parse(family, reinterpret_cast<const char*>(text.data()),
                         static_cast<std::uint32_t>(raw.size()), port);
  if (syntax.status != 0) {
    FUZZ_CHECK(p.st == syntax.status);
    return 0;
  }

  const std::uint16_t want_port =
      syntax.has_port ? port_from_text(syntax.port_text) : static_cast<std::uint16_t>(port);
  if (!syntax.host.empty() && syntax.host[0] == '#') {
    const std::string host = syntax.host.substr(1);
    const in_addr_t a = inet_addr(host.c_str());
    if (host.size() > 100) {
      FUZZ_CHECK(p.st == socket_st_input_too_large);
    } else if (a == INADDR_NONE) {
      FUZZ_CHECK(p.st == socket_st_bad_numeric_name);
    } else {
      FUZZ_CHECK(p.st == 0);
      FUZZ_CHECK(std::memcmp(reinterpret_cast<const unsigned char*>(&p.addr) + 4, &a, 4) == 0);
    }
  } else if (syntax.host.empty()) {
    FUZZ_CHECK(p.st == 0);  // the local host: its address, or 0
  } else {
    FUZZ_CHECK(p.st == 0 || p.st == socket_st_host_not_found || p.st == socket_st_input_too_large);
  }
  if (p.st != 0) return 0;

  FUZZ_CHECK(reinterpret_cast<const unsigned char*>(&p.addr)[0] +
                 (reinterpret_cast<const unsigned char*>(&p.addr)[1] << 8) ==
             AF_INET);
  FUZZ_CHECK(port_of(p.addr) == want_port);
  check_printing(p, capacity);

  // The same name without its prefix, given the family instead.
  if (family == 0) {
    const Parsed q = parse(AF_INET, reinterpret_cast<const char*>(text.data()) + 3,
                           static_cast<std::uint32_t>(raw.size() - 3), port);
    FUZZ_CHECK(q.st == 0 && same_endpoint(q.addr, p.addr));
  }
  return 0;
}
