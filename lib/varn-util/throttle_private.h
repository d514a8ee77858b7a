// Module-private interface of the throttle module.  Its files form layers
// that depend only downwards; a lower file never calls up:
//   throttle_trace.cpp  the trace facility and the thread number (bottom)
//   throttle_lock.cpp   the table semaphore: bounded wait, release, recovery of
//                       a semaphore left taken by a dead process
//   throttle_table.cpp  the table registry, private tables, shared tables over
//                       map files
//   throttle.cpp        callouts, argument parsing, slot evaluation, clock, hold
//   throttle_simul.cpp  throttle_simul, the simulation entry point (top)
// tests/throttle_layers.sh checks the order on the built objects.  The map
// file's record and rules, which the varnmap command shares, are in
// throttle_map.h.  Nothing here is exported from libvarnmap.so; tests link
// the objects directly.
#ifndef THROTTLE_PRIVATE_H
#define THROTTLE_PRIVATE_H

#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "throttle_map.h"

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

// ---- trace (throttle_trace.cpp) ----
// The switch: non-zero while the debug callouts have turned tracing on.
extern std::atomic<int> _throttle_debug_on;
// One line "throttle p=PID t=TID " + msg to the host's trace log, cut to
// 1023 characters; nothing is formatted while the switch is 0.
void _throttle_debug(const char *msg, ...) __attribute__((format(printf, 1, 2)));
// The calling thread's kernel id, as the trace and the simulation print it.
int _throttle_tid(void);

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
