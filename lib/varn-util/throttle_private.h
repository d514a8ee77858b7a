// Module-private interface of the throttle module (throttle*.cpp):
//   throttle.cpp        callouts, argument parsing, trace, slot evaluation, clock, hold
//   throttle_table.cpp  the table registry, private tables, shared tables over map files
//   throttle_lock.cpp   the table semaphore: bounded wait, release, recovery of a
//                       semaphore left taken by a dead process
//   throttle_simul.cpp  throttle_simul, the simulation entry point
// Nothing here is exported from libvarnmap.so; tests link the objects directly.
#ifndef THROTTLE_PRIVATE_H
#define THROTTLE_PRIVATE_H

#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "throttle_map.h"

// One slot, and the record of the throttle map file: 32 bytes, native byte
// order, the layout every process on the machine shares and that persists.
struct throttle_t {
    char ip[16];       // owner's address text, NUL-terminated; "" in a free slot
    int32_t wait_time; // seconds each connection of the owner is held this sample
    int32_t block;     // connections of this sample beyond the blocking limit
    int32_t hits;      // connections of the owner counted in sample `sample`
    int32_t sample;    // last sample the owner was counted in (clock >> P, mod 2^32)
};
static_assert(sizeof(throttle_t) == 32, "the map file's slot layout is 32 bytes");

// The parameters of one request; lives on the caller's stack.
struct throttle_probe_t {
    const char *ip;          // client address text, NUL-terminated, caller's
    int period;              // P: a sample lasts 2^P seconds
    int slowdown_threshold;  // S: connections per hour above which hold time accrues
    int blocking_threshold;  // B: connections per hour above which to reject; <= 0 never
    int linger;              // L: seconds of hold forgiven per hour; < 0 cleared each sample
    int rate;                // R: connections per hour above S per second of hold; <= 0 never
    int current_time_sample; // set by _throttle_lookup: clock >> P
};

enum { _throttle_hash_size = 997, _throttle_table_bytes = 997 * 32 };

// Owner-liveness record of a table semaphore, shared by every process that
// uses the context (see throttle_lock.cpp).
struct throttle_holder_t;

// One table.  Registered tables are never freed; the lock of the table is
// its mutex (private) or its semaphore (shared), never both.
struct throttle_table_t {
    throttle_t *map;       // the 997 slots: heap (private) or the shared mapping
    int shared;            // kind given at creation: non-zero shared
    int size;              // bytes of map: 31904
    int fd;                // shared: the map file, open for the process's life; private: -1
    int context;           // context number; with `shared`, the registry's key
    sem_t *semaphore;      // shared: the table semaphore
    pthread_mutex_t mutex; // private only
    std::atomic<throttle_table_t *> next; // published with release, read with acquire
    char sem_name[14];                    // shared: "/.%d.throttle", cut to 13 characters
    throttle_holder_t *holder;            // shared: liveness record of the semaphore's holder
    int holder_fd;                        // shared: descriptor of that record, or -1
};

// ---- trace (throttle.cpp) ----
extern std::atomic<int> _throttle_debug_on;
void _throttle_debug(const char *msg, ...) __attribute__((format(printf, 1, 2)));

// ---- evaluation and clock (throttle.cpp) ----
// The caller holds the table's lock.
int _throttle_lookup(throttle_table_t *table, throttle_probe_t *probe);
int _throttle_update(throttle_t *throttle, throttle_probe_t *probe);
int _throttle_hash(const char *str, int len);
int64_t _throttle_time(void);
void _throttle_sleep(int wait_time);

// The longest hold, in seconds: its count of milliseconds still fits the int
// timeout of poll().  Longer hold times are cut to it.
enum { _throttle_max_hold = INT_MAX / 1000 };

// The text stored in a slot's `ip` for an address of `len` bytes at `ip`:
// the address itself when it has at most 15 characters, else '#' and 14
// characters of a digest of the whole text (see throttle.cpp).  Every process
// that shares a map file must use this rule; `key` gets at most 15
// characters and a NUL.  The slot index is _throttle_hash over the whole
// address text, not over the key.

// Test-only clock: when set (and the simulated clock is off) _throttle_time
// answers its result instead of time().  Null in production.
extern std::atomic<int64_t (*)(void)> _throttle_clock;

// Simulated clock: advanced by throttle_simul under _throttle_fake_mutex,
// read whole (atomics) by _throttle_time and _throttle_sleep.
extern std::atomic<int> _throttle_fake;
extern std::atomic<int> _throttle_fake_time;
extern std::atomic<int> _throttle_fake_subtime;
extern std::atomic<int> _throttle_fake_incoming_rate;
extern pthread_mutex_t _throttle_fake_mutex;

// ---- tables (throttle_table.cpp) ----
// A held table for (context, kind), created on first use, or null: the
// caller then accepts the connection at once.  Release with the same kind.
throttle_table_t *_throttle_get_table(int context, int shared);
void _throttle_release_table(throttle_table_t *table, int shared);
// The steps of _throttle_get_table, exposed for tests.
throttle_table_t *_throttle_find_and_lock_table(int context, int shared, int *found);
throttle_table_t *_throttle_new_table(int context, int shared);
int _throttle_map_table(throttle_table_t *table);
// The first registered table (acquire), for walks along `next`; null if none.
throttle_table_t *_throttle_registry_head(void);

// ---- table semaphore (throttle_lock.cpp) ----
// Opens (creating if absent, value 1) the semaphore of a new shared table and
// its holder record; fills sem_name, semaphore, holder, holder_fd.  On failure
// traces and logs as the table's creation requires and answers -1, with
// nothing left open.
int _throttle_lock_open(throttle_table_t *table);
// Closes what _throttle_lock_open opened, for a table that is never registered.
void _throttle_lock_close(throttle_table_t *table);
// Waits for the semaphore, never longer than the bound; 0 when held.  On any
// failure answers -1 having traced (and, on a time-out, logged and tried to
// recover); the caller then fails open.
int _throttle_lock_wait(throttle_table_t *table);
// Gives the semaphore back.
void _throttle_lock_post(throttle_table_t *table);

#endif // THROTTLE_PRIVATE_H
