// The list store: a list is a table of 137 buckets whose entries are byte
// strings, chained in the order of storing: the dump prints the chains and
// the traced matching walks them.  Each entry is also placed in the list's
// index (accesslist_index.cpp), which checks duplicates and answers the
// untraced lookups.  Entry records and the texts of generated entries come
// from per-list arenas.  Entries taken from a file as written point into the
// host's copy of that file, which the loader keeps only when the file held
// still while it was read (see _accesslist_open in accesslist_load.cpp); a
// file rewritten in place is read again.
//
// A list is filled by one thread before it is registered and never written
// again, so nothing here takes a lock.  Nothing of a registered list is ever
// freed: lists, entries, index, texts and mappings live until the process
// ends.  Only _accesslist_clear releases entries, on a list no other thread
// can reach (the relayed-address list at its reload, a load short of memory).
#include "accesslist_store.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <new>

std::atomic<int> _accesslist_debug{0};

namespace {

// Entries per list: numbers + 1 fit the 31 bits a slot keeps for them.
const uint32_t _accesslist_entries_max = 0x7FFFFFFEu;
// Text chunks grow with the texts stored, between these sizes in bytes.
const size_t _accesslist_text_min = 1024, _accesslist_text_max = 65536;

uint32_t _accesslist_chunk_size(uint32_t k) {
    return k < 4 ? 64u << k : _accesslist_chunk_records;
}

// Grows an array of pointers to `want` elements; false when no memory.
template <class T> bool _accesslist_grow_array(T ***array, uint32_t *cap, uint32_t want) {
    if (want <= *cap)
        return true;
    uint32_t n = *cap < 16 ? 16 : *cap * 2;
    if (n < want)
        n = want;
    T **grown = new (std::nothrow) T *[n];
    if (grown == nullptr)
        return false;
    if (*cap > 0)
        memcpy(grown, *array, sizeof(T *) * *cap);
    delete[] * array;
    *array = grown;
    *cap = n;
    return true;
}

// Chunks of the full size are mapped on their own: a list freed (one a
// reload replaced) gives their memory back to the system, instead of leaving
// it in the arena of whichever thread loaded the list.
accesslist_item_t *_accesslist_chunk_alloc(uint32_t k) {
    size_t n = _accesslist_chunk_size(k);
    if (n < _accesslist_chunk_records)
        return new (std::nothrow) accesslist_item_t[n];
    void *p = mmap(nullptr, n * sizeof(accesslist_item_t), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<accesslist_item_t *>(p);
}

void _accesslist_chunk_free(accesslist_item_t *chunk, uint32_t k) {
    size_t n = _accesslist_chunk_size(k);
    if (n < _accesslist_chunk_records)
        delete[] chunk;
    else if (chunk != nullptr)
        munmap(chunk, n * sizeof(accesslist_item_t));
}

// The record for entry number idx->count, its chunk allocated when needed;
// null when no memory.  The record counts as used once count moves on.
accesslist_item_t *_accesslist_next_record(accesslist_index_t *idx) {
    uint32_t i = idx->count;
    uint32_t k = i < _accesslist_small_records
                     ? 31 - static_cast<uint32_t>(__builtin_clz((i >> 6) + 1))
                     : 4 + (i - _accesslist_small_records) / _accesslist_chunk_records;
    if (k == idx->nchunks) {
        if (!_accesslist_grow_array(&idx->chunks, &idx->chunks_cap, k + 1))
            return nullptr;
        idx->chunks[k] = _accesslist_chunk_alloc(k);
        if (idx->chunks[k] == nullptr)
            return nullptr;
        idx->nchunks++;
    }
    return _accesslist_record(idx, i);
}

// A NUL-terminated copy of `len` bytes in the list's text arena, or null.
const char *_accesslist_text_copy(accesslist_index_t *idx, const char *s, int len) {
    size_t need = static_cast<size_t>(len) + 1;
    if (idx->text_left < need) {
        size_t size =
            idx->text_bytes < _accesslist_text_min ? _accesslist_text_min : idx->text_bytes;
        if (size > _accesslist_text_max)
            size = _accesslist_text_max;
        if (size < need)
            size = need;
        if (!_accesslist_grow_array(&idx->texts, &idx->texts_cap, idx->ntexts + 1))
            return nullptr;
        char *chunk = new (std::nothrow) char[size];
        if (chunk == nullptr)
            return nullptr;
        idx->texts[idx->ntexts++] = chunk;
        idx->text = chunk;
        idx->text_left = size;
        idx->text_bytes += size;
    }
    char *copy = idx->text;
    if (len > 0)
        memcpy(copy, s, static_cast<size_t>(len));
    copy[len] = '\0';
    idx->text += need;
    idx->text_left -= need;
    return copy;
}

void _accesslist_index_free(accesslist_index_t *idx) {
    if (idx == nullptr)
        return;
    for (uint32_t k = 0; k < idx->nchunks; k++)
        _accesslist_chunk_free(idx->chunks[k], k);
    delete[] idx->chunks;
    for (uint32_t k = 0; k < idx->ntexts; k++)
        delete[] idx->texts[k];
    delete[] idx->texts;
    _accesslist_table_free(idx);
    delete idx;
}

int _accesslist_store_entry(accesslist_t *list, const char *bad, int len, bool copy) {
    // Checked before hashing: the hash reads `len` bytes of `bad`.
    if (list == nullptr || len < 0 || (bad == nullptr && len > 0))
        return 1;
    if (bad == nullptr)
        bad = "";
    return _accesslist_store_tagged(list, bad, len,
                                    _accesslist_tags(_accesslist_seed_of(list), bad, len), copy);
}

} // namespace

accesslist_index_t *_accesslist_index_of(accesslist_t *list) {
    if (list->index == nullptr) {
        list->index = new (std::nothrow) accesslist_index_t();
        if (list->index != nullptr)
            list->index->seed = _accesslist_seed();
    }
    return list->index;
}

int _accesslist_store_tagged(accesslist_t *list, const char *bad, int len, _accesslist_tags_t tags,
                             bool copy) {
    accesslist_index_t *idx = _accesslist_index_of(list);
    if (idx == nullptr) {
        list->short_of_memory = 1;
        return 1;
    }
    if (idx->count >= _accesslist_entries_max)
        return 1;
    if (tags.seed != idx->seed) // re-keyed since the tags were computed
        tags = _accesslist_tags(idx->seed, bad, len);
    uint32_t key;
    if (!_accesslist_new_key(idx, bad, len, tags, &key))
        return 1;
    // A table that cannot grow still takes entries while a slot stays free.
    if (!_accesslist_reserve(idx, static_cast<uint64_t>(idx->count) + 1) &&
        static_cast<uint64_t>(idx->count) + 2 > idx->cap) {
        list->short_of_memory = 1;
        return 1;
    }
    accesslist_item_t *item = _accesslist_next_record(idx);
    const char *text = copy ? _accesslist_text_copy(idx, bad, len) : bad;
    if (item == nullptr || text == nullptr) {
        list->short_of_memory = 1;
        return 1;
    }
    *item = accesslist_item_t{text, len, key, nullptr};
    _accesslist_place(idx, idx->count);
    idx->count++;
    if (idx->longest > _accesslist_probe_bound)
        _accesslist_rekey(idx);
    if (_accesslist_level() >= 2)
        printf("accesslist: storing %.*s\n", len, text);
    // The chain keeps the order of storing; its tail is kept in the index.
    int n = _accesslist_hash(bad, len);
    if (idx->tails[n] != nullptr)
        idx->tails[n]->next = item;
    else
        list->hashtable[n].first = item;
    idx->tails[n] = item;
    return 0;
}

int _accesslist_hash(const char *str, int len) {
    uint32_t l = 0;
    for (int i = 0; i < len; i++)
        l = _accesslist_chain_step(l, str[i]);
    return static_cast<int>(l % _accesslist_buckets);
}

int _accesslist_store(accesslist_t *accesslist, const char *bad, int len) {
    return _accesslist_store_entry(accesslist, bad, len, false);
}

void _accesslist_clear(accesslist_t *accesslist) {
    for (accesslist_bucket_t &b : accesslist->hashtable)
        b.first = nullptr;
    _accesslist_index_free(accesslist->index);
    accesslist->index = nullptr;
    _accesslist_net_free(accesslist->net);
    accesslist->net = nullptr;
}

uint32_t _accesslist_count(const accesslist_t *accesslist) {
    return accesslist != nullptr && accesslist->index != nullptr ? accesslist->index->count : 0;
}

size_t _accesslist_footprint(const accesslist_t *accesslist) {
    if (accesslist == nullptr || accesslist->index == nullptr)
        return 0;
    const accesslist_index_t *idx = accesslist->index;
    size_t bytes = sizeof(*idx) + _accesslist_table_bytes(idx) +
                   sizeof(accesslist_item_t *) * idx->chunks_cap + sizeof(char *) * idx->texts_cap;
    for (uint32_t k = 0; k < idx->nchunks; k++)
        bytes += sizeof(accesslist_item_t) * _accesslist_chunk_size(k);
    return bytes;
}

void _accesslist_dump(accesslist_t *accesslist) {
    if (accesslist == nullptr)
        return;
    for (int n = 0; n < _accesslist_buckets; n++) {
        printf("Bucket %d -----\n", n);
        for (accesslist_item_t *e = accesslist->hashtable[n].first; e != nullptr; e = e->next)
            printf("  %.*s\n", e->len, e->offset);
    }
}
