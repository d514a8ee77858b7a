// The tables (throttle_table.cpp): the registry of tables by context,
// private tables, shared tables over map files, and an existing shared
// table held for a caller outside the callouts (throttle_attach.h).
#ifndef THROTTLE_TABLE_H
#define THROTTLE_TABLE_H

#if defined(VARN_LAYER_ACCESSLIST) || (defined(VARN_LAYER_THROTTLE) && VARN_LAYER_THROTTLE < 3)
#error "throttle_table.h: an include from below its layer (T3)"
#endif

#include "throttle_lock.h"

// A held table for (context, kind), created on first use, or null: the
// caller then accepts the connection at once.  Release with the same kind.
throttle_table_t *_throttle_get_table(int context, int shared);
void _throttle_release_table(throttle_table_t *table, int shared);
// The registered table of (context, kind) held, or null; *found is 1 when
// the context's table is built, whether or not its lock could be had.
throttle_table_t *_throttle_find_and_lock_table(int context, int shared, int *found);
// Why a map file could not be had, for the event log once the semaphore is
// given back: nothing is logged while a table lock is held.
struct throttle_map_note_t {
    enum { none, unset, too_long, unusable, refused, mismatched } what = none;
    const char *dir = nullptr;         // the VARN_TMP value (the host never frees it)
    int err = 0;                       // errno of the open; too_long: the name's length
    throttle_map_check_t check{};      // refused: the verdict on the file
    char name[_throttle_name_max + 1]; // the map file
};
// Opens, checks, extends and maps the map file of a shared table whose
// semaphore the caller holds; 0 when mapped, else -1 with *note saying
// why.  On failure the map file's descriptor, when it was opened, is left
// in `fd` for the caller to close with the semaphore.
int _throttle_map_table(throttle_table_t *table, throttle_map_note_t *note);
// The ready table of (context, kind), not held, or null; no lock is taken,
// and a ready table's fields never change again.  A caller that needs the
// table's layout before the lock (to place a key) finds it here, then
// takes the lock with _throttle_hold_ready: one search, not two.
throttle_table_t *_throttle_ready_table(int context, int shared);
// Takes the lock of a table _throttle_ready_table answered for one
// evaluation in the bucket whose first slot is `first` (any value in the
// 997-slot layout): the lock of the bucket's group in a private table of
// the larger layout, else the table's, as _throttle_get_table takes it.
// The table, or null when it could not be had; give back a group's lock
// (the table has `stripes`) with _throttle_release_bucket and the same
// `first`, any other with _throttle_release_table.
throttle_table_t *_throttle_hold_ready(throttle_table_t *table, uint32_t first);
void _throttle_release_bucket(throttle_table_t *table, uint32_t first);
// Takes (`take`) or gives back the lock of the counts in the header of a
// private table with `stripes`, which a holder of one group's lock (or of
// every group's) takes to count; nothing is locked under it.
void _throttle_stripes_count_lock(throttle_table_t *table, bool take);
// The first built table (acquire), for walks along `next`; null if none.
throttle_table_t *_throttle_registry_head(void);
// Numeric tailor options are read by _throttle_tailor_int (throttle_tailor.h).

// The most tables (records) one process keeps: throttle_tailor.h.
#include "throttle_tailor.h"

#endif // THROTTLE_TABLE_H
