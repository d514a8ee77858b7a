// The existing shared table of a context, held for a caller outside the
// callouts (the varnmap command's `throttle show` and `clear`): the map
// file, the table semaphore and its holder record as the callouts use them,
// opened, checked, waited for and recovered by the core's own table and
// lock code.
//
// Nothing is ever created or resized: the map file, the semaphore and the
// holder record must exist.  The map file passes the callouts' own check
// (throttle_map.h) and must have at least a table's bytes, since a short
// one would have to be extended.  The wait is the callouts' bounded one,
// with the repair of a semaphore left taken by a dead holder and its event
// lines; a wait that timed out and found the semaphore free afterwards
// (the repair gave it back) waits once more.  The body runs while the
// table is claimed in the holder record, so a server that times out never
// takes the caller for a dead holder.
#ifndef THROTTLE_ATTACH_H
#define THROTTLE_ATTACH_H

#include <stddef.h>

#include "throttle_buckets.h"
#include "throttle_map.h"

// The VARN_TMP value under which map files are named (the host's, never
// freed), or null when it is unset or empty, as the callouts read it.
const char *_throttle_map_dir(void);

// Why a table could not be held.
enum throttle_attach_fault_t {
    _throttle_attach_held = 0,     // the body ran
    _throttle_attach_too_long,     // the map file's name would pass _throttle_name_max
    _throttle_attach_no_map,       // no map file at the name
    _throttle_attach_refused,      // a file the table does not use, or a short one (check)
    _throttle_attach_mismatched,   // a header not of the larger layout for the slot count asked
    _throttle_attach_unopened,     // the map file could not be opened (err)
    _throttle_attach_unmapped,     // mmap failed (err)
    _throttle_attach_no_semaphore, // no table semaphore
    _throttle_attach_semaphore,    // sem_open failed otherwise (err)
    _throttle_attach_holder,       // the holder record cannot be had (err)
    _throttle_attach_timed_out,    // the wait passed its bound (seconds)
    _throttle_attach_wait,         // the wait failed otherwise (err)
};

// The outcome of one attach, with the facts its text names.
struct throttle_attach_t {
    throttle_attach_fault_t fault;
    int context;
    int err;                    // errno of the failed step
    int seconds;                // timed_out: the bound waited
    throttle_map_check_t check; // refused: the verdict on the file
    const char *dir;            // the VARN_TMP value, the caller's
    uint32_t slots;             // the slot count asked: 0 the 997-slot table
    char map_name[_throttle_name_max + 1];
    char sem_name[14];    // "/.N.throttle", cut to 13 characters
    char holder_name[32]; // "/.N.throttle.holder"
};

// The caller's work on the 997 slots, run while the table is held: it only
// computes (no output, no allocation, nothing that throws or blocks).  The
// slots are read-only unless the attach was writable.
typedef void (*throttle_attach_body_t)(throttle_t *slots, void *arg);

// Holds the existing shared table of `context` under the VARN_TMP value
// `dir`, runs `body(slots, arg)`, gives the table back and closes
// everything; `writable` maps it for writing.  0 when the body ran, else
// -1; *outcome says which.  Cancellation is held off while the table is
// held.
int _throttle_attach(const char *dir, int context, bool writable, throttle_attach_body_t body,
                     void *arg, throttle_attach_t *outcome);

// The same for the table of `slots` slots in the larger layout
// (throttle_buckets.h; 0: the 997-slot table, as above), whose body is
// given the slots, their count and the header (null for 997 slots).  The
// header must be this layout's for that count.
typedef void (*throttle_attach_table_body_t)(throttle_t *slots, uint32_t count,
                                             throttle_buckets_header_t *header, void *arg);
int _throttle_attach_layout(const char *dir, int context, uint32_t slots, bool writable,
                            throttle_attach_table_body_t body, void *arg,
                            throttle_attach_t *outcome);

// Room for an outcome's text: a map file's name, VARN_TMP cut to 512
// bytes, and the words around them.
enum { _throttle_attach_text_size = _throttle_map_text_size + 640 };

// Writes the one-line text of a failed attach into `text` (cut to `size`
// bytes, NUL-terminated); answers what snprintf answers.  A refused map
// file is worded by _throttle_map_text with its reason.
int _throttle_attach_text(const throttle_attach_t *outcome, char *text, size_t size);

// The files this system keeps for the semaphore and the holder record of a
// context: glibc's /dev/shm/sem. and the semaphore's name without its '/'
// (/dev/shm/sem..7.throttle), and /dev/shm/ and the holder record's name
// without its '/' (/dev/shm/.7.throttle.holder).  Their names do not depend
// on VARN_TMP: they are machine-wide, and their owner is the one user that
// every process sharing the context must run as.
enum { _throttle_shm_path_size = 48 };
struct throttle_shm_files_t {
    char semaphore[_throttle_shm_path_size];
    char holder[_throttle_shm_path_size];
};
void _throttle_shm_files(int context, throttle_shm_files_t *out);

#endif
