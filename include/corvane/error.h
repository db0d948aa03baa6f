/*
 * Status codes and their texts.
 *
 * A status code is an unsigned 32-bit value: 0 is success; bit 31 is a
 * failure flag, bits 24-30 name the subsystem, bits 16-23 the module and
 * bits 0-15 the condition. Texts come from a constant database compiled into
 * the library; every operation here except error__find_text uses only its
 * arguments and that data, allocates nothing, and may be called from a
 * signal handler.
 */
#ifndef CORVANE_ERROR_H
#define CORVANE_ERROR_H

#include <corvane/export.h>
#include <stdint.h>

CORVANE_BEGIN_DECLS

typedef uint32_t status_t;

/*
 * Fills the three buffers with the subsystem, module and code texts of
 * *status, each cut to at most size - 1 characters and terminated. A level
 * without a text, and every level below it, yields "". Every size must be at
 * least 1.
 */
CORVANE_API void error__c_get_text(const status_t *status,
                                   char *subsys_text, unsigned subsys_size,
                                   char *module_text, unsigned module_size,
                                   char *code_text, unsigned code_size);

/*
 * Writes one line describing *status into buffer (no newline), cut to
 * buffer_size - 1 characters, and returns buffer. buffer_size must be at
 * least 1.
 */
CORVANE_API char *error__c_text(const status_t *status, char *buffer, unsigned buffer_size);

/*
 * Looks *status up into a static area of three 100-byte slots and returns
 * the slots and the texts' lengths. The results stay valid until the next
 * call. Not reentrant.
 */
CORVANE_API void error__find_text(const status_t *status,
                                  char **subsys_text, short *subsys_len,
                                  char **module_text, short *module_len,
                                  char **code_text, short *code_len);

/* The static area behind error__find_text. */
CORVANE_API extern char error__find_text_static[300];

/*
 * Copies src into dst up to its terminator or size - 1 characters, then
 * terminates dst. size must be at least 1.
 */
CORVANE_API void xstrcpy(char *dst, const char *src, unsigned size);

CORVANE_END_DECLS

#endif
