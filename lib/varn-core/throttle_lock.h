// The table semaphore (throttle_lock.cpp): open and close, the bounded
// wait with its claim in the holder record, the post, and the recovery of a
// semaphore left taken by a dead holder.
#ifndef THROTTLE_LOCK_H
#define THROTTLE_LOCK_H

#if defined(VARN_LAYER_ACCESSLIST) || (defined(VARN_LAYER_THROTTLE) && VARN_LAYER_THROTTLE < 2)
#error "throttle_lock.h: an include from below its layer (T2)"
#endif

#include <signal.h>
#include <time.h>

#include "throttle_trace.h"

// Opens (creating if absent, value 1) the semaphore of a new shared table and
// its holder record; fills sem_name, semaphore, holder, holder_fd.  On failure
// traces and logs as the table's creation requires and answers -1, with
// nothing left open.
int _throttle_lock_open(throttle_table_t *table);
// Opens the existing semaphore and holder record of a table that is never
// registered (never creating either, refusing another user's record), and
// fills the same fields; logs nothing.  On failure answers the step that
// failed with its errno in *err, nothing left open.
enum throttle_lock_open_t {
    _throttle_lock_opened = 0,
    _throttle_lock_no_semaphore, // sem_open failed (ENOENT: there is none)
    _throttle_lock_no_holder,    // the holder record cannot be had
};
throttle_lock_open_t _throttle_lock_open_existing(throttle_table_t *table, int *err);
// Closes what _throttle_lock_open or _throttle_lock_open_existing opened, for
// a table that is never registered.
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
// The wait of a caller that must have the table rather than fail open: as
// _throttle_lock_wait_until with no deadline, then, when it timed out and
// the semaphore is free afterwards (its repair freed it), once more for the
// bound.  0 held; -1 with the last wait's errno in *err (ETIMEDOUT: it
// timed out) and the bound in *seconds.
int _throttle_lock_wait_recovering(throttle_table_t *table, int *err, int *seconds);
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

#endif // THROTTLE_LOCK_H
