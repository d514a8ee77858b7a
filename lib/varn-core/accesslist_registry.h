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
// Takes no lock.  While reloading is on, a list whose check time has passed
// has its file checked by this call, and a changed file loaded here and put
// in use, which is then the list answered.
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

// Milliseconds between checks of a list's file (VARN_LIST_RELOAD, in
// seconds, read at the first callout); 0: never.  Not changed while
// callouts run: with it on, callouts read in reader sections
// (accesslist_reclaim.h), and _accesslist_get and _accesslist_obtain run
// only inside one.  Once on, it stays on (the interval may change): a
// replaced list may have been freed, and only while reloading is on does a
// thread's recent find check that it is still current.
extern std::atomic<long long> _accesslist_reload_ms;
// VARN_LIST_RELOAD read as every numeric option is; a value that is not a
// whole number from 0 to the largest is told once (the warning log) and
// reads as 0.
int _accesslist_reload_tailor();

// The list this thread found last, and the generation it was found at.
struct _accesslist_recent_t {
    accesslist_t *list;
    uint64_t generation;
};
// Read by the callout to warm its lookup's memory; only its own thread
// writes it.  __thread: a trivial record needs no initialisation call.
extern __thread _accesslist_recent_t _accesslist_recent;
// Moves each time a list is linked in or replaced (accesslist_registry.cpp).
extern std::atomic<uint64_t> _accesslist_generation;
// The list this thread found last, while no newer list has been linked in
// since (while reloading is on, a replaced one may be freed); with reloading
// off any registered list, as none is freed.  Inside a reader section.
// Inline: every callout asks it before its lookup.
inline const accesslist_t *_accesslist_recent_list() {
    const _accesslist_recent_t &recent = _accesslist_recent;
    if (_accesslist_reload_ms.load(std::memory_order_relaxed) != 0 &&
        recent.generation != _accesslist_generation.load(std::memory_order_seq_cst))
        return nullptr;
    return recent.list;
}

#endif // ACCESSLIST_REGISTRY_H
