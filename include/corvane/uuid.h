/*
 * UUIDs: 16-byte identifiers made of a 4-microsecond time stamp and the
 * generating host's network identity.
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
    uint32_t time_high;
    uint16_t time_low;
    uint16_t reserved;
    uint8_t family;
    uint8_t host_part[7];
} uuid_t;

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
static_assert(offsetof(uuid_t, family) == 8, "family offset");
static_assert(offsetof(uuid_t, host_part) == 9, "host_part offset");
#else
_Static_assert(sizeof(uuid_t) == 16, "uuid_t is 16 bytes");
#endif

#endif
