/*
 * Support utilities: profile files, dates and times, message catalogues,
 * loadable modules, delimited tokens and the MD4 digest. They stand beside
 * the rest of the library and call nothing of it.
 */
#ifndef CORVANE_SUPPORT_H
#define CORVANE_SUPPORT_H

#include <corvane/profile.h>
#include <corvane/dates.h>
#include <corvane/i18n.h>
#include <corvane/modules.h>
#include <corvane/tokens.h>
#include <corvane/md4.h>

#endif
