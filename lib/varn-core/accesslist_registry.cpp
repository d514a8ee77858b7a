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
// never cut.  Without VARN_LIST_RELOAD nothing registered is ever freed: a
// list stays in its chains until the process ends, also when a newer list of
// its name shadows it.
//
// Reloading (VARN_LIST_RELOAD, seconds).  A call that finds its list's check
// time passed (the coarse clock, no system call) claims the check by a
// compare-and-swap of that time, so one thread a list checks at a time; it
// compares the file's stamp (size, modification time, inode, device) with
// the one the list was read from.  A changed file is loaded into a new list
// on that thread, outside every lock, while the others answer from the copy
// in use; a new copy that loaded whole, read settled and with at most half
// of its items skipped or never matching takes the old one's place in both
// chains in one store each, under the mutex, and the old one is retired
// (accesslist_reclaim.h).  A copy that fails is freed and the old one stays,
// one event line says why; the next interval tries again.  A list whose file
// could not be read is loaded as soon as its file can be.  Links are stored
// and walked sequentially consistent (free on x86, and what the
// reclamation's ordering rests on), and the generation moves before a
// replaced list is retired, so a thread's recent find is never a freed list.
#include "accesslist_registry.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <new>

#include "accesslist_reclaim.h"
#include "throttle_tailor.h" // _throttle_tailor_int, the one reading of a numeric option
#include "varn_host.h"

// The list this thread found last, and the generation it was found at.
__thread _accesslist_recent_t _accesslist_recent = {nullptr, 0};

// Milliseconds between checks of a list's file; 0: never.
std::atomic<long long> _accesslist_reload_ms{0};

// Bumped each time a list is linked in or replaced: a thread's recent find
// is good while the count it saw has not moved, since only a newer list of
// the same name could shadow it.
std::atomic<uint64_t> _accesslist_generation{0};

namespace {

// Registry buckets by name; a power of two.
const uint32_t _accesslist_name_buckets = 1024;

std::atomic<accesslist_t *> _list_of_accesslists{nullptr};
std::atomic<accesslist_t *> _accesslist_names[_accesslist_name_buckets];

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
    for (accesslist_t *l = _accesslist_name_bucket(name, len).load(std::memory_order_seq_cst);
         l != nullptr; l = l->name_next.load(std::memory_order_seq_cst)) {
        if (l->name_len == len && memcmp(l->file, name, static_cast<size_t>(len)) == 0)
            return l;
    }
    return nullptr;
}

// Puts `fresh` in the place of `old` in the chain that starts at `head`.
void _accesslist_swap_in(std::atomic<accesslist_t *> *head, accesslist_t *old, accesslist_t *fresh,
                         std::atomic<accesslist_t *> accesslist_t::*link) {
    for (std::atomic<accesslist_t *> *p = head; p->load(std::memory_order_relaxed) != nullptr;
         p = &(p->load(std::memory_order_relaxed)->*link)) {
        if (p->load(std::memory_order_relaxed) == old) {
            (fresh->*link)
                .store((old->*link).load(std::memory_order_relaxed), std::memory_order_relaxed);
            p->store(fresh, std::memory_order_seq_cst);
            return;
        }
    }
}

// Links a loaded list in at the heads; the release stores publish its
// entries with it.  While reloading is on, a list of the same name is
// replaced in both chains instead, and retired.
void _accesslist_link_locked(accesslist_t *list) {
    accesslist_t *old = _accesslist_reload_ms.load(std::memory_order_relaxed) != 0
                            ? _accesslist_lookup(list->file, list->name_len)
                            : nullptr;
    if (old != nullptr) {
        _accesslist_swap_in(&_list_of_accesslists, old, list, &accesslist_t::next);
        _accesslist_swap_in(&_accesslist_name_bucket(list->file, list->name_len), old, list,
                            &accesslist_t::name_next);
        _accesslist_generation.fetch_add(1, std::memory_order_seq_cst);
        _accesslist_retire(old);
        return;
    }
    list->next.store(_list_of_accesslists.load(std::memory_order_relaxed),
                     std::memory_order_relaxed);
    _list_of_accesslists.store(list, std::memory_order_release);
    std::atomic<accesslist_t *> &bucket = _accesslist_name_bucket(list->file, list->name_len);
    list->name_next.store(bucket.load(std::memory_order_relaxed), std::memory_order_relaxed);
    bucket.store(list, std::memory_order_seq_cst);
    _accesslist_generation.fetch_add(1, std::memory_order_seq_cst);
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
// While reloading is on, the interval's check reads such a list again
// instead, and a copy that fails leaves it in use.
bool _accesslist_due(const accesslist_t *list) {
    return list->reload_ms != 0 && _accesslist_reload_ms.load(std::memory_order_relaxed) == 0 &&
           _accesslist_now_ms() >= list->reload_ms;
}

bool _accesslist_name_ok(const char *name, int name_len) {
    // A name that does not fit `file` with its NUL is refused, never cut: a
    // cut name would open, and register as, a different file.
    return name_len >= 0 && name_len <= _accesslist_name_max && (name != nullptr || name_len == 0);
}

// The wall clock's seconds from `wall` (those of a check) in which no
// check of `list` is due: the hint _accesslist_follow reads first.
void _accesslist_set_quiet(accesslist_t *list, long long wall, long long interval) {
    list->quiet_from.store(wall, std::memory_order_relaxed);
    list->quiet_to.store(wall + interval / 1000, std::memory_order_relaxed);
}

// Sets when a list's file is checked next and when it was loaded.
void _accesslist_stamp_times(accesslist_t *list) {
    long long interval = _accesslist_reload_ms.load(std::memory_order_relaxed);
    long long wall = static_cast<long long>(time(nullptr));
    list->check_ms.store(interval != 0 ? _accesslist_coarse_ms() + interval : 0,
                         std::memory_order_relaxed);
    _accesslist_set_quiet(list, wall, interval);
    list->loaded_at = wall;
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
    list->keeps_text = _accesslist_reload_ms.load(std::memory_order_relaxed) != 0;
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
        _accesslist_free(list);
        return nullptr;
    }
    _accesslist_stamp_times(list);
    return list;
}

// The file's stamp now, or false with the errno.
bool _accesslist_stat(const char *file, accesslist_file_stamp_t *out, int *error) {
    struct stat st;
    if (stat(file, &st) != 0) {
        *error = errno;
        return false;
    }
    *out = accesslist_file_stamp_t{
        static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
        static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
        static_cast<int64_t>(st.st_mtim.tv_nsec)};
    return true;
}

bool _accesslist_same_stamp(const accesslist_file_stamp_t &a, const accesslist_file_stamp_t &b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_s == b.mtime_s &&
           a.mtime_ns == b.mtime_ns;
}

// Why a new copy may not replace the one in use, or null when it may.
const char *_accesslist_refusal(const accesslist_t *fresh, int error) {
    if (fresh == nullptr || error == ENOMEM || fresh->short_of_memory != 0)
        return "ran out of memory";
    if (error != 0)
        return fresh->info.step != nullptr ? fresh->info.step : "cannot be read";
    if (fresh->info.settled == 0)
        return "was being written during every read";
    if (fresh->info.questionable * 2 > fresh->info.items)
        return "has more than half of its items skipped or never matching";
    return nullptr;
}

// Tells of a refused reload of `list`'s file, once for each reason and file
// stamp: a file that stays missing or broken is tried every interval, told
// once.
void _accesslist_tell_refused(accesslist_t *list, const char *why, int error,
                              const accesslist_file_stamp_t &stamp) {
    {
        _accesslist_lock_t lock(&_list_of_accesslists_mutex);
        if (list->refused_why == why && _accesslist_same_stamp(list->refused_stamp, stamp))
            return;
        list->refused_why = why;
        list->refused_stamp = stamp;
    }
    char buffer[128];
    const char *text = error != 0 ? strerror_r(error, buffer, sizeof(buffer)) : nullptr;
    qelog(
        nullptr, 4,
        "accesslist: list file %s %s%s%s; the copy in use (%u entries) stays, read again in %lld s",
        list->file, why, text != nullptr ? ": " : "", text != nullptr ? text : "",
        _accesslist_count(list), _accesslist_reload_ms.load(std::memory_order_relaxed) / 1000);
}

// A copy of `list`'s file loaded off to the side, for a reload; null when no
// record can be had.  *error: the load's errno.
accesslist_t *_accesslist_load_fresh(const accesslist_t *list, int *error) {
    accesslist_t *fresh = new (std::nothrow) accesslist_t();
    if (fresh == nullptr) {
        *error = ENOMEM;
        return nullptr;
    }
    memcpy(fresh->file, list->file, sizeof(fresh->file));
    fresh->name_len = list->name_len;
    fresh->is_ip = list->is_ip;
    fresh->for_reload = 1;
    fresh->keeps_text = 1;
    int size = 0;
    *error = _accesslist_load(fresh, fresh->file, &size, list->is_ip, false);
    _accesslist_stamp_times(fresh);
    return fresh;
}

// Loads `list`'s changed file on this thread and puts the new copy in use,
// unless another thread is loading the name already or the copy fails (then
// `list` stays and answers).  The list that answers.
accesslist_t *_accesslist_reload(accesslist_t *list) {
    _accesslist_pending_t mine{list->file, list->name_len, nullptr};
    {
        // A list another thread has replaced meanwhile is not loaded again:
        // its replacement answers.
        _accesslist_lock_t lock(&_list_of_accesslists_mutex);
        accesslist_t *current = _accesslist_lookup(list->file, list->name_len);
        if (current != list && current != nullptr)
            return current;
        if (_accesslist_pending_locked(list->file, list->name_len))
            return list;
        mine.next = _accesslist_pending;
        _accesslist_pending = &mine;
    }
    _accesslist_nocancel_t nocancel;
    int error = 0;
    accesslist_t *fresh = _accesslist_load_fresh(list, &error);
    const char *why = _accesslist_refusal(fresh, error);
    uint32_t before = _accesslist_count(list);
    {
        _accesslist_lock_t lock(&_list_of_accesslists_mutex);
        if (why == nullptr)
            _accesslist_link_locked(fresh); // retires the copy in use
        _accesslist_unpend_locked(&mine);
        pthread_cond_broadcast(&_accesslist_loaded);
    }
    if (why != nullptr) {
        accesslist_file_stamp_t stamp = fresh != nullptr ? fresh->stamp : accesslist_file_stamp_t{};
        if (fresh != nullptr)
            _accesslist_free(fresh);
        // "is not a regular file" and memory's shortage say all there is.
        bool plain = error == ENOMEM || why[0] == 'i';
        _accesslist_tell_refused(list, why, plain ? 0 : error, stamp);
        return list;
    }
    // `list` stays readable until this thread's section ends: its own slot
    // still holds the epoch it began at.  Moving that slot forward here
    // would be unsound, since `fresh` itself may already have been replaced
    // and retired by another thread's reload once the pending mark is gone.
    _accesslist_reclaim();
    qelog(nullptr, 6,
          "accesslist: reloaded list %s: %u entries from %d bytes in %lld ms, %u entries before",
          fresh->file, _accesslist_count(fresh), fresh->info.bytes, fresh->info.ms, before);
    return fresh;
}

// The list that answers a call that found `list` while reloading is on: the
// one thread that claims an expired check compares the file's stamp with
// the list's and reloads a changed (or newly readable) file.
//
// time() reads one word of the vDSO, about half the coarse clock's cost, so
// it goes first: whole seconds of the wall clock from `quiet_from` (those
// of the last check) and before `quiet_to` (those plus the interval's whole
// seconds) are less than an interval since.  A wall clock set back before
// the last check reads as no hint, and the coarse clock decides; an
// interval under a second gives no hint at all.  The thread that claimed the
// check stores the two; a call that reads one of the old pair and one of
// the new finds a span that begins no earlier than the old one and ends
// no later than the new one, as the time now is past the new check.
accesslist_t *_accesslist_follow(accesslist_t *list, long long interval) {
    long long wall = static_cast<long long>(time(nullptr));
    if (wall < list->quiet_to.load(std::memory_order_relaxed) &&
        wall >= list->quiet_from.load(std::memory_order_relaxed))
        return list;
    long long now = _accesslist_coarse_ms();
    long long at = list->check_ms.load(std::memory_order_relaxed);
    if (now < at ||
        !list->check_ms.compare_exchange_strong(at, now + interval, std::memory_order_relaxed))
        return list;
    _accesslist_set_quiet(list, wall, interval);
    accesslist_file_stamp_t stamp{};
    int error = 0;
    bool read = list->stamp.ino != 0 || list->stamp.dev != 0;
    if (!_accesslist_stat(list->file, &stamp, &error)) {
        if (read) // a list never read has nothing to keep, nor news
            _accesslist_tell_refused(list, "cannot be opened", error, stamp);
        return list;
    }
    if (read && _accesslist_same_stamp(stamp, list->stamp))
        return list;
    return _accesslist_reload(list);
}

} // namespace

int _accesslist_reload_tailor() {
    // Unset or empty reads as the fallback, here 0; anything else that the
    // one reading refuses as -1.
    const char *value = varn_read_tailor("VARN_LIST_RELOAD");
    int fallback = value == nullptr || *value == '\0' ? 0 : -1;
    int seconds =
        _throttle_tailor_int("VARN_LIST_RELOAD", 0, _accesslist_reload_max, fallback, nullptr);
    if (seconds >= 0)
        return seconds;
    if ((vnlog_level & VARN_LOG_WARNING_BIT) != 0)
        vnlog_warning("accesslist: VARN_LIST_RELOAD=%.40s is not a whole number from 0 to %d; "
                      "lists are not reloaded",
                      value, _accesslist_reload_max);
    return 0;
}

accesslist_t *_accesslist_get(const char *name, int name_len) {
    if (!_accesslist_name_ok(name, name_len))
        return nullptr;
    // The generation is read before the lookup: a list linked meanwhile
    // moves it, and the next call looks again.
    uint64_t generation = _accesslist_generation.load(std::memory_order_seq_cst);
    _accesslist_recent_t &recent = _accesslist_recent;
    accesslist_t *list = recent.list;
    if (list == nullptr || recent.generation != generation || list->name_len != name_len ||
        memcmp(list->file, name, static_cast<size_t>(name_len)) != 0) {
        list = _accesslist_lookup(name, _accesslist_name_len(name, name_len));
        if (list == nullptr || _accesslist_due(list))
            return nullptr;
        recent = _accesslist_recent_t{list, generation};
    } else if (_accesslist_due(list)) {
        return nullptr;
    }
    long long interval = _accesslist_reload_ms.load(std::memory_order_relaxed);
    return interval != 0 ? _accesslist_follow(list, interval) : list;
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
