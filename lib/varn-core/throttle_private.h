// Module-private interface of the throttle module.  Its files form layers
// that depend only downwards; a lower file never calls up:
//   throttle_trace.cpp  the trace facility and the thread number (bottom)
//   throttle_lock.cpp   the table semaphore: bounded wait, release, recovery of
//                       a semaphore left taken by a dead process
//   throttle_table.cpp  the table registry, private tables, shared tables over
//                       map files
//   throttle_redis.cpp  the shared callouts' way to a Redis table, beside the
//                       tables
//   throttle.cpp        callouts, argument parsing, slot evaluation, clock, hold
//   throttle_simul.cpp  throttle_simul, the simulation entry point (top)
// tests/throttle_layers.sh checks the order on the built objects.  The map
// file's record and rules, which the varnmap command shares, are in
// shared/throttle_map.h.  Nothing here is exported from libvarnmap.so; tests link
// the objects directly.
#ifndef THROTTLE_PRIVATE_H
#define THROTTLE_PRIVATE_H

#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "throttle_eval.h"
#include "throttle_events.h"
#include "throttle_map.h"
#include "throttle_tailor.h"

// Owner-liveness record of a table semaphore, shared by every process that
// uses the context (see throttle_lock.cpp).
struct throttle_holder_t;

// One table, and its record in the registry.  A record exists for every
// (context, kind) the process has asked for, up to the table limit, and is
// never freed or unlinked.  `state` says whether its table is built; the
// other fields are written only by the one thread that builds it (state
// creating) and are read by others only once `state` is ready, which never
// changes again.  The lock of the table is its mutex (private) or its
// semaphore (shared), never both.
struct throttle_table_t {
    throttle_t *map;       // the 997 slots: heap (private) or the shared mapping
    int shared;            // kind given at creation: non-zero shared
    int size;              // bytes of map: 31904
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
    bool told;                             // the unusable VARN_TMP was logged for it
};

// A record's states.  Absent: never built, or its last build failed (the
// next request builds it again from the start).
enum { _throttle_absent = 0, _throttle_creating = 1, _throttle_ready = 2 };

// ---- trace (throttle_trace.cpp) ----
// The switch: non-zero while the debug callouts have turned tracing on.
extern std::atomic<int> _throttle_debug_on;
// Threads that have an observer installed (throttle_trace_scope_t) now.
extern std::atomic<int> _throttle_observing;
// True when a line of the layers below the evaluation would reach anyone:
// the trace is on or some thread observes.  Tested before building a line.
inline bool _throttle_trace_wanted(void) {
    return _throttle_debug_on.load(std::memory_order_relaxed) != 0 ||
           _throttle_observing.load(std::memory_order_relaxed) != 0;
}
// Where the calling thread's lines go: its installed observer, else the
// trace writer while the switch is on, else nowhere (null).
throttle_observer *_throttle_trace_target(void);
// Installs `obs` as the calling thread's observer until the scope ends;
// null or the trace writer installs nothing.
class throttle_trace_scope_t {
  public:
    // Inline, so that a request without an observer pays one test.
    explicit throttle_trace_scope_t(throttle_observer *obs) {
        if (obs != nullptr)
            install(obs);
    }
    ~throttle_trace_scope_t() {
        if (installed_)
            uninstall();
    }
    throttle_trace_scope_t(const throttle_trace_scope_t &) = delete;
    throttle_trace_scope_t &operator=(const throttle_trace_scope_t &) = delete;

  private:
    void install(throttle_observer *obs);
    void uninstall();
    throttle_observer *saved_ = nullptr;
    bool installed_ = false;
};
// One line of text, cut to 1023 characters, to the calling thread's
// target; nothing is formatted when there is none.
void _throttle_debug(const char *msg, ...) __attribute__((format(printf, 1, 2)));
// The same to `obs`; nothing when it is null.
void _throttle_trace_text(throttle_observer *obs, const char *msg, ...)
    __attribute__((format(printf, 2, 3)));
// A table event (throttle_events.h) to the calling thread's target.
void _throttle_trace_table(int context, int shared, int step, const char *name);
// The calling thread's kernel id, as the trace and the simulation print it.
int _throttle_tid(void);

// ---- evaluation and clock (throttle.cpp) ----
// The caller holds the table's lock.
int _throttle_lookup(throttle_table_t *table, throttle_probe_t *probe);
int _throttle_update(throttle_t *throttle, throttle_probe_t *probe);
int _throttle_hash(const char *str, int len);
int64_t _throttle_time(void);
void _throttle_sleep(int wait_time);

// _throttle_max_hold and _throttle_default_max_hold: throttle_tailor.h.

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
// The registered table of (context, kind) held, or null; *found is 1 when
// the context's table is built, whether or not its lock could be had.
throttle_table_t *_throttle_find_and_lock_table(int context, int shared, int *found);
// Opens, checks, extends and maps the map file of a shared table whose
// semaphore the caller holds; 0 when mapped, else -1.  On failure the map
// file's descriptor, when it was opened, is left in `fd` for the caller to
// close with the semaphore.
int _throttle_map_table(throttle_table_t *table);
// The first built table (acquire), for walks along `next`; null if none.
throttle_table_t *_throttle_registry_head(void);
// Numeric tailor options are read by _throttle_tailor_int (throttle_tailor.h).

// The most tables (records) one process keeps, and its tailor option.
enum { _throttle_default_tables = 256, _throttle_max_tables = 65536 };

// ---- the Redis table (throttle_redis.cpp) ----
// With VARN_THROTTLE_REDIS set, evaluates one connection of a shared table
// on Redis: 0 with *wait_time set (-1 reject, 0 accept, n hold) and the
// probe's current_time_sample filled in; -1 when Redis is not configured or
// cannot answer now, and the caller evaluates on the local table instead.
// `clock` is the throttle clock in seconds, or -1 for the server's.  Takes
// no table lock; waits at most the connect and command time-outs.
int _throttle_redis_lookup(throttle_probe_t *probe, size_t ip_len, int context, int64_t clock,
                           int *wait_time);
// Set (with release) once the first lookup has found Redis not configured or
// not usable, for the rest of the process: the callout reads it inline
// (acquire) and then skips the lookup, its clock and its once-control.
extern std::atomic<bool> _throttle_redis_off;

// ---- table semaphore (throttle_lock.cpp) ----
// Opens (creating if absent, value 1) the semaphore of a new shared table and
// its holder record; fills sem_name, semaphore, holder, holder_fd.  On failure
// traces and logs as the table's creation requires and answers -1, with
// nothing left open.
int _throttle_lock_open(throttle_table_t *table);
// Closes what _throttle_lock_open opened, for a table that is never registered.
void _throttle_lock_close(throttle_table_t *table);
// The deadline of a wait that begins now: the bound on CLOCK_MONOTONIC.
// Every wait of one request (for another thread's build, then for the
// semaphore) runs against one such deadline, so the request as a whole
// never waits longer than the bound.
void _throttle_lock_deadline(struct timespec *deadline);
// Waits for the semaphore until `deadline`, or, when it is null, for the
// bound from the moment the semaphore is found taken, and claims the table
// in its holder record; 0 when held.  A signal does not end the wait; a
// turn that cannot be claimed is dropped (logged) and the wait goes on.  On
// a time-out answers -1 having traced, logged and tried to recover; the
// caller then fails open.
int _throttle_lock_wait_until(throttle_table_t *table, const struct timespec *deadline);
int _throttle_lock_wait(throttle_table_t *table);
// SIGXFSZ, blocked around a write that may pass the file-size limit, so the
// write fails with EFBIG instead of the signal's default action ending the
// host.  The restore discards a SIGXFSZ the write raised meanwhile.
struct throttle_xfsz_t {
    sigset_t old; // the calling thread's mask before the block
};
void _throttle_xfsz_block(throttle_xfsz_t *saved);
void _throttle_xfsz_restore(const throttle_xfsz_t *saved);
// Gives the semaphore back: releases the claim and posts, unless the value
// is above 0 already (a second turn in circulation, then dropped and
// logged) or a repairer freed the claim, having found it dead.
void _throttle_lock_post(throttle_table_t *table);
// Test-only: when set, called with the point a holding has reached where
// its holder record does not show it yet (taken: the wait has returned) or
// any more (leaving: about to post).  Null in production; read relaxed.
enum { _throttle_lock_taken = 1, _throttle_lock_leaving = 2 };
extern std::atomic<void (*)(int point)> _throttle_lock_hook;

#endif // THROTTLE_PRIVATE_H
