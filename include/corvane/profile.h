/*
 * Profile files: text files of named sections holding key=value entries.
 *
 *   [section]
 *   key=value
 *   other=value
 *                      <- an empty line ends the section's body
 *   [next]
 *
 * Lines end with a newline byte. For files written with CR LF line ends
 * the readers and the writer leave out the CR before a newline: a line
 * "[net]" CR LF is the header of net, a line of only CR is empty and a value
 * does not end in the CR (kalv_i_cfg_read_line alone delivers lines as they
 * are). Any other CR is an ordinary character. A section header is
 * "[name]"; a line belongs to a key when it begins with the key; the value
 * is everything after the line's last "=". Section names and keys compare without regard
 * to ASCII letter case, prefixes match (key "port" matches "portal=1"),
 * nothing is trimmed, and there are no comments, quotes or escapes. A
 * section's body runs from its header to the first empty line or the end of
 * the file, so without an empty line it goes on through later headers. The
 * first matching header is the one used.
 *
 * Every operation opens and closes the file itself and keeps no state. None
 * prints anything. The writer uses the fixed scratch file "/tmp/q5vt.tmp",
 * so writes must not overlap, neither between threads nor between processes.
 * A path that holds no regular file (a directory, a FIFO, a device) is
 * refused at once, never read or waited on: the readers give the default
 * and the writer returns 0.
 *
 * Faults: while a file is open, SIGHUP, SIGINT, SIGQUIT, SIGTERM and SIGALRM
 * are held back, so a fault (from a fault signal or from a periodic task)
 * never unwinds past an open file; a signal that comes meanwhile is
 * delivered when the operation has released everything.
 *
 * Long lines: the readers look at the first 511 characters of a line, so a
 * longer line is read cut to those 511 characters (the rest of it is passed
 * over, never taken for a line of its own). The writer keeps every line
 * whole, whatever its length, and keeps characters after the file's last
 * newline; those characters are not a line to the readers.
 *
 * Section names longer than 509 characters are refused: the readers give
 * the default and the writer writes nothing and returns 0.
 */
#ifndef CORVANE_PROFILE_H
#define CORVANE_PROFILE_H

#include <corvane/export.h>
#include <stdio.h>

CORVANE_BEGIN_DECLS

/*
 * Reads the next line of stream into line, a buffer of 512 bytes, without
 * its newline, and terminates it. Returns 1 when a line was read and 0 at
 * the end of the file; characters after the last newline of the file are
 * not delivered: reaching the end before a newline returns 0. Of a line
 * longer than 511 characters the first 511 are delivered and the rest of the
 * line, up to and with its newline, is consumed.
 */
CORVANE_API int kalv_i_cfg_read_line(FILE *stream, char *line);

/*
 * Reads the value of key in section of the file at path into result, a
 * buffer of size bytes, and returns the length of the text left there.
 *
 * The value is cut to size - 1 characters and result is always terminated
 * (the bytes after the text are NUL). When the file, the section, the key
 * or the key's "=" is missing, or the value is empty or only spaces, the
 * default is copied instead, cut to size - 1 characters. default_text may
 * be null: a value of spaces then stays as found, and with nothing found
 * the result is "". With size below 1 nothing is written and 0 returned.
 * The section header may be followed by other text on its line.
 */
CORVANE_API int kalv_cfg_get_private_profile_string(const char *section, const char *key,
                                                    const char *default_text, char *result,
                                                    int size, const char *path);

/*
 * Reads the value of key in section of the file at path as a number: the
 * leading decimal digits of a value text of 1 to 5 characters, so 0 to
 * 99999 (a value starting with a sign, a blank or any non-digit gives 0).
 * Returns default_value when the file, the section (whose header must be
 * the whole line), the key or its "=" is missing, or when the value text is
 * empty or longer than 5 characters.
 */
CORVANE_API int kalv_cfg_get_private_profile_int(const char *section, const char *key,
                                                 int default_value, const char *path);

/*
 * Writes the entry line key=value (spelled as passed, no blanks added) into
 * section of the file at path. Returns 1 when the file was written, 0 when
 * it was not; on 0 the file is as it was. A section name, key or value that
 * holds a newline or a CR is refused (0): it would break the entry's line.
 * Lines the writer adds end as the first line of the file does, with CR LF
 * or with a newline alone (a newline alone in a new or empty file).
 *
 * - No file at path: a new file is made of the header and the entry line.
 * - No such section (header compared as the whole line): an empty line, the
 *   header and the entry line are appended.
 * - The first line of the section's body that matches key is replaced;
 *   with no match the entry line goes before the body's ending empty line,
 *   or becomes the last line when the body runs to the end of the file.
 *   Every other line is kept byte for byte.
 *
 * The new content is first written to the scratch file "/tmp/q5vt.tmp",
 * which is made anew on each write, readable only by its owner, and stays
 * behind afterwards. When that path holds a file or link of another user,
 * or cannot be made, it is left alone and the write goes on with a private
 * file of no name in the same directory. The profile is then replaced in one
 * step by a file built beside it in its directory, so readers see either the
 * old or the new content. A rewritten file keeps the old one's mode and,
 * where the process may give them, its owner and group; a new file has the
 * default permissions for new files (mode 0666 less the umask). A path that
 * is a symbolic link is written through: its target, resolved once, is
 * replaced by a file built beside the target, and the link stays; a link
 * that leads nowhere gives 0. A file that exists but cannot be read, or a
 * directory that cannot take the new file, gives 0.
 */
CORVANE_API int kalv_cfg_write_private_profile_string(const char *section, const char *key,
                                                      const char *value, const char *path);

CORVANE_END_DECLS

#endif
