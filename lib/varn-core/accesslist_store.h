// The store (accesslist_store.cpp): lists, their chains and arenas, storing
// and dumping a list; the trace level.  Below them the internals the
// loader's queue uses: the entries it feeds are tagged on their way in, so
// that their slots can be fetched ahead of the store.  Layer A2 of the
// access-list module (see accesslist_list.h).
#ifndef ACCESSLIST_STORE_H
#define ACCESSLIST_STORE_H

#if defined(VARN_LAYER_THROTTLE) || (defined(VARN_LAYER_ACCESSLIST) && VARN_LAYER_ACCESSLIST < 2)
#error "accesslist_store.h: an include from below its layer (A2)"
#endif

#include <stdint.h>

#include "accesslist_index.h"

// Trace level: 0 silent; non-zero (negative too) the callout and matching
// lines; 2 and above the storing lines and subnet summaries and skips; 3 and
// above the subnet limit lines.  Written by the environment reads, read by any
// thread, hence atomic (relaxed: it orders nothing).
extern std::atomic<int> _accesslist_debug;

inline int _accesslist_level() {
    return _accesslist_debug.load(std::memory_order_relaxed);
}

// Bucket, 0 to 136, of `len` bytes of `str`; ASCII case folded.  Fixed:
// the dumps and traces show the chains in this order.  Each byte is one
// _accesslist_chain_step (accesslist_index.h), the step the partial rule
// also runs over the prefixes of an input.
int _accesslist_hash(const char *str, int len);
// 0 when stored; 1 when not (duplicate, null list, bad length, no memory).
// `bad` must stay valid for the life of the process.  The list must not be
// reachable by other threads yet.
int _accesslist_store(accesslist_t *accesslist, const char *bad, int len);
// Releases every entry of a list that no other thread can reach (its
// records, generated texts and index), leaving it empty; the mapped text
// stays.  Never used on a registered list.
void _accesslist_clear(accesslist_t *accesslist);
// Entries stored in the list.
uint32_t _accesslist_count(const accesslist_t *accesslist);
// Bytes the list holds for its entry records and index, generated texts and
// the mapped file excluded.
size_t _accesslist_footprint(const accesslist_t *accesslist);
// Prints every bucket of the list to standard output; nothing for null.
void _accesslist_dump(accesslist_t *accesslist);

// The list's index, made with the current seed at its first entry; null
// when no memory.
accesslist_index_t *_accesslist_index_of(accesslist_t *list);
// The seed a list's tags are computed with: its index's, else the one its
// index will take.
inline uint64_t _accesslist_seed_of(const accesslist_t *list) {
    return list->index != nullptr ? list->index->seed : _accesslist_seed();
}

// Stores one entry of tags `tags` (computed under any seed: a list re-keyed
// since computes them again); `copy` keeps a copy of the bytes in the list's
// arena.  0 when stored, 1 when not, as _accesslist_store.
int _accesslist_store_tagged(accesslist_t *list, const char *bad, int len, _accesslist_tags_t tags,
                             bool copy);

#endif // ACCESSLIST_STORE_H
