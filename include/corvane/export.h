/* Linkage and visibility of the library's exported names. */
#ifndef CORVANE_EXPORT_H
#define CORVANE_EXPORT_H

#if defined(__GNUC__)
#define CORVANE_API __attribute__((visibility("default")))
#else
#define CORVANE_API
#endif

#ifdef __cplusplus
#define CORVANE_BEGIN_DECLS extern "C" {
#define CORVANE_END_DECLS }
#else
#define CORVANE_BEGIN_DECLS
#define CORVANE_END_DECLS
#endif

#endif
