// The secure listener's protocol core driven by hostile datagrams, for the
// transfer target (fuzz_transfer.cc). The core runs with keys; datagrams
// reach it as rpc__recvfrom would hand them over: a protected one through
// the packet protection's own decryption (dropped when that fails), and
// every reply it sends is protected for real and opened by the harness.
//
// An honest sender with an authorized key runs a whole transfer first; then
// the input interleaves initiations of random bytes, initiations from a key
// the listener does not know, initiations from the authorized key with time
// stamps the input picks, replays and altered copies of the honest sender's
// protected datagrams (from its own address and others), its initiation
// again, plain announcements, and clock steps; then a second honest
// transfer. Checked: no reply at all to an initiation that is not valid
// and authorized; a grant only for a time stamp later than every one
// accepted before; no replayed or altered protected datagram opens; a plain
// request opens nothing; both honest transfers arrive with their digests,
// and everything is released at the end.
#ifndef CORVANE_FUZZ_SECURE_LISTENER_FUZZ_H
#define CORVANE_FUZZ_SECURE_LISTENER_FUZZ_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "rpc_util/wire.h"
#include "transfer/body_digest.h"
#include "secure/batch_check.h"
#include "secure/noise_handshake.h"
#include "secure/tai64n.h"
#include "transfer/body_digest.h"
#include "transfer/codec.h"
#include "transfer/listener.h"
#include "transfer/secure_session.h"

namespace corvane::fuzz::secure_listener {

namespace tr = corvane::transfer;
namespace wire = corvane::rpc::wire;
namespace sec = corvane::secure;
using Bytes = std::vector<unsigned char>;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::uint32_t kHonestIp = 0x7f000002;
constexpr std::uint32_t kHostileIp = 0x7f000001;

inline rpc__addr_t address_of(std::uint32_t ip, std::uint16_t port) {
  rpc__addr_t a{};
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(ip);
  std::memcpy(&a.sa, &sin, sizeof sin);
  a.len = sizeof sin;
  return a;
}

inline rpc__pkt_t* as_pkt(unsigned char* b) { return reinterpret_cast<rpc__pkt_t*>(b); }
inline rpc__encr_type_t* protection() { return rpc__encr_rgy[tr::kSecureType]; }

struct Reply {
  bool to_honest;
  Bytes bytes;  // as it went on the wire: protected when it had a context
};

struct World {
  std::vector<Reply> replies;
  rpc__addr_t honest{};
  int received = 0;
};

// The core's replies, protected as the packet layer would protect them.
inline void capture(void* user, rpc__pkt_t* r, rpc__addr_t* to, int, rpc__encr_ctx_t* ctx) {
  auto* w = static_cast<World*>(user);
  const std::size_t len = wire::kHeaderSize + wire::body_len(r);
  Reply x{std::memcmp(&to->sa, &w->honest.sa, sizeof(sockaddr_in)) == 0, Bytes(len + tr::kSecureTrailer)};
  std::memcpy(x.bytes.data(), r, len);
  if (ctx != nullptr) {
    x.bytes[wire::kAuthType] = static_cast<unsigned char>(ctx->etype->type);
    status_t st = 1;
    ctx->etype->encrypt(ctx, as_pkt(x.bytes.data()), static_cast<long>(len), 0, x.bytes.data() + len, &st);
    FUZZ_CHECK(st == 0);
  } else {
    x.bytes.resize(len);
  }
  w->replies.push_back(x);
}

inline void report(const tr::ListenEvent& e, void* user) {
  if (e.kind == tr::ListenEventKind::kReceived) ++static_cast<World*>(user)->received;
}

// A request of the transfer, in local order.
inline Bytes request(const uuid_t& act, std::uint32_t seq, std::uint16_t opnum, std::uint16_t frag,
                     std::uint8_t flags, const unsigned char* body, std::size_t len, std::uint32_t cookie = 0) {
  Bytes b(wire::kHeaderSize + len + tr::kSecureTrailer);
  rpc__pkt_t* p = as_pkt(b.data());
  tr::set_header(p, rpc__request_ptype, act, seq, opnum, static_cast<std::uint16_t>(len));
  std::memcpy(wire::bytes(p) + wire::kDrep, rpc__local_drep_packed, 4);
  wire::set8(p, wire::kFlags, static_cast<std::uint8_t>(rpc__pf_frag | flags));
  wire::set16(p, wire::kFragnum, frag);
  wire::set32(p, wire::kServerBoot, cookie);
  if (len != 0) std::memcpy(wire::body(p), body, len);
  b.resize(wire::kHeaderSize + len);
  return b;
}

// Protects a request with the sender's session, as rpc__sendto would.
inline Bytes protect(Bytes b, secure__session_t* s) {
  const std::size_t len = b.size();
  b.resize(len + tr::kSecureTrailer);
  b[wire::kAuthType] = tr::kSecureType;
  status_t st = 1;
  protection()->encrypt(secure__context(s), as_pkt(b.data()), static_cast<long>(len), 0, b.data() + len, &st);
  FUZZ_CHECK(st == 0);
  return b;
}

// Opens a protected datagram, the first n bytes of *b, as rpc__recvfrom
// would: its context, or null (*ok false) when the protection drops it. An
// unprotected one comes as it is.
inline rpc__encr_ctx_t* open(Bytes* b, bool* ok, std::size_t n) {
  *ok = true;
  if ((*b)[wire::kAuthType] != tr::kSecureType) return nullptr;
  if (n < wire::kHeaderSize + tr::kSecureTrailer) {
    *ok = false;
    return nullptr;
  }
  status_t st = 1;
  rpc__encr_ctx_t* ctx = protection()->decrypt(as_pkt(b->data()), static_cast<long>(n - tr::kSecureTrailer), &st);
  *ok = st == 0;
  return *ok ? ctx : nullptr;
}
inline rpc__encr_ctx_t* open(Bytes* b, bool* ok) { return open(b, ok, b->size()); }

// Whether this step's datagrams go through the batch check
// (secure/batch_check.h) before the protection's decryption.
inline bool batch_ahead = false;

// Delivers a datagram to the core; false when the protection dropped it.
inline bool deliver(tr::ListenCore* core, Bytes b, const rpc__addr_t& from, std::int64_t now) {
  const std::size_t n = b.size();
  b.resize(n + 64);  // room the core may read past a short body without reaching beyond the block
  // As the listener's batched receive: checked ahead first, when the step says.
  if (batch_ahead) {
    rpc__pkt_t* p = as_pkt(b.data());
    sec::batch_check(&p, &n, 1);
  }
  bool ok = false;
  rpc__encr_ctx_t* ctx = open(&b, &ok, n);
  if (ok) core_take(core, as_pkt(b.data()), from, ctx, 0, now);
  sec::batch_check_end();
  return ok;
}

struct Keys {
  sec::KeyPair listener;
  sec::KeyPair alice;
  sec::KeyPair stranger;
};

inline void fixed_pair(sec::KeyPair* kp, unsigned char seed) {
  for (unsigned i = 0; i < sec::kDhLen; ++i) kp->priv[i] = static_cast<unsigned char>(seed + i);
  FUZZ_CHECK(sec::x25519_public(kp->priv, kp->pub));
}

// An initiation of a fresh activity *act from `from`'s keys, stamped
// seconds after 2^30 (the TAI64N of then).
inline Bytes initiation(const sec::KeyPair& from, const sec::KeyPair& listener, std::uint64_t seconds, uuid_t* act,
                        sec::Handshake* hs, std::uint64_t length = 1500) {
  uuid__gen(act);
  tr::SendSecure k{};
  k.local = from;
  std::memcpy(k.peer, listener.pub, sec::kDhLen);
  tr::AnnounceBody a{length, static_cast<std::uint16_t>(tr::kDefaultFragSize), 2, 6, "honest"};
  unsigned char plain[tr::kAnnounceFixedSize + tr::kMaxNameLen];
  const std::size_t n = tr::encode_announce(a, plain);
  std::uint8_t stamp[sec::kTai64nLen];
  sec::tai64n_from_unix((1ull << 30) + seconds, 0, stamp);
  unsigned char msg[512];
  const long m = tr::write_initiation_at(hs, k, *act, stamp, plain, n, msg, sizeof msg);
  FUZZ_CHECK(m > 0);
  Bytes b = request(*act, tr::kAnnounceCall, tr::kOpAnnounce, 0, rpc__pf_last_frag | tr::kFlagWantAck, msg,
                    static_cast<std::size_t>(m));
  b[wire::kAuthType] = tr::kHandshakeAuth;
  return b;
}

// The grant among the replies to the honest sender, if one came.
inline const Reply* grant_reply(const World& w) {
  for (const Reply& r : w.replies) {
    if (r.to_honest && r.bytes[wire::kPtype] == rpc__fack_ptype && r.bytes[wire::kAuthType] == tr::kHandshakeAuth) {
      return &r;
    }
  }
  return nullptr;
}

// A whole honest transfer of 1500 bytes, stamped `seconds`: the handshake,
// two protected fragments, the close, the protected response. Its
// protected datagrams are kept in *sent.
inline void honest_transfer(tr::ListenCore* core, World* w, const Keys& keys, std::uint64_t seconds,
                            std::int64_t now, std::vector<Bytes>* sent, Bytes* init) {
  w->replies.clear();
  uuid_t act;
  sec::Handshake hs{};
  *init = initiation(keys.alice, keys.listener, seconds, &act, &hs);
  FUZZ_CHECK(deliver(core, *init, w->honest, now));
  const Reply* g = grant_reply(*w);
  FUZZ_CHECK(g != nullptr);
  Bytes gb = g->bytes;
  rpc__pkt_t* gp = as_pkt(gb.data());
  const std::uint32_t cookie = wire::get32(gp, wire::kServerBoot);
  unsigned char payload[tr::kAckMaxSize];
  secure__session_t* session = nullptr;
  const long n = tr::read_grant(&hs, wire::body(gp), wire::body_len(gp), payload, sizeof payload, &session);
  FUZZ_CHECK(n > 0 && session != nullptr);
  tr::AckBody a{};
  FUZZ_CHECK(tr::decode_ack(payload, static_cast<std::size_t>(n), rpc__local_drep.int_char_rep, &a));
  FUZZ_CHECK(a.frag_size == tr::kDefaultFragSize && a.frags_per_call == 2);
  unsigned char body[1500];
  for (unsigned i = 0; i < sizeof body; ++i) body[i] = static_cast<unsigned char>(i * 7 + seconds);
  tr::BodyDigest md;
  tr::body_digest_init(&md);
  tr::body_digest_update(&md, body, sizeof body);
  tr::body_digest_final(&md);
  const std::size_t f0 = tr::kDefaultFragSize;
  sent->push_back(protect(request(act, 1, tr::kOpData, 0, 0, body, f0, cookie), session));
  sent->push_back(
      protect(request(act, 1, tr::kOpData, 1, rpc__pf_last_frag | tr::kFlagWantAck, body + f0, sizeof body - f0, cookie),
              session));
  tr::CloseBody c{sizeof body, {}};
  std::memcpy(c.digest, md.digest, 16);
  unsigned char cb[tr::kCloseBodySize];
  tr::encode_close(c, cb);
  sent->push_back(
      protect(request(act, 2, tr::kOpClose, 0, rpc__pf_last_frag | tr::kFlagWantAck, cb, sizeof cb, cookie), session));
  for (std::size_t i = sent->size() - 3; i < sent->size(); ++i) FUZZ_CHECK(deliver(core, (*sent)[i], w->honest, now));
  bool answered = false;
  for (Reply& r : w->replies) {
    if (!r.to_honest || r.bytes[wire::kPtype] != rpc__response_ptype) continue;
    bool ok = false;
    rpc__encr_ctx_t* ctx = open(&r.bytes, &ok);
    FUZZ_CHECK(ok && secure__session_of(ctx) == session);
    tr::ResponseBody resp{};
    rpc__pkt_t* rp = as_pkt(r.bytes.data());
    FUZZ_CHECK(tr::decode_response(wire::body(rp), wire::body_len(rp), rpc__local_drep.int_char_rep, &resp));
    FUZZ_CHECK(resp.length == sizeof body && std::memcmp(resp.digest, md.digest, 16) == 0);
    answered = true;
  }
  FUZZ_CHECK(answered);
  secure__close(session);
}

inline void run(Input& in) {
  static const bool registered = tr::register_secure() == 0;
  FUZZ_CHECK(registered);
  Keys keys;
  fixed_pair(&keys.listener, 1);
  fixed_pair(&keys.alice, 60);
  fixed_pair(&keys.stranger, 120);
  tr::AuthorizedKey authorized{};
  std::memcpy(authorized.key, keys.alice.pub, sec::kDhLen);
  tr::ListenSecure ls{keys.listener, &authorized, 1};
  World w;
  w.honest = address_of(kHonestIp, 4000);
  tr::ListenConfig c{};
  c.sink = tr::SinkTarget{tr::SinkMode::kDiscard, -1, nullptr};
  c.max_transfers = 3;
  c.max_call_bytes = 40 * 944;
  c.max_buffer_bytes = 160 * 944;
  c.report = report;
  c.user = &w;
  c.secure = &ls;
  tr::ListenCore* core = tr::core_create(c, 944, 64, capture, &w);
  FUZZ_CHECK(core != nullptr);
  std::int64_t now = kMs;
  std::vector<Bytes> sent;
  Bytes honest_init;
  std::uint64_t latest = 1000;  // the latest time stamp accepted, in seconds past the base
  honest_transfer(core, &w, keys, latest, now, &sent, &honest_init);
  while (in.left() > 0) {
    const std::uint8_t kind = in.byte();
    batch_ahead = (kind & 16) != 0;
    const rpc__addr_t hostile = address_of(kHostileIp, static_cast<std::uint16_t>(5000 + in.byte() % 4));
    w.replies.clear();
    const std::uint64_t handshakes = tr::core_summary(core).handshakes;
    const std::uint32_t active = tr::core_active(core);
    switch (kind % 8) {
      case 0: {  // an initiation of random bytes
        uuid_t act;
        uuid__gen(&act);
        unsigned char body[400];
        const std::size_t len = sec::kFirstMessageOverhead + sec::kTai64nLen + tr::kAnnounceFixedSize + in.byte();
        for (std::size_t i = 0; i < len; ++i) body[i] = in.byte();
        Bytes b = request(act, 0, tr::kOpAnnounce, 0, rpc__pf_last_frag | tr::kFlagWantAck, body, len);
        b[wire::kAuthType] = tr::kHandshakeAuth;
        deliver(core, b, hostile, now);
        FUZZ_CHECK(w.replies.empty());
        FUZZ_CHECK(tr::core_summary(core).handshakes == handshakes);
        break;
      }
      case 1: {  // a stranger's initiation, well made
        uuid_t act;
        sec::Handshake hs{};
        deliver(core, initiation(keys.stranger, keys.listener, latest + 1 + in.byte(), &act, &hs), hostile, now);
        sec::handshake_clear(&hs);
        FUZZ_CHECK(w.replies.empty());
        FUZZ_CHECK(tr::core_summary(core).handshakes == handshakes);
        break;
      }
      case 2: {  // the authorized key, a time stamp the input picks
        uuid_t act;
        sec::Handshake hs{};
        const std::uint64_t stamp = 1000 + in.u16() % 2000;
        deliver(core, initiation(keys.alice, keys.listener, stamp, &act, &hs), hostile, now);
        sec::handshake_clear(&hs);
        const bool granted = tr::core_summary(core).handshakes == handshakes + 1;
        FUZZ_CHECK(tr::core_summary(core).handshakes <= handshakes + 1);
        if (granted) {
          FUZZ_CHECK(stamp > latest);
          latest = stamp;
        }
        if (stamp <= latest && !granted) FUZZ_CHECK(tr::core_active(core) == active);
        break;
      }
      case 3: {  // a replay of an honest protected datagram: never opens
        const Bytes& old = sent[in.byte() % sent.size()];
        FUZZ_CHECK(!deliver(core, old, (kind & 8) != 0 ? w.honest : hostile, now));
        break;
      }
      case 4: {  // an altered copy: never opens (unless the change unprotects it)
        Bytes b = sent[in.byte() % sent.size()];
        const std::size_t at = in.u16() % b.size();
        b[at] = static_cast<unsigned char>(b[at] ^ (1 + in.byte() % 255));
        const bool opened = deliver(core, b, (kind & 8) != 0 ? w.honest : hostile, now);
        if (at != wire::kAuthType) FUZZ_CHECK(!opened);
        FUZZ_CHECK(tr::core_active(core) == active);
        break;
      }
      case 5:  // the honest initiation again: no new handshake
        deliver(core, honest_init, (kind & 8) != 0 ? w.honest : hostile, now);
        FUZZ_CHECK(tr::core_summary(core).handshakes == handshakes);
        break;
      case 6: {  // a plain announcement: refused, nothing opened
        uuid_t act;
        uuid__gen(&act);
        tr::AnnounceBody a{in.u16(), static_cast<std::uint16_t>(tr::kDefaultFragSize), 64, 0, ""};
        unsigned char body[tr::kAnnounceFixedSize];
        const std::size_t len = tr::encode_announce(a, body);
        deliver(core, request(act, 0, tr::kOpAnnounce, 0, rpc__pf_last_frag | tr::kFlagWantAck, body, len), hostile,
                now);
        FUZZ_CHECK(tr::core_active(core) == active);
        for (const Reply& r : w.replies) FUZZ_CHECK(r.bytes[wire::kPtype] == rpc__reject_ptype);
        break;
      }
      default:  // the clock moves
        now += (in.u16() % 4000) * kMs;
        tr::core_tick(core, now);
        break;
    }
  }
  // Long after, an honest sender is served as before, its time stamp past
  // every one the input could pick.
  latest = 5000;
  now += tr::kSessionIdleNs + tr::kLingerNs + 1;
  tr::core_tick(core, now);
  FUZZ_CHECK(tr::core_active(core) == 0);
  const int before = w.received;
  honest_transfer(core, &w, keys, latest + 1, now, &sent, &honest_init);
  FUZZ_CHECK(w.received == before + 1);
  tr::core_tick(core, now + tr::kSessionIdleNs + tr::kLingerNs + 1);
  FUZZ_CHECK(tr::core_active(core) == 0);
  FUZZ_CHECK(tr::core_buffered(core) == 0);
  tr::core_destroy(core);
  sodium_memzero(&keys, sizeof keys);
}

}  // namespace corvane::fuzz::secure_listener

#endif
