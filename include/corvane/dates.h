/*
 * Dates and times.
 *
 * Time value: unsigned 32-bit seconds since 1970-01-01 00:00:00 UTC, from
 * 1970 to 2106-02-07; values from 2^31 on are dates after 2038-01-19, not
 * before 1970.
 *
 * Date value: unsigned 16-bit day count, days since 1970-01-01 less 6205,
 * modulo 65536: 0 is 1986-12-28, 59331 is 1970-01-01, and the values run
 * from 59331 through 65535 and on from 0 to 59330 (2149-06-05). The date
 * value of a time value t is t / 86400 - 6205 in 16 bits.
 *
 * Calendar: every year divisible by 4 is a leap year, century years too
 * (1900 and 2100 are leap years).
 *
 * Years given or taken as numbers since 1900 say so (98 is 1998, 105 is
 * 2005); days_in_year and days_in_month take the full year.
 *
 * Date texts are "MM/DD/YYYY". When the environment variable
 * KALVET_DATE_FORMAT_OLD is present (any value) at the first parse of the
 * process, parsing reads year, month and day instead ("98 12 31",
 * "98/12/31" or "1998/12/31"); the variable is read only that once.
 *
 * Not reentrant: zel_gmtime and zel_localtime return the platform's shared
 * record, which the next conversion overwrites, and the formatting and
 * parsing share one format buffer. Serialise calls between threads.
 */
#ifndef CORVANE_DATES_H
#define CORVANE_DATES_H

#include <corvane/export.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

CORVANE_BEGIN_DECLS

/* The current time value. */
CORVANE_API uint32_t zel_time_stamp(void);

/* Seconds west of UTC in effect now: the zone's standard offset, less 3600
 * while daylight-saving time is in effect. */
CORVANE_API int32_t zel_localtime_offset(void);

/* The current local wall-clock time counted as if it were UTC. */
CORVANE_API uint32_t zel_time_stamp_local(void);

/* Today's local date as a date value. */
CORVANE_API uint16_t zel_date_stamp(void);

/* 366 for a leap year (divisible by 4), else 365. */
CORVANE_API int days_in_year(int year);

/* Length of month (1 to 12) of the full year; 0 for a month outside 1-12. */
CORVANE_API int days_in_month(int year, int month);

/*
 * The date value of day of month of the year (years since 1900). Returns 1
 * and stores it in *date when month and day are valid, else returns 0 and
 * stores nothing. A year before 1970 counts as 1970.
 */
CORVANE_API int data_to_date(int year, int month, int day, uint16_t *date);

/* Parses a date text (see above) into *date: 1, or 0 when the text does not
 * parse or names no valid date (nothing stored then). */
CORVANE_API int string_to_date(const char *text, uint16_t *date);

/* The time value of 00:00 UTC on the date in text, or 0 when it does not
 * parse; 1986-12-28 also gives 0. */
CORVANE_API uint32_t string_to_time(const char *text);

/*
 * The UTC / local broken-down time of *time. Values from 2^31 on are
 * converted in steps of 28 years, which keep weekdays and the leap pattern
 * of the calendar above: the results are right through 2100-02-28 and
 * follow that calendar from 2100-03-01 on (2100-02-29 exists). Returns the
 * platform's shared record, or null when the platform cannot convert.
 */
CORVANE_API struct tm *zel_gmtime(const uint32_t *time);
CORVANE_API struct tm *zel_localtime(const uint32_t *time);

/* Writes the date as "MM/DD/YYYY" into buffer (at least 30 bytes). */
CORVANE_API void date_to_string(char *buffer, uint16_t date);

/* Writes the UTC time as "Www Mmm dd hh:mm:ss yyyy" (day padded with a
 * blank) into buffer (at least 30 bytes). */
CORVANE_API void time_to_string(char *buffer, uint32_t time);

/*
 * Writes prefix (may be null), the date text and a newline into buffer. The
 * line written is at most 255 characters: a longer prefix is cut so that
 * the date and the newline always fit. So buffer needs strlen(prefix) + 12
 * bytes, and never more than 256.
 */
CORVANE_API void date_to_line(uint16_t date, char *buffer, const char *prefix);

/* date_to_line for the date value of a time value (its UTC day). */
CORVANE_API void time_to_line(uint32_t time, char *buffer, const char *prefix);

/* The line of date_to_line written as plain text to standard output, or to
 * stream. The time variants take the UTC day of the time value. */
CORVANE_API void print_date_line(uint16_t date, const char *prefix);
CORVANE_API void print_time_line(uint32_t time, const char *prefix);
CORVANE_API void fprint_date_line(FILE *stream, uint16_t date, const char *prefix);
CORVANE_API void fprint_time_line(FILE *stream, uint32_t time, const char *prefix);

/*
 * The date format "%m/%d/%Y" (flag 0) or the time format
 * "%a %b %e %H:%M:%S %Y" (any other flag), made from patterns whose first
 * "%y" becomes "%Y", in a shared 80-byte buffer that the next call (and
 * every date formatting or parse) overwrites.
 */
CORVANE_API char *kalv_century_fmt(int flag);

/*
 * Turns a date pattern into a pattern for a formatted print whose arguments
 * are month, day and year: "%m" becomes "%1$2d", "%d" "%2$2d", "%y" "%3$2d",
 * "%Y" "%3$4d", "%%" "%"; any other "%" sequence, and a "%" that ends the
 * pattern, is dropped. Other characters are copied. output needs
 * 2.5 * strlen(pattern) + 1 bytes. unused has no effect.
 */
CORVANE_API void q5_date_format(const char *pattern, char *output, int unused);

/*
 * Parses text with the platform's strptime pattern and sets the year (since
 * 1900), month (0-11) and day of month of *tm; its other fields are left
 * alone. Whether the parse succeeded is not reported: a year or a day that
 * the text does not supply is set to -1 or 0, values no date has; a month
 * not supplied is 0.
 */
CORVANE_API void kalv_strptime(const char *text, const char *pattern, struct tm *tm);

/*
 * Parses a date text (see above) into year (since 1900), month (1-12) and
 * day (1-31; not checked against the month's length). Returns 0 when a date
 * was read and is in range, 255 otherwise; on 255 the outputs may hold
 * what was read or nothing new.
 */
CORVANE_API int q5_parse_date(const char *text, int *year, int *month, int *day);

CORVANE_END_DECLS

#endif
