/*
 * UUIDs: 16-byte identifiers made of a 4-microsecond time stamp and the
 * generating host's network identity.
 *
 * Every operation here except uuid__gen uses only its arguments and the
 * constant uuid__nil: none allocates, keeps state or fails other than as
 * stated, and all may be called from a signal handler.
 */
#ifndef CORVANE_UUID_H
#define CORVANE_UUID_H

#include <corvane/error.h>
#include <corvane/export.h>
#include <stddef.h>
#include <stdint.h>

CORVANE_BEGIN_DECLS

/* In memory the integer fields are in host order; the byte form (used for
 * comparison, hashing and the last-identifier file) stores them most
 * significant byte first. */
typedef struct uuid_t {
    uint32_t time_high;   /* high part of the time stamp */
    uint16_t time_low;    /* low part of the time stamp */
    uint16_t reserved;    /* 0 in generated and decoded records */
    uint8_t family;       /* low byte of the host identity's address family */
    uint8_t host_part[7]; /* host identity, zero-filled after its length */
} uuid_t;

/* The 36 characters of the text form and a terminator. */
#define uuid__text_size 37

/* 16 zero bytes. */
CORVANE_API extern const uuid_t uuid__nil;

/*
 * Writes the text form of *uuid and a terminator into text, which must hold
 * uuid__text_size bytes: time_high and time_low as 12 lower-case hex digits,
 * then family and the seven host_part bytes as eight groups ".xx". The
 * reserved field is not part of the text.
 */
CORVANE_API void uuid__encode(const uuid_t *uuid, char *text);

/*
 * Parses a text form. The text is read as ten hex numbers: up to 8 digits
 * (time_high), up to 4 digits (time_low), then eight groups of a '.' and up
 * to 2 digits (family, host_part). Blanks, tabs, newlines, vertical tabs,
 * form feeds and carriage returns before a number are skipped; a number is
 * hex digits only (either case: no sign, no "0x"), at least one; whatever
 * follows the last group is ignored.
 *
 * On success *uuid gets the ten values and reserved 0, and *status is 0.
 * Otherwise *status is 0xFFFFFFFF and *uuid is left as it was. text must be
 * a terminated string.
 */
CORVANE_API void uuid__decode(const char *text, uuid_t *uuid, status_t *status);

/* 1 when all 16 bytes of *a and *b are equal, else 0. */
CORVANE_API int uuid__equal(const uuid_t *a, const uuid_t *b);

/*
 * Orders over the byte form: time_high, time_low, reserved, family, then the
 * host_part bytes. Returns 0 when equal, else the difference (0-255 each) of
 * the first differing bytes, a's minus b's.
 */
CORVANE_API int uuid__cmp(const uuid_t *a, const uuid_t *b);

/*
 * A hash of the byte form in 0 .. modulus - 1: the four big-endian 32-bit
 * words XORed together, folded to 16 bits, modulo modulus. modulus must not
 * be 0. uuid__nil hashes to 0.
 */
CORVANE_API unsigned uuid__hash(const uuid_t *uuid, unsigned modulus);

/*
 * Generates a new UUID into *uuid: a time stamp from the wall clock in ticks
 * of 4 microseconds since 1980-01-01 00:00:00 UTC (time_high the tick count
 * divided by 65535, time_low the tick within the second modulo 65536) and the
 * host's network family and identity, asked of the socket layer once per
 * process. Stamps wrap every 2^32 x 65535 ticks (about 35.7 years; the last
 * wrap was on 2015-09-05).
 *
 * Stamps are kept strictly increasing across all processes of the host
 * through the file "/tmp/last_uuid" (mode 0666, shared by every user; held
 * under an exclusive lock while it is read and rewritten). The file is never
 * used through a link nor when it is not a regular file; when it cannot be
 * used, stamps increase within the process only. Reports no status. Not
 * reentrant: one thread of a process at a time.
 */
CORVANE_API void uuid__gen(uuid_t *uuid);

CORVANE_END_DECLS

#ifdef __cplusplus
static_assert(sizeof(uuid_t) == 16, "uuid_t is 16 bytes");
static_assert(offsetof(uuid_t, time_high) == 0, "time_high offset");
static_assert(offsetof(uuid_t, time_low) == 4, "time_low offset");
static_assert(offsetof(uuid_t, reserved) == 6, "reserved offset");
static_assert(offsetof(uuid_t, family) == 8, "family offset");
static_assert(offsetof(uuid_t, host_part) == 9, "host_part offset");
#else
_Static_assert(sizeof(uuid_t) == 16, "uuid_t is 16 bytes");
_Static_assert(offsetof(uuid_t, time_low) == 4, "time_low offset");
_Static_assert(offsetof(uuid_t, reserved) == 6, "reserved offset");
_Static_assert(offsetof(uuid_t, family) == 8, "family offset");
_Static_assert(offsetof(uuid_t, host_part) == 9, "host_part offset");
#endif

#endif
