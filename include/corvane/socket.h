/*
 * Socket addresses: the family-independent layer and the Internet family.
 */
#ifndef CORVANE_SOCKET_H
#define CORVANE_SOCKET_H

#include <corvane/error.h>
#include <corvane/export.h>

CORVANE_BEGIN_DECLS

CORVANE_END_DECLS

#endif
