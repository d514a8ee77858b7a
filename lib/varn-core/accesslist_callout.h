// Matching and the membership callouts (accesslist_callout.cpp).
#ifndef ACCESSLIST_CALLOUT_H
#define ACCESSLIST_CALLOUT_H

#if defined(VARN_LAYER_THROTTLE) || (defined(VARN_LAYER_ACCESSLIST) && VARN_LAYER_ACCESSLIST < 5)
#error "accesslist_callout.h: an include from below its layer (A5)"
#endif

#include "accesslist_registry.h"

// 1 when an entry of the bucket of `len` bytes of `str` matches, else 0.
// `str` is NUL-terminated and holds at least `len` bytes.  With tracing on
// it walks the chain and prints each comparison; with tracing off it asks
// the index, with the same answer.
int _accesslist_match(accesslist_t *accesslist, const char *str, int len, int partial,
                      int casesensitive);
// The chain walk of _accesslist_match, whatever the trace level.
int _accesslist_match_chain(const accesslist_t *accesslist, const char *str, int len, int partial,
                            int casesensitive);
// 1 when the list holds an entry of exactly `len` bytes equal to `str`
// (ASCII case folded when `casesensitive` is 0), from the index; no trace.
int _accesslist_match_index(const accesslist_t *accesslist, const char *str, int len,
                            int casesensitive);
// A callout's attempts on `input` (NUL-terminated, already lowered for the
// caseless kind): the whole input, then for addresses each dotted prefix.
// By the chain walk when `by_chain` (the traced path), else by the index.
bool _accesslist_find(const accesslist_t *list, const char *input, int kind, bool by_chain);

// atoi of an environment value, clamped to the range of an int.  The whole
// value is read, as atoi reads it: leading blanks or zeros of any number.
int _accesslist_env_int(const char *text);

#endif // ACCESSLIST_CALLOUT_H
