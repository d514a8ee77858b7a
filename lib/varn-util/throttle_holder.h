// The holder protocol of a table semaphore, shared by the library
// (throttle_lock.cpp) and the varnmap command, which reads and clears shared
// tables under the same semaphore.  Header-only and inline: the command
// dlopen()s the library and must not link its objects, so nothing here is a
// symbol of either.
//
// Every process that takes the table semaphore of context N records itself
// in the holder record, a small POSIX shared-memory object
// "/.N.throttle.holder" that every process of the machine maps:
//   after its wait succeeds   pid = its process id, generation += 1
//   just before it posts      pid = 0
// Only the holder writes the record (the repairer, which frees a semaphore
// whose holder died, clears pid too, but only while nobody holds it), so
// plain relaxed stores suffice: the semaphore orders them.  A waiter that
// times out reads the record to tell a dead holder from a slow one; see
// throttle_lock.cpp.
#ifndef THROTTLE_HOLDER_H
#define THROTTLE_HOLDER_H

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

// The shared record; 64 bytes so it owns its cache line.  Its contents may
// come from anyone who can write the object: readers never trust pid > 0
// beyond asking whether such a process exists.
struct throttle_holder_record_t {
    std::atomic<int32_t> pid;         // process id of the holder; 0 while none is known
    std::atomic<uint32_t> generation; // bumped by every holder as it takes the semaphore
    char pad[56];
};
static_assert(sizeof(throttle_holder_record_t) == 64, "the holder record is one cache line");
static_assert(std::atomic<int32_t>::is_always_lock_free,
              "the holder record is shared between processes: its atomics must be lock-free");

// The longest wait for a table semaphore, in seconds, before a request gives
// up (the library fails open; the command reports the time-out).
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

// The two stores of the protocol.  `pid` is the caller's process id.
inline void _throttle_holder_enter(throttle_holder_record_t *record, int32_t pid) {
    record->pid.store(pid, std::memory_order_relaxed);
    uint32_t g = record->generation.load(std::memory_order_relaxed);
    record->generation.store(g + 1, std::memory_order_relaxed);
}

inline void _throttle_holder_leave(throttle_holder_record_t *record) {
    record->pid.store(0, std::memory_order_relaxed);
}

#endif // THROTTLE_HOLDER_H
