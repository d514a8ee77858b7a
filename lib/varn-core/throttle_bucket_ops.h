// The tables of VARN_THROTTLE_SLOTS (throttle_buckets.cpp), beside the
// table registry: their header made or adopted, the slot of an address in
// its bucket, and the count of connections accepted uncounted on any table.
#ifndef THROTTLE_BUCKET_OPS_H
#define THROTTLE_BUCKET_OPS_H

#if defined(VARN_LAYER_ACCESSLIST) || (defined(VARN_LAYER_THROTTLE) && VARN_LAYER_THROTTLE < 3)
#error "throttle_bucket_ops.h: an include from below its layer (T3)"
#endif

#include "throttle_buckets.h"
#include "throttle_lock.h"

// Writes a new header for a table of `slots` slots: magic, version, the
// creation time (the real clock, seconds) and a fresh secret seed.
void _throttle_buckets_init(throttle_buckets_header_t *header, uint32_t slots);
// Makes the header of a mapped file usable: a blank one is written anew;
// 0 when the header is then this layout's, -1 for a foreign one (nothing
// is written).  The caller holds the table's lock.
int _throttle_buckets_adopt(throttle_buckets_header_t *header, uint32_t slots);

// The memory of a private table of `slots` slots, zero and every page
// touched, with room for its header just before the slots; the slots begin
// on a huge-page boundary.  Null when memory is short.  Never freed, as a
// private table never is.
throttle_buckets_header_t *_throttle_buckets_alloc(uint32_t slots);

// The slot of the key (`key_len` characters, 16 readable bytes) in its
// bucket of the table of `slots` slots after `header`, for an evaluation in `sample` (clock >> P):
// the slot that holds the key, else the first that is free or idle, else the bucket's first, whose
// active owner the evaluation then finds.  The caller holds the lock.
uint32_t _throttle_bucket_pick(throttle_buckets_header_t *header, uint32_t slots, const char *key,
                               size_t key_len, int32_t sample);
// The same in the bucket whose first slot is `first`, its hash already
// taken (_throttle_bucket_in).
uint32_t _throttle_bucket_pick_at(throttle_buckets_header_t *header, uint32_t first,
                                  const char *key, size_t key_len, int32_t sample);

// The scan itself, on the slots after the header, inline for the callouts.
// The key's words and the mask of its characters and NUL are made once;
// each slot then costs two loads and a compare, and the activity of slots
// is read only until a free or idle one is seen.
static inline __attribute__((always_inline)) uint32_t
_throttle_bucket_scan(const throttle_t *slots, uint32_t first, const char *key, size_t key_len,
                      int32_t sample) {
    const throttle_t *bucket = slots + first;
    uint64_t k[2], m[2];
    memcpy(k, key, sizeof(k));
    _throttle_key_mask(key_len + 1, m);
    k[0] &= m[0];
    k[1] &= m[1];
    uint32_t open = _throttle_bucket_ways;
    for (uint32_t i = 0; i < _throttle_bucket_ways; i++) {
        uint64_t a[2];
        memcpy(a, bucket[i].ip, sizeof(a));
        // The empty key is a free slot's text: it owns nothing, and takes
        // a slot over like any other key.
        if ((((a[0] & m[0]) ^ k[0]) | ((a[1] & m[1]) ^ k[1])) == 0 && key_len > 0)
            return first + i;
        if (open == _throttle_bucket_ways && !_throttle_slot_active(&bucket[i], sample))
            open = i;
    }
    return first + (open == _throttle_bucket_ways ? 0 : open);
}

// Whether the processor fetches a line for writing on request (x86's
// PREFETCHW): found when a table of this layout is built or adopted.  A
// compiler that may not assume it turns the write-intent prefetch into a
// plain one, which brings a line last written on another core shared, so
// the count's write would still wait for the line's ownership, with the
// table's lock held.
extern std::atomic<bool> _throttle_prefetchw;
void _throttle_prefetchw_probe(void);

static inline __attribute__((always_inline)) void _throttle_prefetch_for_write(const void *line) {
#if defined(__x86_64__) && !defined(__PRFCHW__)
    if (_throttle_prefetchw.load(std::memory_order_relaxed)) {
        __asm__ volatile("prefetchw %0" : : "m"(*static_cast<const char *>(line)));
        return;
    }
#endif
    __builtin_prefetch(line, 1);
}

// Asks for the first two cache lines of the bucket at `bucket` (on a line
// boundary in every table), to be written: slots 0 to 3, where a key is
// found unless its bucket holds more than three active owners.
static inline __attribute__((always_inline)) void
_throttle_bucket_prefetch(const throttle_t *bucket) {
    _throttle_prefetch_for_write(bucket);
    _throttle_prefetch_for_write(bucket + 2);
}

// Counts one connection accepted uncounted on `table` at `now` (seconds);
// the caller holds the table's lock (or, for a private table of the larger
// layout, its bucket's group's).  Answers the number to tell in the
// event log (those since its last line), or 0 while a minute has not
// passed since that line.
uint64_t _throttle_uncounted_note_locked(throttle_table_t *table, int64_t now);
// The event-log line for `count` uncounted accepts; no lock held.
void _throttle_uncounted_tell(const throttle_table_t *table, uint64_t count);

#endif // THROTTLE_BUCKET_OPS_H
