/*
 * Fault management: fault signals, cleanup handlers and fault inhibition.
 */
#ifndef CORVANE_PFM_H
#define CORVANE_PFM_H

#include <corvane/error.h>
#include <corvane/export.h>

CORVANE_BEGIN_DECLS

CORVANE_END_DECLS

#endif
