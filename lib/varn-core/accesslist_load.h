// The loader (accesslist_load.cpp): a list file read whole through the
// host's map_open while it holds still, and scanned into a list.
#ifndef ACCESSLIST_LOAD_H
#define ACCESSLIST_LOAD_H

#if defined(VARN_LAYER_THROTTLE) || (defined(VARN_LAYER_ACCESSLIST) && VARN_LAYER_ACCESSLIST < 3)
#error "accesslist_load.h: an include from below its layer (A3)"
#endif

#include "accesslist_store.h"

// Loads the regular file `name` into the list: 0 when scanned to the end,
// else the errno of the step that failed (a file that is not regular, or too
// large for an int size, counts as failing; EAGAIN, a file that changed
// during every read).  The text is a copy the host read whole while the
// file's size, modification time, inode and device held still; a file
// being written is read again a few times, and at last the final copy read
// whole is kept with reload_ms set.  *size receives the file's size once
// known.
int _accesslist_map(accesslist_t *accesslist, const char *name, int *size, int is_ip);
// Scans `size` bytes of list text at `text` into the list.  Never reads
// `text[size]` or beyond.
void _accesslist_scan(accesslist_t *accesslist, const char *text, int size, int is_ip);
// The load of one list into `list`, as _accesslist_map, with the event line
// of a large load.  `tell`: the first load of this file in the process,
// whose faults are logged.
int _accesslist_load(accesslist_t *list, const char *name, int *size, int is_ip, bool tell);
// Frees the text the library read for a list itself (own_text), if any.
void _accesslist_drop_text(accesslist_t *list);
// A load short of memory has been told of: memory runs short for the whole
// process, not for one file, so it is said once.
extern std::atomic<bool> _accesslist_short_told;

#endif // ACCESSLIST_LOAD_H
