/*
 * Message catalogues with built-in default texts.
 *
 * A module with messages owns one descriptor, normally a static object
 * initialised as { "catalogue", "tag", set, NULL, NULL }, and asks for
 * messages by number, giving the text to use when no translation is there.
 * The catalogue is opened through the platform's catopen (language from the
 * environment, searched along NLSPATH) on first use and stays open until
 * kalv_cleanup_i18n. Nothing is printed and nothing locked: opening,
 * looking up and cleaning up must not run in several threads at once.
 */
#ifndef CORVANE_I18N_H
#define CORVANE_I18N_H

#include <corvane/export.h>
#include <nl_types.h>
#include <stdint.h>

CORVANE_BEGIN_DECLS

typedef struct i18n_desc {
    const char *cat_name;    /* catalogue name given to catopen */
    const char *tag;         /* the owning module's tag; not read here */
    int32_t set_num;         /* message set of every lookup */
    nl_catd catd;            /* the open catalogue, or null */
    struct i18n_desc *next;  /* next open descriptor */
} i18n_desc;

/* The descriptors whose catalogues are open, most recently opened first;
 * null when none is. */
CORVANE_API extern i18n_desc *kalv_i18n_cat_list;

/* Opens desc's catalogue unless it is open. Returns 0 when it is open, -1
 * when it cannot be opened (desc is then unchanged). */
CORVANE_API int kalv_init_i18n(i18n_desc *desc);

/*
 * The text of message number in desc's set. Opens the catalogue first if
 * needed; when it cannot be opened, or the lookup gives nothing, returns
 * default_text itself. Otherwise, with copy 0, returns the catalogue's text
 * (valid until the catalogue is closed) or default_text when the catalogue
 * lacks the message; with copy non-zero, returns a copy of that text in
 * memory the caller releases with free, or the text uncopied when memory
 * is exhausted. A failed open is tried again at the next call.
 */
CORVANE_API char *kalv_translate_i18n(i18n_desc *desc, int number, const char *default_text, int copy);

/* Closes every open catalogue, leaving each descriptor's catd null and the
 * list empty. Returns 0. Texts returned uncopied become invalid. */
CORVANE_API int kalv_cleanup_i18n(void);

CORVANE_END_DECLS

#endif
