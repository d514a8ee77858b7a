// The holder protocol of a table semaphore, private to the throttle
// module's lock layer (throttle_lock.cpp).  Nobody else takes a table
// semaphore by hand: the varnmap command holds a table through the core
// (throttle_attach.h), so the protocol and its repair have one
// implementation, and this header is on no path of the command's.  Inline,
// so that the tests can follow the protocol from outside a process's lock.
//
// Every process that takes the table semaphore of context N claims the
// table in the holder record, a small POSIX shared-memory object
// "/.N.throttle.holder" that every process of the machine maps.  The claim
// word is the lock's own account of who holds; the semaphore is what a
// waiter sleeps on.  A turn of the semaphore (a successful wait) lets its
// taker claim, and each holding ends in at most one post:
//   after its wait     claim: free -> held by its pid (sequence + 1); the
//                      turn is dropped, without a post, when the word
//                      shows another holder already: a repair freed the
//                      semaphore beside a holder that was only stopped
//   to give it back    claim: held -> free; posting = its pid; a post only
//                      if the semaphore's value is 0; posting = 0
// A release that finds the value above 0 leaves its post out, which drops a
// second turn in circulation.  `posting` tells the repairer that a live
// process has checked the value and is about to post.
// pid and generation are what versions before the claim word record (pid
// after the wait, generation + 1, pid 0 before the post); a holder keeps
// writing them so that a process still running such a version never takes
// it for a dead one, and the repairer reads them for holders of such a
// version.
#ifndef THROTTLE_HOLDER_H
#define THROTTLE_HOLDER_H

#if defined(VARN_LAYER_ACCESSLIST) || (defined(VARN_LAYER_THROTTLE) && VARN_LAYER_THROTTLE < 2)
#error "throttle_holder.h: an include from below its layer (T2)"
#endif

#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

// The shared record; 64 bytes so it owns its cache line.  Its contents may
// come from anyone who can write the object: readers never trust a pid > 0
// beyond asking whether such a process exists.  A record made zero (a new
// object, or one of a version without the claim) is free.
struct throttle_holder_record_t {
    std::atomic<int32_t> pid;         // process id of the holder; 0 while none is known
    std::atomic<uint32_t> generation; // bumped by every holder as it takes the semaphore
    std::atomic<uint64_t> claim;      // phase, sequence and pid of the holding (below)
    std::atomic<int32_t> posting;     // pid of a release from its look at the value to its post
    char pad[44];
};
static_assert(sizeof(throttle_holder_record_t) == 64, "the holder record is one cache line");
static_assert(offsetof(throttle_holder_record_t, claim) == 8,
              "pid and generation keep the places older versions read");
static_assert(std::atomic<int32_t>::is_always_lock_free &&
                  std::atomic<uint64_t>::is_always_lock_free,
              "the holder record is shared between processes: its atomics must be lock-free");

// The claim word: bits 62-63 the phase, 32-61 a sequence bumped by every
// claim (so that a word seen again unchanged is the same holding), 0-31 the
// pid of the holder, or 0.  Phases 2 and 3 are never written; a word in one
// is taken for one whose holder is gone.
enum : unsigned { _throttle_claim_free = 0, _throttle_claim_held = 1 };

inline uint64_t _throttle_claim_word(unsigned phase, uint32_t sequence, int32_t pid) {
    return static_cast<uint64_t>(phase & 3u) << 62 |
           static_cast<uint64_t>(sequence & 0x3fffffffu) << 32 | static_cast<uint32_t>(pid);
}
inline unsigned _throttle_claim_phase(uint64_t word) {
    return static_cast<unsigned>(word >> 62);
}
inline uint32_t _throttle_claim_sequence(uint64_t word) {
    return static_cast<uint32_t>(word >> 32) & 0x3fffffffu;
}
inline int32_t _throttle_claim_pid(uint64_t word) {
    return static_cast<int32_t>(static_cast<uint32_t>(word));
}

// The longest wait for a table semaphore, in seconds, before a request gives
// up (a callout fails open; a holder outside the callouts, having repaired,
// waits once more or reports the time-out).
enum { _throttle_lock_default_bound = 5 };

// The library's knobs (defined in throttle_lock.cpp; tests shorten them):
// the bound of a wait in seconds (used within 1 to 3600), and the grace a
// repairer waits before it frees a semaphore whose holder looks dead, in
// milliseconds.
extern std::atomic<int> _throttle_lock_bound;
extern std::atomic<int> _throttle_lock_grace;

// Room for the semaphore name: 13 characters and a NUL.
enum { _throttle_sem_name_size = 14, _throttle_holder_name_size = 32 };

// "/.%d.throttle" cut to 13 characters: /.7.throttle, /.-1.throttle,
// /.123.throttl.  The number always fits whole, so contexts never share one.
inline void _throttle_sem_name(int context, char name[_throttle_sem_name_size]) {
    char whole[32];
    int n = snprintf(whole, sizeof(whole), "/.%d.throttle", context);
    size_t len = n < 0 ? 0 : static_cast<size_t>(n);
    if (len > _throttle_sem_name_size - 1)
        len = _throttle_sem_name_size - 1; // cutting is the rule, not a failure
    memcpy(name, whole, len);
    name[len] = '\0';
}

// "/.%d.throttle.holder", never cut: an int needs 11 characters at most.
inline void _throttle_holder_name(int context, char name[_throttle_holder_name_size]) {
    int n = snprintf(name, _throttle_holder_name_size, "/.%d.throttle.holder", context);
    (void)n;
}

// Opens the holder record of a context and maps it; null with errno set on
// failure (EINVAL when the object is not a regular one, a directory
// included, EPERM when
// `owner_only` and it belongs to another user).  `create` makes it when
// absent, with mode 0660; a short object is extended to the record's size,
// which is harmless if several processes do it at once.  *fd receives the
// descriptor, which the caller keeps or closes.
inline throttle_holder_record_t *_throttle_holder_map(int context, bool create, bool owner_only,
                                                      int *fd) {
    char name[_throttle_holder_name_size];
    _throttle_holder_name(context, name);
    // O_NONBLOCK: a FIFO planted at the name must not block the open.
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0);
    *fd = shm_open(name, flags, 0660);
    if (*fd < 0)
        return nullptr;
    struct stat st;
    int err = 0;
    if (fstat(*fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    else if (owner_only && st.st_uid != geteuid())
        err = EPERM;
    else if (st.st_size < static_cast<off_t>(sizeof(throttle_holder_record_t)) &&
             ftruncate(*fd, sizeof(throttle_holder_record_t)) != 0)
        err = errno;
    void *p = MAP_FAILED;
    if (err == 0) {
        p = mmap(nullptr, sizeof(throttle_holder_record_t), PROT_READ | PROT_WRITE, MAP_SHARED, *fd,
                 0);
        if (p == MAP_FAILED)
            err = errno;
    }
    if (err != 0) {
        close(*fd);
        *fd = -1;
        errno = err;
        return nullptr;
    }
    return static_cast<throttle_holder_record_t *>(p);
}

// ---- the claim ----

// What a process that has just had a turn of the semaphore learns when it
// claims the table.
enum throttle_claim_t {
    _throttle_claimed = 0,  // it holds the table
    _throttle_claim_second, // another holds it: the turn is a second one, to drop unposted
};

// Claims the table for `pid`; on success the older fields are written too.
inline throttle_claim_t _throttle_holder_enter(throttle_holder_record_t *record, int32_t pid) {
    uint64_t word = record->claim.load(std::memory_order_acquire);
    do {
        if (_throttle_claim_phase(word) != _throttle_claim_free)
            return _throttle_claim_second;
    } while (!record->claim.compare_exchange_weak(
        word, _throttle_claim_word(_throttle_claim_held, _throttle_claim_sequence(word) + 1, pid),
        std::memory_order_acq_rel, std::memory_order_acquire));
    record->pid.store(pid, std::memory_order_relaxed);
    uint32_t g = record->generation.load(std::memory_order_relaxed);
    record->generation.store(g + 1, std::memory_order_relaxed);
    return _throttle_claimed;
}

// ---- the release ----

// Frees the claim of `pid`'s holding, and pid.  False when the claim is not
// the caller's (freed by a repairer that found it dead, or overwritten):
// then it must not post.  Only the holder changes a held claim of a live
// process, so a store suffices.
inline bool _throttle_holder_release(throttle_holder_record_t *record, int32_t pid) {
    uint64_t word = record->claim.load(std::memory_order_relaxed);
    if (_throttle_claim_phase(word) != _throttle_claim_held || _throttle_claim_pid(word) != pid)
        return false;
    record->claim.store(
        _throttle_claim_word(_throttle_claim_free, _throttle_claim_sequence(word), 0),
        std::memory_order_release);
    record->pid.store(0, std::memory_order_relaxed);
    return true;
}

// Posts for the holding `pid` has just released (or a repairer freed),
// unless the semaphore is free already: a second turn is in circulation,
// and leaving the post out drops it.  Answers whether it left it out.
inline bool _throttle_holder_post(throttle_holder_record_t *record, int32_t pid, sem_t *semaphore) {
    record->posting.store(pid, std::memory_order_release);
    int value = 0;
    bool post = sem_getvalue(semaphore, &value) != 0 || value <= 0;
    if (post)
        sem_post(semaphore);
    // Another process may have written its own pid meanwhile (only when a
    // second turn is in circulation); then the hint is its to clear.
    if (record->posting.load(std::memory_order_relaxed) == pid)
        record->posting.store(0, std::memory_order_relaxed);
    return !post;
}

#endif // THROTTLE_HOLDER_H
