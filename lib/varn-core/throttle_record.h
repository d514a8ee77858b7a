// The records of the throttle module: one table and its state in the
// registry.  The module's layers, lowest first, each with its header beside
// its source; a file includes the headers of its own layer and those below
// it, and the build refuses an include that points up (the guard at the
// top of each header):
//   throttle_record.h   these records (the base)
//   throttle_trace.h    T1 the trace facility and the thread number
//   throttle_lock.h     T2 the table semaphore: bounded wait, release, recovery of
//                       a semaphore left taken by a dead process
//   throttle_table.h    T3 the table registry, private tables, shared tables over
//                       map files
//   throttle_redis.h    T3 the shared callouts' way to a Redis table, beside the
//                       tables
//   throttle_callout.h  T4 callouts, argument parsing, slot evaluation, clock, hold
//   throttle_simul.h    T5 throttle_simul and its simulated clock (top)
// tests/throttle_layers.sh holds the built objects to the same order.  The
// map file's record and rules, which the varnmap command shares, are in
// shared/throttle_map.h, one evaluation on caller-owned slots in
// shared/throttle_eval.h.  throttle_private.h gathers every layer for the
// tests.  Nothing here is exported from libvarnmap.so.
#ifndef THROTTLE_RECORD_H
#define THROTTLE_RECORD_H

#if defined(VARN_LAYER_ACCESSLIST)
#error "throttle_record.h: the throttle module's, included from the access-list module"
#endif

#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "throttle_buckets.h"
#include "throttle_eval.h"
#include "throttle_map.h"
#include "throttle_tailor.h"

// Owner-liveness record of a table semaphore, shared by every process that
// uses the context (see throttle_lock.cpp).
struct throttle_holder_t;
// The lock of a group of buckets of a private table of the larger layout
// (throttle_table.cpp).
struct throttle_stripe_t;

// One table, and its record in the registry.  A record exists for every
// (context, kind) the process has asked for, up to the table limit, and is
// never freed or unlinked.  `state` says whether its table is built; the
// other fields are written only by the one thread that builds it (state
// creating) and are read by others only once `state` is ready, which never
// changes again.  The lock of the table is its mutex (private) or its
// semaphore (shared), never both.
struct throttle_table_t {
    throttle_t *map;       // the slots: heap (private) or the shared mapping
    int shared;            // kind given at creation: non-zero shared
    int size;              // bytes mapped or allocated: 31904, or a header and `slots` slots
    int fd;                // shared: the map file, open for the process's life; private: -1
    int context;           // context number; with `shared`, the registry's key
    sem_t *semaphore;      // shared: the table semaphore
    pthread_mutex_t mutex; // private only
    std::atomic<throttle_table_t *> next;  // creation order of built tables (release/acquire)
    char sem_name[14];                     // shared: "/.%d.throttle", cut to 13 characters
    throttle_holder_t *holder;             // shared: liveness record of the semaphore's holder
    int holder_fd;                         // shared: descriptor of that record, or -1
    std::atomic<int> state;                // _throttle_absent, _creating or _ready
    std::atomic<throttle_table_t *> hnext; // next record of the same hash bucket
    unsigned attempt;                      // builds begun; under the registry mutex
    bool told; // why the context is not throttled (VARN_TMP, semaphore, holder) was logged
    throttle_key_text_t *keys;         // shared: the mapped side file of digests, or null
    uint32_t slots;                    // VARN_THROTTLE_SLOTS at the build; 0: 997 slots
    throttle_buckets_header_t *header; // with `slots`: the table's header, `map` after it
    uint64_t seed[2]; // with `slots`: the header's seed as the build found it, never re-read
    // A private table with `slots`: the locks of its groups of buckets,
    // which stand for its mutex (throttle_table.cpp); else null.
    throttle_stripe_t *stripes;
    // A 997-slot table's connections accepted uncounted in this process,
    // and the clock and count at the event log's last line of them; under
    // the table's lock (throttle_buckets.cpp).
    uint64_t uncounted;
    int64_t told_at;
    uint64_t told_count;
};

// A record's states.  Absent: never built, or its last build failed (the
// next request builds it again from the start).
enum { _throttle_absent = 0, _throttle_creating = 1, _throttle_ready = 2 };

#endif // THROTTLE_RECORD_H
