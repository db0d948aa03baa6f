// The family-independent socket address layer: family validation and names,
// the text syntax of socket names, comparison, broadcast conversion, and
// dispatch to the family's operations through a constant table.
#include <cstring>

#include <corvane/socket.h>

#include "common/bytes.h"

namespace corvane::socket {
namespace {

// Written into *addr_len by the calls that fill or change a record, without reading the caller's
// value first, so addr must have room for 16 bytes whatever length was passed in.
constexpr std::uint32_t kRecordLen = 16;
constexpr std::uint32_t kInfoCapacity = 14;  // socket_netaddr / socket_hostid
constexpr std::uint32_t kMaxNameText = 275;
constexpr std::uint32_t kFamilyNameCapacity = 100;
constexpr std::uint32_t kHostTextCapacity = 100;
// The longest composed name takes 100 + 1 + 1 + 100 = 202 bytes: family name, colon, '#' and host
// text.
constexpr std::size_t kComposedSize = 280;
// Callers should test for non-zero rather than for this value, because socket__equal answers 1
// when its result comes from a byte-wise comparison.
constexpr socket_boolean kTrue = 0xFF;
// One past the highest family number. It sizes both tables below and bounds each index into them,
// so a new highest family has to raise it.
constexpr int kFamilyCount = 14;

// Indexed by family number; constant, filled at build time.
constexpr const socket_handler* kHandlers[kFamilyCount] = {
    nullptr, nullptr, &inet__socket_handler, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr,      nullptr, nullptr, nullptr,
};

// One accepted spelling of a family. Two spellings may share a number: "ns" and "ipx" both parse
// to 6, which prints as "ipx", so parsing and printing need not give back the same text.
struct ParsedName {
  const char* text;
  std::uint32_t len;
  std::int32_t family;
};

// Tried in this order when parsing.
constexpr ParsedName kParseNames[] = {
    {"dds", 3, 13}, {"ip", 2, 2}, {"ns", 2, 6}, {"ipx", 3, 6}, {"dn", 2, 12}, {"unspec", 6, 0},
};

// Printed name by family number, nullptr for families without a name.
constexpr const char* kPrintNames[kFamilyCount] = {
    "unspec", nullptr, "ip",    nullptr, nullptr, nullptr, "ipx",
    nullptr,  nullptr, nullptr, nullptr, nullptr, "dn",    "dds",
};

// Reads the first two bytes of the record without looking at any length, so callers must supply at
// least that much.
std::uint16_t family_of(const sockaddr* addr) { return bytes::load16(addr); }

// Touches only the family field; the rest of the record keeps what it held.
void store_family(sockaddr* addr, std::uint16_t family) { bytes::store16(addr, family); }

// The family's operations, or nullptr with status socket_st_family_invalid.
// The whole 32-bit value is checked so that no value aliases a valid family
// once narrowed to the 16-bit family field.
const socket_handler* handler_for(std::int64_t family, status_t* st) {
  // The range tests come first because they guard the table index. A family of 65538 is refused
  // here, whereas narrowed to 16 bits it would have become 2.
  if (family < 0 || family >= kFamilyCount || kHandlers[family] == nullptr) {
    *st = socket_st_family_invalid;
    return nullptr;
  }
  *st = 0;
  return kHandlers[family];
}

const socket_handler* handler_for(const sockaddr* addr, status_t* st) { return handler_for(family_of(addr), st); }

// Copies text of length n into buffer as the printing operations do: at most
// *buffer_len characters, NUL-filling the rest; the length follows the text
// only when the text is shorter than the capacity.
void copy_out(const char* text, std::size_t n, char* buffer, std::uint32_t* buffer_len) {
  // On entry *buffer_len is the capacity. Printing "ip" into 10 bytes copies 2, zeroes 8 and sets
  // the length to 2. Into 2 bytes it fills the buffer with no terminator and leaves the length at
  // 2. Into 1 byte it stores just "i", and the length stays 1.
  const std::uint32_t cap = *buffer_len;
  const std::size_t copied = n < cap ? n : cap;
  std::memcpy(buffer, text, copied);
  if (copied < cap) std::memset(buffer + copied, 0, cap - copied);
  if (n < cap) *buffer_len = static_cast<std::uint32_t>(n);
}

// atoi over [p, end): leading white space and one sign, digits up to the
// first non-digit. Wraps modulo 2^32 instead of overflowing; only the low
// 16 bits reach a port.
std::int32_t port_number(const char* p, const char* end) {
  while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
  bool negative = false;
  // The comparison uses the sign character, and the increment then steps past it, so a '+' is
  // consumed as well.
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  std::uint32_t v = 0;
  // Unsigned arithmetic keeps the wrap well defined. "65616" gives 65616, whose low 16 bits are
  // 80; "-1" gives 0xFFFFFFFF, whose low 16 bits are 65535. Text with no digits gives 0.
  for (; p < end && *p >= '0' && *p <= '9'; ++p) v = v * 10u + static_cast<std::uint32_t>(*p - '0');
  if (negative) v = 0u - v;
  return static_cast<std::int32_t>(v);
}

// The lengths are compared first, so memcmp runs only over a length both records have. Every byte
// counts, including the family and any padding.
bool same_bytes(const sockaddr* a1, std::uint32_t l1, const sockaddr* a2, std::uint32_t l2) {
  return l1 == l2 && std::memcmp(a1, a2, l1) == 0;
}

// Fetches both records' network addresses or host identities with inq and
// compares them. Returns false with *failed set when the family cannot answer.
template <typename Info>
bool same_info(void (*inq)(const sockaddr*, std::uint32_t, Info*, std::uint32_t*, status_t*),
               const sockaddr* a1, std::uint32_t l1, const sockaddr* a2, std::uint32_t l2, bool* failed) {
  // Left uninitialized: the inquiry wrappers zero them once a handler is found, and a failed
  // lookup sets a status that stops them from being read.
  Info i1;
  Info i2;
  std::uint32_t n1 = kInfoCapacity;
  std::uint32_t n2 = kInfoCapacity;
  status_t s1 = 0;
  status_t s2 = 0;
  inq(a1, l1, &i1, &n1, &s1);
  inq(a2, l2, &i2, &n2, &s2);
  // A returned length above the capacity counts as a failure, which keeps the memcmp below within
  // 14 bytes.
  if (s1 != 0 || s2 != 0 || n1 > kInfoCapacity || n2 > kInfoCapacity) {
    *failed = true;
    return false;
  }
  return n1 == n2 && std::memcmp(&i1, &i2, n1) == 0;
}

// The shared body of socket__to_name and socket__to_numeric_name.
void print_name(const sockaddr* addr, std::uint32_t addr_len, char* buffer, std::uint32_t* buffer_len,
                std::int32_t* port, bool by_host_name, status_t* st) {
  // Both lengths are in-out: capacity going into a call, text length coming out.
  std::uint32_t family_len = kFamilyNameCapacity;
  std::uint32_t host_len = kHostTextCapacity;
  const socket_handler* h = handler_for(addr, st);
  if (h == nullptr) return;
  char family_name[kFamilyNameCapacity];
  socket__family_to_name(family_of(addr), family_name, &family_len, st);
  if (*st != 0) return;
  char host[kHostTextCapacity];
  bool numeric = !by_host_name;
  if (by_host_name) {
    h->to_name(addr, addr_len, host, &host_len, st);
    // A host that cannot be named is not an error: the numeric form is printed instead, and its
    // status replaces this one. The capacity is restored because the failed call may have changed
    // it.
    if (*st != 0) {
      numeric = true;
      host_len = kHostTextCapacity;
    }
  }
  if (numeric) {
    h->to_numeric_name(addr, addr_len, host, &host_len, st);
    if (*st != 0) return;
  }
  char composed[kComposedSize];
  std::size_t n = 0;
  std::memcpy(composed, family_name, family_len);
  n += family_len;
  composed[n++] = ':';
  if (numeric) composed[n++] = '#';
  std::memcpy(composed + n, host, host_len);
  n += host_len;
  static_assert(kFamilyNameCapacity + 2 + kHostTextCapacity <= kComposedSize, "composed name fits");
  copy_out(composed, n, buffer, buffer_len);
  // The text has already been delivered by now. If the port inquiry fails, the caller gets the
  // text together with the error status, and *port is left unwritten.
  const std::int32_t p = socket__inq_port(addr, addr_len, st);
  if (*st == 0) *port = p;
}

}  // namespace
}  // namespace corvane::socket

using corvane::socket::handler_for;
namespace cs = corvane::socket;

extern "C" {

CORVANE_API socket_boolean socket__valid_family(uint16_t family, status_t* status) {
  return handler_for(family, status) != nullptr ? cs::kTrue : 0;
}

CORVANE_API void socket__valid_families(uint32_t* count, uint16_t* families, status_t* status) {
  // *count is the array's capacity on entry and the number of families stored on return. Families
  // are stored in ascending order.
  const uint32_t capacity = *count;
  uint32_t n = 0;
  *status = 0;
  for (int f = 0; f < cs::kFamilyCount; ++f) {
    if (n >= capacity) {
      *status = socket_st_output_too_small;
      break;
    }
    if (cs::kHandlers[f] != nullptr) families[n++] = static_cast<uint16_t>(f);
  }
  *count = n;
}

CORVANE_API int32_t socket__family_from_name(const char* name, uint32_t name_len, status_t* status) {
  *status = 0;
  for (const cs::ParsedName& p : cs::kParseNames) {
    // The length test makes the match exact, so "ip" cannot match the start of "ipx", and name
    // needs no terminator. Matching is case-sensitive.
    if (name_len == p.len && std::memcmp(name, p.text, p.len) == 0) return p.family;
  }
  *status = socket_st_family_invalid;
  return -1;
}

CORVANE_API void socket__family_to_name(int32_t family, char* buffer, uint32_t* buffer_len, status_t* status) {
  // Having a name is not the same as being supported: 6 prints as "ipx" although it has no
  // handler. On failure the buffer and its length are untouched.
  if (family < 0 || family >= cs::kFamilyCount || cs::kPrintNames[family] == nullptr) {
    *status = socket_st_family_invalid;
    return;
  }
  const char* name = cs::kPrintNames[family];
  cs::copy_out(name, std::strlen(name), buffer, buffer_len);
  *status = 0;
}

// Returns 0 when the family has no handler, so the status is what tells that apart from a port of
// 0.
CORVANE_API int32_t socket__inq_port(const struct sockaddr* addr, uint32_t addr_len, status_t* status) {
  const socket_handler* h = handler_for(addr, status);
  return h != nullptr ? h->inq_port(addr, addr_len, status) : 0;
}

// The handler is chosen by the family already in addr, so the record must have one before a port
// is set. With an unsupported family neither the record nor *addr_len changes.
CORVANE_API void socket__set_port(struct sockaddr* addr, uint32_t* addr_len, int32_t port, status_t* status) {
  const socket_handler* h = handler_for(addr, status);
  if (h == nullptr) return;
  *addr_len = cs::kRecordLen;
  h->set_port(addr, addr_len, port, status);
}

CORVANE_API void socket__set_wk_port(struct sockaddr* addr, uint32_t* addr_len, int32_t wk_port,
                                     status_t* status) {
  const socket_handler* h = handler_for(addr, status);
  if (h == nullptr) return;
  *addr_len = cs::kRecordLen;
  h->set_wk_port(addr, addr_len, wk_port, status);
}

CORVANE_API void socket__from_name(int32_t family, const char* text, uint32_t text_len, int32_t port,
                                   struct sockaddr* addr, uint32_t* addr_len, status_t* status) {
  *addr_len = cs::kRecordLen;
  // This limit is what lets the copy and its terminator fit in scratch.
  if (text_len > cs::kMaxNameText) {
    *status = socket_st_input_too_large;
    return;
  }
  char scratch[cs::kMaxNameText + 1];
  std::memcpy(scratch, text, text_len);
  scratch[text_len] = '\0';
  const char* rest = scratch;
  // Measured on the terminated copy, so a NUL inside the given text ends the name there.
  const char* end = scratch + std::strlen(scratch);
  if (family == 0) {
    const char* colon = static_cast<const char*>(std::memchr(rest, ':', static_cast<std::size_t>(end - rest)));
    if (colon == nullptr) {
      *status = socket_st_bad_name_format;
      return;
    }
    family = socket__family_from_name(rest, static_cast<uint32_t>(colon - rest), status);
    if (*status != 0) return;
    rest = colon + 1;
  }
  // Also catches the prefix "unspec", which parses without error to family 0 but has no handler.
  // The record is first written after this check.
  const socket_handler* h = handler_for(family, status);
  if (h == nullptr) return;
  cs::store_family(addr, static_cast<uint16_t>(family));
  const char* host_end = end;
  const char* open = static_cast<const char*>(std::memchr(rest, '[', static_cast<std::size_t>(end - rest)));
  if (open != nullptr) {
    const char* close = static_cast<const char*>(std::memchr(open + 1, ']', static_cast<std::size_t>(end - open - 1)));
    if (close == nullptr) {
      *status = socket_st_bad_name_format;
      return;
    }
    host_end = open;
    // A bracketed port replaces the port argument, and "[]" sets it to 0. Text after the closing
    // bracket is ignored.
    port = cs::port_number(open + 1, close);
  }
  // True for an empty rest as well as for one that starts with the bracket: "ip:[80]" means this
  // host at port 80.
  if (host_end == rest) {
    // The local host. Only family, address and port are written; the last
    // call's status is the result.
    socket_netaddr local;
    uint32_t local_len = cs::kInfoCapacity;
    socket__inq_my_netaddr(family, &local, &local_len, status);
    socket__set_netaddr(addr, addr_len, &local, local_len, status);
    // Must follow socket__set_netaddr, which stores the family that this call uses to find its
    // handler.
    socket__set_port(addr, addr_len, port, status);
    return;
  }
  const bool numeric = *rest == '#';
  if (numeric) ++rest;
  h->from_name(rest, static_cast<uint32_t>(host_end - rest), numeric ? cs::kTrue : 0, port, addr, addr_len, status);
}

CORVANE_API void socket__to_name(const struct sockaddr* addr, uint32_t addr_len, char* buffer, uint32_t* buffer_len,
                                 int32_t* port, status_t* status) {
  cs::print_name(addr, addr_len, buffer, buffer_len, port, true, status);
}

CORVANE_API void socket__to_numeric_name(const struct sockaddr* addr, uint32_t addr_len, char* buffer,
                                         uint32_t* buffer_len, int32_t* port, status_t* status) {
  cs::print_name(addr, addr_len, buffer, buffer_len, port, false, status);
}

CORVANE_API void socket__inq_my_netaddr(int32_t family, socket_netaddr* netaddr, uint32_t* netaddr_len,
                                        status_t* status) {
  const socket_handler* h = handler_for(family, status);
  if (h == nullptr) return;
  *netaddr_len = cs::kInfoCapacity;
  // Clearing comes before the family is stored, since the other order would erase it. Bytes the
  // handler does not write then read as zero.
  std::memset(netaddr, 0, sizeof *netaddr);
  netaddr->family = static_cast<uint16_t>(family);
  h->inq_my_netaddr(family, netaddr, netaddr_len, status);
}

CORVANE_API void socket__inq_netaddr(const struct sockaddr* addr, uint32_t addr_len, socket_netaddr* netaddr,
                                     uint32_t* netaddr_len, status_t* status) {
  const socket_handler* h = handler_for(addr, status);
  if (h == nullptr) return;
  *netaddr_len = cs::kInfoCapacity;
  std::memset(netaddr, 0, sizeof *netaddr);
  netaddr->family = cs::family_of(addr);
  h->inq_netaddr(addr, addr_len, netaddr, netaddr_len, status);
}

CORVANE_API void socket__set_netaddr(struct sockaddr* addr, uint32_t* addr_len, const socket_netaddr* netaddr,
                                     uint32_t netaddr_len, status_t* status) {
  // Stored before the lookup, so an unsupported family is still left in the record, and *addr_len
  // is still set, when the status reports it as invalid.
  cs::store_family(addr, netaddr->family);
  *addr_len = cs::kRecordLen;
  const socket_handler* h = handler_for(netaddr->family, status);
  if (h == nullptr) return;
  h->set_netaddr(addr, addr_len, netaddr, netaddr_len, status);
}

CORVANE_API void socket__inq_hostid(const struct sockaddr* addr, uint32_t addr_len, socket_hostid* hostid,
                                    uint32_t* hostid_len, status_t* status) {
  const socket_handler* h = handler_for(addr, status);
  if (h == nullptr) return;
  *hostid_len = cs::kInfoCapacity;
  std::memset(hostid, 0, sizeof *hostid);
  hostid->family = cs::family_of(addr);
  h->inq_hostid(addr, addr_len, hostid, hostid_len, status);
}

CORVANE_API void socket__set_hostid(struct sockaddr* addr, uint32_t* addr_len, const socket_hostid* hostid,
                                    uint32_t hostid_len, status_t* status) {
  // As in socket__set_netaddr, the family and length are written even if the lookup then fails.
  cs::store_family(addr, hostid->family);
  *addr_len = cs::kRecordLen;
  const socket_handler* h = handler_for(hostid->family, status);
  if (h == nullptr) return;
  h->set_hostid(addr, addr_len, hostid, hostid_len, status);
}

// Compares two records by at most one address test, the first of network, netaddr and hostid that
// is flagged, and then by port if that is flagged too. Failures inside the tests stay in local
// statuses; the caller's status is 0 on every path.
CORVANE_API socket_boolean socket__equal(const struct sockaddr* addr1, uint32_t addr1_len,
                                         const struct sockaddr* addr2, uint32_t addr2_len, uint32_t flags,
                                         status_t* status) {
  *status = 0;
  if (cs::family_of(addr1) != cs::family_of(addr2)) return 0;
  status_t st = 0;
  const socket_handler* h = handler_for(addr1, &st);
  // With no handler there is nothing to interpret the address, so the flags are ignored and the
  // whole records are compared.
  if (h == nullptr) return cs::same_bytes(addr1, addr1_len, addr2, addr2_len) ? 1 : 0;

  bool failed = false;
  // Stays true when no address flag is set, so two records of one supported family compare equal
  // with flags of 0, or by port alone with just the port flag.
  bool same = true;
  if ((flags & socket_match_network) != 0) {
    same = h->eq_network(addr1, addr1_len, addr2, addr2_len, &st) != 0;
    failed = st != 0;
  } else if ((flags & socket_match_netaddr) != 0) {
    same = cs::same_info<socket_netaddr>(socket__inq_netaddr, addr1, addr1_len, addr2, addr2_len, &failed);
  } else if ((flags & socket_match_hostid) != 0) {
    same = cs::same_info<socket_hostid>(socket__inq_hostid, addr1, addr1_len, addr2, addr2_len, &failed);
  }
  // A failed address test gives the byte-wise comparison's answer instead,
  // with its true of 1; identical records have identical ports too.
  if (failed) return cs::same_bytes(addr1, addr1_len, addr2, addr2_len) ? 1 : 0;
  if (!same) return 0;

  if ((flags & socket_match_port) != 0) {
    status_t s1 = 0;
    status_t s2 = 0;
    const int32_t p1 = socket__inq_port(addr1, addr1_len, &s1);
    const int32_t p2 = socket__inq_port(addr2, addr2_len, &s2);
    // A record too short to hold a port equals only an identical record.
    const bool same_port = (s1 == 0 && s2 == 0) ? p1 == p2 : cs::same_bytes(addr1, addr1_len, addr2, addr2_len);
    if (!same_port) return 0;
  }
  return cs::kTrue;
}

CORVANE_API uint32_t socket__max_pkt_size(int32_t family, status_t* status) {
  const socket_handler* h = handler_for(family, status);
  return h != nullptr ? h->max_pkt_size(family, status) : 0;
}

CORVANE_API void socket__inq_broad_addrs(int32_t family, int32_t port, struct sockaddr* addrs, uint32_t* addr_lens,
                                         uint32_t* count, status_t* status) {
  const socket_handler* h = handler_for(family, status);
  if (h == nullptr) return;
  h->inq_broad_addrs(family, port, addrs, addr_lens, count, status);
}

// Replaces the record with a broadcast address of its own family, keeping its port. The port is
// read first because the final copy overwrites the whole record.
CORVANE_API void socket__set_broadcast(struct sockaddr* addr, uint32_t* addr_len, status_t* status) {
  const int32_t port = socket__inq_port(addr, *addr_len, status);
  if (*status != 0) return;
  // The answer lands in a separate record, so addr and *addr_len are unchanged on each failing
  // path.
  struct sockaddr found;
  uint32_t found_len = 0;
  // Room for one record, matching the single found and found_len passed below.
  uint32_t count = 1;
  socket__inq_broad_addrs(cs::family_of(addr), port, &found, &found_len, &count, status);
  if (*status != 0) return;
  if (count == 0) {
    // No broadcast-capable interface: the record is not a broadcast address
    // of anything, so it stays as it was and the caller is told.
    *status = socket_st_no_if_config;
    return;
  }
  std::memcpy(addr, &found, sizeof found);
  *addr_len = found_len;
}

CORVANE_API void socket__to_local_rep(const struct sockaddr* addr, socket_local_rep* local, status_t* status) {
  const socket_handler* h = handler_for(addr, status);
  if (h == nullptr) return;
  h->to_local_rep(addr, local, status);
}

CORVANE_API void socket__from_local_rep(struct sockaddr* addr, const socket_local_rep* local, status_t* status) {
  // The family comes from the local form, because addr is the output and need not hold one yet.
  const socket_handler* h = handler_for(local->family, status);
  if (h == nullptr) return;
  h->from_local_rep(addr, local, status);
  // The status the caller sees comes from this lookup of the family now in addr, and replaces the
  // one set by the conversion.
  handler_for(addr, status);
}

}  // extern "C"
