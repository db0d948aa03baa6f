// Internals of the date operations shared with the tests.
#ifndef CORVANE_SUPPORT_DATES_H
#define CORVANE_SUPPORT_DATES_H

namespace corvane::support {

// -1 until the first date parse of the process, then 1 when
// KALVET_DATE_FORMAT_OLD was present, else 0.
extern int date_old_fmt;

// Reads the environment variable into date_old_fmt.
void get_fmt_var();

// The date format (flag 0) or the time format (any other flag), with the
// first "%y" made "%Y", in a shared 80-byte buffer that the next call
// overwrites.
char* kalv_century_fmt(int flag);

}  // namespace corvane::support

#endif
