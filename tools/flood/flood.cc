// corvane_flood: sends a flood of datagrams over loopback UDP at
// rpc__recvfrom and checks every result against what the acceptance rules
// give for the bytes sent, then the statistics against the results.
//
//   corvane_flood [--count N] [--seed S] [--trace FILE]
//
// The datagrams cycle through kinds: random bytes of random length; valid
// headers with random fields in either byte order; every truncation of a
// header and of a body; packets of a registered encryption type with a good
// and a bad trailer, of a type whose decryption fails, and of unregistered
// types; and packets sent through rpc__sendto with an encryption context.
// The last quarter runs with rpc__debug and rpc__max_debug set; their trace
// output goes to FILE (default /dev/null), never to the terminal.
//
// Exit status 0 when every result was the expected one, no datagram was
// lost, and pkts_rcvd and the per-type counters add up to the results 6;
// 1 otherwise; 2 for bad usage.
#include <arpa/inet.h>
#include <corvane/rpc_util.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "header_model.h"

namespace {

namespace model = corvane::model;

constexpr std::size_t kBufferSize = 2048;
constexpr std::size_t kMaxDatagram = 1400;
constexpr int kBatch = 64;
constexpr unsigned char kBodyKey = 0x5A;

enum : std::uint8_t { kGood = 7, kFailing = 200 };
constexpr std::int32_t kGoodOverhead = 4;
constexpr std::uint8_t kUnregistered[] = {1, 42, 199, 255};

std::uint32_t byte_sum(const unsigned char* p, long n) {
  std::uint32_t s = 0;
  for (long i = 0; i < n; ++i) s += p[i];
  return s;
}

// The good type: the body XORed with kBodyKey, then a trailer holding the
// byte sum of the encrypted packet.
void good_encrypt_bytes(unsigned char* p, long len) {
  for (long i = 80; i < len; ++i) p[i] ^= kBodyKey;
  const std::uint32_t sum = byte_sum(p, len);
  std::memcpy(p + len, &sum, 4);
}
bool good_decrypt_bytes(unsigned char* p, long len) {
  std::uint32_t want;
  std::memcpy(&want, p + len, 4);
  const bool ok = byte_sum(p, len) == want;
  for (long i = 80; i < len; ++i) p[i] ^= kBodyKey;
  return ok;
}

rpc__encr_ctx_t good_ctx;
rpc__encr_ctx_t failing_ctx;

void encrypt_good(rpc__encr_ctx_t*, rpc__pkt_t* pkt, long len, uint32_t, unsigned char* trailer, status_t* st) {
  if (trailer != reinterpret_cast<unsigned char*>(pkt) + len) std::abort();
  good_encrypt_bytes(reinterpret_cast<unsigned char*>(pkt), len);
  *st = 0;
}
rpc__encr_ctx_t* decrypt_good(rpc__pkt_t* pkt, long len, status_t* st) {
  *st = good_decrypt_bytes(reinterpret_cast<unsigned char*>(pkt), len) ? 0 : 0x1C010001;
  return &good_ctx;
}
rpc__encr_ctx_t* decrypt_failing(rpc__pkt_t*, long, status_t* st) {
  *st = 0xFFFFFFFF;
  return &failing_ctx;
}

rpc__encr_type_t good_type = {kGood, kGoodOverhead, encrypt_good, nullptr, nullptr, decrypt_good};
rpc__encr_type_t failing_type = {kFailing, 0, nullptr, nullptr, nullptr, decrypt_failing};

// What the receive of one datagram must give.
struct Expected {
  int result;
  int ptype;
  rpc__encr_ctx_t* ctx;
};

Expected expect(const std::vector<unsigned char>& sent) {
  std::vector<unsigned char> d = sent;
  const std::size_t n = d.size();
  Expected e{rpc__recv_nothing, -1, nullptr};
  if (n == 0) return e;
  if (n > 78 && d[78] == kGood) {
    e.ctx = &good_ctx;
    if (n < static_cast<std::size_t>(kGoodOverhead)) return {rpc__unpack_too_short, -1, nullptr};
    if (!good_decrypt_bytes(d.data(), static_cast<long>(n) - kGoodOverhead)) {
      e.result = rpc__recv_decrypt_bad;
      return e;
    }
  } else if (n > 78 && d[78] == kFailing) {
    e.ctx = &failing_ctx;
    e.result = rpc__recv_decrypt_bad;
    return e;
  }
  bool normalise;
  e.result = model::expected_unpack(d.data(), n, &normalise);
  if (e.result == rpc__unpack_ok) e.ptype = d[1];
  return e;
}

// Datagram makers.
class Maker {
 public:
  explicit Maker(std::uint64_t seed) : rng_(seed) {}

  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }
  unsigned char byte() { return static_cast<unsigned char>(rng_()); }

  std::vector<unsigned char> random_bytes() {
    std::vector<unsigned char> d(below(kMaxDatagram + 1));
    for (auto& b : d) b = byte();
    return d;
  }

  // A valid header with random fields, in either byte order, a body of its
  // len bytes and sometimes a few bytes more.
  std::vector<unsigned char> valid(bool little, std::uint8_t auth) {
    const std::uint16_t len = static_cast<std::uint16_t>(below(kMaxDatagram - 80 - 32));
    std::vector<unsigned char> d(80 + len + (below(4) == 0 ? below(24) : 0));
    for (auto& b : d) b = byte();
    d[0] = rpc__version;
    d[1] = static_cast<unsigned char>(below(rpc__max_ptype + 1));
    d[4] = static_cast<unsigned char>((little ? 0x10 : 0x00) | (d[4] & 0x0F));
    store16(d.data() + 74, len, little);
    d[78] = auth;
    return d;
  }

  std::uint8_t any_auth() {
    switch (below(4)) {
      case 0: return 0;
      case 1: return kGood;
      case 2: return kFailing;
      default: return kUnregistered[below(sizeof kUnregistered)];
    }
  }

  // A packet of the good type as its sender would encrypt it; one in three
  // gets a damaged trailer.
  std::vector<unsigned char> good(bool little) {
    std::vector<unsigned char> d = valid(little, kGood);
    const std::size_t len = d.size();
    d.resize(len + kGoodOverhead);
    good_encrypt_bytes(d.data(), static_cast<long>(len));
    if (below(3) == 0) d[len + below(kGoodOverhead)] ^= static_cast<unsigned char>(1 + below(255));
    return d;
  }

 private:
  static void store16(unsigned char* p, std::uint16_t v, bool little) {
    p[little ? 0 : 1] = static_cast<unsigned char>(v);
    p[little ? 1 : 0] = static_cast<unsigned char>(v >> 8);
  }
  std::mt19937_64 rng_;
};

struct Options {
  long count = 1000000;
  std::uint64_t seed = 1;
  std::string trace = "/dev/null";
};

int usage(std::FILE* out, int status) {
  std::fprintf(out, "usage: corvane_flood [--count N] [--seed S] [--trace FILE]\n");
  return status;
}

bool parse_args(int argc, char** argv, Options* o, int* status) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") {
      *status = usage(stdout, 0);
      return false;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "corvane_flood: %s needs a value\n", a.c_str());
      *status = usage(stderr, 2);
      return false;
    }
    const char* v = argv[++i];
    char* end = nullptr;
    if (a == "--count") {
      o->count = std::strtol(v, &end, 10);
      if (*v == '\0' || *end != '\0' || o->count < 1) {
        std::fprintf(stderr, "corvane_flood: bad count '%s'\n", v);
        *status = 2;
        return false;
      }
    } else if (a == "--seed") {
      o->seed = std::strtoull(v, &end, 10);
      if (*v == '\0' || *end != '\0') {
        std::fprintf(stderr, "corvane_flood: bad seed '%s'\n", v);
        *status = 2;
        return false;
      }
    } else if (a == "--trace") {
      o->trace = v;
    } else {
      std::fprintf(stderr, "corvane_flood: unknown option '%s'\n", a.c_str());
      *status = usage(stderr, 2);
      return false;
    }
  }
  return true;
}

int udp_socket() {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    std::perror("corvane_flood: socket");
    std::exit(1);
  }
  return s;
}

// The flood itself; counters for the summary.
struct Tally {
  long sent = 0;
  long by_result[7] = {};
  long accepted_by_type[rpc__max_ptype + 1] = {};
  long wrong = 0;
  long through_sendto = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  int status = 0;
  if (!parse_args(argc, argv, &opt, &status)) return status;

  const int trace_fd = open(opt.trace.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (trace_fd < 0) {
    std::fprintf(stderr, "corvane_flood: cannot open trace file '%s': %s\n", opt.trace.c_str(), std::strerror(errno));
    return 1;
  }
  const int err_fd = dup(2);
  std::FILE* err = fdopen(err_fd, "w");
  if (err == nullptr) return 1;

  good_ctx.etype = &good_type;
  failing_ctx.etype = &failing_type;
  status_t st = 1;
  rpc__register_encrtype(kGood, &good_type, &st);
  rpc__register_encrtype(kFailing, &failing_type, &st);
  if (st != 0) {
    std::fprintf(err, "corvane_flood: cannot register encryption types\n");
    return 1;
  }

  const int rx = udp_socket();
  const int tx = udp_socket();
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rcvbuf = 8 << 20;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval wait{2, 0};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  socklen_t at_len = sizeof at;
  if (bind(rx, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      getsockname(rx, reinterpret_cast<sockaddr*>(&at), &at_len) != 0 ||
      connect(tx, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    std::perror("corvane_flood: loopback socket");
    return 1;
  }
  sockaddr_in tx_addr{};
  socklen_t tx_len = sizeof tx_addr;
  getsockname(tx, reinterpret_cast<sockaddr*>(&tx_addr), &tx_len);
  rpc__addr_t to{};
  to.len = sizeof at;
  std::memcpy(&to.sa, &at, sizeof at);

  Maker make(opt.seed);
  Tally tally;
  const rpc__stats_t before = rpc__stats;
  const long debug_from = opt.count - opt.count / 4;
  bool debugging = false;
  unsigned truncation = 0;
  const auto start = std::chrono::steady_clock::now();

  std::vector<std::vector<unsigned char>> batch;
  std::vector<unsigned char> pkt_buf(kBufferSize);
  while (tally.sent < opt.count) {
    if (!debugging && tally.sent >= debug_from) {
      debugging = true;
      std::fflush(stderr);
      dup2(trace_fd, 2);
      rpc__debug = 1;
      rpc__max_debug = 1;
    }
    batch.clear();
    for (int i = 0; i < kBatch && tally.sent < opt.count; ++i, ++tally.sent) {
      const bool little = make.below(2) == 0;
      std::vector<unsigned char> d;
      switch (tally.sent % 6) {
        case 0: d = make.random_bytes(); break;
        case 1: d = make.valid(little, make.any_auth()); break;
        case 2: {
          // Every length short of a header, then short of its body.
          d = make.valid(little, 0);
          const unsigned cut = truncation++ % 81;
          unsigned char norm[80];
          model::normalised(d.data(), norm);
          const std::size_t whole = 80u + model::local16(norm + 74);
          d.resize(cut < 80 ? cut : whole - 1);
          break;
        }
        case 3: d = make.good(little); break;
        case 4: d = make.valid(little, kUnregistered[make.below(sizeof kUnregistered)]); break;
        default: {
          // Through the send path: it stamps the local representation and
          // the type, then encrypts in place and appends the trailer.
          std::vector<unsigned char> p = make.valid(true, 0);
          p.resize(80 + model::local16(p.data() + 74));
          std::vector<unsigned char> room(p.size() + kGoodOverhead);
          std::memcpy(room.data(), p.data(), p.size());
          p = std::move(room);
          if (model::kLocalIntRep == 0) {  // the body length in local order
            std::swap(p[74], p[75]);
          }
          p[2] &= static_cast<unsigned char>(~rpc__pf_ext24);
          const unsigned char r = rpc__sendto(tx, reinterpret_cast<rpc__pkt_t*>(p.data()), &to, &good_ctx);
          if (r != rpc__send_ok) {
            std::fprintf(err, "corvane_flood: rpc__sendto failed (%u)\n", r);
            return 1;
          }
          ++tally.through_sendto;
          batch.push_back(p);
          continue;
        }
      }
      if (send(tx, d.data(), d.size(), 0) != static_cast<ssize_t>(d.size())) {
        std::fprintf(err, "corvane_flood: send failed: %s\n", std::strerror(errno));
        return 1;
      }
      batch.push_back(std::move(d));
    }

    for (const auto& d : batch) {
      rpc__addr_t from;
      std::memset(&from, 0x77, sizeof from);
      rpc__encr_ctx_t* ctx = &failing_ctx;
      const int r = rpc__recvfrom(rx, reinterpret_cast<rpc__pkt_t*>(pkt_buf.data()), pkt_buf.size(), &from, &ctx);
      const Expected e = expect(d);
      bool ok = r == e.result && ctx == e.ctx;
      if (r >= 0 && r <= 6) ++tally.by_result[r];
      if (r == rpc__unpack_ok && e.ptype >= 0) ++tally.accepted_by_type[e.ptype];
      if (!d.empty()) {
        sockaddr_in f;
        std::memcpy(&f, &from.sa, sizeof f);
        ok = ok && from.len == sizeof f && f.sin_port == tx_addr.sin_port &&
             f.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
      }
      if (!ok) {
        if (tally.wrong++ < 10) {
          std::fprintf(err, "corvane_flood: datagram %ld of %zu bytes: result %d, expected %d%s\n",
                       tally.sent - static_cast<long>(batch.size()), d.size(), r, e.result,
                       r == rpc__recv_nothing && !d.empty() ? " (lost?)" : "");
        }
      }
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (debugging) {
    rpc__debug = 0;
    rpc__max_debug = 0;
    dup2(err_fd, 2);
  }

  const std::uint32_t rcvd = rpc__stats.pkts_rcvd - before.pkts_rcvd;
  std::uint64_t by_type = 0;
  bool types_agree = true;
  for (int t = 0; t <= rpc__max_ptype; ++t) {
    const std::uint32_t n = rpc__stats.ptype_stats[t].rcvd - before.ptype_stats[t].rcvd;
    by_type += n;
    types_agree = types_agree && n == static_cast<std::uint32_t>(tally.accepted_by_type[t]);
  }
  const bool counts_agree = rcvd == static_cast<std::uint32_t>(tally.by_result[6]) && by_type == rcvd && types_agree;

  std::printf("datagrams %ld (through rpc__sendto %ld) in %.2f s, %.0f per second\n", tally.sent,
              tally.through_sendto, seconds, static_cast<double>(tally.sent) / seconds);
  std::printf("results  0:%ld 1:%ld 2:%ld 3:%ld 4:%ld 5:%ld 6:%ld\n", tally.by_result[0], tally.by_result[1],
              tally.by_result[2], tally.by_result[3], tally.by_result[4], tally.by_result[5], tally.by_result[6]);
  std::printf("pkts_rcvd %u, per type sum %llu: %s\n", rcvd, static_cast<unsigned long long>(by_type),
              counts_agree ? "agree" : "DISAGREE");
  std::printf("unexpected results %ld\n", tally.wrong);
  return tally.wrong == 0 && counts_agree ? 0 : 1;
}
