/* Linkage and visibility of the library's exported names. */
#ifndef CORVANE_EXPORT_H
#define CORVANE_EXPORT_H

#if defined(__GNUC__)
#define CORVANE_API __attribute__((visibility("default")))
#else
#define CORVANE_API
#endif

/* Around a record that strict ISO C or C++ does not accept but every
 * supported compiler lays out the same way (a flexible array member, a
 * record that ends in one), so that -pedantic builds of callers stay quiet.
 * The layout is the compiler's ordinary one. */
#if defined(__GNUC__)
#define CORVANE_BEGIN_FLEXIBLE \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wpedantic\"")
#define CORVANE_END_FLEXIBLE _Pragma("GCC diagnostic pop")
#else
#define CORVANE_BEGIN_FLEXIBLE
#define CORVANE_END_FLEXIBLE
#endif

#ifdef __cplusplus
#define CORVANE_BEGIN_DECLS extern "C" {
#define CORVANE_END_DECLS }
#else
#define CORVANE_BEGIN_DECLS
#define CORVANE_END_DECLS
#endif

#endif
