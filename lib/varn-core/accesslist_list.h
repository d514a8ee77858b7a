// The records of the access-list module: a list, its chains and its index,
// and what every layer of the module uses (the clock of reloads, a scoped
// mutex).  The module's layers, lowest first, each with its header beside
// its source; a file includes the headers of its own layer and those below
// it, and the build refuses an include that points up (the guard at the
// top of each header):
//   accesslist_list.h      these records (the base)
//   accesslist_index.h     A1 the seeded index beside each list's chains, its hashing
//   accesslist_net.h       A1 the IPv6 prefixes of an address list and their lookup
//   accesslist_store.h     A2 lists, their arenas and chains, storing, dumping a list
//   accesslist_load.h      A3 the loader over the host's map_open: checked reads, scan
//   accesslist_registry.h  A4 the registry of lists by name, loads in progress, reloads
//   accesslist_reclaim.h   A4 reader sections and the freeing of replaced lists
//   accesslist_callout.h   A5 matching and the membership callouts
//   accesslist_dump.h      A6 the relayed-address list and the dump entry points
// tests/throttle_layers.sh holds the objects to the same order.
// shared/accesslist_scan.h holds the line rules of the scan (which the
// command shares).  accesslist_private.h gathers them all for the tests.
//
// Ownership: lists, entry records, their index, generated entry texts and
// the mapped list text live until the process ends; nothing of a registered
// list is freed.  Only a reload of the relayed-address list releases the
// entries it drops.  With VARN_LIST_RELOAD set, a list that a newer copy of
// its file replaces is retired instead (accesslist_reclaim.h): freed, with
// the text the library read for it, once no caller can still be reading it.
//
// Locking: the registry is read without a lock (atomic links, published and
// read sequentially consistent); its mutex serialises linking lists in and
// the bookkeeping of loads in progress.  A registered list is never written
// again, so it is read without a lock (its check time and the told reason
// of a refused reload aside).  While reloading is on, lists are read inside
// reader sections (accesslist_reclaim.h).
//
// Trace lines go to standard output with printf, under _accesslist_debug;
// the lines that show list text stop at the end of their item, and every
// text is printed with explicit lengths.
#ifndef ACCESSLIST_LIST_H
#define ACCESSLIST_LIST_H

#if defined(VARN_LAYER_THROTTLE)
#error "accesslist_list.h: the access-list module's, included from the throttle module"
#endif

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "accesslist_net.h"
#include "accesslist_scan.h"
#include "varn_core.h"
#include "varnmap_limits.h" // _accesslist_name_max, _accesslist_file_size

enum {
    _accesslist_buckets = 137,      // buckets of one list's hash table
    _accesslist_report_at = 100000, // a load of this many entries or more writes an event line
};

// One entry of a list.
typedef struct accesslist_item {
    const char *offset; // entry's first byte: into the mapped text, or the list's own copy
    int32_t len;        // entry's length, bytes; no NUL is relied on after them
    uint32_t tag;       // the entry's key under its index's seed (see accesslist_index_t)
    struct accesslist_item *next; // next entry of the same bucket, null at the end
} accesslist_item_t;

// One bucket: a chain in the order of storing.
typedef struct bad_bucket_s {
    accesslist_item_t *first; // null when the bucket is empty
} accesslist_bucket_t;

// The index of one list, beside its 137 chains: an open-addressing table
// over the same entries, and the arenas the entries come from.  The table
// has `cap` places in groups of 16; each has a one-byte tag (0 when free,
// else the high bit and seven bits of the key) and a slot (the entry's text
// address and length, see _accesslist_slot_of).  A key is probed from its
// home group on, group by group, until a group with a free place.  The key
// of the first entry of each caseless class (texts equal with ASCII case
// folded) is its caseless tag; every later entry of the class is a
// variant, keyed by its exact tag; bit 0 of a key tells which.  Both tags
// are hashes keyed by `seed`, so every key is a distinct text's hash and no
// feed can choose where its entries land.  The home of a key is a function
// of the key alone, and each record holds its entry's key, so growing the
// table reads no text.  Built while the list loads; read-only once the list
// is registered.
typedef struct accesslist_index {
    uint8_t *tags;                // `cap` tags, then the slots, in one block
    uint64_t *slots;              // `cap` slots
    uint32_t cap;                 // places, a multiple of 16; 0 before the first entry
    uint32_t count;               // entries stored
    uint64_t seed;                // key of the tags: the process's seed,
                                  //   unless the table was re-keyed
    uint32_t longest;             // groups the farthest key lies from its home
    uint32_t rekeys;              // times the table took a fresh seed
    uint64_t work;                // groups the stores have probed and placed in
    accesslist_item_t **chunks;   // record chunks, `nchunks` in use
    uint32_t nchunks, chunks_cap; // chunk pointers in use, allocated
    accesslist_item_t *tails[_accesslist_buckets]; // last entry of each chain
    char **texts;                                  // chunks of generated entry texts
    uint32_t ntexts, texts_cap;                    // text chunks in use, allocated
    char *text;                                    // free room of the newest text chunk
    size_t text_left;                              // its bytes
    size_t text_bytes;                             // bytes of all text chunks
} accesslist_index_t;

// The file a list's entries came from, as its stamp told before the read:
// a reload compares it with the file's stamp now.  All 0 when none was read.
typedef struct accesslist_file_stamp {
    uint64_t dev, ino;
    int64_t size;              // bytes
    int64_t mtime_s, mtime_ns; // last modification
} accesslist_file_stamp_t;

// What the last load of a list found (accesslist_load.cpp fills it).
typedef struct accesslist_load_info {
    int32_t error;        // 0 when the text was scanned, else the errno of the failing step
    const char *step;     // that step ("cannot be opened", ...), null when none failed
    int32_t settled;      // the text was read whole while the file held still
    int32_t bytes;        // the file's size
    int64_t items;        // items of the text that could make entries
    int64_t questionable; // address items of them skipped or never matching
    long long ms;         // the load's duration
} accesslist_load_info_t;

// One list.  `file` is both the registry key and the NUL-terminated name the
// loader opens; it is zero-filled past the name.
typedef struct accesslist {
    accesslist_bucket_t hashtable[_accesslist_buckets];
    char file[_accesslist_file_size];
    // Read by every call: on one cache line after `file`, which ends on one
    // (below), with the reloading check's three, so that a check costs no
    // line of its own.
    accesslist_index_t *index; // null until the first entry is stored
    int32_t name_len;          // bytes of `file` before its first NUL
    int32_t is_ip;             // loaded as an address list
    long long reload_ms;       // CLOCK_MONOTONIC ms from which the next use reads the file again
                               //   (it was not read settled); 0 for never
    // With VARN_LIST_RELOAD set (accesslist_registry.cpp):
    std::atomic<long long> check_ms;   // coarse-clock ms from which the next use checks the file
    std::atomic<long long> quiet_from; // time() seconds of the last check, and those before
    std::atomic<long long> quiet_to;   //   which no check is due (a hint; see the registry)
    std::atomic<struct accesslist *> next;      // next in the registry, newest first
    std::atomic<struct accesslist *> name_next; // next in this name's registry bucket
    accesslist_net_t *net;                      // IPv6 prefixes; null until the first is stored
    std::atomic<int> kind_warned;               // the other callout kind has been warned about
    int32_t short_of_memory;                    // a load dropped an entry for lack of memory
    int32_t rereads; // earlier lists of this name that were read again when due
    // Reloading (accesslist_registry.cpp), with VARN_LIST_RELOAD set.
    accesslist_file_stamp_t stamp;   // the file read; zero when none was
    accesslist_load_info_t info;     // what the load found
    int32_t for_reload;              // loaded to replace a copy: its faults go to the caller
    int32_t keeps_text;              // the text is read into own_text: a reload may replace it
    char *own_text;                  // the text the library read itself (freed with the list),
                                     //   null when the host's map_open read it
    size_t own_text_bytes;           // its allocation's bytes
    long long loaded_at;             // CLOCK_REALTIME seconds of the load
    struct accesslist *retired_next; // next in the queue of replaced lists
    uint64_t retired_epoch;          // the reader epoch at which it was replaced
    const char *refused_why;         // the last refused reload's reason, told (registry mutex)
    accesslist_file_stamp_t refused_stamp; // and the file it was told of
} accesslist_t;
static_assert(offsetof(accesslist_t, index) % 64 == 0 && offsetof(accesslist_t, quiet_to) +
                                                                 sizeof(long long) -
                                                                 offsetof(accesslist_t, index) <=
                                                             64,
              "the fields every call reads share one cache line");

// The three membership callouts: _accesslist_kind_t (varn_core.h).

// CLOCK_MONOTONIC, in ms.
inline long long _accesslist_now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// CLOCK_MONOTONIC_COARSE, in ms: the reload checks' clock, read on every
// callout while reloading is on (through the vDSO: no system call).
inline long long _accesslist_coarse_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Holds a mutex for a scope, so that no path out of it leaves it taken.
class _accesslist_lock_t {
  public:
    explicit _accesslist_lock_t(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~_accesslist_lock_t() { pthread_mutex_unlock(m_); }
    _accesslist_lock_t(const _accesslist_lock_t &) = delete;
    _accesslist_lock_t &operator=(const _accesslist_lock_t &) = delete;

  private:
    pthread_mutex_t *m_;
};

#endif // ACCESSLIST_LIST_H
