/*
 * Loading shared modules by name.
 *
 * Calling order: allocate a library id, load, look procedures up, free the
 * library, free the id. After a failed load, free only the id.
 *
 * A module is looked for twice: by its name as given, under the platform's
 * own search rules, then at the module base directory followed directly by
 * the name. The base directory is fixed when the library is built
 * ("/opt/vorn/ls/dll/" unless set otherwise). Failures print a message on
 * standard output and give the status 0x1D01001F. Nothing is locked; the
 * loader's error text is the platform's, shared between threads.
 */
#ifndef CORVANE_MODULES_H
#define CORVANE_MODULES_H

#include <corvane/error.h>
#include <corvane/export.h>

CORVANE_BEGIN_DECLS

typedef struct kalv_slnk_library_id {
    void *handle; /* the loaded module, or null when loading failed */
} kalv_slnk_library_id_t;

/* A new library id with a null handle, released with
 * kalv_slnk_free_library_id; null when memory is exhausted. */
CORVANE_API kalv_slnk_library_id_t *kalv_slnk_allocate_library_id(void);

/*
 * Loads the module name into id with immediate binding and sets *status:
 * 0, or 0x1D01001F when neither the name nor the base directory and the
 * name load; then id's handle is null and
 * "Error loading module <name>, dlerror: <loader's text>\n" is printed.
 * A name too long to go after the base directory in a 256-byte path is
 * looked for only under its own name.
 */
CORVANE_API void kalv_slnk_load_library(const char *name, kalv_slnk_library_id_t *id, status_t *status);

/*
 * The address of procedure name in id's module, or null; then
 * "Error looking up procedure <name>\n,<loader's text>\n" is printed and
 * *status set to 0x1D01001F. On success *status is left as it was.
 */
CORVANE_API void *kalv_slnk_get_proc_addr(kalv_slnk_library_id_t *id, const char *name, status_t *status);

/* Unloads id's module and leaves its handle null. *status is not touched. */
CORVANE_API void kalv_slnk_free_library(kalv_slnk_library_id_t *id, status_t *status);

/* Releases id. *status is not touched. */
CORVANE_API void kalv_slnk_free_library_id(kalv_slnk_library_id_t *id, status_t *status);

CORVANE_END_DECLS

#endif
