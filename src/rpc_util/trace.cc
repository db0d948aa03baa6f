// The packet layer's diagnostic output: UUID and packet names for trace
// lines, the packet log and its dump, the header, raw and statistics dumps,
// and the one-line status report.
#include "rpc_util/trace.h"

#include <corvane/rpc_util.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "common/write_all.h"
#include "rpc_util/region_probe.h"
#include "rpc_util/wire.h"

namespace wire = corvane::rpc::wire;

namespace corvane::rpc {
namespace {

// Holds only the latest text. rpc__act_seq_string formats through it too, so either function
// replaces what an earlier rpc__uuid_string call returned.
char uuid_string_buff[uuid__text_size];
constexpr std::size_t kActSeqStringSize = 50;
char act_seq_string_buff[kActSeqStringSize];

// A ring filled from slot 0 upwards. A slot stays null until its first packet and is then reused,
// so the first null entry ends the used part.
unsigned char* pkt_log[kPktLogSlots];
// The slot the next packet goes to, below kPktLogSlots. Once the ring has wrapped, it names the
// oldest entry.
std::uint16_t pkt_log_index;

constexpr char kLogColumns[] =
    "ver ptyp f1 f2    seq/fnum  ihnt ahnt  len              interface/ver/op                            activity"
    "                  sboot                    object                drep   at\n";
constexpr std::size_t kLogRuleWidth = 182;
// sizeof counts the newline and the terminating NUL, neither of which belongs to the visible
// width, hence the 2.
static_assert(sizeof kLogColumns - 2 == kLogRuleWidth, "the column header is as wide as the rule under it");

// Longest possible slot line: every number at its widest, and a newline.
constexpr std::size_t kLogLineSize = 256;

constexpr char kHex[] = "0123456789abcdef";

// A UUID stored at any address, its fields in host order.
uuid_t uuid_at(const unsigned char* p) {
  // Copied byte by byte because a header field need not be aligned as uuid_t requires.
  uuid_t u;
  std::memcpy(&u, p, sizeof u);
  return u;
}

// Builds one line from a slot's header and returns its length with the newline. `out` must hold
// kLogLineSize bytes. Numbers are loaded as they lie in the slot, so those of a received packet
// are in its sender's order.
std::size_t format_log_line(char* out, const unsigned char* slot, bool newest) {
  char if_id[uuid__text_size];
  char actuid[uuid__text_size];
  char object[uuid__text_size];
  const uuid_t if_uuid = uuid_at(slot + wire::kIfId);
  const uuid_t act_uuid = uuid_at(slot + wire::kActuid);
  const uuid_t obj_uuid = uuid_at(slot + wire::kObject);
  uuid__encode(&if_uuid, if_id);
  uuid__encode(&act_uuid, actuid);
  uuid__encode(&obj_uuid, object);
  // This byte also carries the mark record_pkt sets on received packets, so the number is printed
  // from its low seven bits only.
  const unsigned char vers = slot[wire::kRpcVers];
  const int n = std::snprintf(
      out, kLogLineSize,
      "%c%c%1u %4.4s %02x %02x %6lu/%05u %04x %04x %4d %s/%02u/%03u %s %9u %s %02x%02x%02x%02x %02x\n",
      (vers & kPktLogReceived) != 0 ? 'R' : ' ', newest ? '*' : ' ', static_cast<unsigned>(vers & 0x7F),
      rpc__pkt_name(slot[wire::kPtype]), slot[wire::kFlags], slot[wire::kFlags2],
      static_cast<unsigned long>(bytes::load32(slot + wire::kSeq)), unsigned{bytes::load16(slot + wire::kFragnum)},
      unsigned{bytes::load16(slot + wire::kIhint)}, unsigned{bytes::load16(slot + wire::kAhint)},
      int{bytes::load16(slot + wire::kLen)}, if_id, unsigned{bytes::load32(slot + wire::kIfVers)},
      unsigned{bytes::load16(slot + wire::kOpnum)}, actuid, unsigned{bytes::load32(slot + wire::kServerBoot)},
      object, slot[wire::kDrep], slot[wire::kDrep + 1], slot[wire::kDrep + 2], slot[wire::kDrep + 3],
      slot[wire::kAuthType]);
  // snprintf returns the length it wanted, not what it stored. The caller can write that many
  // bytes only because kLogLineSize covers the longest line. An error becomes an empty line.
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

}  // namespace

// A fault may unwind through here: no objects with destructors.
void record_pkt(const rpc__pkt_t* pkt, bool received, std::size_t readable) {
  // Allocation, copy and index step all lie between this call and pfm__enable_faults. Any early
  // return added here must re-enable faults first.
  pfm__inhibit_faults();
  probe_region(Region::kPacketLog);
  // A reference to the ring's own entry, so that the allocation below is kept for later rounds.
  unsigned char*& slot = pkt_log[pkt_log_index];
  if (slot == nullptr) {
    // Zeroed once, so that no byte of a slot is ever read uninitialised.
    slot = static_cast<unsigned char*>(rpc__malloc(kPktLogSlotSize));
    std::memset(slot, 0, kPktLogSlotSize);
  }
  std::size_t n = readable;
  // The length field is used only when both its bytes are readable. In a foreign byte order a body
  // length of 1 reads as 256, and 256 reads as 1. The caps on slot size and readable bytes
  // therefore bound the copy whatever the field says, though the logged body may be cut short.
  if (readable >= wire::kLen + 2) {
    // len as it lies in the header, in the sender's order for a received one.
    const std::size_t whole = wire::kHeaderSize + bytes::load16(wire::bytes(pkt) + wire::kLen);
    n = whole < kPktLogSlotSize ? whole : kPktLogSlotSize;
    if (n > readable) n = readable;
  }
  std::memcpy(slot, pkt, n);
  // A reused slot still holds its previous packet. Clearing the rest of the header keeps old
  // fields out of a short packet's line; old bytes beyond the header may remain.
  if (n < wire::kHeaderSize) std::memset(slot + n, 0, wire::kHeaderSize - n);
  if (received) slot[wire::kRpcVers] |= kPktLogReceived;
  // Moved on only after the slot is filled; the last index wraps to 0.
  pkt_log_index = static_cast<std::uint16_t>((pkt_log_index + 1) % kPktLogSlots);
  pfm__enable_faults();
}

// Null means either an index out of range or a slot not used yet.
const unsigned char* pkt_log_slot(std::size_t slot) { return slot < kPktLogSlots ? pkt_log[slot] : nullptr; }
unsigned pkt_log_next() { return pkt_log_index; }

std::size_t format_raw_row(char* out, std::uint64_t offset, const unsigned char* p, std::size_t n) {
  char* o = out;
  // At least four digits, more when the offset needs them: 0x12345 leaves 1 after a shift by 16
  // and 0 after 20, giving five. Testing the limit of 16 first keeps the shift below 64 bits.
  int digits = 4;
  while (digits < 16 && (offset >> (4 * digits)) != 0) ++digits;
  for (int i = digits - 1; i >= 0; --i) *o++ = kHex[(offset >> (4 * i)) & 0xF];
  *o++ = ':';
  *o++ = ' ';
  if (n > kRawRowBytes) n = kRawRowBytes;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == kRawRowBytes / 2) *o++ = ' ';
    *o++ = kHex[p[i] >> 4];
    *o++ = kHex[p[i] & 0xF];
    *o++ = ' ';
  }
  *o = '\0';
  // The length leaves out the terminating NUL.
  return static_cast<std::size_t>(o - out);
}

}  // namespace corvane::rpc

using namespace corvane::rpc;

// Two calls among the arguments of one print would show the same UUID twice, since both return the
// same buffer.
char* rpc__uuid_string(const uuid_t* uuid) {
  uuid__encode(uuid, uuid_string_buff);
  return uuid_string_buff;
}

char* rpc__act_seq_string(const rpc__pkt_t* pkt) {
  const uuid_t act = uuid_at(wire::bytes(pkt) + wire::kActuid);
  // Up to 54 characters with the widest numbers: snprintf cuts at 49.
  std::snprintf(act_seq_string_buff, sizeof act_seq_string_buff, "%s, %lu.%u", rpc__uuid_string(&act),
                static_cast<unsigned long>(wire::get32(pkt, wire::kSeq)), unsigned{wire::get16(pkt, wire::kFragnum)});
  return act_seq_string_buff;
}

void rpc__dump_pkt_log() {
  (void)corvane::write_all(2, kLogColumns, sizeof kLogColumns - 1);
  char line[kLogLineSize];
  std::memset(line, '-', kLogRuleWidth);
  line[kLogRuleWidth] = '\n';
  (void)corvane::write_all(2, line, kLogRuleWidth + 1);
  // Read without a region: an entry logged meanwhile may show half-updated.
  const unsigned next = pkt_log_index;
  // Goes by slot number, not by age: after a wrap, the line below the starred one is the oldest.
  for (std::size_t slot = 0; slot < kPktLogSlots && pkt_log[slot] != nullptr; ++slot) {
    // With next at 0 the newest entry is in the last slot, which the modulo handles.
    const bool newest = (slot + 1) % kPktLogSlots == next;
    (void)corvane::write_all(2, line, format_log_line(line, pkt_log[slot], newest));
  }
}

void rpc__dump_pkt_hdr(const rpc__pkt_t* pkt) {
  const unsigned char ptype = wire::get8(pkt, wire::kPtype);
  const unsigned char int_char = wire::get8(pkt, wire::kDrep);
  const uuid_t object = uuid_at(wire::bytes(pkt) + wire::kObject);
  const uuid_t if_id = uuid_at(wire::bytes(pkt) + wire::kIfId);
  const uuid_t actuid = uuid_at(wire::bytes(pkt) + wire::kActuid);
  // The 32-bit fields print as signed numbers.
  const auto signed32 = [pkt](std::size_t off) {
    // Narrowed to 32 bits first, so 0xFFFFFFFF prints as -1 even where long has 64 bits.
    return static_cast<long>(static_cast<std::int32_t>(wire::get32(pkt, off)));
  };
  rpc__printf("rpc_vers: %d\n", int{wire::get8(pkt, wire::kRpcVers)});
  rpc__printf("xptype: %d (%s)\n", int{ptype}, rpc__pkt_name(ptype));
  rpc__printf("flags: 0x%x\n", unsigned{wire::get8(pkt, wire::kFlags)});
  // One byte holds two values: 0x10 gives int_rep 1 and char_rep 0.
  rpc__printf("int_rep: %d\n", int_char >> 4);
  rpc__printf("char_rep: %d\n", int_char & 0x0F);
  rpc__printf("float_rep: %d\n", wire::get8(pkt, wire::kDrep + 1) & 0x0F);
  // Each UUID needs its own print, because the next conversion overwrites the text.
  rpc__printf("object uuid: %s\n", rpc__uuid_string(&object));
  rpc__printf("interface uuid: %s\n", rpc__uuid_string(&if_id));
  rpc__printf("activity uuid: %s\n", rpc__uuid_string(&actuid));
  rpc__printf("server boot time: %ld\n", signed32(wire::kServerBoot));
  rpc__printf("interface version: %ld\n", signed32(wire::kIfVers));
  rpc__printf("sequence number: %ld\n", signed32(wire::kSeq));
  rpc__printf("operation number: %d\n", int{wire::get16(pkt, wire::kOpnum)});
  rpc__printf("interface hint: %d\n", int{wire::get16(pkt, wire::kIhint)});
  rpc__printf("activity hint: %d\n", int{wire::get16(pkt, wire::kAhint)});
  rpc__printf("fragment #: %d\n", int{wire::get16(pkt, wire::kFragnum)});
  rpc__printf("length of body: %d\n", int{wire::body_len(pkt)});
}

// A length of zero or less prints just the final newline.
void rpc__dump_raw_pkt(const void* data, int length) {
  const auto* p = static_cast<const unsigned char*>(data);
  // One rpc__printf per row; each row after the first starts with the
  // newline that ends the one before it.
  char row[1 + kRawRowSize];
  for (int off = 0; off < length; off += static_cast<int>(kRawRowBytes)) {
    const std::size_t n = static_cast<std::size_t>(length - off) < kRawRowBytes
                              ? static_cast<std::size_t>(length - off)
                              : kRawRowBytes;
    row[0] = '\n';
    format_raw_row(row + 1, static_cast<std::uint64_t>(off), p + off, n);
    rpc__printf("%s", off == 0 ? row + 1 : row);
  }
  rpc__printf("\n");
}

void rpc__dump_stats(FILE* out) {
  const rpc__stats_t& s = rpc__stats;
  const auto lu = [](std::uint32_t v) { return static_cast<unsigned long>(v); };
  std::fprintf(out, "\t# of remote calls out:\t%lu\n", lu(s.calls_out));
  std::fprintf(out, "\t# of remote calls in:\t%lu\n", lu(s.calls_in));
  std::fprintf(out, "\t# of pkts sent:\t%lu\n", lu(s.pkts_sent));
  // The bound is inclusive, so ptype_stats needs rpc__max_ptype + 1 entries.
  for (int t = 0; t <= rpc__max_ptype; ++t) std::fprintf(out, "\t\t%s\t%lu\n", rpc__pkt_name(t), lu(s.ptype_stats[t].sent));
  std::fprintf(out, "\t# of pkts rcvd:\t%lu\n", lu(s.pkts_rcvd));
  for (int t = 0; t <= rpc__max_ptype; ++t) std::fprintf(out, "\t\t%s\t%lu\n", rpc__pkt_name(t), lu(s.ptype_stats[t].rcvd));
  std::fprintf(out, "\t# of frag resends:\t%lu\n", lu(s.frag_resends));
  std::fprintf(out, "\t# of dup frags rcvd:\t%lu\n", lu(s.dup_frags_rcvd));
}

void rpc__status_print(const char* prefix, status_t status) {
  char text[100];
  error__c_text(&status, text, sizeof text);
  std::printf("%s%s\n", prefix, text);
  // Flushed so the line appears at once even when stdout is a pipe or a file.
  std::fflush(stdout);
}
