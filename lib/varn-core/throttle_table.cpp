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
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "throttle_private.h"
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

// Takes the lock of a built table: the table, or null when the semaphore
// could not be had by `deadline` (null: the bound from now).
static inline throttle_table_t *_throttle_hold(throttle_table_t *table,
                                               const struct timespec *deadline) {
    // Tested here first: this is the path of every request on a registered
    // table, and a call costs even when it tells no one.
    if (_throttle_trace_wanted())
        _throttle_trace_table(table->context, table->shared, _throttle_table_exists, nullptr);
    if (table->shared == 0) {
        pthread_mutex_lock(&table->mutex);
        return table;
    }
    // _throttle_lock_wait_until traces its own failure.
    return _throttle_lock_wait_until(table, deadline) == 0 ? table : nullptr;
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

// Why a map file could not be had, for the event log once the semaphore is
// given back: nothing is logged while a table lock is held.
struct throttle_map_note_t {
    enum { none, unset, too_long, unusable, refused } what = none;
    const char *dir = nullptr;         // the VARN_TMP value (the host never frees it)
    int err = 0;                       // errno of the open; too_long: the name's length
    throttle_map_check_t check{};      // refused: the verdict on the file
    char name[_throttle_name_max + 1]; // the map file
};

// Writes zeros from byte `from` up to the table's size; a short or failed
// write refuses the file, so no slot beyond its end is ever mapped.
// SIGXFSZ is blocked meanwhile, so a write past the file-size limit fails
// with EFBIG instead of ending the host while it holds the semaphore.
static int _throttle_fill_xfsz(throttle_table_t *table, const char *name, off_t from) {
    while (from < table->size) {
        ssize_t n = pwrite(table->fd, _throttle_zeros + from,
                           static_cast<size_t>(table->size - from), from);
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

// Opens the map file without following a symbolic link.  "New" is decided
// by the exclusive create; *is_new tells the caller to zero-fill it.
static int _throttle_open_map(const char *name, bool *is_new) {
    // O_NONBLOCK keeps a FIFO planted at the name from blocking the open.
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = open(name, flags | O_CREAT | O_EXCL, 0660);
    *is_new = fd >= 0;
    if (fd < 0 && errno == EEXIST)
        fd = open(name, flags);
    return fd;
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
    throttle_map_check_t check = _throttle_map_check(table->fd);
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

// The file of a table whose semaphore the caller holds.  A VARN_TMP set to
// the empty string counts as not set: it would put the file into whatever
// the host's current directory happens to be.
static int _throttle_map_noted(throttle_table_t *table, throttle_map_note_t *note) {
    _throttle_trace_table(table->context, table->shared, _throttle_table_mapping, nullptr);
    const char *dir = varn_read_tailor("VARN_TMP");
    if (dir == nullptr || *dir == '\0') {
        _throttle_debug("VARN_TMP not configured in varn_tailor");
        note->what = throttle_map_note_t::unset;
        return -1;
    }
    note->dir = dir;
    int len = _throttle_map_name(dir, table->context, note->name);
    if (len < 0 || len > _throttle_name_max) {
        _throttle_debug("map file name of %d characters is too long", len);
        note->what = throttle_map_note_t::too_long;
        note->err = len;
        return -1;
    }
    bool is_new = false;
    table->fd = _throttle_open_map(note->name, &is_new);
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
    void *slots = mmap(nullptr, static_cast<size_t>(table->size), PROT_READ | PROT_WRITE,
                       MAP_SHARED, table->fd, 0);
    if (slots == MAP_FAILED) {
        _throttle_debug("mmap failed - errno = %d", errno);
        return -1;
    }
    table->map = static_cast<throttle_t *>(slots);
    return 0;
}

int _throttle_map_table(throttle_table_t *table) {
    throttle_map_note_t note;
    return _throttle_map_noted(table, &note);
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

// ---- building ----

// A private table: 997 zeroed slots in the heap, its mutex taken.
static bool _throttle_build_private(throttle_table_t *table) {
    table->map = static_cast<throttle_t *>(calloc(_throttle_hash_size, sizeof(throttle_t)));
    if (table->map == nullptr)
        return false;
    pthread_mutex_lock(&table->mutex);
    return true;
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
    if (_throttle_map_noted(table, &note) == 0)
        return true;
    _throttle_discard_shared(table);
    _throttle_tell(table, &note);
    return false;
}

// Builds a record that this thread marked as being built, without the
// registry mutex; the table held, or null.
static throttle_table_t *_throttle_build(throttle_table_t *table, const struct timespec *deadline) {
    _throttle_trace_table(table->context, table->shared, _throttle_table_created, nullptr);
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
        pthread_mutex_unlock(&table->mutex);
}
