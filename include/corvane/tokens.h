/*
 * Tokens enclosed between two occurrences of one delimiter byte, as quoted
 * strings are enclosed in quotation marks: "one" "two", "three".
 *
 * Text outside delimiter pairs is passed over; a token cannot hold its
 * delimiter; two delimiters in a row enclose an empty token. Nothing here
 * keeps state, allocates or prints.
 *
 * The token buffer is the caller's buffer of size bytes. With size >= 1 it
 * always receives a terminated text, of at most size - 1 token characters.
 * With size <= 0 (buffer may then be null) the token is passed over
 * without being stored.
 */
#ifndef CORVANE_TOKENS_H
#define CORVANE_TOKENS_H

#include <corvane/export.h>
#include <stdint.h>

CORVANE_BEGIN_DECLS

/*
 * Reads the first token of text (not null) into buffer. Returns a pointer
 * into text just past the token's closing delimiter, the place to continue
 * from, or null when text holds no opening delimiter, the token is not
 * closed, or the token is longer than size - 1 characters; the buffer then
 * holds, terminated, what was stored so far.
 */
CORVANE_API char *get_first_delimited_token_in_string(const char *text, int delimiter,
                                                      char *buffer, int size);

/*
 * Reads the token with the given index (from 0; a negative index reads the
 * first) into buffer and returns what get_first_delimited_token_in_string
 * returns for it. A null text, or a text with fewer tokens before the
 * index, gives null and leaves the buffer untouched.
 */
CORVANE_API char *get_delimited_token_in_string(const char *text, int16_t index, int delimiter,
                                                char *buffer, int size);

/*
 * The number of complete delimiter pairs in text: the count of delimiter
 * bytes halved, rounded down. A count beyond the 16-bit range is given as
 * INT16_MAX.
 */
CORVANE_API int16_t count_delimited_tokens_in_string(const char *text, int delimiter);

CORVANE_END_DECLS

#endif
