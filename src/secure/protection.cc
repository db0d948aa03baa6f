// The packet-protection encryption type: encrypt and decrypt as the packet
// layer calls them, and the sessions' public interface.
#include <corvane/secure.h>
#include <sodium.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "rpc_util/wire.h"
#include "secure/batch_check.h"
#include "secure/noise_cipher.h"
#include "secure/open_ahead.h"
#include "secure/session_internal.h"
#include "secure/sodium_ready.h"

namespace wire = corvane::rpc::wire;

namespace corvane::secure {
namespace {

static_assert(kTagAt + kTagLen == secure__trailer_len, "index, counter and tag fill the trailer");
constexpr char kIndexText[] = "corvane packet index";

void encrypt(rpc__encr_ctx_t* ctx, rpc__pkt_t* pkt, long len, std::uint32_t seq, unsigned char* trailer,
             status_t* st);
rpc__encr_ctx_t* decrypt(rpc__pkt_t* pkt, long len, status_t* st);

secure__session_t* session_of(rpc__encr_ctx_t* ctx) {
  // ctx is the first member of a standard-layout record.
  return reinterpret_cast<secure__session_t*>(ctx);
}

void encrypt(rpc__encr_ctx_t* ctx, rpc__pkt_t* pkt, long len, std::uint32_t, unsigned char* trailer,
             status_t* st) {
  // A fault may unwind through here: no objects with destructors.
  secure__session_t* s = session_of(ctx);
  if (len < static_cast<long>(wire::kHeaderSize)) {
    *st = secure__bad_packet;
    return;
  }
  if (s->send_counter == kNonceSpent) {
    *st = secure__exhausted;
    return;
  }
  const std::uint64_t counter = s->send_counter++;
  bytes::store32_le(trailer + kIndexAt, s->send_index);
  bytes::store64_le(trailer + kCounterAt, counter);
  std::uint8_t nonce[kNonceLen];
  chachapoly_nonce(counter, nonce);
  unsigned char* body = wire::bytes(pkt) + wire::kHeaderSize;
  const std::size_t body_len = static_cast<std::size_t>(len) - wire::kHeaderSize;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(body, trailer + kTagAt, nullptr, body, body_len,
                                                     wire::bytes(pkt), wire::kHeaderSize, nullptr, nonce,
                                                     s->send_key);
  *st = 0;
}

struct Incoming {
  rpc__pkt_t* pkt;
  std::size_t body_len;
  std::uint64_t counter;
  const unsigned char* tag;
  bool shared_index;  // more than one session has the index: check before decrypting
  status_t why;       // the reason of the last refusal
};

// Tries one session with the index: true when it took the packet.
bool try_session(secure__session_t* s, void* arg) {
  auto* in = static_cast<Incoming*>(arg);
  if (!replay_fresh(s->window, in->counter)) {
    in->why = secure__replayed;
    return false;
  }
  std::uint8_t nonce[kNonceLen];
  chachapoly_nonce(in->counter, nonce);
  unsigned char* header = wire::bytes(in->pkt);
  unsigned char* body = header + wire::kHeaderSize;
  // A null output only checks the tag: the body stays for the next session
  // with the index, or, for a session that defers, for secure__open_body.
  unsigned char* out = in->shared_index || s->defer_bodies ? nullptr : body;
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, body, in->body_len, in->tag, header,
                                                         wire::kHeaderSize, nonce, s->recv_key) != 0) {
    in->why = secure__bad_packet;
    return false;
  }
  if (out == nullptr && !s->defer_bodies) {
    crypto_stream_chacha20_ietf_xor_ic(body, body, in->body_len, nonce, 1, s->recv_key);
  }
  replay_accept(&s->window, in->counter);
  if (s->defer_bodies) ahead_note(in->pkt, s, in->counter, in->body_len);
  return true;
}

// A packet the batch checked for s and found good (batch_check.h): only
// the window is left to keep.
rpc__encr_ctx_t* accept_checked(secure__session_t* s, const rpc__pkt_t* pkt, std::uint64_t counter, status_t* st) {
  if (!replay_fresh(s->window, counter)) {
    batch_drop(pkt);
    *st = secure__replayed;
    return nullptr;
  }
  replay_accept(&s->window, counter);
  if (s->defer_bodies) {
    batch_keep(pkt);
  } else {
    batch_drop(pkt);
  }
  *st = 0;
  return &s->ctx;
}

rpc__encr_ctx_t* decrypt(rpc__pkt_t* pkt, long len, status_t* st) {
  // A fault may unwind through here: no objects with destructors.
  *st = secure__bad_packet;
  // Whatever the buffer held before is gone.
  ahead_forget(pkt);
  // The header's length must end exactly where the trailer starts.
  const bool framed =
      len >= static_cast<long>(wire::kHeaderSize) && declared_length(pkt) == static_cast<std::uint64_t>(len);
  const unsigned char* trailer = framed ? wire::bytes(pkt) + len : nullptr;
  secure__session_t* checked = nullptr;
  const Noted noted = batch_take(pkt, len, trailer, &checked);
  if (!framed || noted == Noted::kBad) return nullptr;
  const std::uint32_t index = bytes::load32_le(trailer + kIndexAt);
  Incoming in = {pkt, static_cast<std::size_t>(len) - wire::kHeaderSize, bytes::load64_le(trailer + kCounterAt),
                 trailer + kTagAt, table_count(index) > 1, secure__unknown_session};
  if (noted == Noted::kGood) return accept_checked(checked, pkt, in.counter, st);
  if (in.counter == kNonceSpent) return nullptr;
  secure__session_t* s = table_find(index, try_session, &in);
  if (s == nullptr) {
    *st = in.why;
    return nullptr;
  }
  *st = 0;
  return &s->ctx;
}

}  // namespace

std::uint64_t declared_length(const rpc__pkt_t* pkt) {
  const std::uint16_t body = wire::sent_body_len(pkt);
  const bool ext = (wire::get8(pkt, wire::kFlags) & rpc__pf_ext24) != 0;
  return wire::kHeaderSize + std::uint64_t{body} + (ext ? kExtensionBytes : 0);
}

rpc__encr_type_t g_type = {0, secure__trailer_len, encrypt, nullptr, nullptr, decrypt};
rpc__encr_type_t g_sealed_type = {0, secure__trailer_len, sealed_encrypt, nullptr, nullptr, decrypt};

std::uint32_t index_of_key(const std::uint8_t key[secure__key_len]) {
  unsigned char out[crypto_generichash_blake2b_BYTES_MIN];
  crypto_generichash_blake2b(out, sizeof out, reinterpret_cast<const unsigned char*>(kIndexText),
                             sizeof kIndexText - 1, key, secure__key_len);
  return bytes::load32_le(out);
}

}  // namespace corvane::secure

void secure__register(uint32_t type, status_t* st) {
  if (type == 0 || type > 255) {
    *st = rpc__invalid_auth_type;
    return;
  }
  corvane::secure::g_type.type = static_cast<std::int32_t>(type);
  corvane::secure::g_sealed_type.type = static_cast<std::int32_t>(type);
  rpc__register_encrtype(type, &corvane::secure::g_type, st);
}

secure__session_t* secure__open(const unsigned char* send_key, const unsigned char* recv_key, status_t* st) {
  namespace secure = corvane::secure;
  if (!secure::sodium_ready()) {
    *st = secure__no_memory;
    return nullptr;
  }
  // Packets of a session must name the type, or no receiver would open them.
  if (secure::g_type.type == 0) {
    *st = rpc__invalid_auth_type;
    return nullptr;
  }
  auto* s = static_cast<secure__session_t*>(std::calloc(1, sizeof(secure__session_t)));
  if (s == nullptr) {
    *st = secure__no_memory;
    return nullptr;
  }
  s->ctx.etype = &secure::g_type;
  s->sealed_ctx.etype = &secure::g_sealed_type;
  std::memcpy(s->send_key, send_key, secure__key_len);
  std::memcpy(s->recv_key, recv_key, secure__key_len);
  s->send_index = secure::index_of_key(s->send_key);
  s->recv_index = secure::index_of_key(s->recv_key);
  if (!secure::table_insert(s)) {
    sodium_memzero(s, sizeof *s);
    std::free(s);
    *st = secure__no_memory;
    return nullptr;
  }
  *st = 0;
  return s;
}

rpc__encr_ctx_t* secure__context(secure__session_t* session) { return &session->ctx; }

rpc__encr_ctx_t* secure__sealed_context(secure__session_t* session) { return &session->sealed_ctx; }

secure__session_t* secure__session_of(rpc__encr_ctx_t* ctx) {
  if (ctx == nullptr) return nullptr;
  if (ctx->etype == &corvane::secure::g_type) return corvane::secure::session_of(ctx);
  if (ctx->etype == &corvane::secure::g_sealed_type) {
    return reinterpret_cast<secure__session_t*>(reinterpret_cast<unsigned char*>(ctx) -
                                                offsetof(secure__session_t, sealed_ctx));
  }
  return nullptr;
}

void secure__close(secure__session_t* session) {
  if (session == nullptr) return;
  corvane::secure::table_remove(session);
  corvane::secure::ahead_forget_session(session);
  corvane::secure::batch_forget_session(session);
  sodium_memzero(session, sizeof *session);
  std::free(session);
}
