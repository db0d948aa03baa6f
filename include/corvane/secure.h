/*
 * Packet protection: an encryption type of the packet layer that encrypts
 * and authenticates every packet with a session's keys.
 *
 * A session holds two 32-byte keys, one a direction, such as the two keys
 * that a Noise handshake's Split gives each end. Packets sent with the
 * session's context (secure__context, passed to rpc__sendto) keep their
 * 80-byte header in the clear, authenticated as associated data; the body
 * (and any 24-byte extension) is encrypted in place with ChaCha20-Poly1305
 * (IETF), and a trailer of secure__trailer_len bytes follows:
 *
 *   0  u32  receiver index, little-endian: the session the packet is for,
 *           the first 4 bytes of BLAKE2b keyed with the sending key over
 *           the text "corvane packet index" (both ends compute it)
 *   4  u64  counter, little-endian: 0, 1, 2, ... per sending key; the AEAD
 *           nonce is 4 zero bytes and the counter
 *  12  16   the Poly1305 tag
 *
 * A counter is never used twice under one key: a packet sent again is a new
 * packet with the next counter, and a session whose counter is spent
 * refuses to send (secure__exhausted, raised as a fault by rpc__sendto).
 *
 * On receipt rpc__recvfrom finds the session by the receiver index among
 * the open sessions of the process, drops a packet whose counter that
 * session has accepted before or that lies secure__replay_window or more
 * below the highest it accepted, then checks the tag; only an authentic
 * packet moves the window. Such a packet comes back decrypted, with the
 * session's context in *ctx_out (secure__session_of turns it back into the
 * session). Anything else - no session, a replay, a bad tag, a datagram
 * whose header length does not end where the trailer starts - is
 * rpc__recv_decrypt_bad, with *ctx_out NULL.
 *
 * Two fast paths save a copy of the body at each end, and leave the packets
 * on the wire exactly as above:
 *
 * - Sealing: a sender that builds a packet from bytes held elsewhere (a
 *   fragment of a larger buffer) gives secure__seal the packet with its
 *   final header and the body's bytes where they lie; the ciphertext, as
 *   rpc__sendto would have made it in place, is written into the packet,
 *   and the trailer after it. The packet then goes with the session's
 *   sealed context (secure__sealed_context), which sends a sealed packet as
 *   it is, once: a packet it was not given sealed, sealed for another
 *   length, or already sent is refused (secure__bad_packet, raised as a
 *   fault by rpc__sendto) and nothing leaves. Nothing may change the packet
 *   between its sealing and its send; a packet sent again is sealed again,
 *   with a new counter.
 * - Deferred bodies: a session given secure__defer_bodies checks each
 *   received packet (the tag, the replay window) as above but leaves its
 *   body enciphered; secure__open_body then deciphers it into the place the
 *   receiver wants it. Only a receiver that opens every body it reads this
 *   way may ask for it.
 *
 * Single-threaded like the packet layer. The sessions and their lookup are
 * process-wide; closing a session erases its keys.
 */
#ifndef CORVANE_SECURE_H
#define CORVANE_SECURE_H

#include <corvane/export.h>
#include <corvane/rpc_util.h>
#include <stdint.h>

CORVANE_BEGIN_DECLS

#define secure__key_len 32
#define secure__trailer_len 28
/* Counters this far below the highest accepted one, and further, are
 * refused. */
#define secure__replay_window 4032

/* Statuses (their texts come from the status text database). */
#define secure__bad_packet       ((status_t)0x1C070029) /* bad tag or malformed packet */
#define secure__replayed         ((status_t)0x1C07002A) /* counter seen before or too old */
#define secure__unknown_session  ((status_t)0x1C010018) /* no open session has the index */
#define secure__exhausted        ((status_t)0x1C070003) /* the sending counter is spent */
#define secure__no_memory        ((status_t)0x1C0A0004)

typedef struct secure__session_t secure__session_t;

/*
 * Registers the packet protection as encryption type `type` (1-255) with
 * rpc__register_encrtype; packets then carry that number in auth_type.
 * *st is 0, or rpc__invalid_auth_type for 0 or a number above 255. May be
 * called again with another number, which every session then uses.
 */
CORVANE_API void secure__register(uint32_t type, status_t *st);

/*
 * Opens a session that sends with send_key and receives with recv_key (32
 * bytes each; the peer's session has them the other way round). The keys are
 * copied: the caller erases its own copies. Returns the session with *st 0;
 * NULL with *st rpc__invalid_auth_type before secure__register, or
 * secure__no_memory when memory runs out.
 */
CORVANE_API secure__session_t *secure__open(const unsigned char *send_key, const unsigned char *recv_key,
                                            status_t *st);

/* The context to pass to rpc__sendto; it lives as long as the session. */
CORVANE_API rpc__encr_ctx_t *secure__context(secure__session_t *session);

/*
 * Seals pkt for its send with secure__sealed_context(session): stamps the
 * header's auth_type and drep as rpc__sendto does (the header must be
 * otherwise final), takes the next counter, and writes into pkt the
 * ciphertext of the body read from `body` (the header's length in bytes,
 * and the 24-byte extension first when the header flags one) and the
 * trailer. pkt needs room for the trailer; body may be pkt's own body.
 * *st is 0, or secure__exhausted when the counter is spent (then nothing
 * is written). Up to 64 packets may wait sealed at once; sealing more
 * forgets the oldest, whose send is then refused.
 */
CORVANE_API void secure__seal(secure__session_t *session, rpc__pkt_t *pkt, const unsigned char *body,
                              status_t *st);

/* The context to pass to rpc__sendto for packets secure__seal sealed; it
 * lives as long as the session. */
CORVANE_API rpc__encr_ctx_t *secure__sealed_context(secure__session_t *session);

/* The session whose context ctx is (as rpc__recvfrom returns it, or
 * secure__sealed_context's), or NULL for NULL or any other encryption
 * type's context. */
CORVANE_API secure__session_t *secure__session_of(rpc__encr_ctx_t *ctx);

/* From now on the session's received packets come back checked with their
 * bodies still enciphered, for secure__open_body. */
CORVANE_API void secure__defer_bodies(secure__session_t *session);

/*
 * Writes the first n bytes of the body of pkt, a packet rpc__recvfrom
 * accepted with context ctx, into dst (n at most the header's length):
 * deciphered for a session that defers its bodies, else copied. ctx must be
 * the context rpc__recvfrom gave with pkt, and pkt as it came back.
 */
CORVANE_API void secure__open_body(rpc__encr_ctx_t *ctx, const rpc__pkt_t *pkt, unsigned long n,
                                   unsigned char *dst);

/* Erases the session's keys and state and frees it; its context is then
 * gone, and packets for it are refused. NULL is accepted. */
CORVANE_API void secure__close(secure__session_t *session);

CORVANE_END_DECLS

#endif
