// Throttle tables: the per-process registry, private tables in the heap and
// shared tables over a throttle map file guarded by the table semaphore.
//
// _throttle_get_table hands out a table held by the caller (mutex locked, or
// semaphore taken); the caller evaluates one slot and gives it back with
// _throttle_release_table.  The registry is keyed by (context, kind): a
// private and a shared request for the same context number get tables of
// their own, so no request ever takes a lock that its table lacks.
//
// Locks: _throttle_new_table_mutex serialises creation and linking, and is
// always taken before a table's lock, never after.  A registered table is
// found without it: the list is linked only with complete, mapped tables, by
// one release store, and walked with acquire loads.  Registered tables, their
// slots, descriptors and semaphore handles are never freed; a table whose
// creation or mapping failed is torn down whole so the next request can try
// again from the start.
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

static std::atomic<throttle_table_t *> _throttle_meta_table{nullptr};
static pthread_mutex_t _throttle_new_table_mutex = PTHREAD_MUTEX_INITIALIZER;

// Zeros for filling a map file; static so that no fill needs the heap.
static const char _throttle_zeros[_throttle_table_bytes] = {};

throttle_table_t *_throttle_registry_head(void) {
    return _throttle_meta_table.load(std::memory_order_acquire);
}

// ---- search ----

// The registered table of (context, kind), or null.
static inline throttle_table_t *_throttle_find(int context, int shared) {
    throttle_table_t *table = _throttle_meta_table.load(std::memory_order_acquire);
    for (; table != nullptr; table = table->next.load(std::memory_order_acquire)) {
        if (table->context == context && (table->shared != 0) == (shared != 0))
            return table;
    }
    return nullptr;
}

// Takes the lock of a registered table: the table, or null when the
// semaphore could not be had.
static inline throttle_table_t *_throttle_hold(throttle_table_t *table) {
    // Tested here first: this is the path of every request on a registered
    // table, and a variadic call costs even when it prints nothing.
    if (_throttle_debug_on.load(std::memory_order_relaxed) != 0)
        _throttle_debug("table for context %d exists.", table->context);
    if (table->shared == 0) {
        pthread_mutex_lock(&table->mutex);
        return table;
    }
    // _throttle_lock_wait traces its own failure.
    return _throttle_lock_wait(table) == 0 ? table : nullptr;
}

throttle_table_t *_throttle_find_and_lock_table(int context, int shared, int *found) {
    throttle_table_t *table = _throttle_find(context, shared);
    *found = table != nullptr;
    return table == nullptr ? nullptr : _throttle_hold(table);
}

// ---- creation ----

// A private table: 997 zeroed slots in the heap, behind a mutex.
static throttle_table_t *_throttle_new_private(throttle_table_t *table) {
    pthread_mutex_init(&table->mutex, nullptr);
    table->map = static_cast<throttle_t *>(calloc(_throttle_hash_size, sizeof(throttle_t)));
    if (table->map == nullptr) {
        pthread_mutex_destroy(&table->mutex);
        delete table;
        return nullptr;
    }
    pthread_mutex_lock(&table->mutex);
    return table;
}

// A shared table: its semaphore opened and taken; the map comes later.
static throttle_table_t *_throttle_new_shared(throttle_table_t *table) {
    if (_throttle_lock_open(table) != 0) {
        delete table;
        return nullptr;
    }
    if (_throttle_lock_wait(table) != 0) {
        _throttle_lock_close(table);
        delete table;
        return nullptr;
    }
    return table;
}

throttle_table_t *_throttle_new_table(int context, int shared) {
    _throttle_debug("Creating new table for context %d", context);
    throttle_table_t *table = new (std::nothrow) throttle_table_t();
    if (table == nullptr)
        return nullptr;
    table->context = context;
    table->size = _throttle_table_bytes;
    table->next.store(nullptr, std::memory_order_relaxed);
    table->shared = shared != 0;
    table->fd = -1;
    table->holder_fd = -1;
    return shared != 0 ? _throttle_new_shared(table) : _throttle_new_private(table);
}

// ---- the map file ----

// Writes zeros from byte `from` up to the table's size; a short or failed
// write refuses the file, so no slot beyond its end is ever mapped.
static int _throttle_fill(throttle_table_t *table, const char *name, off_t from) {
    _throttle_debug("Extending %s", name);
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

// Someone else's file, a link or a device at the name could be used to read
// or corrupt counts, or to make the library write where it should not.
static void _throttle_refuse(const char *name) {
    int uid = static_cast<int>(geteuid());
    _throttle_debug("%s is not a regular file owned by uid %d", name, uid);
    qelog(nullptr, 4, "throttle: %s is not a regular file owned by uid %d", name, uid);
}

// Checks the open file and brings it to the table's size.  A longer file is
// mapped over its first `size` bytes only; the rest is left alone.
static int _throttle_prepare_map(throttle_table_t *table, const char *name, bool is_new) {
    struct stat st;
    if (fstat(table->fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        _throttle_refuse(name);
        return -1;
    }
    if (is_new)
        return _throttle_fill(table, name, 0);
    if (st.st_size < table->size)
        return _throttle_fill(table, name, st.st_size);
    return 0;
}

int _throttle_map_table(throttle_table_t *table) {
    _throttle_debug("Mapping context %d table", table->context);
    const char *dir = varn_read_tailor("VARN_TMP");
    if (dir == nullptr) {
        _throttle_debug("VARN_TMP not configured in varn_tailor");
        return -1;
    }
    char name[_throttle_name_max + 1];
    int len = _throttle_map_name(dir, table->context, name);
    if (len < 0 || len > _throttle_name_max) {
        _throttle_debug("map file name of %d characters is too long", len);
        return -1;
    }
    bool is_new = false;
    table->fd = _throttle_open_map(name, &is_new);
    if (table->fd < 0) {
        int err = errno;
        _throttle_debug("open %s failed - errno = %d", name, err);
        if (err == ELOOP)
            _throttle_refuse(name);
        return -1;
    }
    if (_throttle_prepare_map(table, name, is_new) != 0)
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

// ---- get and release ----

// Gives back everything a shared table took when its mapping failed: the
// semaphore (posted once, as it stood before), the descriptor, the handle.
static void _throttle_discard_shared(throttle_table_t *table) {
    _throttle_debug("Unable to map context %d table", table->context);
    _throttle_lock_post(table);
    if (table->fd >= 0)
        close(table->fd);
    _throttle_lock_close(table);
    delete table;
}

// Links a complete, held table at the tail.  The registry mutex is held.
static void _throttle_link_locked(throttle_table_t *table) {
    throttle_table_t *last = _throttle_meta_table.load(std::memory_order_relaxed);
    if (last == nullptr) {
        _throttle_meta_table.store(table, std::memory_order_release);
        return;
    }
    for (throttle_table_t *next; (next = last->next.load(std::memory_order_relaxed)) != nullptr;)
        last = next;
    last->next.store(table, std::memory_order_release);
}

// Creates, maps and links a table.  The registry mutex is held.
static throttle_table_t *_throttle_create_locked(int context, int shared) {
    throttle_table_t *table = _throttle_new_table(context, shared);
    if (table == nullptr)
        return nullptr;
    if (shared != 0 && _throttle_map_table(table) != 0) {
        _throttle_discard_shared(table);
        return nullptr;
    }
    _throttle_link_locked(table);
    return table;
}

throttle_table_t *_throttle_get_table(int context, int shared) {
    throttle_table_t *table = _throttle_find(context, shared);
    if (table != nullptr)
        return _throttle_hold(table);
    int found = 0;
    pthread_mutex_lock(&_throttle_new_table_mutex);
    // Another thread may have linked the table since the first search.
    table = _throttle_find_and_lock_table(context, shared, &found);
    if (found == 0)
        table = _throttle_create_locked(context, shared);
    pthread_mutex_unlock(&_throttle_new_table_mutex);
    return table;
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
