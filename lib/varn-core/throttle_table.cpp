// Throttle tables: the per-process registry, private tables in the heap and
// shared tables over a throttle map file guarded by the table semaphore.
//
// _throttle_get_table hands out a table held by the caller (mutex locked, or
// semaphore taken); the caller evaluates one slot and gives it back with
// _throttle_release_table.  The registry is keyed by (context, kind): a
// private and a shared request for the same context number get tables of
// their own, so no request ever takes a lock that its table lacks.
//
// The registry holds one record per (context, kind) asked for, found in
// constant time through a fixed array of hash buckets, at most
// VARN_THROTTLE_TABLES records a process (past that, requests for new
// contexts fail open).  Records are never freed or unlinked, so a lookup
// needs no lock: bucket chains and the creation-order list are extended
// only under _throttle_new_table_mutex, by release stores, and walked with
// acquire loads.
//
// Building a table (opening the semaphore, waiting for it, mapping the file,
// and every trace and log line that comes with that) runs without the
// registry mutex: one thread marks the record as being built, and threads
// that ask for the same table meanwhile wait on _throttle_built, the mutex
// released, for its outcome, never longer than their own bound.  So no
// thread waits behind another's wait, and the building of one context never
// delays another.  A failed build leaves the record absent and everything
// it opened closed; the next request builds again from the start.
//
// _throttle_attach (throttle_attach.h) holds an existing shared table for a
// caller outside the callouts by the same steps, without the registry: its
// map file is opened by the open above without the create, checked by the
// same check and mapped by the same mapping, and its semaphore is the lock
// layer's, opened without the create; nothing of it outlives the call.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "throttle_attach.h"
#include "throttle_bucket_ops.h"
#include "throttle_holder.h"
#include "throttle_table.h"
#include "varn_host.h"

// Buckets of the record index: 4096 heads, a chain of 16 at the most
// tables a process may keep, of at most one at the default.
enum { _throttle_bucket_bits = 12, _throttle_buckets = 1 << _throttle_bucket_bits };

static std::atomic<throttle_table_t *> _throttle_bucket[_throttle_buckets];
// Built tables in creation order, and the last of them (registry mutex).
static std::atomic<throttle_table_t *> _throttle_meta_table{nullptr};
static throttle_table_t *_throttle_last_table = nullptr;
// Records in the index (registry mutex).
static int _throttle_records = 0;
static pthread_mutex_t _throttle_new_table_mutex = PTHREAD_MUTEX_INITIALIZER;
// Broadcast, under the registry mutex, whenever a build ends.
static pthread_cond_t _throttle_built = PTHREAD_COND_INITIALIZER;
static std::atomic<int> _throttle_cap_told{0};
static std::atomic<int> _throttle_cap_option_told{0};

// Zeros for filling a map file; static so that no fill needs the heap.
static const char _throttle_zeros[_throttle_table_bytes] = {};

throttle_table_t *_throttle_registry_head(void) {
    return _throttle_meta_table.load(std::memory_order_acquire);
}

// ---- search ----

static inline unsigned _throttle_bucket_of(int context, int shared) {
    uint32_t key = static_cast<uint32_t>(context) * 2u + (shared != 0 ? 1u : 0u);
    return (key * 0x9e3779b1u) >> (32 - _throttle_bucket_bits);
}

// The record of (context, kind), in any state, or null.
static inline throttle_table_t *_throttle_find(int context, int shared) {
    throttle_table_t *table =
        _throttle_bucket[_throttle_bucket_of(context, shared)].load(std::memory_order_acquire);
    for (; table != nullptr; table = table->hnext.load(std::memory_order_acquire)) {
        if (table->context == context && (table->shared != 0) == (shared != 0))
            return table;
    }
    return nullptr;
}

// ---- the locks of a private table of the larger layout ----
//
// Such a table has a lock per group of buckets instead of one mutex: a
// callout, which evaluates one bucket, takes its group's lock alone, so
// that callouts on buckets of different groups never wait for each other.
// Any other holder of the table (the first request, which builds it, and
// the simulation) takes every group's lock, in their order, and so holds
// the whole table as its mutex would.  A bucket belongs to group
// (first / 8) mod _throttle_stripes.  One more lock, the last, guards the
// header's counts of uncounted accepts, which callouts of any group write;
// it is taken under a group's lock and nothing is taken under it.  Never
// freed, as the table is not.

// 32 groups: with 8 callers a call finds its group taken by another at
// most about one time in five.  More groups would make that rarer, but a
// holder of the whole table would then hold more locks at once than
// ThreadSanitizer follows (64).
enum { _throttle_stripes = 32 };

// One lock on a cache line of its own, so that two groups' holders never
// write the same line.
struct alignas(64) throttle_stripe_t {
    pthread_mutex_t mutex;
};

static throttle_stripe_t *_throttle_stripes_new(void) {
    throttle_stripe_t *stripes = new (std::nothrow) throttle_stripe_t[_throttle_stripes + 1];
    if (stripes != nullptr)
        for (int i = 0; i <= _throttle_stripes; i++)
            pthread_mutex_init(&stripes[i].mutex, nullptr);
    return stripes;
}

void _throttle_stripes_count_lock(throttle_table_t *table, bool take) {
    pthread_mutex_t *count = &table->stripes[_throttle_stripes].mutex;
    if (take)
        pthread_mutex_lock(count);
    else
        pthread_mutex_unlock(count);
}

static inline pthread_mutex_t *_throttle_stripe_of(throttle_table_t *table, uint32_t first) {
    return &table->stripes[(first / _throttle_bucket_ways) & (_throttle_stripes - 1)].mutex;
}

// Every group's lock, in order, and their release; out of line, so that
// the 997-slot table's path, which has no groups, keeps its one call.
static __attribute__((noinline)) void _throttle_stripes_lock_all(throttle_table_t *table) {
    for (int i = 0; i < _throttle_stripes; i++)
        pthread_mutex_lock(&table->stripes[i].mutex);
}

static __attribute__((noinline)) void _throttle_stripes_unlock_all(throttle_table_t *table) {
    for (int i = _throttle_stripes - 1; i >= 0; i--)
        pthread_mutex_unlock(&table->stripes[i].mutex);
}

// The whole private table: its mutex, or every group's lock.
static inline void _throttle_private_lock(throttle_table_t *table) {
    if (__builtin_expect(table->stripes != nullptr, 0))
        _throttle_stripes_lock_all(table);
    else
        pthread_mutex_lock(&table->mutex);
}

static inline void _throttle_private_unlock(throttle_table_t *table) {
    if (__builtin_expect(table->stripes != nullptr, 0))
        _throttle_stripes_unlock_all(table);
    else
        pthread_mutex_unlock(&table->mutex);
}

// Takes the lock of a built table: the table, or null when the semaphore
// could not be had by `deadline` (null: the bound from now).  With `first`,
// of a private table with groups only the lock of that bucket's group.
static inline throttle_table_t *_throttle_hold(throttle_table_t *table,
                                               const struct timespec *deadline,
                                               const uint32_t *first = nullptr) {
    // Tested here first: this is the path of every request on a registered
    // table, and a call costs even when it tells no one.
    if (_throttle_trace_wanted())
        _throttle_trace_table(table->context, table->shared, _throttle_table_exists, nullptr);
    if (table->shared == 0) {
        if (__builtin_expect(table->stripes == nullptr, 1))
            pthread_mutex_lock(&table->mutex);
        else if (first != nullptr)
            pthread_mutex_lock(_throttle_stripe_of(table, *first));
        else
            _throttle_stripes_lock_all(table);
        return table;
    }
    // _throttle_lock_wait_until traces its own failure.
    return _throttle_lock_wait_until(table, deadline) == 0 ? table : nullptr;
}

throttle_table_t *_throttle_ready_table(int context, int shared) {
    throttle_table_t *table = _throttle_find(context, shared);
    if (table == nullptr || table->state.load(std::memory_order_acquire) != _throttle_ready)
        return nullptr;
    return table;
}

throttle_table_t *_throttle_hold_ready(throttle_table_t *table, uint32_t first) {
    return _throttle_hold(table, nullptr, &first);
}

void _throttle_release_bucket(throttle_table_t *table, uint32_t first) {
    pthread_mutex_unlock(_throttle_stripe_of(table, first));
}

throttle_table_t *_throttle_find_and_lock_table(int context, int shared, int *found) {
    throttle_table_t *table = _throttle_find(context, shared);
    *found = table != nullptr && table->state.load(std::memory_order_acquire) == _throttle_ready;
    return *found == 0 ? nullptr : _throttle_hold(table, nullptr);
}

// ---- fork ----
//
// A fork copies only the calling thread.  A table that another thread was
// building at that moment would stay "being built" in the child for ever
// (its requests each waiting the whole bound), and a private table that
// another thread held would keep a locked mutex that nobody in the child
// unlocks.  The registry mutex is taken across the fork, so no record is
// half linked; in the child every build under way is given up (what it
// had opened stays open, unused) and every private table's mutex is made
// anew.  A slot that the holder was updating may be left half updated in
// the child's copy, which costs at most one miscount.

static pthread_once_t _throttle_table_once = PTHREAD_ONCE_INIT;

static void _throttle_fork_prepare(void) {
    pthread_mutex_lock(&_throttle_new_table_mutex);
}

static void _throttle_fork_parent(void) {
    pthread_mutex_unlock(&_throttle_new_table_mutex);
}

static void _throttle_fork_child(void) {
    for (std::atomic<throttle_table_t *> &head : _throttle_bucket) {
        for (throttle_table_t *t = head.load(std::memory_order_relaxed); t != nullptr;
             t = t->hnext.load(std::memory_order_relaxed)) {
            if (t->state.load(std::memory_order_relaxed) == _throttle_creating) {
                t->state.store(_throttle_absent, std::memory_order_relaxed);
                t->attempt++;
            }
            if (t->shared == 0)
                pthread_mutex_init(&t->mutex, nullptr);
            // A build given up above makes new locks when it runs again.
            if (t->state.load(std::memory_order_relaxed) == _throttle_ready &&
                t->stripes != nullptr)
                for (int i = 0; i <= _throttle_stripes; i++)
                    pthread_mutex_init(&t->stripes[i].mutex, nullptr);
        }
    }
    pthread_cond_init(&_throttle_built, nullptr);
    pthread_mutex_unlock(&_throttle_new_table_mutex);
}

static void _throttle_table_init(void) {
    pthread_atfork(_throttle_fork_prepare, _throttle_fork_parent, _throttle_fork_child);
}

// ---- records ----

// A new, absent record in the index, or null when the limit is reached or
// memory is short (*capped tells which).  The registry mutex is held.
static throttle_table_t *_throttle_add_locked(int context, int shared, int cap, bool *capped) {
    *capped = _throttle_records >= cap;
    if (*capped)
        return nullptr;
    throttle_table_t *table = new (std::nothrow) throttle_table_t();
    if (table == nullptr)
        return nullptr;
    table->context = context;
    table->shared = shared != 0;
    table->size = _throttle_table_bytes;
    table->fd = -1;
    table->holder_fd = -1;
    table->next.store(nullptr, std::memory_order_relaxed);
    table->state.store(_throttle_absent, std::memory_order_relaxed);
    if (table->shared == 0)
        pthread_mutex_init(&table->mutex, nullptr);
    std::atomic<throttle_table_t *> &head = _throttle_bucket[_throttle_bucket_of(context, shared)];
    table->hnext.store(head.load(std::memory_order_relaxed), std::memory_order_relaxed);
    head.store(table, std::memory_order_release);
    _throttle_records++;
    return table;
}

// Ends a build: a built table joins the creation order and becomes ready;
// a failed one is absent again.  Either way the waiters learn it.
static void _throttle_finish(throttle_table_t *table, bool built) {
    pthread_mutex_lock(&_throttle_new_table_mutex);
    if (built) {
        if (_throttle_last_table == nullptr)
            _throttle_meta_table.store(table, std::memory_order_release);
        else
            _throttle_last_table->next.store(table, std::memory_order_release);
        _throttle_last_table = table;
    }
    table->state.store(built ? _throttle_ready : _throttle_absent, std::memory_order_release);
    pthread_cond_broadcast(&_throttle_built);
    pthread_mutex_unlock(&_throttle_new_table_mutex);
}

// ---- the map file ----

// Writes zeros from byte `from` up to the table's size; a short or failed
// write refuses the file, so no slot beyond its end is ever mapped.
// SIGXFSZ is blocked meanwhile, so a write past the file-size limit fails
// with EFBIG instead of ending the host while it holds the semaphore.
static int _throttle_fill_xfsz(throttle_table_t *table, const char *name, off_t from) {
    while (from < table->size) {
        // A table of the larger layout is written a zero buffer at a time.
        size_t left = static_cast<size_t>(table->size - from);
        size_t chunk = left < sizeof(_throttle_zeros) ? left : sizeof(_throttle_zeros);
        ssize_t n = pwrite(table->fd, _throttle_zeros, chunk, from);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            _throttle_debug("write %s failed - errno = %d", name, n < 0 ? errno : ENOSPC);
            return -1;
        }
        from += n;
    }
    return 0;
}

static int _throttle_fill(throttle_table_t *table, const char *name, off_t from) {
    _throttle_trace_table(table->context, table->shared, _throttle_table_extending, name);
    throttle_xfsz_t saved;
    _throttle_xfsz_block(&saved);
    int rc = _throttle_fill_xfsz(table, name, from);
    _throttle_xfsz_restore(&saved);
    return rc;
}

// The map file's name for `context` under `dir` into `name`; its length,
// which is above _throttle_name_max (or negative) when it is refused.
static bool _throttle_map_named(const char *dir, int context, uint32_t slots,
                                char name[_throttle_name_max + 1], int *len) {
    *len = slots != 0 ? _throttle_buckets_name(dir, context, slots, name)
                      : _throttle_map_name(dir, context, name);
    return _throttle_map_name_fits(*len);
}

// Opens the existing map file without following a symbolic link; O_NONBLOCK
// keeps a FIFO planted at the name from blocking the open.
static int _throttle_open_existing_map(const char *name, bool writable) {
    return open(name, (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

// Opens the map file, making it when absent.  "New" is decided by the
// exclusive create; *is_new tells the caller to zero-fill it.  A file of
// the larger layout holds the secret seed of its hash, so only its owner
// may read it.
static int _throttle_open_map(const char *name, bool secret, bool *is_new) {
    int fd = open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_CREAT | O_EXCL,
                  secret ? 0600 : 0660);
    *is_new = fd >= 0;
    if (fd < 0 && errno == EEXIST)
        fd = _throttle_open_existing_map(name, true);
    return fd;
}

// The first `size` bytes of the open map file, shared; null (errno set)
// when they cannot be mapped.
static throttle_t *_throttle_map_slots(int fd, int size, bool writable) {
    void *slots = mmap(nullptr, static_cast<size_t>(size),
                       writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    return slots == MAP_FAILED ? nullptr : static_cast<throttle_t *>(slots);
}

// A file that is not the table's own (throttle_map.h) is never used.
static void _throttle_refuse(const char *name, const throttle_map_check_t *check,
                             throttle_map_note_t *note) {
    char text[_throttle_map_text_size];
    _throttle_map_text(check, name, false, text, sizeof(text));
    _throttle_debug("%s", text);
    note->what = throttle_map_note_t::refused;
    note->check = *check;
}

// Checks the open file and brings it to the table's size.  A longer file is
// mapped over its first `size` bytes only; the rest is left alone.
static int _throttle_prepare_map(throttle_table_t *table, const char *name, bool is_new,
                                 throttle_map_note_t *note) {
    throttle_map_check_t check = _throttle_map_check(table->fd, table->size);
    if (_throttle_map_refused(check.fault)) {
        _throttle_refuse(name, &check, note);
        return -1;
    }
    if (is_new)
        return _throttle_fill(table, name, 0);
    if (check.fault == _throttle_map_short)
        return _throttle_fill(table, name, check.size);
    return 0;
}

// A VARN_TMP set to the empty string counts as not set: it would put the
// file into whatever the host's current directory happens to be.
const char *_throttle_map_dir(void) {
    const char *dir = varn_read_tailor("VARN_TMP");
    return dir == nullptr || *dir == '\0' ? nullptr : dir;
}

// The side file of digests beside the map file (throttle_map.h), mapped, or
// null: it is a convenience for listings, so any fault of it leaves the
// table without one, untold.  A file that is not the table's own by the
// map file's checks is never used; a short one of the table's own is
// extended with zeros.  The descriptor is closed once mapped.
static throttle_key_text_t *_throttle_map_keys(const char *dir, int context) {
    char name[_throttle_name_max + 1];
    if (!_throttle_map_name_fits(_throttle_keys_name(dir, context, name)))
        return nullptr;
    int fd = open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_CREAT, 0660);
    if (fd < 0)
        return nullptr;
    throttle_map_check_t check = _throttle_map_check(fd, _throttle_keys_bytes);
    void *keys = MAP_FAILED;
    if (!_throttle_map_refused(check.fault) &&
        (check.fault == _throttle_map_usable || ftruncate(fd, _throttle_keys_bytes) == 0))
        keys = mmap(nullptr, _throttle_keys_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (keys == MAP_FAILED) {
        _throttle_debug("side file %s not used", name);
        return nullptr;
    }
    return static_cast<throttle_key_text_t *>(keys);
}

// The header of a mapped file of the larger layout, made when blank; a
// file of another layout, version or slot count is unmapped and refused.
static int _throttle_map_header(throttle_table_t *table, throttle_map_note_t *note) {
    throttle_buckets_header_t *header = reinterpret_cast<throttle_buckets_header_t *>(table->map);
    if (_throttle_buckets_adopt(header, table->slots) == 0) {
        table->header = header;
        table->map = _throttle_buckets_slots(header);
        memcpy(table->seed, header->seed, sizeof(table->seed));
        return 0;
    }
    _throttle_debug("%s is not a table of %u slots", note->name, table->slots);
    munmap(table->map, static_cast<size_t>(table->size));
    table->map = nullptr;
    note->what = throttle_map_note_t::mismatched;
    return -1;
}

int _throttle_map_table(throttle_table_t *table, throttle_map_note_t *note) {
    _throttle_trace_table(table->context, table->shared, _throttle_table_mapping, nullptr);
    const char *dir = _throttle_map_dir();
    if (dir == nullptr) {
        _throttle_debug("VARN_TMP not configured in varn_tailor");
        note->what = throttle_map_note_t::unset;
        return -1;
    }
    note->dir = dir;
    int len = 0;
    if (!_throttle_map_named(dir, table->context, table->slots, note->name, &len)) {
        _throttle_debug("map file name of %d characters is too long", len);
        note->what = throttle_map_note_t::too_long;
        note->err = len;
        return -1;
    }
    bool is_new = false;
    table->fd = _throttle_open_map(note->name, table->slots != 0, &is_new);
    if (table->fd < 0) {
        int err = errno;
        _throttle_debug("open %s failed - errno = %d", note->name, err);
        if (err == ELOOP) {
            throttle_map_check_t link = _throttle_map_check_link();
            _throttle_refuse(note->name, &link, note);
            return -1;
        }
        note->what = throttle_map_note_t::unusable;
        note->err = err;
        return -1;
    }
    if (_throttle_prepare_map(table, note->name, is_new, note) != 0)
        return -1;
    table->map = _throttle_map_slots(table->fd, table->size, true);
    if (table->map == nullptr) {
        _throttle_debug("mmap failed - errno = %d", errno);
        return -1;
    }
    if (table->slots != 0)
        return _throttle_map_header(table, note);
    table->keys = _throttle_map_keys(dir, table->context);
    return 0;
}

// The event-log line of a failed mapping, written with no lock held.  An
// unusable VARN_TMP switches the throttle of the context off, so it is said
// once per process and context, not once per connection.
static void _throttle_tell(throttle_table_t *table, const throttle_map_note_t *note) {
    if (note->what == throttle_map_note_t::refused) {
        char text[_throttle_map_text_size];
        _throttle_map_text(&note->check, note->name, false, text, sizeof(text));
        qelog(nullptr, 4, "throttle: %s", text);
        return;
    }
    if (note->what == throttle_map_note_t::none || table->told)
        return;
    table->told = true;
    if (note->what == throttle_map_note_t::unset) {
        qelog(nullptr, 4, "throttle: VARN_TMP is not set; context %d is not throttled",
              table->context);
        return;
    }
    if (note->what == throttle_map_note_t::mismatched) {
        qelog(nullptr, 4,
              "throttle: %s is not a throttle table of %u slots (VARN_THROTTLE_SLOTS); context %d "
              "is not throttled",
              note->name, table->slots, table->context);
        return;
    }
    if (note->what == throttle_map_note_t::too_long) {
        qelog(nullptr, 4,
              "throttle: VARN_TMP=%.200s unusable: map file name of %d characters is too long; "
              "context %d is not throttled",
              note->dir, note->err, table->context);
        return;
    }
    const char *text = strerrordesc_np(note->err);
    qelog(nullptr, 4,
          "throttle: VARN_TMP=%.200s unusable: open %s failed - errno = %d (%s); context %d is "
          "not throttled",
          note->dir, note->name, note->err, text != nullptr ? text : "unknown", table->context);
}

// A private table that memory cannot hold switches the throttle of its
// context off for as long as that lasts (each call tries the build again),
// so it is said once per process and context, like a failed mapping.
static bool _throttle_tell_short(throttle_table_t *table) {
    if (!table->told) {
        table->told = true;
        qelog(nullptr, 4,
              "throttle: no memory for a private table of %u slots (%d bytes); context %d is not "
              "throttled",
              table->slots != 0 ? table->slots : static_cast<unsigned>(_throttle_hash_size),
              table->size, table->context);
    }
    return false;
}

// ---- building ----

// A private table: its zeroed slots in the heap, or in the larger layout
// after a new header in memory of their own (_throttle_buckets_alloc),
// its mutex taken.
static bool _throttle_build_private(throttle_table_t *table) {
    void *bytes = nullptr;
    if (table->slots == 0) {
        bytes = calloc(1, static_cast<size_t>(table->size));
        if (bytes == nullptr)
            return _throttle_tell_short(table);
        table->map = static_cast<throttle_t *>(bytes);
    } else {
        // The locks first: they are all that a shortage of memory for the
        // slots leaves to give back.
        table->stripes = _throttle_stripes_new();
        table->header = table->stripes != nullptr ? _throttle_buckets_alloc(table->slots) : nullptr;
        if (table->header == nullptr) {
            delete[] table->stripes;
            table->stripes = nullptr;
            return _throttle_tell_short(table);
        }
        _throttle_buckets_init(table->header, table->slots);
        table->map = _throttle_buckets_slots(table->header);
        memcpy(table->seed, table->header->seed, sizeof(table->seed));
    }
    _throttle_private_lock(table);
    return true;
}

// The layout of a table about to be built, from VARN_THROTTLE_SLOTS as it
// reads now: a later change of the option applies to tables built later.
static std::atomic<int> _throttle_slots_told{0};

static void _throttle_choose_layout(throttle_table_t *table) {
    table->slots = _throttle_slots_option(&_throttle_slots_told);
    table->size = table->slots != 0 ? static_cast<int>(_throttle_buckets_bytes(table->slots))
                                    : _throttle_table_bytes;
    table->header = nullptr;
    table->stripes = nullptr;
}

// Gives back everything a shared table took when its mapping failed: the
// semaphore (posted once, as it stood before), the descriptor, the handle.
static void _throttle_discard_shared(throttle_table_t *table) {
    _throttle_debug("Unable to map context %d table", table->context);
    _throttle_lock_post(table);
    if (table->fd >= 0)
        close(table->fd);
    table->fd = -1;
    _throttle_lock_close(table);
}

// A shared table: its semaphore opened and taken by `deadline`, then its
// map file mapped.
static bool _throttle_build_shared(throttle_table_t *table, const struct timespec *deadline) {
    table->fd = -1;
    if (_throttle_lock_open(table) != 0)
        return false;
    if (_throttle_lock_wait_until(table, deadline) != 0) {
        _throttle_lock_close(table);
        return false;
    }
    throttle_map_note_t note;
    if (_throttle_map_table(table, &note) == 0)
        return true;
    _throttle_discard_shared(table);
    _throttle_tell(table, &note);
    return false;
}

// Builds a record that this thread marked as being built, without the
// registry mutex; the table held, or null.
static throttle_table_t *_throttle_build(throttle_table_t *table, const struct timespec *deadline) {
    _throttle_trace_table(table->context, table->shared, _throttle_table_created, nullptr);
    _throttle_choose_layout(table);
    bool built = table->shared != 0 ? _throttle_build_shared(table, deadline)
                                    : _throttle_build_private(table);
    _throttle_finish(table, built);
    return built ? table : nullptr;
}

// Waits, the registry mutex held and released while waiting, for the
// build under way to end or for `deadline`; true when the table is ready.
static bool _throttle_await_locked(throttle_table_t *table, const struct timespec *deadline,
                                   bool *timed_out) {
    unsigned attempt = table->attempt;
    *timed_out = false;
    while (table->state.load(std::memory_order_relaxed) == _throttle_creating &&
           table->attempt == attempt) {
        if (pthread_cond_clockwait(&_throttle_built, &_throttle_new_table_mutex, CLOCK_MONOTONIC,
                                   deadline) == ETIMEDOUT) {
            *timed_out = table->state.load(std::memory_order_relaxed) == _throttle_creating &&
                         table->attempt == attempt;
            break;
        }
    }
    return table->state.load(std::memory_order_relaxed) == _throttle_ready;
}

// Past the table limit: one event-log line a process, since from then on
// every new context goes unthrottled.
static void _throttle_tell_cap(int context, int cap) {
    _throttle_debug("table limit of %d reached - context %d not created", cap, context);
    if (_throttle_cap_told.exchange(1) == 0)
        qelog(nullptr, 4,
              "throttle: limit of %d tables (VARN_THROTTLE_TABLES) reached; context %d and any "
              "later new context are not throttled",
              cap, context);
}

// The path of a table that is not ready: find or add its record, then
// build it, or wait for the thread that builds it and share its outcome.
static throttle_table_t *_throttle_find_or_build(int context, int shared) {
    struct timespec deadline;
    _throttle_lock_deadline(&deadline);
    int cap = _throttle_tailor_int("VARN_THROTTLE_TABLES", 1, _throttle_max_tables,
                                   _throttle_default_tables, &_throttle_cap_option_told);
    bool capped = false, timed_out = false;
    pthread_mutex_lock(&_throttle_new_table_mutex);
    throttle_table_t *table = _throttle_find(context, shared);
    if (table == nullptr)
        table = _throttle_add_locked(context, shared, cap, &capped);
    if (table == nullptr) {
        pthread_mutex_unlock(&_throttle_new_table_mutex);
        if (capped)
            _throttle_tell_cap(context, cap);
        return nullptr;
    }
    if (table->state.load(std::memory_order_relaxed) == _throttle_absent) {
        table->state.store(_throttle_creating, std::memory_order_relaxed);
        table->attempt++;
        pthread_mutex_unlock(&_throttle_new_table_mutex);
        return _throttle_build(table, &deadline);
    }
    bool ready = _throttle_await_locked(table, &deadline, &timed_out);
    pthread_mutex_unlock(&_throttle_new_table_mutex);
    if (ready)
        return _throttle_hold(table, &deadline);
    if (timed_out)
        _throttle_debug("Failed to lock table %d - errno = %d", context, ETIMEDOUT);
    else
        _throttle_debug("table for context %d could not be created by another thread", context);
    return nullptr;
}

// A thread cancelled in the middle of a build would leave its record
// "being built" for ever, and one cancelled in the wait for another's build
// would unwind holding the registry mutex; so the whole slow path runs with
// cancellation deferred, and a cancellation acts at the host's next
// cancellation point once the request is over.
static throttle_table_t *_throttle_get_slow(int context, int shared) {
    pthread_once(&_throttle_table_once, _throttle_table_init);
    int cancel_state = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    throttle_table_t *table = _throttle_find_or_build(context, shared);
    pthread_setcancelstate(cancel_state, nullptr);
    return table;
}

throttle_table_t *_throttle_get_table(int context, int shared) {
    throttle_table_t *table = _throttle_find(context, shared);
    if (table != nullptr && table->state.load(std::memory_order_acquire) == _throttle_ready)
        return _throttle_hold(table, nullptr);
    return _throttle_get_slow(context, shared);
}

// The table's own kind picks the lock; it always equals the caller's, since
// the registry never hands a table of one kind to a request of the other.
void _throttle_release_table(throttle_table_t *table, int shared) {
    (void)shared;
    if (table->shared != 0)
        _throttle_lock_post(table);
    else
        _throttle_private_unlock(table);
}

// ---- an existing table, for a caller outside the callouts ----
//
// _throttle_attach (throttle_attach.h) takes the steps above without the
// registry, on a table record of its own that is never registered: the
// map file is opened and checked but never made or extended, the
// semaphore and the holder record are opened but never made, and the wait
// is the lock layer's, repair included.

// Why the existing map file could not be opened.  A directory cannot be
// opened for writing (EISDIR): opened to read, it gets the check that a
// reader's open gives it, so readers and writers refuse it alike.
static bool _throttle_attach_open_failed(throttle_attach_t *a, int err) {
    a->err = err;
    a->fault = err == ENOENT ? _throttle_attach_no_map : _throttle_attach_unopened;
    if (err == ELOOP) {
        a->fault = _throttle_attach_refused;
        a->check = _throttle_map_check_link();
    } else if (err == EISDIR) {
        int fd = _throttle_open_existing_map(a->map_name, false);
        if (fd < 0)
            return false;
        a->check = _throttle_map_check(fd);
        close(fd);
        if (a->check.fault != _throttle_map_usable)
            a->fault = _throttle_attach_refused;
    }
    return false;
}

// The header of a mapped file of the larger layout, which must be this
// layout's for the slot count asked; the command never writes a blank one.
static bool _throttle_attach_header(throttle_table_t *table, throttle_attach_t *a) {
    throttle_buckets_header_t *header = reinterpret_cast<throttle_buckets_header_t *>(table->map);
    if (_throttle_header_check(header, table->slots) != _throttle_header_sound) {
        a->fault = _throttle_attach_mismatched;
        return false;
    }
    table->header = header;
    table->map = _throttle_buckets_slots(header);
    return true;
}

// Opens, checks and maps the existing map file; false with the outcome
// filled in.  A short file is refused: it would have to be extended.
static bool _throttle_attach_map(throttle_table_t *table, bool writable, throttle_attach_t *a) {
    int len = 0;
    if (!_throttle_map_named(a->dir, table->context, table->slots, a->map_name, &len)) {
        a->fault = _throttle_attach_too_long;
        a->err = len;
        return false;
    }
    table->fd = _throttle_open_existing_map(a->map_name, writable);
    if (table->fd < 0)
        return _throttle_attach_open_failed(a, errno);
    a->check = _throttle_map_check(table->fd, table->size);
    if (a->check.fault != _throttle_map_usable) {
        a->fault = _throttle_attach_refused;
        return false;
    }
    table->map = _throttle_map_slots(table->fd, table->size, writable);
    if (table->map == nullptr) {
        a->fault = _throttle_attach_unmapped;
        a->err = errno;
        return false;
    }
    return table->slots == 0 || _throttle_attach_header(table, a);
}

// Opens the existing semaphore and holder record and waits for the table;
// false with the outcome filled in and nothing of the lock left open.
static bool _throttle_attach_lock(throttle_table_t *table, throttle_attach_t *a) {
    int err = 0;
    throttle_lock_open_t opened = _throttle_lock_open_existing(table, &err);
    if (opened != _throttle_lock_opened) {
        a->err = err;
        if (opened == _throttle_lock_no_holder)
            a->fault = _throttle_attach_holder;
        else
            a->fault = err == ENOENT ? _throttle_attach_no_semaphore : _throttle_attach_semaphore;
        return false;
    }
    if (_throttle_lock_wait_recovering(table, &err, &a->seconds) != 0) {
        a->err = err;
        a->fault = err == ETIMEDOUT ? _throttle_attach_timed_out : _throttle_attach_wait;
        _throttle_lock_close(table);
        return false;
    }
    return true;
}

static_assert(sizeof(throttle_attach_t::sem_name) == _throttle_sem_name_size &&
                  sizeof(throttle_attach_t::holder_name) == _throttle_holder_name_size,
              "an outcome holds the lock's names whole");

// The 997-slot table's body, run by the attach of either layout.
struct throttle_attach_plain_t {
    throttle_attach_body_t body;
    void *arg;
};

static void _throttle_attach_plain(throttle_t *slots, uint32_t, throttle_buckets_header_t *,
                                   void *arg) {
    throttle_attach_plain_t *plain = static_cast<throttle_attach_plain_t *>(arg);
    plain->body(slots, plain->arg);
}

int _throttle_attach(const char *dir, int context, bool writable, throttle_attach_body_t body,
                     void *arg, throttle_attach_t *outcome) {
    throttle_attach_plain_t plain = {body, arg};
    return _throttle_attach_layout(dir, context, 0, writable, _throttle_attach_plain, &plain,
                                   outcome);
}

int _throttle_attach_layout(const char *dir, int context, uint32_t slots, bool writable,
                            throttle_attach_table_body_t body, void *arg,
                            throttle_attach_t *outcome) {
    *outcome = throttle_attach_t{};
    outcome->fault = _throttle_attach_held;
    outcome->context = context;
    outcome->dir = dir;
    _throttle_sem_name(context, outcome->sem_name);
    _throttle_holder_name(context, outcome->holder_name);
    throttle_table_t table{};
    table.context = context;
    table.shared = 1;
    table.slots = slots;
    outcome->slots = slots;
    table.size =
        slots != 0 ? static_cast<int>(_throttle_buckets_bytes(slots)) : _throttle_table_bytes;
    table.fd = -1;
    table.holder_fd = -1;
    // A cancellation inside the holding would leave the table claimed.
    int cancel_state = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    bool held =
        _throttle_attach_map(&table, writable, outcome) && _throttle_attach_lock(&table, outcome);
    if (held) {
        body(table.map, slots != 0 ? slots : uint32_t{_throttle_hash_size}, table.header, arg);
        _throttle_lock_post(&table);
        _throttle_lock_close(&table);
    }
    void *mapped = table.header != nullptr ? static_cast<void *>(table.header) : table.map;
    if (mapped != nullptr)
        munmap(mapped, static_cast<size_t>(table.size));
    if (table.fd >= 0)
        close(table.fd);
    pthread_setcancelstate(cancel_state, nullptr);
    return held ? 0 : -1;
}

// The words of a failed step's errno.
static const char *_throttle_attach_why(int err) {
    const char *text = strerrordesc_np(err);
    return text != nullptr ? text : "Unknown error";
}

int _throttle_attach_text(const throttle_attach_t *a, char *text, size_t size) {
    const char *why = _throttle_attach_why(a->err);
    switch (a->fault) {
    case _throttle_attach_held:
        return snprintf(text, size, "%s", "");
    case _throttle_attach_too_long:
        return snprintf(text, size,
                        "throttle map file name for VARN_TMP %.512s exceeds %d characters", a->dir,
                        _throttle_name_max);
    case _throttle_attach_no_map:
        return snprintf(text, size, "no throttle map file %s (context %d has no shared table)",
                        a->map_name, a->context);
    case _throttle_attach_refused:
        return _throttle_map_text(&a->check, a->map_name, true, text, size);
    case _throttle_attach_mismatched:
        return snprintf(text, size, "%s is not a throttle table of %u slots", a->map_name,
                        a->slots);
    case _throttle_attach_unopened:
        return snprintf(text, size, "cannot open %s: %s (errno %d)", a->map_name, why, a->err);
    case _throttle_attach_unmapped:
        return snprintf(text, size, "cannot map %s: %s (errno %d)", a->map_name, why, a->err);
    case _throttle_attach_no_semaphore:
        return snprintf(text, size, "no table semaphore %s (context %d has no shared table)",
                        a->sem_name, a->context);
    case _throttle_attach_semaphore:
        return snprintf(text, size, "cannot open semaphore %s: %s (errno %d)", a->sem_name, why,
                        a->err);
    case _throttle_attach_holder:
        return snprintf(text, size, "cannot open holder record %s: %s (errno %d)", a->holder_name,
                        why, a->err);
    case _throttle_attach_timed_out:
        return snprintf(text, size,
                        "timed out after %d seconds waiting for semaphore %s (left taken? see "
                        "\"Semaphore left taken\" in docs/throttle_lock.md)",
                        a->seconds, a->sem_name);
    case _throttle_attach_wait:
        return snprintf(text, size, "cannot wait for semaphore %s: %s (errno %d)", a->sem_name, why,
                        a->err);
    }
    return snprintf(text, size, "%s", "");
}
