// The tables of VARN_THROTTLE_SLOTS (shared/throttle_buckets.h): the
// header's seed, the choice of a slot inside a bucket, and the count of
// connections accepted uncounted, with its event-log line, for tables of
// either layout.
//
// Everything here but the telling and _throttle_uncounted runs with the
// table's lock held (its mutex or its semaphore, or for a private table of
// this layout its group of buckets' lock and, for the counts, the lock of
// its counts), as the slots are.  The header's counts are written with
// atomic stores so that _throttle_uncounted, which takes no lock, reads
// whole values; a 997-slot table keeps its count in its record, per
// process.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "throttle_bucket_ops.h"
#include "throttle_table.h"
#include "varn_host.h"
#include "varn_random.h"

// A seed no client can know: the kernel's random bytes.  Should the kernel
// give none (very early boot, no /dev), the clock's nanoseconds, the
// process and the header's address stand in, which still differ from any
// fixed hash; the table works either way.
static void _throttle_seed(uint64_t seed[2], const void *where) {
    if (_varn_random(seed, 2 * sizeof(uint64_t)))
        return;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    seed[0] = static_cast<uint64_t>(ts.tv_nsec) * 0x9e3779b97f4a7c15ULL ^
              static_cast<uint64_t>(ts.tv_sec);
    seed[1] = static_cast<uint64_t>(getpid()) * 0xc2b2ae3d27d4eb4fULL ^
              static_cast<uint64_t>(reinterpret_cast<uintptr_t>(where));
}

std::atomic<bool> _throttle_prefetchw{false};

// CPUID leaf 0x80000001, ECX bit 8 (PRFCHW).  Run at each build, not per
// call: in a virtual machine CPUID traps to the hypervisor.
void _throttle_prefetchw_probe(void) {
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0x80000001u, &a, &b, &c, &d) != 0 && (c & bit_PRFCHW) != 0)
        _throttle_prefetchw.store(true, std::memory_order_relaxed);
#endif
}

void _throttle_buckets_init(throttle_buckets_header_t *header, uint32_t slots) {
    _throttle_prefetchw_probe();
    memset(header, 0, sizeof(*header));
    memcpy(header->magic, _THROTTLE_BUCKETS_MAGIC, sizeof(header->magic));
    header->version = _throttle_buckets_version;
    header->slots = slots;
    header->created = static_cast<int64_t>(time(nullptr));
    _throttle_seed(header->seed, header);
}

int _throttle_buckets_adopt(throttle_buckets_header_t *header, uint32_t slots) {
    _throttle_prefetchw_probe();
    throttle_header_fault_t fault = _throttle_header_check(header, slots);
    if (fault == _throttle_header_foreign)
        return -1;
    // A file of the earlier layout placed its addresses by another hash,
    // so none of its slots could be found again: it is cleared, and its
    // counts start again, as a new file's would.
    if (fault == _throttle_header_earlier)
        memset(_throttle_buckets_slots(header), 0, static_cast<size_t>(slots) * sizeof(throttle_t));
    if (fault != _throttle_header_sound)
        _throttle_buckets_init(header, slots);
    return 0;
}

// ---- a private table's memory ----

// The size of a huge page where the kernel backs anonymous memory by them
// on request (transparent huge pages, "madvise" or "always"): slots that
// begin on such a boundary are reached through one page-table entry per
// 2 MiB, and a table of 65,536 slots through one, instead of 512 entries
// that a call's random bucket misses in the translation cache.
enum { _throttle_huge_page = 2 << 20 };

throttle_buckets_header_t *_throttle_buckets_alloc(uint32_t slots) {
    size_t bytes = static_cast<size_t>(slots) * sizeof(throttle_t);
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // The header's page, then the slots from a huge-page boundary: a span
    // that holds both however the kernel places it, trimmed to them.
    size_t span = page + bytes + _throttle_huge_page;
    void *p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    uintptr_t base = reinterpret_cast<uintptr_t>(p);
    uintptr_t at = (base + page + _throttle_huge_page - 1) & ~uintptr_t{_throttle_huge_page - 1};
    uintptr_t end = at + bytes;
    if (at - page > base)
        munmap(p, at - page - base);
    if (base + span > end)
        munmap(reinterpret_cast<void *>(end), base + span - end);
    // Advice only: a kernel without huge pages leaves small ones.
    madvise(reinterpret_cast<void *>(at), bytes, MADV_HUGEPAGE);
    // Every page is touched now, while the table is being built, rather
    // than by the first calls with its lock held.
    memset(reinterpret_cast<void *>(at - page), 0, page + bytes);
    return reinterpret_cast<throttle_buckets_header_t *>(at) - 1;
}

uint32_t _throttle_bucket_pick_at(throttle_buckets_header_t *header, uint32_t first,
                                  const char *key, size_t key_len, int32_t sample) {
    return _throttle_bucket_scan(_throttle_buckets_slots(header), first, key, key_len, sample);
}

uint32_t _throttle_bucket_pick(throttle_buckets_header_t *header, uint32_t slots, const char *key,
                               size_t key_len, int32_t sample) {
    return _throttle_bucket_pick_at(header, _throttle_bucket_in(header->seed, slots, key, key_len),
                                    key, key_len, sample);
}

// ---- uncounted accepts ----

// A line at most once a minute per context: the first uncounted accept is
// told at once, later ones once a minute has passed since the last line,
// with the number since that line.  The clock is the throttle's.
enum { _throttle_uncounted_every = 60 };

// The counts of `table`: in its header when it has one, else its record.
static uint64_t _throttle_note_counts(uint64_t *count, int64_t *told_at, uint64_t *told_count,
                                      int64_t now) {
    uint64_t n = __atomic_load_n(count, __ATOMIC_RELAXED) + 1;
    __atomic_store_n(count, n, __ATOMIC_RELAXED);
    int64_t at = __atomic_load_n(told_at, __ATOMIC_RELAXED);
    uint64_t last = __atomic_load_n(told_count, __ATOMIC_RELAXED);
    // A count from a new header starts at zero, and a clock that went back
    // tells at once rather than never.
    if (last != 0 && now >= at && now - at < _throttle_uncounted_every)
        return 0;
    __atomic_store_n(told_at, now, __ATOMIC_RELAXED);
    __atomic_store_n(told_count, n, __ATOMIC_RELAXED);
    return n > last ? n - last : n;
}

// Callouts that hold the locks of two groups of a private table count at
// once: the count has a lock of its own there.  Out of line, so that the
// other tables' path stays a jump.
static __attribute__((noinline)) uint64_t _throttle_note_grouped(throttle_table_t *table,
                                                                 int64_t now) {
    throttle_buckets_header_t *h = table->header;
    _throttle_stripes_count_lock(table, true);
    uint64_t n = _throttle_note_counts(&h->uncounted, &h->told_at, &h->told_count, now);
    _throttle_stripes_count_lock(table, false);
    return n;
}

uint64_t _throttle_uncounted_note_locked(throttle_table_t *table, int64_t now) {
    throttle_buckets_header_t *h = table->header;
    if (__builtin_expect(table->stripes != nullptr, 0))
        return _throttle_note_grouped(table, now);
    if (h != nullptr)
        return _throttle_note_counts(&h->uncounted, &h->told_at, &h->told_count, now);
    return _throttle_note_counts(&table->uncounted, &table->told_at, &table->told_count, now);
}

void _throttle_uncounted_tell(const throttle_table_t *table, uint64_t count) {
    unsigned slots = table->header != nullptr ? table->header->slots
                                              : static_cast<unsigned>(_throttle_hash_size);
    qelog(nullptr, 4,
          "throttle: context %d: %llu accepted connection%s not counted since the last such "
          "line: %s held by other active addresses (%u-slot table)",
          table->context, static_cast<unsigned long long>(count), count == 1 ? "" : "s",
          table->header != nullptr ? "every slot of their bucket" : "their slot", slots);
}

uint64_t _throttle_uncounted(int context, int shared) {
    for (throttle_table_t *t = _throttle_registry_head(); t != nullptr;
         t = t->next.load(std::memory_order_acquire)) {
        if (t->context != context || (t->shared != 0) != (shared != 0))
            continue;
        if (t->header != nullptr)
            return _throttle_header_uncounted(t->header);
        return __atomic_load_n(&t->uncounted, __ATOMIC_RELAXED);
    }
    return 0;
}
