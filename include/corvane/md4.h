/*
 * The MD4 message digest, computed incrementally.
 *
 * MD4Init starts a message, MD4Update adds bytes to it (any number of calls,
 * of any length including 0), MD4Final finishes it and leaves the 16-byte
 * digest in the context's digest field. The context belongs to the caller
 * and holds everything: the functions keep no other state and are reentrant
 * for different contexts.
 */
#ifndef CORVANE_MD4_H
#define CORVANE_MD4_H

#include <corvane/export.h>
#include <stdint.h>

CORVANE_BEGIN_DECLS

typedef struct MD4Context {
    uint32_t count[2];          /* message bits processed mod 2^64, low word first */
    uint32_t state[4];          /* chaining values A, B, C, D */
    unsigned char buffer[64];   /* bytes of the incomplete block: (count[0] / 8) % 64 of them */
    unsigned char digest[16];   /* the digest, valid after MD4Final */
} MD4Context;

/* Sets the bit count to 0 and the chaining values to their initial values.
 * The buffer and the digest are not touched. */
CORVANE_API void MD4Init(MD4Context *context);

/* Adds len bytes at input to the message. input may be null when len is 0. */
CORVANE_API void MD4Update(MD4Context *context, const unsigned char *input, uint32_t len);

/* Pads the message, stores its digest in context->digest and leaves the
 * context holding the final state; MD4Init starts a new message. */
CORVANE_API void MD4Final(MD4Context *context);

CORVANE_END_DECLS

#endif
