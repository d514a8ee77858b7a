// Module-private interface of the access-list module: list files loaded
// once per process into hashed in-memory sets, the membership callouts that
// match against them, and the dump entry points that print them.  Nothing
// here is exported from libvarnmap.so; the unit tests link the objects
// directly.  The module's files, each calling only those above it:
//   accesslist_index.cpp     the seeded index beside each list's chains, its hashing
//   accesslist_net.cpp       the IPv6 prefixes of an address list and their lookup
//   accesslist_store.cpp     lists, their arenas and chains, storing, dumping a list
//   accesslist_load.cpp      the loader over the host's map_open: checked reads, scan
//   accesslist_registry.cpp  the registry of lists by name, loads in progress
//   accesslist_callout.cpp   matching and the membership callouts
//   accesslist_dump.cpp      the relayed-address list and the dump entry points
// accesslist_index.h holds the index's inline lookup helpers and the
// internals the store uses, accesslist_store.h the store's internals the
// loader uses, shared/accesslist_scan.h the line rules of the scan (which the
// command shares).
//
// Ownership: lists, entry records, their index, generated entry texts and
// the mapped list text live until the process ends; nothing of a registered
// list is freed.  Only a reload of the relayed-address list releases the
// entries it drops.
//
// Locking: the registry is read without a lock (atomic links, published with
// release and read with acquire); its mutex serialises linking lists in and
// the bookkeeping of loads in progress.  A registered list is never written
// again, so it is read without a lock.
//
// Trace lines go to standard output with printf, under _accesslist_debug;
// the lines that show list text stop at the end of their item, and every
// text is printed with explicit lengths.
#ifndef ACCESSLIST_PRIVATE_H
#define ACCESSLIST_PRIVATE_H

#include <stddef.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "varn_core.h"

#include "accesslist_net.h"
#include "accesslist_scan.h"
#include "varnmap_limits.h" // _accesslist_name_max, _accesslist_file_size

enum {
    _accesslist_buckets = 137,      // buckets of one list's hash table
    _accesslist_report_at = 100000, // a load of this many entries or more writes an event line
};

// One entry of a list.
typedef struct accesslist_item {
    const char *offset; // entry's first byte: into the mapped text, or the list's own copy
    int32_t len;        // entry's length, bytes; no NUL is relied on after them
    uint32_t tag;       // the entry's caseless tag under its index's seed (see accesslist_index_t)
    struct accesslist_item *next; // next entry of the same bucket, null at the end
} accesslist_item_t;

// One bucket: a chain in the order of storing.
typedef struct bad_bucket_s {
    accesslist_item_t *first; // null when the bucket is empty
} accesslist_bucket_t;

// The index of one list, beside its 137 chains: an open-addressing table
// (linear probing in Robin Hood order, at most 70% full) over the same
// entries, and the arenas the entries come from.  A slot is 0 when free,
// else a key in its high 32 bits, and in the low 32 a variant flag (bit 31)
// and the entry's number + 1.  The key of the first entry of each caseless
// class (texts equal with ASCII case folded) is its caseless tag; every
// later entry of the class is a variant, keyed by its exact tag.  Both tags
// are hashes keyed by `seed`, so every key is a distinct text's hash and no
// feed can choose where its entries land.  A slot's position is a function
// of its key alone.  Built while the list loads; read-only once the list is
// registered.
typedef struct accesslist_index {
    uint64_t *slots;                               // `cap` slots
    uint32_t cap;                                  // slots, 0 before the first entry
    uint32_t count;                                // entries stored
    uint64_t seed;                                 // key of the tags: the process's seed,
                                                   //   unless the table was re-keyed
    uint32_t longest;                              // slots the farthest value lies from its home
    uint32_t rekeys;                               // times the table took a fresh seed
    uint64_t work;                                 // slots the stores have probed and placed in
    accesslist_item_t **chunks;                    // record chunks, `nchunks` in use
    uint32_t nchunks, chunks_cap;                  // chunk pointers in use, allocated
    accesslist_item_t *tails[_accesslist_buckets]; // last entry of each chain
    char **texts;                                  // chunks of generated entry texts
    uint32_t ntexts, texts_cap;                    // text chunks in use, allocated
    char *text;                                    // free room of the newest text chunk
    size_t text_left;                              // its bytes
    size_t text_bytes;                             // bytes of all text chunks
} accesslist_index_t;

// One list.  `file` is both the registry key and the NUL-terminated name the
// loader opens; it is zero-filled past the name.
typedef struct accesslist {
    accesslist_bucket_t hashtable[_accesslist_buckets];
    char file[_accesslist_file_size];
    std::atomic<struct accesslist *> next;      // next in the registry, newest first
    std::atomic<struct accesslist *> name_next; // next in this name's registry bucket
    accesslist_index_t *index;                  // null until the first entry is stored
    accesslist_net_t *net;                      // IPv6 prefixes; null until the first is stored
    int32_t name_len;                           // bytes of `file` before its first NUL
    int32_t is_ip;                              // loaded as an address list
    std::atomic<int> kind_warned;               // the other callout kind has been warned about
    int32_t short_of_memory;                    // a load dropped an entry for lack of memory
    long long reload_ms; // CLOCK_MONOTONIC ms from which the next use reads the file again
                         //   (it was not read settled); 0 for never
    int32_t rereads;     // earlier lists of this name that were read again when due
} accesslist_t;

// The three membership callouts: _accesslist_kind_t (varn_core.h).

// Trace level: 0 silent; non-zero (negative too) the callout and matching
// lines; 2 and above the storing lines and subnet summaries and skips; 3 and
// above the subnet limit lines.  Written by the environment reads, read by any
// thread, hence atomic (relaxed: it orders nothing).
extern std::atomic<int> _accesslist_debug;

inline int _accesslist_level() {
    return _accesslist_debug.load(std::memory_order_relaxed);
}

// CLOCK_MONOTONIC, in ms.
inline long long _accesslist_now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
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

// ---- index and store (accesslist_index.cpp, accesslist_store.cpp) ----
// The newest registered list whose name is exactly `name_len` bytes of
// `name` (up to a first NUL, the name the loader opens), or null; a name
// longer than 247 bytes is never found, nor a list due for reading again.
// Takes no lock.
accesslist_t *_accesslist_get(const char *name, int name_len);
// Creates, loads and registers a list, also under a name that is registered
// already; null when the name is longer than 247 bytes (or negative in
// length) or no memory can be had.  A file that cannot be loaded gives a
// registered empty list.
accesslist_t *_accesslist_new(const char *name, int name_len, int is_ip);
// The registered list of that name, or one loaded now: while one thread
// loads a name, others asking for it wait for that load instead of loading
// a copy.  A list due for reading again (see reload_ms) is loaded again and
// the new one registered; while that runs, it answers.  Null only when no
// list can be made.
accesslist_t *_accesslist_obtain(const char *name, int name_len, int is_ip);
// Bucket, 0 to 136, of `len` bytes of `str`; ASCII case folded.  Fixed:
// the dumps and traces show the chains in this order.  Each byte is one
// _accesslist_chain_step (accesslist_index.h), the step the partial rule
// also runs over the prefixes of an input.
int _accesslist_hash(const char *str, int len);
// The process's seed of the index tags: random bytes from the kernel, read
// once without blocking (a mix of clocks and addresses when there are none).
// A list's index takes the seed current when its first entry is stored.
// Inline: every lookup asks it.
inline uint64_t _accesslist_seed(void);
// The seed and its once-control, and what draws it (accesslist_index.cpp).
extern std::atomic<uint64_t> _accesslist_seed_value;
extern pthread_once_t _accesslist_seed_once;
void _accesslist_seed_init(void);
inline uint64_t _accesslist_seed(void) {
    pthread_once(&_accesslist_seed_once, _accesslist_seed_init);
    return _accesslist_seed_value.load(std::memory_order_relaxed);
}
// Sets the seed lists indexed from now on take; for the tests and the
// fuzz targets.  Any thread, but not while lists load.
void _accesslist_set_seed(uint64_t seed);
// The caseless tag of `len` bytes under `seed`, and the first slot of `tag`
// in a table of `cap` slots: what decides where an entry lands.
uint32_t _accesslist_index_tag(uint64_t seed, const char *text, size_t len);
uint32_t _accesslist_index_home(uint32_t tag, uint32_t cap);
// 0 when stored; 1 when not (duplicate, null list, bad length, no memory).
// `bad` must stay valid for the life of the process.  The list must not be
// reachable by other threads yet.
int _accesslist_store(accesslist_t *accesslist, const char *bad, int len);
// 1 when an entry of the bucket of `len` bytes of `str` matches, else 0.
// `str` is NUL-terminated and holds at least `len` bytes.  With tracing on
// it walks the chain and prints each comparison; with tracing off it asks
// the index, with the same answer.
int _accesslist_match(accesslist_t *accesslist, const char *str, int len, int partial,
                      int casesensitive);
// The chain walk of _accesslist_match, whatever the trace level.
int _accesslist_match_chain(const accesslist_t *accesslist, const char *str, int len, int partial,
                            int casesensitive);
// 1 when the list holds an entry of exactly `len` bytes equal to `str`
// (ASCII case folded when `casesensitive` is 0), from the index; no trace.
int _accesslist_match_index(const accesslist_t *accesslist, const char *str, int len,
                            int casesensitive);
// A callout's attempts on `input` (NUL-terminated, already lowered for the
// caseless kind): the whole input, then for addresses each dotted prefix.
// By the chain walk when `by_chain` (the traced path), else by the index.
bool _accesslist_find(const accesslist_t *list, const char *input, int kind, bool by_chain);
// Releases every entry of a list that no other thread can reach (its
// records, generated texts and index), leaving it empty; the mapped text
// stays.  Never used on a registered list.
void _accesslist_clear(accesslist_t *accesslist);
// Entries stored in the list.
uint32_t _accesslist_count(const accesslist_t *accesslist);
// Bytes the list holds for its entry records and index, generated texts and
// the mapped file excluded.
size_t _accesslist_footprint(const accesslist_t *accesslist);
// Prints every bucket of the list to standard output; nothing for null.
void _accesslist_dump(accesslist_t *accesslist);

// ---- loader (accesslist_load.cpp) ----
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
// A load short of memory has been told of: memory runs short for the whole
// process, not for one file, so it is said once.
extern std::atomic<bool> _accesslist_short_told;

// ---- registry (accesslist_registry.cpp) ----
// The list this thread found last, and the generation it was found at.
struct _accesslist_recent_t {
    accesslist_t *list;
    uint64_t generation;
};
// Read by the callout to warm its lookup's memory; only its own thread
// writes it.  __thread: a trivial record needs no initialisation call.
extern __thread _accesslist_recent_t _accesslist_recent;

// ---- callouts (accesslist_callout.cpp) ----
// atoi of an environment value, clamped to the range of an int.  The whole
// value is read, as atoi reads it: leading blanks or zeros of any number.
int _accesslist_env_int(const char *text);

// ---- relayed-address list (accesslist_dump.cpp) ----
// The relayed-address list, outside the registry; written by dump_relayed_ip.
extern accesslist_t _relay_accesslist;
// Re-reads the trace level and the relayed list's name and reloads the list.
void _relayed_ip_init(void);

#endif // ACCESSLIST_PRIVATE_H
