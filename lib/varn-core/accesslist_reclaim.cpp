// Epoch-based reclamation of the lists a reload replaces.  A reader section
// (a callout's lookup, from finding the list to its answer) writes the
// global epoch into this thread's slot at its start and 0 at its end; a
// replaced list, once unlinked from the registry's chains, is retired at the
// epoch it moves the global epoch past, and freed when every slot is idle or
// holds a later epoch: each section that could have found it has ended.
//
// Host threads are never registered: a thread takes a free slot of the
// fixed table at its first section, and gives it back when it exits (the
// destructor of a thread_local record, which also keeps the library mapped
// until it has run).  A thread that finds the table full counts itself in
// one shared counter instead, for each section, and tries for a slot again
// once one has been given back; retired lists wait while that counter is
// not 0.  A thread that calls once and exits thus leaves nothing behind.
//
// Ordering: a section's slot store, the global epoch and the registry's
// links (stored and walked sequentially consistent, accesslist_registry.cpp)
// are one total order: a section whose slot store comes after the retiring
// thread's read of the slots also walks the chains after the unlink, so it
// cannot find the list retired; one whose store comes before is seen.
//
// Where the kernel offers it (membarrier's private expedited command), the
// order of a section's slot store before its walk is kept by the freeing
// thread instead: a reader stores its slot relaxed, and the thread about to
// scan the slots first makes every running thread of the process pass a
// full barrier.  A reader whose barrier came before its slot store walks
// after the unlink; one whose barrier came after has its store visible to
// the scan.  One such barrier after a list's unlink serves every later
// scan for it.  Readers that find the command unregistered store their slot
// sequentially consistent, which needs nothing of the freeing thread; the
// registration is made under the retire mutex and read with acquire, so a
// scan made without a barrier before it also came before the walk of every
// reader that stores relaxed.
//
// Replaced lists are rare (one per changed file per interval), so the
// queue is a list under a mutex; the lookups take no lock.  Freeing runs on
// the thread whose section ends while lists wait, by a try-lock, or on the
// thread of the next reload.
#include "accesslist_reclaim.h"

#include <linux/membarrier.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

_accesslist_slot_t _accesslist_slots[_accesslist_reader_slots];
std::atomic<uint64_t> _accesslist_epoch{1};
// A list leaves the count once its memory is back, not when a thread takes
// it off the queue to free it, so that a reclaim that answers 0 means the
// memory of every replaced copy is gone.
std::atomic<int> _accesslist_waiting{0};
std::atomic<bool> _accesslist_asymmetric{false};
__thread _accesslist_reader_t _accesslist_me = {nullptr, 0, 0};

namespace {

// Sections open outside any slot.
std::atomic<long> _accesslist_unslotted{0};
// Slots given back so far: a thread that found none tries again once it moves.
std::atomic<uint64_t> _accesslist_slots_freed{0};

pthread_mutex_t _accesslist_retire_mutex = PTHREAD_MUTEX_INITIALIZER;
accesslist_t *_accesslist_retired = nullptr;        // guarded by the mutex above
std::atomic<bool> _accesslist_barrier_tried{false}; // stored under the retire mutex
// Every list retired below this epoch had a barrier after its unlink;
// guarded by the retire mutex.
uint64_t _accesslist_barrier_mark = 0;

long _accesslist_membarrier(int cmd) {
    return syscall(__NR_membarrier, cmd, 0, 0);
}

// Once a process, at a thread's first section: a kernel or a seccomp filter
// that refuses leaves every reader on the sequentially consistent store.
void _accesslist_try_asymmetric() {
    if (_accesslist_barrier_tried.load(std::memory_order_acquire))
        return;
    _accesslist_lock_t lock(&_accesslist_retire_mutex);
    if (_accesslist_barrier_tried.load(std::memory_order_relaxed))
        return;
    _accesslist_barrier_tried.store(true, std::memory_order_release);
    long cmds = _accesslist_membarrier(MEMBARRIER_CMD_QUERY);
    if (cmds < 0 || (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0 ||
        _accesslist_membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) != 0)
        return;
    _accesslist_asymmetric.store(true, std::memory_order_release);
}

// Under the retire mutex, before the slots are read: false when a barrier
// was needed and the kernel refused it, so nothing may be freed.
bool _accesslist_barrier_locked() {
    if (!_accesslist_asymmetric.load(std::memory_order_relaxed))
        return true;
    bool needed = false;
    for (const accesslist_t *l = _accesslist_retired; l != nullptr; l = l->retired_next)
        needed = needed || l->retired_epoch >= _accesslist_barrier_mark;
    if (!needed)
        return true;
    uint64_t mark = _accesslist_epoch.load(std::memory_order_seq_cst);
    if (_accesslist_membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0)
        return false;
    _accesslist_barrier_mark = mark;
    return true;
}

void _accesslist_give_back(int slot) {
    _accesslist_slots[slot].epoch.store(0, std::memory_order_release);
    _accesslist_slots[slot].owned.store(0, std::memory_order_release);
    _accesslist_slots_freed.fetch_add(1, std::memory_order_release);
}

// Gives this thread's slot back when the thread exits.
struct _accesslist_keeper_t {
    int slot = 0;
    ~_accesslist_keeper_t() {
        if (slot > 0)
            _accesslist_give_back(slot - 1);
        _accesslist_me.fast = nullptr;
        _accesslist_me.slot = 0;
    }
};

int _accesslist_take_slot() {
    for (int i = 0; i < _accesslist_reader_slots; i++) {
        int expected = 0;
        if (_accesslist_slots[i].owned.load(std::memory_order_relaxed) == 0 &&
            _accesslist_slots[i].owned.compare_exchange_strong(expected, 1,
                                                               std::memory_order_acq_rel)) {
            static thread_local _accesslist_keeper_t keeper;
            keeper.slot = i + 1;
            return i + 1;
        }
    }
    return 0;
}

// Takes the retired lists that no section can read off the queue; under the
// retire mutex.
accesslist_t *_accesslist_freeable_locked() {
    if (!_accesslist_barrier_locked() || _accesslist_unslotted.load(std::memory_order_seq_cst) != 0)
        return nullptr;
    uint64_t oldest = UINT64_MAX;
    for (const _accesslist_slot_t &s : _accesslist_slots) {
        uint64_t e = s.epoch.load(std::memory_order_seq_cst);
        if (e != 0 && e < oldest)
            oldest = e;
    }
    accesslist_t *done = nullptr;
    for (accesslist_t **p = &_accesslist_retired; *p != nullptr;) {
        accesslist_t *l = *p;
        if (l->retired_epoch < oldest) {
            *p = l->retired_next;
            l->retired_next = done;
            done = l;
        } else {
            p = &l->retired_next;
        }
    }
    return done;
}

// Frees what can be freed; `wait` false gives up when another thread frees.
int _accesslist_reclaim_some(bool wait) {
    accesslist_t *done;
    if (wait)
        pthread_mutex_lock(&_accesslist_retire_mutex);
    else if (pthread_mutex_trylock(&_accesslist_retire_mutex) != 0)
        return _accesslist_waiting.load(std::memory_order_relaxed);
    done = _accesslist_freeable_locked();
    pthread_mutex_unlock(&_accesslist_retire_mutex);
    int freed = 0;
    while (done != nullptr) {
        accesslist_t *next = done->retired_next;
        _accesslist_free(done);
        done = next;
        freed++;
    }
#if defined(__GLIBC__)
    // A copy's arrays are large, and the allocator keeps freed ones in the
    // arena of the thread that loaded them (any caller's): handed back to
    // the system, the memory of a replaced copy does not stay resident.
    if (freed != 0)
        malloc_trim(0);
#endif
    if (freed != 0)
        return _accesslist_waiting.fetch_sub(freed, std::memory_order_acq_rel) - freed;
    return _accesslist_waiting.load(std::memory_order_acquire);
}

} // namespace

int _accesslist_read_begin_slow(std::atomic<uint64_t> **slot_out) {
    _accesslist_reader_t &me = _accesslist_me;
    if (me.slot == 0) {
        uint64_t freed = _accesslist_slots_freed.load(std::memory_order_acquire);
        if (me.miss != freed + 1) {
            _accesslist_try_asymmetric();
            me.slot = _accesslist_take_slot();
            if (me.slot == 0)
                me.miss = freed + 1;
        }
    }
    if (me.slot == 0) {
        _accesslist_unslotted.fetch_add(1, std::memory_order_seq_cst);
        return 2;
    }
    std::atomic<uint64_t> &slot = _accesslist_slots[me.slot - 1].epoch;
    if (_accesslist_asymmetric.load(std::memory_order_acquire)) {
        slot.store(_accesslist_epoch.load(std::memory_order_relaxed), std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        me.fast = &slot;
    } else {
        slot.store(_accesslist_epoch.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
    }
    *slot_out = &slot;
    return 1;
}

void _accesslist_read_end_unslotted() {
    _accesslist_unslotted.fetch_sub(1, std::memory_order_release);
    if (_accesslist_waiting.load(std::memory_order_relaxed) != 0)
        _accesslist_reclaim_some(false);
}

void _accesslist_reclaim_waiting() {
    _accesslist_reclaim_some(false);
}

void _accesslist_reclaim_keep_symmetric() {
    _accesslist_lock_t lock(&_accesslist_retire_mutex);
    _accesslist_barrier_tried.store(true, std::memory_order_release);
}

void _accesslist_retire(accesslist_t *list) {
    _accesslist_lock_t lock(&_accesslist_retire_mutex);
    list->retired_epoch = _accesslist_epoch.fetch_add(1, std::memory_order_seq_cst);
    list->retired_next = _accesslist_retired;
    _accesslist_retired = list;
    _accesslist_waiting.fetch_add(1, std::memory_order_relaxed);
}

int _accesslist_reclaim() {
    return _accesslist_reclaim_some(true);
}

void _accesslist_free(accesslist_t *list) {
    _accesslist_clear(list);
    _accesslist_drop_text(list);
    delete list;
}
