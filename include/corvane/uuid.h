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

CORVANE_END_DECLS

#ifdef __cplusplus
static_assert(sizeof(uuid_t) == 16, "uuid_t is 16 bytes");
static_assert(offsetof(uuid_t, family) == 8, "family offset");
static_assert(offsetof(uuid_t, host_part) == 9, "host_part offset");
#else
_Static_assert(sizeof(uuid_t) == 16, "uuid_t is 16 bytes");
#endif

#endif
