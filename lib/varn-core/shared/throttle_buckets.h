// The larger throttle table that VARN_THROTTLE_SLOTS asks for: its layout,
// its map file's name and header, and the keyed hash that places an address
// in a bucket.  The library builds and evaluates tables by these rules; the
// varnmap command reads and clears their map files by the same ones.
//
// A table of N slots (a power of two) is N / 8 buckets of 8 slots, each
// slot the 32-byte record of throttle_map.h.  An address belongs to one
// bucket, chosen by a keyed hash of its slot key under the table's secret
// seed (below); inside the bucket it owns the slot that holds its key, or
// takes a free or idle one.  Only when every slot of its bucket belongs to
// an active address is a connection accepted without being counted, and
// then the header's count of such accepts grows.  The seed is made at
// creation from the kernel's random source and is kept in the header, so
// no client can choose an address that lands in another's bucket; the
// library copies it into the table's record when it maps the file and
// never reads it from the header again.
//
// A shared table's map file, "%s.throttle.%d.slots-%u.map", is a 64-byte
// header followed by the slots; the 997-slot file's name is never used for
// it, and the header's magic, layout version and slot count are checked
// before any slot is read, so two processes with different settings never
// share a file.  A file of zero bytes in its header is one whose creator
// died before writing it: the next process writes it.
#ifndef THROTTLE_BUCKETS_H
#define THROTTLE_BUCKETS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "throttle_map.h"
#include "throttle_tailor.h"

// Slots a bucket, and the bounds of VARN_THROTTLE_SLOTS (a value between is
// rounded up to a power of two).
enum {
    _throttle_bucket_ways = 8,
    _throttle_slots_min = 1024,
    _throttle_slots_max = 16777216,
};

// The map file's header: 64 bytes, native byte order.  Written under the
// table's lock, like the slots; `uncounted`, `told_at` and `told_count` are
// written with atomic stores so that a reader without the lock (the
// metrics) reads whole values.
struct throttle_buckets_header_t {
    char magic[8];       // "VNTHRBKT"
    uint32_t version;    // layout version: 2
    uint32_t slots;      // slots in the table, a power of two
    int64_t created;     // seconds since the epoch when the header was written
    uint64_t seed[2];    // the bucket hash's secret key
    uint64_t uncounted;  // connections accepted uncounted since creation
    int64_t told_at;     // the throttle clock at the last event-log line about them
    uint64_t told_count; // `uncounted` at that line
};
static_assert(sizeof(throttle_buckets_header_t) == 64, "the header is 64 bytes");

#define _THROTTLE_BUCKETS_MAGIC "VNTHRBKT"
// Layout 1 placed addresses by another hash: the library rebuilds a file of
// it (the counts start again), the command refuses it.
enum { _throttle_buckets_version = 2, _throttle_buckets_version_earlier = 1 };

// VARN_THROTTLE_SLOTS rounded up to the power of two the table holds.
inline uint32_t _throttle_slots_round(uint32_t asked) {
    uint32_t n = _throttle_slots_min;
    while (n < asked && n < static_cast<uint32_t>(_throttle_slots_max))
        n <<= 1;
    return n;
}

// Bytes of a table of `slots` slots with its header: a map file's size.
inline size_t _throttle_buckets_bytes(uint32_t slots) {
    return sizeof(throttle_buckets_header_t) + static_cast<size_t>(slots) * sizeof(throttle_t);
}

// The slots that follow the header.
inline throttle_t *_throttle_buckets_slots(throttle_buckets_header_t *header) {
    return reinterpret_cast<throttle_t *>(header + 1);
}
inline const throttle_t *_throttle_buckets_slots(const throttle_buckets_header_t *header) {
    return reinterpret_cast<const throttle_t *>(header + 1);
}

#define _THROTTLE_BUCKETS_EXT ".map"

// Formats "%s.throttle.%d.slots-%u.map" into `name`; answers the name's
// length, above _throttle_name_max (or negative) when it is refused.
inline int _throttle_buckets_name(const char *dir, int context, uint32_t slots,
                                  char name[_throttle_name_max + 1]) {
    return snprintf(name, _throttle_name_max + 1, "%s" _THROTTLE_MAP_STEM "%d.slots-%u.map", dir,
                    context, slots);
}

// What the header of a mapped file says of it.
enum throttle_header_fault_t {
    _throttle_header_sound,   // this layout, this slot count
    _throttle_header_blank,   // all zero: its creator died before writing it
    _throttle_header_earlier, // layout 1 of this slot count: its slots placed by another hash
    _throttle_header_foreign, // another layout, version or slot count, or damaged
};

inline throttle_header_fault_t _throttle_header_check(const throttle_buckets_header_t *h,
                                                      uint32_t slots) {
    static const throttle_buckets_header_t blank = {};
    if (memcmp(h, &blank, sizeof(blank)) == 0)
        return _throttle_header_blank;
    if (memcmp(h->magic, _THROTTLE_BUCKETS_MAGIC, sizeof(h->magic)) != 0 || h->slots != slots)
        return _throttle_header_foreign;
    if (h->version == _throttle_buckets_version)
        return _throttle_header_sound;
    return h->version == _throttle_buckets_version_earlier ? _throttle_header_earlier
                                                           : _throttle_header_foreign;
}

// Whether a slot's owner is active in `sample` (clock >> P): it holds its
// connections, or it was counted in this sample.  An active owner keeps
// its slot; any other slot is free or idle and may be taken over.
inline __attribute__((always_inline)) bool _throttle_slot_active(const throttle_t *slot,
                                                                 int32_t sample) {
    return slot->wait_time > 0 || (slot->hits > 0 && slot->sample == sample);
}

// The mask of the first `n` (at most 16) of 16 bytes, as two words.
inline __attribute__((always_inline)) void _throttle_key_mask(size_t n, uint64_t m[2]) {
    static const unsigned char ones[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                           0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    memcpy(m, ones + 16 - n, 2 * sizeof(uint64_t));
}

// True when a slot's `ip` holds the key: its `key_len` (at most 15)
// characters and the NUL after them.  Both sides are read as 16 bytes and
// compared under a mask of the key's bytes, since a slot keeps whatever
// earlier writes left after its NUL; so `key` must have 16 readable bytes.
// The slot's own NUL is compared like any byte, which keeps the read within
// the field even when a damaged file lacks it.
inline bool _throttle_same_key(const char *slot_ip, const char *key, size_t key_len) {
    uint64_t a[2], b[2], m[2];
    memcpy(a, slot_ip, sizeof(a));
    memcpy(b, key, sizeof(b));
    _throttle_key_mask(key_len + 1, m);
    return (((a[0] ^ b[0]) & m[0]) | ((a[1] ^ b[1]) & m[1])) == 0;
}

// The count of uncounted accepts, read whole without the table's lock.
inline uint64_t _throttle_header_uncounted(const throttle_buckets_header_t *h) {
    return __atomic_load_n(&h->uncounted, __ATOMIC_RELAXED);
}

// ---- the bucket hash: a keyed multiply-mix of the slot key ----
//
// A key of at most 15 characters is two 64-bit words (native byte order,
// the bytes after the key zero).  Each word is mixed with one half of the
// seed and the two are multiplied to 128 bits, whose halves are folded;
// the fold, with the key's length, is multiplied once more.  Without the
// seed no client can tell which addresses share a bucket, and that is all
// the hash must deny: it costs two multiplications, where the scan of a
// bucket and the count cost more.  Its steps are inlined whatever the
// compiler guesses of the caller's path, so that the callout never pays a
// call for them.

// The 128-bit product of `a` and `b`, its halves folded.
inline __attribute__((always_inline)) uint64_t _throttle_mum(uint64_t a, uint64_t b) {
    unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

// The hash of a key of `key_len` characters whose words are `w` (with
// zeros after the key) under `seed`.
inline __attribute__((always_inline)) uint64_t
_throttle_key_hash(const uint64_t seed[2], const uint64_t w[2], size_t key_len) {
    uint64_t x = _throttle_mum(w[0] ^ seed[0], w[1] ^ seed[1]);
    return _throttle_mum(x ^ seed[1] ^ key_len, seed[0] ^ 0x9e3779b97f4a7c15ULL);
}

// The words of a key of `key_len` (at most 15) characters with 16 readable
// bytes at `key`: whatever follows the key is masked off.
inline __attribute__((always_inline)) void _throttle_key_words(const char *key, size_t key_len,
                                                               uint64_t w[2]) {
    uint64_t m[2];
    memcpy(w, key, 2 * sizeof(uint64_t));
    _throttle_key_mask(key_len, m);
    w[0] &= m[0];
    w[1] &= m[1];
}

// The first slot of the bucket of a slot key (the address itself, or its
// digest: _throttle_key) of `key_len` characters with 16 readable bytes,
// in a table of `slots` slots (a power of two) under `seed`.  The library
// passes the slot count it mapped, never the header's, so a header
// rewritten under it cannot move a bucket outside the mapping.
inline __attribute__((always_inline)) uint32_t
_throttle_bucket_of16(const uint64_t seed[2], uint32_t slots, const char *key, size_t key_len) {
    uint64_t w[2];
    _throttle_key_words(key, key_len, w);
    uint64_t h = _throttle_key_hash(seed, w, key_len);
    return static_cast<uint32_t>(h & (slots / _throttle_bucket_ways - 1)) * _throttle_bucket_ways;
}

// The same for a key of which only its `key_len` characters can be read.
inline uint32_t _throttle_bucket_in(const uint64_t seed[2], uint32_t slots, const char *key,
                                    size_t key_len) {
    char key16[16] = {};
    size_t n = key_len < 15 ? key_len : 15;
    memcpy(key16, key, n);
    return _throttle_bucket_of16(seed, slots, key16, n);
}

// The same in a checked copy of a table: its header's seed and slot count.
inline uint32_t _throttle_bucket_first(const throttle_buckets_header_t *header, const char *key,
                                       size_t key_len) {
    return _throttle_bucket_in(header->seed, header->slots, key, key_len);
}

// VARN_THROTTLE_SLOTS as the library reads it at a table's creation: 0
// when unset (the 997-slot table), else the slot count, a power of two.  A
// bad value is told once a process (when `told` is given) and leaves the
// 997-slot table.
inline uint32_t _throttle_slots_option(std::atomic<int> *told) {
    int asked = _throttle_tailor_int("VARN_THROTTLE_SLOTS", _throttle_slots_min,
                                     _throttle_slots_max, 0, told);
    return asked == 0 ? 0 : _throttle_slots_round(static_cast<uint32_t>(asked));
}

// The connections accepted uncounted on the registered table of (context,
// kind) in this process: for a table in this layout, the header's count
// (every process's, since creation, for a shared one); for a 997-slot
// table, this process's own since it built the table.  0 when the process
// has no such table.  Any thread may call; it takes no lock.
uint64_t _throttle_uncounted(int context, int shared);

#endif // THROTTLE_BUCKETS_H
