/*
 * Support utilities: profile files, dates and times, message catalogues, loadable
 * modules, delimited tokens and the MD4 digest.
 */
#ifndef CORVANE_SUPPORT_H
#define CORVANE_SUPPORT_H

#include <corvane/error.h>
#include <corvane/export.h>

CORVANE_BEGIN_DECLS

CORVANE_END_DECLS

#endif
