// Internals of the date operations shared with the tests.
#ifndef CORVANE_SUPPORT_DATES_INTERNAL_H
#define CORVANE_SUPPORT_DATES_INTERNAL_H

namespace corvane::support {

// -1 until the first date parse of the process, then 1 when
// KALVET_DATE_FORMAT_OLD was present, else 0.
extern int date_old_fmt;

// Reads the environment variable into date_old_fmt.
void get_fmt_var();

}  // namespace corvane::support

#endif
