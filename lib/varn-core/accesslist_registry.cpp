// The registry finds a list by the expanded name of its file: a chain of
// every list, newest first, and 1024 buckets hashed by name, each a chain of
// the lists of its names, newest first.  Links are atomics, set before a
// list is published by a release store of a head; readers walk them with
// acquire loads and no lock.  _list_of_accesslists_mutex serialises linking
// and the bookkeeping of loads in progress, so that a name is loaded by one
// thread while the others that ask for it wait on _accesslist_loaded.  A
// list is filled completely before it is published and never written again.
//
// Names longer than the 247 bytes a list's `file` field holds are refused,
// never cut.  Nothing registered is ever freed: a list stays in its chains
// until the process ends, also when a newer list of its name shadows it.
#include "accesslist_registry.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>

#include <new>

#include "varn_host.h"

// The list this thread found last, and the generation it was found at.
__thread _accesslist_recent_t _accesslist_recent = {nullptr, 0};

namespace {

// Registry buckets by name; a power of two.
const uint32_t _accesslist_name_buckets = 1024;

std::atomic<accesslist_t *> _list_of_accesslists{nullptr};
std::atomic<accesslist_t *> _accesslist_names[_accesslist_name_buckets];
// Bumped, with release, each time a list is linked in: a thread's recent
// find below is good while the count it saw has not moved, since only a
// newer list of the same name could shadow it.
std::atomic<uint64_t> _accesslist_generation{0};

pthread_mutex_t _list_of_accesslists_mutex = PTHREAD_MUTEX_INITIALIZER;
// Signalled, under the mutex above, whenever a load in progress ends.
pthread_cond_t _accesslist_loaded = PTHREAD_COND_INITIALIZER;

// A load in progress, on its loader's stack, linked under the mutex while
// the load runs; waiters only compare names with it.
struct _accesslist_pending_t {
    const char *name; // the name loaded, _accesslist_name_len(name) bytes
    int len;
    _accesslist_pending_t *next;
};
_accesslist_pending_t *_accesslist_pending = nullptr; // guarded by the mutex

// Defers the host's cancellation of the calling thread for a scope.
class _accesslist_nocancel_t {
  public:
    _accesslist_nocancel_t() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state_); }
    ~_accesslist_nocancel_t() { pthread_setcancelstate(state_, nullptr); }
    _accesslist_nocancel_t(const _accesslist_nocancel_t &) = delete;
    _accesslist_nocancel_t &operator=(const _accesslist_nocancel_t &) = delete;

  private:
    int state_ = PTHREAD_CANCEL_ENABLE;
};

// Bytes of a name up to its first NUL: the name the loader opens.
int _accesslist_name_len(const char *name, int len) {
    return len > 0 ? static_cast<int>(strnlen(name, static_cast<size_t>(len))) : 0;
}

std::atomic<accesslist_t *> &_accesslist_name_bucket(const char *name, int len) {
    // Names come from the configuration, not from feeds: a fixed key does.
    uint32_t tag =
        _accesslist_tag_keyed(0x6A09E667F3BCC909ULL, name, static_cast<size_t>(len), false);
    return _accesslist_names[tag & (_accesslist_name_buckets - 1)];
}

// The newest list of exactly `len` name bytes (no NUL among them).
accesslist_t *_accesslist_lookup(const char *name, int len) {
    for (accesslist_t *l = _accesslist_name_bucket(name, len).load(std::memory_order_acquire);
         l != nullptr; l = l->name_next.load(std::memory_order_acquire)) {
        if (l->name_len == len && memcmp(l->file, name, static_cast<size_t>(len)) == 0)
            return l;
    }
    return nullptr;
}

// Links a loaded list in at the heads; the release stores publish its
// entries with it.
void _accesslist_link_locked(accesslist_t *list) {
    list->next.store(_list_of_accesslists.load(std::memory_order_relaxed),
                     std::memory_order_relaxed);
    _list_of_accesslists.store(list, std::memory_order_release);
    std::atomic<accesslist_t *> &bucket = _accesslist_name_bucket(list->file, list->name_len);
    list->name_next.store(bucket.load(std::memory_order_relaxed), std::memory_order_relaxed);
    bucket.store(list, std::memory_order_release);
    _accesslist_generation.fetch_add(1, std::memory_order_release);
}

bool _accesslist_pending_locked(const char *name, int len) {
    for (const _accesslist_pending_t *p = _accesslist_pending; p != nullptr; p = p->next) {
        if (p->len == len && memcmp(p->name, name, static_cast<size_t>(len)) == 0)
            return true;
    }
    return false;
}

void _accesslist_unpend_locked(const _accesslist_pending_t *done) {
    for (_accesslist_pending_t **p = &_accesslist_pending; *p != nullptr; p = &(*p)->next) {
        if (*p == done) {
            *p = done->next;
            return;
        }
    }
}

// A list that was not read settled is due for reading again once its time
// has come; until then, and while one thread reads it again, it answers.
bool _accesslist_due(const accesslist_t *list) {
    return list->reload_ms != 0 && _accesslist_now_ms() >= list->reload_ms;
}

bool _accesslist_name_ok(const char *name, int name_len) {
    // A name that does not fit `file` with its NUL is refused, never cut: a
    // cut name would open, and register as, a different file.
    return name_len >= 0 && name_len <= _accesslist_name_max && (name != nullptr || name_len == 0);
}

// A list of that name, loaded but not registered; null when no memory.  The
// administrator hears of its file's faults when no list of the name was
// loaded before in this process.
accesslist_t *_accesslist_make(const char *name, int name_len, int is_ip) {
    accesslist_t *list = new (std::nothrow) accesslist_t();
    if (list == nullptr)
        return nullptr;
    if (name_len > 0)
        memcpy(list->file, name, static_cast<size_t>(name_len));
    list->name_len = _accesslist_name_len(list->file, name_len);
    list->is_ip = is_ip != 0;
    int size = 0;
    // A list made while one of its name is registered reads it again: the
    // count bounds how many copies a file that never reads settled leaves.
    const accesslist_t *before = _accesslist_lookup(list->file, list->name_len);
    bool first = before == nullptr;
    list->rereads = first ? 0 : before->rereads + 1;
    int error = _accesslist_load(list, list->file, &size, is_ip, first);
    // A load short of memory is not kept: registered, the list would answer
    // without the entries it lacks (all of them, when the text could not be
    // had) for the rest of the process, as if the file said so.  Nothing is
    // registered; the next use loads the file again.
    if (error == ENOMEM || list->short_of_memory != 0) {
        if (error != ENOMEM && !_accesslist_short_told.exchange(true))
            qelog(nullptr, 4,
                  "accesslist: list file %s: out of memory while loading; loaded again at its "
                  "next use",
                  list->file);
        _accesslist_clear(list);
        delete list;
        return nullptr;
    }
    return list;
}

} // namespace

accesslist_t *_accesslist_get(const char *name, int name_len) {
    if (!_accesslist_name_ok(name, name_len))
        return nullptr;
    // The generation is read before the lookup: a list linked meanwhile
    // moves it, and the next call looks again.
    uint64_t generation = _accesslist_generation.load(std::memory_order_acquire);
    _accesslist_recent_t &recent = _accesslist_recent;
    accesslist_t *list = recent.list;
    if (list != nullptr && recent.generation == generation && list->name_len == name_len &&
        memcmp(list->file, name, static_cast<size_t>(name_len)) == 0)
        return _accesslist_due(list) ? nullptr : list;
    list = _accesslist_lookup(name, _accesslist_name_len(name, name_len));
    if (list == nullptr || _accesslist_due(list))
        return nullptr;
    recent = _accesslist_recent_t{list, generation};
    return list;
}

accesslist_t *_accesslist_new(const char *name, int name_len, int is_ip) {
    if (!_accesslist_name_ok(name, name_len))
        return nullptr;
    // Loaded before, and outside, the lock; linked in full.
    accesslist_t *list = _accesslist_make(name, name_len, is_ip);
    if (list == nullptr)
        return nullptr;
    _accesslist_lock_t lock(&_list_of_accesslists_mutex);
    _accesslist_link_locked(list);
    return list;
}

accesslist_t *_accesslist_obtain(const char *name, int name_len, int is_ip) {
    if (!_accesslist_name_ok(name, name_len))
        return nullptr;
    int len = _accesslist_name_len(name, name_len);
    accesslist_t *list = _accesslist_lookup(name, len);
    if (list != nullptr && !_accesslist_due(list))
        return list;
    _accesslist_pending_t mine{name, len, nullptr};
    {
        // Another thread loading this name publishes its list before it
        // signals; the wait lasts as long as that load and no longer.  A
        // list due for reading again answers meanwhile, without a wait.
        _accesslist_lock_t lock(&_list_of_accesslists_mutex);
        for (;;) {
            list = _accesslist_lookup(name, len);
            if (list != nullptr && !_accesslist_due(list))
                return list;
            if (!_accesslist_pending_locked(name, len))
                break;
            if (list != nullptr)
                return list;
            pthread_cond_wait(&_accesslist_loaded, &_list_of_accesslists_mutex);
        }
        mine.next = _accesslist_pending;
        _accesslist_pending = &mine;
    }
    // The load must end here, published or not, for its waiters: the host
    // cancelling this thread inside it (open, read and printf are
    // cancellation points) would leave them waiting for ever.  Cancellation
    // waits for the next cancellation point after the load.
    _accesslist_nocancel_t nocancel;
    list = _accesslist_make(name, name_len, is_ip);
    _accesslist_lock_t lock(&_list_of_accesslists_mutex);
    if (list != nullptr)
        _accesslist_link_locked(list);
    // Waiters find the list, or, when none could be made, try themselves.
    _accesslist_unpend_locked(&mine);
    pthread_cond_broadcast(&_accesslist_loaded);
    return list;
}
