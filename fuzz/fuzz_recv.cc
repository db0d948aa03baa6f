// The receive path: datagrams of any bytes go through rpc__recvfrom (over a
// local datagram socket pair), decryption by registered encryption types,
// header acceptance and normalisation, the body status, and insertion of
// every accepted packet into a fragment list, reassembled when complete.
//
// Input: one byte of switches (tracing, packet log, whether an encryption
// context is asked for, a dump of the packet log at the end), then
// datagrams, each a 16-bit length and its bytes.
// What must hold: every result is the one the rules give for those bytes,
// an accepted packet's body fits the bytes received and is counted once,
// the fragment list stays in strictly descending order with the right
// totals, duplicates and completion, and reassembly yields the bodies in
// fragment order. The sanitizers see every byte past a datagram's end.
#include <corvane/rpc_util.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "fuzz_util.h"
#include "header_model.h"

namespace {

using corvane::fuzz::Block;
using corvane::fuzz::Input;
using corvane::fuzz::QuietStderr;
namespace model = corvane::model;

constexpr std::size_t kCapacity = 80 + 2048;
constexpr unsigned char kBodyKey = 0x5A;

// Test encryption types. kGood: the body is XORed with kBodyKey and a 4-byte
// trailer holds the byte sum of the rest; kFailing: decryption always
// fails; kHuge: a trailer longer than most datagrams.
enum : std::uint8_t { kGood = 7, kFailing = 200, kHuge = 9 };
constexpr std::int32_t kGoodOverhead = 4;
constexpr std::int32_t kHugeOverhead = 1500;

rpc__encr_ctx_t good_ctx;
rpc__encr_ctx_t failing_ctx;
rpc__encr_ctx_t huge_ctx;

std::uint32_t byte_sum(const unsigned char* p, long n) {
  std::uint32_t s = 0;
  for (long i = 0; i < n; ++i) s += p[i];
  return s;
}

// Decrypts the len bytes at p in place the way kGood does; false when the
// trailer that follows them does not match.
bool good_decrypt(unsigned char* p, long len) {
  const std::uint32_t want = model::local32(p + len);
  const bool ok = byte_sum(p, len) == want;
  for (long i = 80; i < len; ++i) p[i] ^= kBodyKey;
  return ok;
}

rpc__encr_ctx_t* decrypt_good(rpc__pkt_t* pkt, long len, status_t* st) {
  FUZZ_CHECK(len >= 0);
  *st = good_decrypt(reinterpret_cast<unsigned char*>(pkt), len) ? 0 : 0x1C010001;
  return &good_ctx;
}
rpc__encr_ctx_t* decrypt_failing(rpc__pkt_t* pkt, long len, status_t* st) {
  FUZZ_CHECK(len >= 79);
  (void)pkt;
  *st = 0xFFFFFFFF;
  return &failing_ctx;
}
rpc__encr_ctx_t* decrypt_huge(rpc__pkt_t* pkt, long len, status_t* st) {
  FUZZ_CHECK(len >= 0);
  (void)pkt;
  *st = 0;
  return &huge_ctx;
}

rpc__encr_type_t good_type = {kGood, kGoodOverhead, nullptr, nullptr, nullptr, decrypt_good};
rpc__encr_type_t failing_type = {kFailing, 0, nullptr, nullptr, nullptr, decrypt_failing};
rpc__encr_type_t huge_type = {kHuge, kHugeOverhead, nullptr, nullptr, nullptr, decrypt_huge};

int tx = -1;
int rx = -1;

// What the library must make of one datagram.
struct Expected {
  int result;
  bool normalise;
  rpc__encr_ctx_t* ctx;
  std::vector<unsigned char> bytes;  // the datagram after any decryption
};

Expected expect(const unsigned char* d, std::size_t n, bool want_ctx) {
  Expected e{0, false, nullptr, std::vector<unsigned char>(d, d + n)};
  if (n == 0) return e;
  if (want_ctx && n > 78) {
    const std::uint8_t auth = d[78];
    const long sn = static_cast<long>(n);
    if (auth == kGood) {
      e.ctx = &good_ctx;
      if (sn < kGoodOverhead) return {rpc__unpack_too_short, false, nullptr, e.bytes};
      if (!good_decrypt(e.bytes.data(), sn - kGoodOverhead)) {
        e.result = rpc__recv_decrypt_bad;
        return e;
      }
    } else if (auth == kFailing) {
      e.ctx = &failing_ctx;
      e.result = rpc__recv_decrypt_bad;
      return e;
    } else if (auth == kHuge) {
      if (sn < kHugeOverhead) return {rpc__unpack_too_short, false, nullptr, e.bytes};
      e.ctx = &huge_ctx;
    }
  }
  e.result = model::expected_unpack(e.bytes.data(), n, &e.normalise);
  return e;
}

// The fragment list and what it must hold.
struct ListModel {
  rpc__frag_list_t list{};
  std::map<std::uint16_t, std::vector<unsigned char>> bodies;  // fragnum -> body
  std::vector<unsigned char> head_header;                       // of the highest fragment
  bool in_design = true;  // fragment numbers below 0x8000
  int last = -1;
  bool started = false;

  int consec() const {
    int c = -1;
    while (bodies.count(static_cast<std::uint16_t>(c + 1)) != 0) ++c;
    return c;
  }

  void check_shape() const {
    std::uint32_t total = 0;
    std::size_t count = 0;
    long prev = 0x10000;
    const rpc__linked_pkt_t* tail = nullptr;
    for (const rpc__linked_pkt_t* p = list.head; p != nullptr; p = p->next) {
      const auto* raw = reinterpret_cast<const unsigned char*>(&p->pkt);
      const long f = model::local16(raw + 76);
      FUZZ_CHECK(f < prev);
      FUZZ_CHECK(p->refcnt == 1);
      prev = f;
      total += model::local16(raw + 74);
      ++count;
      tail = p;
    }
    FUZZ_CHECK(count == bodies.size());
    FUZZ_CHECK(tail == list.tail);
    FUZZ_CHECK(total == list.total_len);
    if (in_design) {
      FUZZ_CHECK(list.consec_frag == consec());
      FUZZ_CHECK(list.last_frag == last);
    }
  }

  void reassemble_and_check() {
    std::vector<unsigned char> want;
    for (const auto& [num, body] : bodies) want.insert(want.end(), body.begin(), body.end());
    FUZZ_CHECK(want.size() == list.total_len);
    Block dst(80 + want.size());
    rpc__reassemble_frag_list(&list, reinterpret_cast<rpc__pkt_t*>(dst.data()));
    FUZZ_CHECK(list.head == nullptr);
    std::vector<unsigned char> header = head_header;
    header[74] = header[75] = 0;
    FUZZ_CHECK(std::memcmp(dst.data(), header.data(), 80) == 0);
    FUZZ_CHECK(want.empty() || std::memcmp(dst.data() + 80, want.data(), want.size()) == 0);
    reset();
  }

  void reset() {
    rpc__free_frag_list(&list);
    FUZZ_CHECK(list.head == nullptr);
    bodies.clear();
    in_design = true;
    last = -1;
    started = false;
  }

  // Inserts the accepted packet pkt (header in local order).
  void insert(const rpc__pkt_t* pkt) {
    const auto* raw = reinterpret_cast<const unsigned char*>(pkt);
    const std::uint16_t len = model::local16(raw + 74);
    const std::uint16_t num = model::local16(raw + 76);
    const bool flagged_last = (raw[2] & rpc__pf_last_frag) != 0;
    rpc__linked_pkt_t* lp = rpc__alloc_linked_pkt(pkt, len);
    FUZZ_CHECK(lp->refcnt == 1 && lp->next == nullptr);
    FUZZ_CHECK(std::memcmp(&lp->pkt, raw, 80u + len) == 0);

    const bool dup = bodies.count(num) != 0;
    const std::uint32_t dups_before = rpc__stats.dup_frags_rcvd;
    unsigned char complete = 0xEE;
    unsigned char duplicate = 0xEE;
    rpc__insert_in_frag_list(&list, lp, &complete, &duplicate);
    FUZZ_CHECK((duplicate != 0) == dup);
    FUZZ_CHECK(rpc__stats.dup_frags_rcvd == dups_before + (dup ? 1 : 0));

    if (num >= 0x8000) in_design = false;
    if (flagged_last) last = static_cast<std::int16_t>(num);
    if (!dup) {
      bodies[num].assign(raw + 80, raw + 80 + len);
      if (num == bodies.rbegin()->first) head_header.assign(raw, raw + 80);
    }
    const bool first = !started;
    started = true;
    rpc__free_linked_pkt(lp);  // the list keeps its own reference

    check_shape();
    if (in_design) {
      const bool want_complete = !first && !dup && consec() == last && last != -1;
      FUZZ_CHECK((complete != 0) == want_complete);
    }
    if (complete != 0) reassemble_and_check();
  }
};

void receive_one(const unsigned char* d, std::size_t n, bool want_ctx, ListModel& frags) {
  FUZZ_CHECK(send(tx, d, n, 0) == static_cast<ssize_t>(n));

  Block pkt(kCapacity);
  std::memset(pkt.data(), 0xA5, pkt.size());
  pkt.poison_from(n);
  rpc__addr_t from;
  std::memset(&from, 0x77, sizeof from);
  rpc__encr_ctx_t* ctx = &huge_ctx;
  const rpc__stats_t before = rpc__stats;
  errno = 0;
  const int result = rpc__recvfrom(rx, reinterpret_cast<rpc__pkt_t*>(pkt.data()), pkt.size(), &from,
                                   want_ctx ? &ctx : nullptr);
  pkt.unpoison();

  const Expected e = expect(d, n, want_ctx);
  FUZZ_CHECK(result == e.result);
  if (want_ctx) FUZZ_CHECK(ctx == e.ctx);
  if (n == 0) {
    const unsigned char* f = reinterpret_cast<const unsigned char*>(&from);
    FUZZ_CHECK(std::all_of(f, f + sizeof from, [](unsigned char c) { return c == 0x77; }));
  } else {
    FUZZ_CHECK(from.len <= sizeof from.sa);
  }
  if (result >= rpc__unpack_bad_ptype && result <= rpc__unpack_bad_vers) FUZZ_CHECK(errno == EINVAL);
  if (result == rpc__recv_decrypt_bad) FUZZ_CHECK(errno == EINVAL);

  const bool accepted = result == rpc__unpack_ok;
  FUZZ_CHECK(rpc__stats.pkts_rcvd == before.pkts_rcvd + (accepted ? 1 : 0));
  for (int t = 0; t <= rpc__max_ptype; ++t) {
    const bool counted = accepted && t == e.bytes[1];
    FUZZ_CHECK(rpc__stats.ptype_stats[t].rcvd == before.ptype_stats[t].rcvd + (counted ? 1 : 0));
  }
  if (result == rpc__recv_decrypt_bad) return;

  // Bytes the library looked at are as the rules leave them.
  if (e.normalise) {
    unsigned char norm[80];
    model::normalised(e.bytes.data(), norm);
    FUZZ_CHECK(std::memcmp(pkt.data(), norm, 80) == 0);
    FUZZ_CHECK(std::memcmp(pkt.data() + 80, e.bytes.data() + 80, n - 80) == 0);
  } else if (n > 0) {
    FUZZ_CHECK(std::memcmp(pkt.data(), e.bytes.data(), n) == 0);
  }
  if (!accepted) return;

  auto* p = reinterpret_cast<rpc__pkt_t*>(pkt.data());
  const unsigned len = model::local16(pkt.data() + 74);
  FUZZ_CHECK(80 + len <= n);
  if (len >= 4) {
    status_t st = 0;
    rpc__get_pkt_body_st(p, &st);
    FUZZ_CHECK(st == model::expected_body_status(e.bytes.data()));
  }
  frags.insert(p);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  tx = sv[0];
  rx = sv[1];
  good_ctx.etype = &good_type;
  failing_ctx.etype = &failing_type;
  huge_ctx.etype = &huge_type;
  status_t st = 1;
  rpc__register_encrtype(kGood, &good_type, &st);
  FUZZ_CHECK(st == 0);
  rpc__register_encrtype(kFailing, &failing_type, &st);
  FUZZ_CHECK(st == 0);
  rpc__register_encrtype(kHuge, &huge_type, &st);
  FUZZ_CHECK(st == 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t switches = in.byte();
  const bool want_ctx = (switches & 4) == 0;
  ListModel frags;
  {
    QuietStderr quiet((switches & 0x0B) != 0);
    rpc__debug = (switches & 1) ? 1 : 0;
    rpc__max_debug = (switches & 2) ? 1 : 0;
    for (int i = 0; i < 32 && in.left() > 0; ++i) {
      std::size_t len = in.u16() % 2048;
      std::vector<char> d;
      while (d.size() < len && in.left() > 0) d.push_back(static_cast<char>(in.byte()));
      receive_one(reinterpret_cast<const unsigned char*>(d.data()), d.size(), want_ctx, frags);
    }
    rpc__debug = 0;
    rpc__max_debug = 0;
    if ((switches & 0x18) == 0x18) rpc__dump_pkt_log();
  }
  frags.reset();
  return 0;
}
