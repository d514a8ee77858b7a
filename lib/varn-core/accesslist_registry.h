// The registry (accesslist_registry.cpp): lists by name, found without a
// lock, loaded once while other askers wait for that load.
#ifndef ACCESSLIST_REGISTRY_H
#define ACCESSLIST_REGISTRY_H

#if defined(VARN_LAYER_THROTTLE) || (defined(VARN_LAYER_ACCESSLIST) && VARN_LAYER_ACCESSLIST < 4)
#error "accesslist_registry.h: an include from below its layer (A4)"
#endif

#include "accesslist_load.h"

// The newest registered list whose name is exactly `name_len` bytes of
// `name` (up to a first NUL, the name the loader opens), or null; a name
// longer than 247 bytes is never found, nor a list due for reading again.
// Takes no lock.
accesslist_t *_accesslist_get(const char *name, int name_len);
// Creates, loads and registers a list, also under a name that is registered
// already; null when the name is longer than 247 bytes (or negative in
// length) or no memory can be had.  A file that cannot be loaded gives a
// registered empty list.
accesslist_t *_accesslist_new(const char *name, int name_len, int is_ip);
// The registered list of that name, or one loaded now: while one thread
// loads a name, others asking for it wait for that load instead of loading
// a copy.  A list due for reading again (see reload_ms) is loaded again and
// the new one registered; while that runs, it answers.  Null only when no
// list can be made.
accesslist_t *_accesslist_obtain(const char *name, int name_len, int is_ip);

// The list this thread found last, and the generation it was found at.
struct _accesslist_recent_t {
    accesslist_t *list;
    uint64_t generation;
};
// Read by the callout to warm its lookup's memory; only its own thread
// writes it.  __thread: a trivial record needs no initialisation call.
extern __thread _accesslist_recent_t _accesslist_recent;

#endif // ACCESSLIST_REGISTRY_H
