/*
 * Fault management: fault signals, cleanup handlers and fault inhibition.
 *
 * A fault is a status code delivered to the newest cleanup handler that the
 * program has established; with no handler left the process ends. Faults
 * come from pfm__signal, from the library (heap exhaustion, for example) and,
 * after pfm__init(1), from the fault signals of the process.
 *
 * A fault unwinds with siglongjmp: it leaves every frame between the
 * handler's function and the point of the fault without running any
 * destructor or exception handler. No frame that a fault may cross may own
 * an object with a non-trivial destructor or let a C++ exception through.
 *
 * All state is process-wide and nothing here is thread-safe: the library
 * assumes one thread of control.
 */
#ifndef CORVANE_PFM_H
#define CORVANE_PFM_H

#include <corvane/error.h>
#include <corvane/export.h>
#include <setjmp.h>
#include <stdint.h>

/* The cleanup record and pfm__cleanup need POSIX's sigjmp_buf and
 * sigsetjmp. A strict ISO C compilation must ask for POSIX, for example with
 * -D_POSIX_C_SOURCE=200809L. */
#if !defined(__cplusplus) && !defined(_POSIX_C_SOURCE) && !defined(_XOPEN_SOURCE)
#error "corvane/pfm.h needs POSIX: compile with _POSIX_C_SOURCE=200809L or in the default GNU mode"
#endif

CORVANE_BEGIN_DECLS

/* Returned by pfm__cleanup when the handler has just been established. */
#define pfm__cleanup_set ((status_t)0x03040003u)
/* Release of a cleanup record that is not the newest. */
#define pfm__rls_out_of_order ((status_t)0x03040001u)
/* Carried through an unwind in place of status 0; callers never see it. */
#define pfm__unwind_ok ((status_t)0x0304FFFFu)

/*
 * A cleanup record, owned by the caller: normally a local variable of the
 * function that establishes the handler, which must release it (or have it
 * fired) before returning.
 */
typedef struct pfm__crec_t {
    struct pfm__crec_t *next;  /* next older established record */
    int32_t saved_inh_count;   /* pfm__fault_inh_count when established */
    sigjmp_buf jmpbuf;         /* context saved with the signal mask */
} pfm__crec_t;

/* Depth of fault inhibition; 0 means faults are enabled. Read it, never
 * write it. */
CORVANE_API extern int32_t pfm__fault_inh_count;

/*
 * With bit 0 of flags set, turns the fault signals (SIGINT, SIGILL, SIGFPE,
 * SIGTERM, SIGHUP, SIGQUIT, SIGTRAP, SIGBUS, SIGSEGV, SIGSYS) into faults.
 * A signal that the process inherited as ignored stays ignored. Other bits
 * are ignored; calling it twice is harmless. Once the process exits (exit,
 * a return from main, or pgm__exit), the fault signals have their default
 * actions again: exit handlers registered before this call run with them.
 */
CORVANE_API void pfm__init(unsigned flags);

/*
 * Establishes a cleanup handler over *rec. Must be used in the very function
 * that owns rec. Yields pfm__cleanup_set when the handler has just been
 * established; when a fault arrives, control returns here a second time
 * with the fault's status (0 for pgm__exit), the record off the list and
 * faults inhibited one level above the depth at which the record was
 * established. A termination signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT)
 * that comes while control is on its way back here, before faults are
 * inhibited, is the fault that arrives. The handler then passes the fault on
 * (pfm__signal), re-arms (pfm___reset_cleanup) or continues after
 * pfm__enable; any number of re-arms behaves as the first. Locals that
 * the function changes after establishing and reads after a fault must be
 * volatile.
 */
#define pfm__cleanup(rec) pfm___cleanup(sigsetjmp((rec)->jmpbuf, 1), (rec))

/* The second half of pfm__cleanup; call it only through that macro. */
CORVANE_API status_t pfm___cleanup(int jmp_value, pfm__crec_t *rec);

/* Releases the handler of rec, which must be the newest. *status becomes 0,
 * or pfm__rls_out_of_order (and nothing changes) when rec is not the
 * newest. */
CORVANE_API void pfm___rls_cleanup(pfm__crec_t *rec, status_t *status);

/* Re-arms a handler that has just received a fault: rec is established
 * again with the context and depth of its first establishment, and faults
 * are enabled once. *status becomes 0. */
CORVANE_API void pfm___reset_cleanup(pfm__crec_t *rec, status_t *status);

/*
 * Signals the fault *status to the newest cleanup handler. With no handler
 * left, status 0 ends the process with exit status 0; any other status
 * writes "*** Exiting: exception caught by PFM system cleanup handler" and
 * a line with the status text to descriptor 2 and ends the process with
 * exit status 255. Does not return.
 */
CORVANE_API void pfm__signal(const status_t *status)
#if defined(__GNUC__)
    __attribute__((noreturn))
#endif
    ;

/* Ends the program through the cleanup handlers: signals status 0. */
CORVANE_API void pgm__exit(void)
#if defined(__GNUC__)
    __attribute__((noreturn))
#endif
    ;

/*
 * Enter and leave a fault-inhibited region; regions nest. While inhibited,
 * SIGHUP, SIGINT, SIGQUIT, SIGTERM and SIGCHLD are blocked (the mask in
 * force at the outermost entry comes back at the outermost exit) and the
 * packet layer's periodic tasks are deferred. Synchronous fault signals are
 * still delivered. Leaving more often than entering ends the process with a
 * failed assertion.
 */
CORVANE_API void pfm__inhibit_faults(void);
CORVANE_API void pfm__enable_faults(void);
/* The same two operations under their second names. */
CORVANE_API void pfm__inhibit(void);
CORVANE_API void pfm__enable(void);

CORVANE_END_DECLS

#endif
