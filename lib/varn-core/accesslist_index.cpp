// The index of a list: beside its 137 chains, an open-addressing table over
// the same entries, which answers "is there an entry of exactly these bytes"
// with or without ASCII case in constant time; the store checks duplicates
// through it, so loading is linear, and matching with tracing off asks it
// instead of walking a chain.  Lists come from third-party feeds, so the
// index's hashes are keyed by a random seed of the process, and a table
// whose values land too far from their homes takes a fresh one: no feed can
// choose the slots of its entries.  The chains keep their fixed hash (see
// accesslist_store.cpp), so dumps and traces do not change with the seed.
//
// This file holds the process's seed, the slot tables and their placing,
// growing and re-keying; the lookups themselves are inline in
// accesslist_index.h.  An index is built by the one thread that loads its
// list and read-only once the list is registered, so it takes no lock; the
// seed is read once under a once-control.  Slot tables are released only
// with an unregistered list (see _accesslist_clear); a registered list's
// tables live until the process ends.
#include "accesslist_index.h"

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
pthread_once_t _accesslist_seed_once = PTHREAD_ONCE_INIT;

namespace {

// Random bytes from the kernel without blocking: getrandom(2) when the pool
// is ready, else /dev/urandom opened non-blocking; false when neither gives
// them all.
bool _accesslist_random(void *buffer, size_t size) {
    ssize_t n;
    do {
        n = getrandom(buffer, size, GRND_NONBLOCK);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(size))
        return true;
    int fd = open("/dev/urandom", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    do {
        n = read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    close(fd);
    return n == static_cast<ssize_t>(size);
}

// Re-keyings per table at most (see _accesslist_probe_bound).
const uint32_t _accesslist_rekeys_max = 4;

// Slot tables of this many bytes or more are mapped on their own and asked
// for huge pages: probes land anywhere in them, and with 4 KiB pages nearly
// every probe of a large table would miss the TLB as well as the caches.
const size_t _accesslist_huge_table = 4u << 20;
// Slot tables of this many bytes or more are mapped on their own: freed (a
// list a reload replaced, a table that grew), their memory goes back to the
// system instead of staying in the arena of whichever thread loaded them.
const size_t _accesslist_mapped_table = 128u << 10;

// `cap` zeroed slots, or null.
uint64_t *_accesslist_slots_alloc(uint64_t cap) {
    size_t bytes = static_cast<size_t>(cap) * sizeof(uint64_t);
    if (bytes < _accesslist_mapped_table)
        return static_cast<uint64_t *>(calloc(cap, sizeof(uint64_t)));
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    if (bytes >= _accesslist_huge_table)
        madvise(p, bytes, MADV_HUGEPAGE); // advice only: without it the table works the same
    return static_cast<uint64_t *>(p);
}

// A seed no one outside can know: fresh random bytes, else a mix of the old.
uint64_t _accesslist_fresh_seed(uint64_t old) {
    uint64_t seed = 0;
    if (!_accesslist_random(&seed, sizeof(seed)))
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

void _accesslist_slots_free(uint64_t *slots, uint32_t cap) {
    size_t bytes = static_cast<size_t>(cap) * sizeof(uint64_t);
    if (bytes < _accesslist_mapped_table)
        free(slots);
    else if (slots != nullptr)
        munmap(slots, bytes);
}

// Places a slot's value from its home on, Robin Hood style: it passes the
// values at least as far from their homes as it is, takes the place of the
// first nearer one, and that one moves on the same way.  The table then
// keeps every run of values in the order of their homes, which lets a probe
// that reaches a nearer value stop: what it looks for is not further on.
// The index's longest displacement and work count what it did.
void _accesslist_place(uint64_t *slots, uint32_t cap, uint64_t v, accesslist_index_t *idx) {
    uint32_t pos = _accesslist_home(static_cast<uint32_t>(v >> 32), cap);
    for (uint32_t dist = 0;; dist++) {
        idx->work++;
        if (dist > idx->longest)
            idx->longest = dist;
        uint64_t here = slots[pos];
        if (here == 0) {
            slots[pos] = v;
            return;
        }
        uint32_t d = _accesslist_distance(here, pos, cap);
        if (d < dist) {
            slots[pos] = v;
            v = here;
            dist = d;
        }
        pos = pos + 1 == cap ? 0 : pos + 1;
    }
}

// Makes room for `entries` entries with the table at most 70% full, growing
// by a quarter at least, so that growth stays geometric (linear loading)
// while an index never holds more than 1.79 slots per entry.  False when no
// memory; the table is then unchanged.
bool _accesslist_reserve(accesslist_index_t *idx, uint64_t entries) {
    uint64_t want = entries * 10 / 7 + 1;
    if (want <= idx->cap)
        return true;
    uint64_t cap = static_cast<uint64_t>(idx->cap) + idx->cap / 4;
    if (cap < want)
        cap = want;
    if (cap < 16)
        cap = 16;
    if (cap > UINT32_MAX)
        return false;
    uint64_t *slots = _accesslist_slots_alloc(cap);
    if (slots == nullptr)
        return false;
    uint32_t ncap = static_cast<uint32_t>(cap);
    idx->longest = 0;
    for (uint32_t i = 0; i < idx->cap; i++) {
        if (idx->slots[i] != 0)
            _accesslist_place(slots, ncap, idx->slots[i], idx);
    }
    _accesslist_slots_free(idx->slots, idx->cap);
    idx->slots = slots;
    idx->cap = ncap;
    return true;
}

// The slot value a new entry number `i` of `len` bytes at `s` takes (a
// caseless key when its class has no entry yet, else a variant's exact
// key), or 0 when the entry is stored already.
uint64_t _accesslist_new_slot(accesslist_index_t *idx, const char *s, int len,
                              const _accesslist_tags_t &tags, uint32_t i) {
    uint64_t number = static_cast<uint64_t>(i) + 1;
    int found = idx->cap != 0 ? _accesslist_class_of(idx, s, len, tags.caseless, true, &idx->work)
                              : _accesslist_no_class;
    if (found == _accesslist_no_class)
        return static_cast<uint64_t>(tags.caseless) << 32 | number;
    // Case variants share their class's key but are distinct entries.
    if (found == _accesslist_first || _accesslist_has_variant(idx, s, len, &idx->work))
        return 0;
    return static_cast<uint64_t>(tags.exact) << 32 | _accesslist_variant | number;
}

// Re-keys a table whose values lie too far from their homes: a fresh seed,
// every entry's tags again, and every entry placed again in the order of
// storing, so that each caseless class keeps its first entry as its key.
void _accesslist_rekey(accesslist_index_t *idx) {
    while (idx->longest > _accesslist_probe_bound && idx->rekeys < _accesslist_rekeys_max) {
        idx->rekeys++;
        idx->seed = _accesslist_fresh_seed(idx->seed);
        memset(idx->slots, 0, sizeof(uint64_t) * idx->cap);
        idx->longest = 0;
        for (uint32_t i = 0; i < idx->count; i++) {
            accesslist_item_t *e = _accesslist_record(idx, i);
            _accesslist_tags_t tags = _accesslist_tags(idx->seed, e->offset, e->len);
            e->tag = tags.caseless;
            uint64_t slot = _accesslist_new_slot(idx, e->offset, e->len, tags, i);
            if (slot != 0) // entries are distinct: never 0, but a 0 would free a slot
                _accesslist_place(idx->slots, idx->cap, slot, idx);
        }
    }
}

void _accesslist_seed_init() {
    uint64_t seed = 0;
    if (!_accesslist_random(&seed, sizeof(seed))) {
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
