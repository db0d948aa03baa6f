/*
 * The datagram packet layer: the 80-byte packet header, sending and
 * receiving packets, packet buffers and fragments, periodic tasks, tracing,
 * and character-set conversion.
 *
 * Multi-byte header fields are in the byte order named by the header's drep
 * (the sender's). A received header is normalised to the local order by
 * acceptance; the library itself reads and writes header fields byte by byte
 * at their offsets, so a packet buffer may sit at any address.
 */
#ifndef CORVANE_RPC_UTIL_H
#define CORVANE_RPC_UTIL_H

#include <corvane/error.h>
#include <corvane/export.h>
#include <corvane/pfm.h>
#include <corvane/socket.h>
#include <corvane/uuid.h>
#include <stddef.h>
#include <stdint.h>

CORVANE_BEGIN_DECLS

/* ------------------------------------------------------------------------
 * Packet header and wire format
 * ------------------------------------------------------------------------ */

/* Packet types (header byte 1). */
#define rpc__request_ptype  0
#define rpc__ping_ptype     1
#define rpc__response_ptype 2
#define rpc__fault_ptype    3
#define rpc__working_ptype  4
#define rpc__nocall_ptype   5
#define rpc__reject_ptype   6
#define rpc__ack_ptype      7
#define rpc__quit_ptype     8
#define rpc__fack_ptype     9
#define rpc__quack_ptype    10
#define rpc__max_ptype      10

/* Flag bits of the header's flags byte that the packet layer interprets. */
#define rpc__pf_ext24     0x01 /* 24 further bytes follow the body, not counted in len */
#define rpc__pf_last_frag 0x02 /* last fragment of a fragmented body */
#define rpc__pf_frag      0x04 /* a fragment of a larger body */

#define rpc__pkt_hdr_size 80
#define rpc__version      4

/*
 * The header as it lies in the datagram. The natural layout of this record
 * has no padding and matches the wire offsets exactly; it is 4-byte aligned
 * when declared, but a received buffer need not be, so the library never
 * reads it through these members.
 */
typedef struct rpc__pkt_hdr_t {
    uint8_t rpc_vers;       /*  0: protocol version, 4 */
    uint8_t ptype;          /*  1: packet type 0-10 */
    uint8_t flags;          /*  2: rpc__pf_* bits; others carried unchanged */
    uint8_t flags2;         /*  3: not interpreted */
    uint8_t drep[4];        /*  4: data representation label of the sender */
    uuid_t object;          /*  8 */
    uuid_t if_id;           /* 24 */
    uuid_t actuid;          /* 40 */
    uint32_t server_boot;   /* 56 */
    uint32_t if_vers;       /* 60 */
    uint32_t seq;           /* 64 */
    uint16_t opnum;         /* 68 */
    uint16_t ihint;         /* 70 */
    uint16_t ahint;         /* 72 */
    uint16_t len;           /* 74: body length in bytes */
    uint16_t fragnum;       /* 76 */
    uint8_t auth_type;      /* 78: encryption type, 0 = none */
    uint8_t reserved;       /* 79: carried as the sender set it */
} rpc__pkt_hdr_t;

/* A packet: the header immediately followed by its body. A buffer of body
 * capacity n is rpc__pkt_hdr_size + n bytes. */
CORVANE_BEGIN_FLEXIBLE
typedef struct rpc__pkt_t {
    rpc__pkt_hdr_t hdr;
    uint8_t body[];
} rpc__pkt_t;
CORVANE_END_FLEXIBLE

/* Data representation label. Byte 0 holds int_rep in its high nibble
 * (0 big-endian, 1 little-endian) and char_rep in its low nibble (0 ASCII,
 * 1 EBCDIC); byte 1 holds float_rep (0 IEEE); bytes 2 and 3 are 0. */
typedef struct rpc__drep_t {
    uint8_t int_char_rep;
    uint8_t float_rep;
    uint8_t reserved[2];
} rpc__drep_t;

/* Counters of one packet type. */
typedef struct rpc__ptype_stats_t {
    uint32_t sent;
    uint32_t rcvd;
} rpc__ptype_stats_t;

typedef struct rpc__stats_t {
    uint32_t calls_out;       /* kept by users of the library */
    uint32_t calls_in;        /* kept by users of the library */
    uint32_t pkts_sent;
    uint32_t pkts_rcvd;
    rpc__ptype_stats_t ptype_stats[rpc__max_ptype + 1];
    uint32_t frag_resends;    /* kept by users of the library */
    uint32_t dup_frags_rcvd;
} rpc__stats_t;

/* Debug switches, all off at start; the library tests them each time. */
CORVANE_API extern unsigned char rpc__debug;   /* trace lines and header dumps */
CORVANE_API extern int rpc__max_debug;          /* packet log recording */
CORVANE_API extern rpc__stats_t rpc__stats;

/* The local data representation: first byte as header byte 4, and the four
 * bytes a send writes into header bytes 4-7. */
CORVANE_API extern const rpc__drep_t rpc__local_drep;
CORVANE_API extern const uint8_t rpc__local_drep_packed[4];

/* Name of a packet type; "BOGUS PACKET TYPE" outside 0-10. */
CORVANE_API const char *rpc__pkt_name(int ptype);

/* Reverses the byte order of the header's multi-byte fields in place: the
 * time_high and time_low of each UUID and the fields from offset 56 to 77.
 * The UUIDs' reserved fields, drep and the single bytes are left alone. */
CORVANE_API void rpc__swab_header(rpc__pkt_t *pkt);

/* Results of header acceptance (and the upper part of rpc__recvfrom's). */
#define rpc__unpack_bad_ptype 3
#define rpc__unpack_too_short 4
#define rpc__unpack_bad_vers  5
#define rpc__unpack_ok        6

/*
 * Accepts a received header: version 4, type 0-10, then normalisation to
 * the local byte order, then n (the bytes received) must hold 80 + len.
 * A datagram shorter than 80 bytes is rejected as too short before any
 * field beyond the bytes that arrived is looked at. Returns one of the
 * rpc__unpack_* codes and sets errno to EINVAL on rejection.
 */
CORVANE_API int rpc__unpack_hdr(rpc__pkt_t *pkt, long n);

/* printf-style trace to descriptor 2 in one write. The text is cut to 199
 * bytes; no newline is added. */
CORVANE_API void rpc__printf(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

/* Writes "(rpc) *** FATAL ERROR "message" at file\line ***" (the part of
 * file after its last '/') and aborts. */
CORVANE_API void rpc__die(const char *message, const char *file, int line)
#if defined(__GNUC__)
    __attribute__((noreturn))
#endif
    ;

/* ------------------------------------------------------------------------
 * Packet buffers and fragments
 * ------------------------------------------------------------------------ */

/* Heap exhaustion, raised as a fault by rpc__malloc. */
#define rpc__cant_malloc ((status_t)0x1C01001Au)

/* Set and cleared by users of the library while a call executes. */
CORVANE_API extern unsigned char rpc__executing_call;
/* Set by the alarm handler while periodic tasks run. */
CORVANE_API extern unsigned char rpc__in_interrupt;

/*
 * The packet layer's heap. Both hold faults back while the heap is touched.
 * rpc__malloc never returns null: a size of 0 is taken as 1, and an
 * exhausted heap raises the fault rpc__cant_malloc (pfm__signal), so a
 * caller that must clean up establishes a cleanup handler first.
 */
CORVANE_API void *rpc__malloc(unsigned size);
CORVANE_API void rpc__free(void *block);

/* A packet buffer of body capacity `capacity` (80 + capacity bytes),
 * uninitialised, from rpc__malloc; released with rpc__free_pkt. */
CORVANE_API rpc__pkt_t *rpc__alloc_pkt(unsigned capacity);
CORVANE_API void rpc__free_pkt(rpc__pkt_t *pkt);

/* A reference-counted packet, one heap block. The block is freed when the
 * last owner releases it; every fragment list holding it is an owner. */
CORVANE_BEGIN_FLEXIBLE
typedef struct rpc__linked_pkt_t {
    struct rpc__linked_pkt_t *next; /* next in the fragment list holding it */
    uint16_t refcnt;                /* owners; 1 when allocated */
    rpc__pkt_t pkt;                 /* followed by its body capacity */
} rpc__linked_pkt_t;
CORVANE_END_FLEXIBLE

/*
 * A linked packet of body capacity `capacity`, with next null and refcnt 1.
 * When src is not null, its first 80 + capacity bytes are copied in.
 * Raises rpc__cant_malloc like rpc__malloc.
 */
CORVANE_API rpc__linked_pkt_t *rpc__alloc_linked_pkt(const rpc__pkt_t *src, unsigned capacity);
/* Drops one reference; frees the block at the last. Releasing a packet that
 * has no reference left ends the process with a failed assertion. */
CORVANE_API void rpc__free_linked_pkt(rpc__linked_pkt_t *pkt);

/*
 * The fragments received of one body, owned by the caller. It holds
 * references to the packets (they are shared, not copied), in strictly
 * descending order of fragment number from head to tail. Empty when head is
 * null; start one with head = NULL and insert into it.
 */
typedef struct rpc__frag_list_t {
    rpc__linked_pkt_t *head; /* highest fragment number */
    rpc__linked_pkt_t *tail; /* lowest fragment number */
    uint32_t total_len;      /* sum of the fragments' body lengths */
    int16_t consec_frag;     /* largest n with fragments 0..n present, or -1 */
    int16_t last_frag;       /* number of the fragment flagged last, or -1 */
} rpc__frag_list_t;

/* The sender's blast control; the owner starts it with fack_history and
 * bad_facks 0. */
typedef struct rpc__blast_t {
    uint16_t pkts_per_blast; /* fragments per blast, never below 1 */
    uint16_t fack_history;   /* last 16 counted acknowledgements, newest in bit 0, 1 = bad */
    uint16_t bad_facks;      /* 1 bits in fack_history */
} rpc__blast_t;

/* Drops the list's reference to every fragment; head becomes null. */
CORVANE_API void rpc__free_frag_list(rpc__frag_list_t *list);

/*
 * Inserts the fragment pkt (header fields in host order) into list, which
 * then holds a reference to it. *complete becomes 1 when fragments 0 to the
 * one flagged last are all present (never for the first fragment of a
 * list). A fragment number already present sets *duplicate to 1, counts it
 * in rpc__stats.dup_frags_rcvd and leaves the list and pkt untouched: the
 * caller still owns its reference. Both outputs are otherwise 0.
 */
CORVANE_API void rpc__insert_in_frag_list(rpc__frag_list_t *list, rpc__linked_pkt_t *pkt,
                                          unsigned char *complete, unsigned char *duplicate);

/*
 * Joins a complete list into dst, which holds at least 80 + total_len
 * bytes: the header of the highest fragment with len 0 (the body length is
 * list->total_len, which may exceed the 16-bit len), then the bodies in
 * fragment order, each copied once. The list's references are dropped and
 * head becomes null; the other members keep their values.
 */
CORVANE_API void rpc__reassemble_frag_list(rpc__frag_list_t *list, rpc__pkt_t *dst);

/*
 * Cuts fragment k of size frag_size from src, whose body holds total_len
 * bytes, into dst: src's header with the fragment flag, fragnum k, len and,
 * for the last fragment, the last-fragment flag, then the fragment's body.
 * The caller keeps k * frag_size <= total_len. Returns 1 for the last
 * fragment, else 0.
 */
CORVANE_API unsigned char rpc__fill_frag(const rpc__pkt_t *src, uint32_t total_len, uint32_t k,
                                         uint32_t frag_size, rpc__pkt_t *dst);

/* Copies count bytes from src to dst; the blocks must not overlap. */
CORVANE_API void rpc__block_copy(const void *src, void *dst, unsigned count);

/* A status in body bytes 0-3, at any alignment: written in local byte
 * order, read in the order of the sender's drep (header byte 4). */
CORVANE_API void rpc__set_pkt_body_st(rpc__pkt_t *pkt, status_t status);
CORVANE_API void rpc__get_pkt_body_st(const rpc__pkt_t *pkt, status_t *status);

/* 1 for the termination faults "process quit", "process stop" and
 * "process interrupt" (0x00120010, 0x00120018, 0x0012001F), else 0. */
CORVANE_API unsigned char rpc__termination_fault(status_t status);

/*
 * Takes a fragment acknowledgement into account: rcvd is the fragment
 * number it reports (0xFFFF for none), curr the first fragment of the blast
 * it acknowledges. Returns 1 when the acknowledgement is behind the blast
 * and ignored, else 0; two bad acknowledgements among the last 16 counted
 * halve pkts_per_blast.
 */
CORVANE_API unsigned char rpc__process_fack(rpc__blast_t *blast, uint32_t rcvd, uint32_t curr);


/* ------------------------------------------------------------------------
 * Periodic tasks
 * ------------------------------------------------------------------------ */

/*
 * Registers proc to be called every `interval` seconds (0: every tick),
 * first at the first one-second tick at or after one interval from now. At
 * most five tasks may be registered at once; a sixth ends the process with
 * a failed assertion. name is not used. The first registration installs the
 * library's SIGALRM action (without restart: a system call interrupted by a
 * tick fails with EINTR) and starts a one-second alarm, saving the
 * process's own action and pending alarm.
 *
 * Tasks run inside the SIGALRM handler, on the interrupted stack, so they
 * may do only what is safe in a signal handler and must hold no object with
 * a non-trivial destructor. No tick runs tasks while faults are inhibited
 * (rpc__lock, the packet layer's heap). A fault raised in a task ends that
 * tick and passes on to the cleanup handler of the interrupted main line.
 */
CORVANE_API void rpc__periodically(void (*proc)(void), const char *name, uint32_t interval);

/*
 * Removes every registration of proc. Removing the last task stops the
 * alarm, unblocks SIGALRM and gives back the saved SIGALRM action and the
 * seconds the saved alarm had left when it was saved.
 */
CORVANE_API void rpc__stop_periodic(void (*proc)(void));

/* Enter and leave the packet layer's critical region (a fault-inhibited
 * region); they nest. */
CORVANE_API void rpc__lock(void);
CORVANE_API void rpc__unlock(void);


/* ------------------------------------------------------------------------
 * Datagram send and receive
 * ------------------------------------------------------------------------ */

/* An endpoint: a length in bytes, then a socket address record. */
typedef struct rpc__addr_t {
    uint32_t len;
    struct sockaddr sa;
} rpc__addr_t;

struct rpc__encr_ctx_t;
struct rpc__encr_type_t;

/*
 * Encrypts the len bytes of pkt (header, body and any 24-byte extension) in
 * place and writes the type's overhead bytes of trailer at trailer, which is
 * pkt plus len; seq is the packet's sequence number. Sets *st (0 success).
 * Called by rpc__sendto; a fault raised here unwinds through the library.
 */
typedef void (*rpc__encrypt_fn_t)(struct rpc__encr_ctx_t *ctx, rpc__pkt_t *pkt, long len,
                                  uint32_t seq, unsigned char *trailer, status_t *st);

/*
 * Decrypts the first len bytes of pkt in place (the datagram less its
 * trailer), sets *st (0 success) and returns the packet's encryption context
 * or NULL. Called by rpc__recvfrom only for a datagram that holds at least
 * its header's auth_type byte and its trailer, so len is never negative.
 */
typedef struct rpc__encr_ctx_t *(*rpc__decrypt_fn_t)(rpc__pkt_t *pkt, long len, status_t *st);

/* An encryption type, owned by whoever registers it; the registry keeps only
 * the pointer. */
typedef struct rpc__encr_type_t {
    int32_t type;       /* low 8 bits go into auth_type of packets sent */
    int32_t overhead;   /* trailer bytes that encrypt appends */
    rpc__encrypt_fn_t encrypt;
    void *unused1;      /* not used by the packet layer */
    void *unused2;      /* not used by the packet layer */
    rpc__decrypt_fn_t decrypt;
} rpc__encr_type_t;

/* An encryption context; everything after etype belongs to the type. */
typedef struct rpc__encr_ctx_t {
    rpc__encr_type_t *etype;
} rpc__encr_ctx_t;

/* rpc__register_encrtype: the type number is above 255. */
#define rpc__invalid_auth_type ((status_t)0x1C010019)

/* Results of rpc__recvfrom (3 to 6 are the rpc__unpack_* codes). */
#define rpc__recv_nothing     0 /* zero-length datagram, would block, or interrupted */
#define rpc__recv_failed      1 /* the receive failed; errno as the system left it */
#define rpc__recv_decrypt_bad 2 /* decryption failed; errno EINVAL */

/* Results of rpc__sendto. */
#define rpc__send_failed  0
#define rpc__send_ok      1
#define rpc__send_dropped 0xff /* dropped by the lossy simulation: counts as sent */

/* The registry of encryption types: NULL until the first registration, then
 * 256 entries indexed by auth_type, each NULL or a registered type. Never
 * released. */
CORVANE_API extern rpc__encr_type_t **rpc__encr_rgy;

/* Lossy-network simulation, off at start. When set, rpc__sendto drops one
 * send in ten, keeps a copy of one in ten in a 1024-byte stash and, one in
 * ten times, sends the stash again ahead of the packet. The decisions come
 * from rand(), which the library never seeds. */
CORVANE_API extern unsigned char rpc__lossy;

/*
 * Receives one datagram on socket s into pkt (size bytes) and the sender's
 * address into *from. When ctx_out is not NULL it is set to NULL, and a
 * packet whose auth_type names a registered type is decrypted in place, its
 * context stored in *ctx_out (also when decryption fails). Returns
 * rpc__recv_nothing (from untouched on a zero-length datagram),
 * rpc__recv_failed, rpc__recv_decrypt_bad, or an rpc__unpack_* code; on
 * rpc__unpack_ok the header is in local byte order and the packet counted in
 * rpc__stats. A datagram shorter than the trailer of its registered type is
 * rejected as rpc__unpack_too_short without decryption. Allocates nothing
 * beyond the packet log's slots.
 */
CORVANE_API int rpc__recvfrom(int s, rpc__pkt_t *pkt, size_t size, rpc__addr_t *from,
                              rpc__encr_ctx_t **ctx_out);

/*
 * Sends pkt on socket s to *to (address length 16): 80 + len bytes, 24 more
 * with rpc__pf_ext24, plus the trailer when ctx is given. Writes the local
 * drep into header bytes 4-7 and, with ctx, its type into auth_type, then
 * encrypts in place (pkt must have room for the trailer); an encryption
 * failure is raised as a fault with pfm__signal. A failed send is retried
 * once after clearing the socket's pending error; errno then holds the
 * pending error read after the retry. Returns rpc__send_ok (counted in
 * rpc__stats), rpc__send_failed or rpc__send_dropped.
 */
CORVANE_API unsigned char rpc__sendto(int s, rpc__pkt_t *pkt, rpc__addr_t *to, rpc__encr_ctx_t *ctx);

/* Registers etype as encryption type `type` (0-255), replacing any earlier
 * one. *st is 0, or rpc__invalid_auth_type (nothing changed) for a type above
 * 255. Creating the registry may raise the heap exhaustion fault. */
CORVANE_API void rpc__register_encrtype(uint32_t type, rpc__encr_type_t *etype, status_t *st);


/* ------------------------------------------------------------------------
 * Tracing and dumps
 * ------------------------------------------------------------------------ */

/* FILE, for rpc__dump_stats; included outside the C linkage block. */
CORVANE_END_DECLS
#include <stdio.h>
CORVANE_BEGIN_DECLS

/*
 * The text form of *uuid (see uuid__encode) in a static 37-byte buffer that
 * the next call overwrites. Not reentrant.
 */
CORVANE_API char *rpc__uuid_string(const uuid_t *uuid);

/*
 * Names a packet in trace lines: "<actuid text>, <seq>.<fragnum>", the
 * header read in local byte order, in a static 50-byte buffer that the next
 * call overwrites. A text longer than 49 characters is cut there and
 * terminated. Overwrites rpc__uuid_string's buffer too. Not reentrant.
 */
CORVANE_API char *rpc__act_seq_string(const rpc__pkt_t *pkt);

/*
 * Writes the packet log to descriptor 2, one write per line: a column
 * header, a line of 182 dashes, then one line per recorded packet from slot
 * 0 up to the first slot never used. "R" in the first column marks a
 * received packet, "*" in the second the newest entry; multi-byte fields
 * are shown as stored, in local byte order. The packet log records while
 * rpc__max_debug is non-zero; the send and receive paths feed it.
 */
CORVANE_API void rpc__dump_pkt_log(void);

/*
 * Writes the header of *pkt field by field to descriptor 2, 17 lines
 * through rpc__printf, the multi-byte fields read in local byte order.
 */
CORVANE_API void rpc__dump_pkt_hdr(const rpc__pkt_t *pkt);

/*
 * Writes length bytes from data to descriptor 2 in hex through rpc__printf:
 * rows of 16, each "oooo: " and then the bytes as "xx " with one more blank
 * after the eighth, rows separated by a newline, and a final newline (the
 * only output when length is 0 or negative).
 */
CORVANE_API void rpc__dump_raw_pkt(const void *data, int length);

/*
 * Writes rpc__stats to out with fprintf, 28 lines: calls out and in,
 * packets sent and then sent per type, packets received and then received
 * per type, fragment resends and duplicate fragments received.
 */
CORVANE_API void rpc__dump_stats(FILE *out);

/*
 * Prints prefix followed by the text of status (error__c_text, at most 99
 * characters) and a newline to standard output, and flushes it.
 */
CORVANE_API void rpc__status_print(const char *prefix, status_t status);

/* ------------------------------------------------------------------------
 * Character-set conversion
 * ------------------------------------------------------------------------ */

/*
 * EBCDIC byte of each ASCII code 0-127, all 128 different. There is no
 * entry for 128-255: rpc__cvt_string turns such a byte into 0x3F, EBCDIC's
 * substitute character.
 */
CORVANE_API extern const unsigned char rpc__ascii_to_ebcdic[128];

/*
 * ASCII byte of each EBCDIC byte. Not the inverse of rpc__ascii_to_ebcdic:
 * EBCDIC 0x00 gives a blank, 0x25 (line feed) gives '?', 0x30, 0x31, 0x33
 * and 0x3E give 0, and no entry yields 0x0A, 0x1D, 0x1F or 0x7F; bytes
 * without a counterpart give '?' (0x3F).
 */
CORVANE_API extern const unsigned char rpc__ebcdic_to_ascii[256];

/*
 * Copies the terminated string src into dst, from the character
 * representation of src_drep into that of dst_drep. Each label is 4 bytes
 * laid out as header bytes 4-7 (a header's drep, rpc__local_drep or
 * rpc__local_drep_packed); only char_rep, the low nibble of its first
 * byte, is read: 0 is ASCII, anything else EBCDIC.
 *
 * When both are ASCII or both EBCDIC (char_rep values 1 and 2 are both
 * EBCDIC) the string is copied as it is. Otherwise each byte goes
 * through rpc__ebcdic_to_ascii (to ASCII) or rpc__ascii_to_ebcdic (to
 * EBCDIC; 128-255 become 0x3F) until a byte that is or becomes zero, which
 * is stored as zero and ends the string: a source zero always does, and to
 * ASCII so do EBCDIC 0x30, 0x31, 0x33 and 0x3E. dst must hold as many bytes
 * as src with its terminator; the two must not overlap.
 */
CORVANE_API void rpc__cvt_string(const void *src_drep, const void *dst_drep, const char *src, char *dst);

CORVANE_END_DECLS

#ifdef __cplusplus
static_assert(sizeof(rpc__pkt_hdr_t) == 80, "header is 80 bytes");
static_assert(offsetof(rpc__pkt_hdr_t, drep) == 4, "drep offset");
static_assert(offsetof(rpc__pkt_hdr_t, object) == 8, "object offset");
static_assert(offsetof(rpc__pkt_hdr_t, if_id) == 24, "if_id offset");
static_assert(offsetof(rpc__pkt_hdr_t, actuid) == 40, "actuid offset");
static_assert(offsetof(rpc__pkt_hdr_t, server_boot) == 56, "server_boot offset");
static_assert(offsetof(rpc__pkt_hdr_t, if_vers) == 60, "if_vers offset");
static_assert(offsetof(rpc__pkt_hdr_t, seq) == 64, "seq offset");
static_assert(offsetof(rpc__pkt_hdr_t, opnum) == 68, "opnum offset");
static_assert(offsetof(rpc__pkt_hdr_t, ihint) == 70, "ihint offset");
static_assert(offsetof(rpc__pkt_hdr_t, ahint) == 72, "ahint offset");
static_assert(offsetof(rpc__pkt_hdr_t, len) == 74, "len offset");
static_assert(offsetof(rpc__pkt_hdr_t, fragnum) == 76, "fragnum offset");
static_assert(offsetof(rpc__pkt_hdr_t, auth_type) == 78, "auth_type offset");
static_assert(offsetof(rpc__pkt_hdr_t, reserved) == 79, "reserved offset");
static_assert(offsetof(rpc__pkt_t, body) == 80, "body follows the header");
static_assert(sizeof(rpc__stats_t) == 4 * 4 + 11 * 8 + 2 * 4, "stats layout");
#else
_Static_assert(sizeof(rpc__pkt_hdr_t) == 80, "header is 80 bytes");
_Static_assert(offsetof(rpc__pkt_hdr_t, len) == 74, "len offset");
#endif

#endif
