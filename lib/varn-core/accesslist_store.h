// The store's internals that the loader's queue uses (accesslist_store.cpp):
// the entries it feeds are tagged on their way in, so that their slots can
// be fetched ahead of the store.  Private to the access-list module.
#ifndef ACCESSLIST_STORE_H
#define ACCESSLIST_STORE_H

#include <stdint.h>

#include "accesslist_index.h"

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
