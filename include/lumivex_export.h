/* LUMIVEX_API marks the functions that libLumivex.so exports. The library is
 * built with hidden visibility: a declaration without the mark stays inside it. */
#ifndef LUMIVEX_EXPORT_H
#define LUMIVEX_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define LUMIVEX_API __attribute__((visibility("default")))
#else
#define LUMIVEX_API
#endif

#endif
