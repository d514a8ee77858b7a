// The index of a list: beside its 137 chains, an open-addressing table over
// the same entries (one-byte tags in groups of 16 read together, and beside
// them slots that hold each entry's text address and length), which answers "is there an entry of
// exactly these bytes" with or without ASCII case in constant time; the store checks duplicates
// through it, so loading is linear, and matching with tracing off asks it
// instead of walking a chain.  Lists come from third-party feeds, so the
// index's hashes are keyed by a random seed of the process, and a table
// whose values land too far from their homes takes a fresh one: no feed can
// choose the slots of its entries.  The chains keep their fixed hash (see
// accesslist_store.cpp), so dumps and traces do not change with the seed.
//
// This file holds the process's seed, the tables and their placing,
// growing and re-keying; the lookups themselves are inline in
// accesslist_index.h.  An index is built by the one thread that loads its
// list and read-only once the list is registered, so it takes no lock; the
// seed is read once under a once-control.  Slot tables are released only
// with an unregistered list (see _accesslist_clear); a registered list's
// tables live until the process ends.
#include "accesslist_index.h"
#include "varn_random.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

// Read once, before the first list is indexed; settable by the tests.
std::atomic<uint64_t> _accesslist_seed_value{0};
std::atomic<bool> _accesslist_seed_drawn{false};
pthread_once_t _accesslist_seed_once = PTHREAD_ONCE_INIT;

namespace {

// Re-keyings per table at most (see _accesslist_probe_bound).
const uint32_t _accesslist_rekeys_max = 4;

// Tables of this many bytes or more are mapped on their own and asked for
// huge pages: probes land anywhere in them, and with 4 KiB pages nearly
// every probe of a large table would miss the TLB as well as the caches.
const size_t _accesslist_huge_table = 4u << 20;
// Tables of this many bytes or more are mapped on their own: freed (a list
// a reload replaced, a table that grew), their memory goes back to the
// system instead of staying in the arena of whichever thread loaded them.
const size_t _accesslist_mapped_table = 128u << 10;

size_t _accesslist_table_size(uint64_t cap) {
    return static_cast<size_t>(cap) * (1 + sizeof(uint64_t));
}

// A table of `cap` places (a multiple of a group), all free: its tags, then
// its slots (8-byte aligned, as `cap` is), in one zeroed block; or null.
uint8_t *_accesslist_table_alloc(uint64_t cap) {
    size_t bytes = _accesslist_table_size(cap);
    if (bytes < _accesslist_mapped_table)
        return static_cast<uint8_t *>(calloc(bytes, 1)); // aligned for a group's load
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    if (bytes >= _accesslist_huge_table)
        madvise(p, bytes, MADV_HUGEPAGE); // advice only: without it the table works the same
    return static_cast<uint8_t *>(p);
}

void _accesslist_table_release(uint8_t *tags, uint32_t cap) {
    size_t bytes = _accesslist_table_size(cap);
    if (bytes < _accesslist_mapped_table)
        free(tags);
    else if (tags != nullptr)
        munmap(tags, bytes);
}

// Puts `v` of key `key` in the first free slot from the key's home group
// on: no entry moves once placed, and a probe reads the groups in the same
// order, so that it meets every slot of its key before the first group
// with a free slot.  The index's longest displacement (in groups) and work
// count what it did.
void _accesslist_put(uint8_t *tags, uint64_t *slots, uint32_t cap, uint32_t key, uint64_t v,
                     accesslist_index_t *idx) {
    uint32_t groups = cap / _accesslist_group;
    uint32_t g = _accesslist_home(key, groups);
    for (uint32_t dist = 0;; dist++) {
        idx->work++;
        uint32_t free;
        size_t at = static_cast<size_t>(g) * _accesslist_group;
        _accesslist_group_match(tags + at, 0, &free);
        if (free != 0) {
            if (dist > idx->longest)
                idx->longest = dist;
            at += static_cast<uint32_t>(__builtin_ctz(free));
            tags[at] = _accesslist_tag_byte(key);
            slots[at] = v;
            return;
        }
        g = g + 1 == groups ? 0 : g + 1;
    }
}

// Places every stored entry in a free table of `cap` places, in the order
// of storing.
void _accesslist_place_all(accesslist_index_t *idx, uint8_t *tags, uint64_t *slots, uint32_t cap) {
    for (uint32_t i = 0; i < idx->count; i++) {
        const accesslist_item_t *e = _accesslist_record(idx, i);
        _accesslist_put(tags, slots, cap, e->tag, _accesslist_slot_of(e->offset, e->len, i), idx);
    }
}

// A seed no one outside can know: fresh random bytes, else a mix of the old.
uint64_t _accesslist_fresh_seed(uint64_t old) {
    uint64_t seed = 0;
    if (!_varn_random(&seed, sizeof(seed)))
        seed = _accesslist_exact_seed(old ^ static_cast<uint64_t>(_accesslist_now_ms()));
    return seed;
}

} // namespace

bool _accesslist_equal_nocase(const char *a, const char *b, int len) {
    int i = 0;
    for (; i + 8 <= len; i += 8) {
        if (_accesslist_fold8(_accesslist_load8(a + i)) !=
            _accesslist_fold8(_accesslist_load8(b + i)))
            return false;
    }
    for (; i < len; i++) {
        if (_accesslist_fold(static_cast<unsigned char>(a[i])) !=
            _accesslist_fold(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

void _accesslist_table_free(accesslist_index_t *idx) {
    _accesslist_table_release(idx->tags, idx->cap);
    idx->tags = nullptr;
    idx->slots = nullptr;
    idx->cap = 0;
}

void _accesslist_place(accesslist_index_t *idx, uint32_t i) {
    const accesslist_item_t *e = _accesslist_record(idx, i);
    _accesslist_put(idx->tags, idx->slots, idx->cap, e->tag,
                    _accesslist_slot_of(e->offset, e->len, i), idx);
}

// Makes room for `entries` entries with the table at most 70% full, growing
// by a quarter at least, so that growth stays geometric (linear loading)
// while an index never holds more than 1.79 places per entry (and a group
// more).  Fuller tables run into long stretches of full groups, which
// every miss that lands in one walks to its end.  The entries are placed again from their records,
// which hold their keys: no text is read.  False when no memory; the table is then unchanged.
bool _accesslist_reserve(accesslist_index_t *idx, uint64_t entries) {
    uint64_t want = entries * 10 / 7 + 1;
    if (want <= idx->cap)
        return true;
    uint64_t cap = static_cast<uint64_t>(idx->cap) + idx->cap / 4;
    if (cap < want)
        cap = want;
    cap = (cap + _accesslist_group - 1) / _accesslist_group * _accesslist_group;
    if (cap > UINT32_MAX)
        return false;
    uint8_t *tags = _accesslist_table_alloc(cap);
    if (tags == nullptr)
        return false;
    uint32_t ncap = static_cast<uint32_t>(cap);
    uint64_t *slots = reinterpret_cast<uint64_t *>(tags + ncap);
    idx->longest = 0;
    _accesslist_place_all(idx, tags, slots, ncap);
    _accesslist_table_release(idx->tags, idx->cap);
    idx->tags = tags;
    idx->slots = slots;
    idx->cap = ncap;
    return true;
}

bool _accesslist_new_key(accesslist_index_t *idx, const char *s, int len,
                         const _accesslist_tags_t &tags, uint32_t *key) {
    int found = idx->cap != 0 ? _accesslist_class_of(idx, s, len, tags.caseless, true, &idx->work)
                              : _accesslist_no_class;
    if (found == _accesslist_no_class) {
        *key = tags.caseless;
        return true;
    }
    // Case variants share their class's caseless tag but are distinct entries.
    if (found == _accesslist_first || _accesslist_has_variant(idx, s, len, &idx->work))
        return false;
    *key = tags.exact;
    return true;
}

// Re-keys a table whose keys lie too far from their homes: a fresh seed,
// every entry's tags again, and every entry placed again in the order of
// storing, so that each caseless class keeps its first entry as its key.
void _accesslist_rekey(accesslist_index_t *idx) {
    while (idx->longest > _accesslist_probe_bound && idx->rekeys < _accesslist_rekeys_max) {
        idx->rekeys++;
        idx->seed = _accesslist_fresh_seed(idx->seed);
        memset(idx->tags, 0, idx->cap); // every place free
        idx->longest = 0;
        for (uint32_t i = 0; i < idx->count; i++) {
            accesslist_item_t *e = _accesslist_record(idx, i);
            _accesslist_tags_t tags = _accesslist_tags(idx->seed, e->offset, e->len);
            // Entries are distinct, so each takes a key; one that did not
            // would stay out of the table rather than free a slot.
            if (_accesslist_new_key(idx, e->offset, e->len, tags, &e->tag))
                _accesslist_place(idx, i);
        }
    }
}

void _accesslist_seed_init() {
    uint64_t seed = 0;
    if (!_varn_random(&seed, sizeof(seed))) {
        // No kernel randomness: the clocks, the process and where the
        // loader placed this library and its stack differ from run to run.
        struct timespec a, b;
        clock_gettime(CLOCK_REALTIME, &a);
        clock_gettime(CLOCK_MONOTONIC, &b);
        seed = static_cast<uint64_t>(a.tv_nsec) ^ static_cast<uint64_t>(a.tv_sec) << 32 ^
               static_cast<uint64_t>(b.tv_nsec) << 16 ^ static_cast<uint64_t>(getpid()) << 40 ^
               reinterpret_cast<uintptr_t>(&a) ^
               reinterpret_cast<uintptr_t>(&_accesslist_seed_value);
        seed = _accesslist_exact_seed(seed);
    }
    _accesslist_seed_value.store(seed, std::memory_order_relaxed);
    _accesslist_seed_drawn.store(true, std::memory_order_release);
}

void _accesslist_set_seed(uint64_t seed) {
    pthread_once(&_accesslist_seed_once, _accesslist_seed_init);
    _accesslist_seed_value.store(seed, std::memory_order_relaxed);
}

uint32_t _accesslist_index_tag(uint64_t seed, const char *text, size_t len) {
    return _accesslist_tag(seed, text, len);
}

uint32_t _accesslist_index_home(uint32_t tag, uint32_t cap) {
    return _accesslist_home(tag, cap);
}
