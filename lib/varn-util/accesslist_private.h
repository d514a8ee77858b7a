// Module-private interface of the access-list module (accesslist.cpp): the
// list store, the loader over the host's map_open, the membership callouts
// and the dump entry points.  Nothing here is exported from libvarnmap.so;
// the unit tests link the objects directly.
//
// Ownership: lists, entry records, generated entry copies and the mapped list
// text live until the process ends; nothing of a registered list is freed.
// Only a reload of the relayed-address list releases the entries it drops.
//
// Locking: the registry's mutex guards the registry head and its `next`
// links only; a registered list is never written again, so it is read
// without a lock.
#ifndef ACCESSLIST_PRIVATE_H
#define ACCESSLIST_PRIVATE_H

#include <stdint.h>

#include <atomic>

enum {
    _accesslist_buckets = 137,   // buckets of one list's hash table
    _accesslist_file_size = 248, // bytes of accesslist_t::file, NUL included
    _accesslist_name_max = 247,  // longest name a list can hold, bytes
    _accesslist_buffer_size = 80 // bytes of a subnet part or generated entry, NUL included
};

// One entry of a list.
typedef struct accesslist_item {
    const char *offset;           // entry's first byte: into the mapped text, or an own copy
    int32_t len;                  // entry's length, bytes; no NUL is relied on after them
    int32_t owned;                // non-zero: `offset` is a copy of its own (new[]), else mapped
    struct accesslist_item *next; // next entry of the same bucket, null at the end
} accesslist_item_t;

// One bucket: a chain in the order of storing.
typedef struct bad_bucket_s {
    accesslist_item_t *first; // null when the bucket is empty
} accesslist_bucket_t;

// One list.  `file` is both the registry key and the NUL-terminated name the
// loader opens; it is zero-filled past the name.
typedef struct accesslist {
    accesslist_bucket_t hashtable[_accesslist_buckets];
    char file[_accesslist_file_size];
    struct accesslist *next; // next in the registry; guarded by the registry's mutex
} accesslist_t;

// Trace level: 0 silent; non-zero (negative too) the callout and matching
// lines; 2 and above the storing lines and subnet summaries and skips; 3 and
// above the subnet limit lines.  Written by the environment reads, read by any
// thread, hence atomic (relaxed: it orders nothing).
extern std::atomic<int> _accesslist_debug;

// ---- store ----
// The newest registered list whose name is exactly `name_len` bytes of
// `name`, or null; a name longer than 247 bytes is never found.
accesslist_t *_accesslist_get(const char *name, int name_len);
// Creates, loads and registers a list; null when the name is longer than
// 247 bytes (or negative in length) or no memory can be had.  A file that
// cannot be loaded gives a registered empty list.
accesslist_t *_accesslist_new(const char *name, int name_len, int is_ip);
// Bucket, 0 to 136, of `len` bytes of `str`; ASCII case folded.
int _accesslist_hash(const char *str, int len);
// 0 when stored; 1 when not (duplicate, null list, bad length, no memory).
// `bad` must stay valid for the life of the process.  The list must not be
// reachable by other threads yet.
int _accesslist_store(accesslist_t *accesslist, const char *bad, int len);
// 1 when an entry of the bucket of `len` bytes of `str` matches, else 0.
// `str` is NUL-terminated and holds at least `len` bytes.
int _accesslist_match(accesslist_t *accesslist, const char *str, int len, int partial,
                      int casesensitive);
// Prints every bucket of the list to standard output; nothing for null.
void _accesslist_dump(accesslist_t *accesslist);

// ---- loader ----
// Loads the regular file `name` into the list: 0 when scanned to the end,
// else the errno of the step that failed (a file that is not regular, or too
// large for an int size, counts as failing).  *size receives the file's size
// once known.
int _accesslist_map(accesslist_t *accesslist, const char *name, int *size, int is_ip);
// Scans `size` bytes of list text at `text` into the list.  Never reads
// `text[size]` or beyond.
void _accesslist_scan(accesslist_t *accesslist, const char *text, int size, int is_ip);

// ---- relayed-address list ----
// The relayed-address list, outside the registry; written by dump_relayed_ip.
extern accesslist_t _relay_accesslist;
// Re-reads the trace level and the relayed list's name and reloads the list.
void _relayed_ip_init(void);

#endif // ACCESSLIST_PRIVATE_H
