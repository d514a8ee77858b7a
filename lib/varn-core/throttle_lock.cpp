// The table semaphore of a shared throttle table: bounded waits, the release,
// and the recovery of a semaphore left taken by a process that died holding
// it.
//
// A named POSIX semaphore has no owner: when a process is killed between its
// wait and its post, the semaphore stays at 0 for ever and every later wait
// on that name, in every process of the machine, blocks.  So:
//
// 1. No wait is unbounded.  A waiter gives up after _throttle_lock_bound
//    seconds (CLOCK_MONOTONIC, so a step of the system clock cannot stretch
//    it); the caller fails open and the event log names the semaphore.  A
//    handled signal does not end the wait: it is resumed against the same
//    deadline, so neither a signal storm nor the bound's restart can turn a
//    dead holder into endless short failures that never reach the repair.
// 2. Every holder claims the table in the context's holder record
//    (throttle_holder.h) right after its wait, and frees the claim just
//    before its post.  The claim word, not the semaphore, is what lets one
//    process at a time in: a turn of the semaphore that finds another's
//    claim is a second one and is dropped without a post (the wait goes on
//    to its deadline).  A release posts only while the value is 0, and
//    names itself in the record from its look at the value to its post.
//    Atomic operations on a shared mapping, no system call: the process id
//    is cached and refreshed in a fork child.
// 3. A waiter that timed out tries to repair, as at most one repairer of the
//    machine (an exclusive OFD lock on the holder object; a waiter that
//    finds it taken leaves the repair to its owner):
//      - the semaphore's value is above 0: nothing is stuck;
//      - the record names a live process (the claimant, a process about to
//        post, or the pid that an older version records; kill(pid, 0)
//        succeeds or says EPERM, and it is not a zombie): it is slow or
//        stopped, and is left alone;
//      - otherwise (dead, a zombie, or a free claim: a holder between its
//        wait and its claim, or between freeing its claim and naming
//        itself for its post) wait a grace period, and, if the value is
//        still 0 and the record unchanged, free the claim seen and post as
//        a release does.
//
// Why a stopped holder cannot let a second one in: the repairer's post
// replaces the post of the holding it found.  A holder stopped between its
// wait and its claim, or between freeing its claim and its look at the
// value, is what the repair frees (after the bound and the grace).
// Continued before its claim, it either finds the turn the repair made
// claimed by another and drops its own, or claims the free table and holds
// with a second turn in circulation; continued before its look, it finds
// the value at 1 and leaves its post out, or at 0 (the repair's turn is
// held) and posts for it.  A second turn in circulation is dropped by the
// next process that takes it while the table is claimed, or by the next
// release, which finds the value at 1.  So a stop in either window never
// lets two processes hold at once, and the value never goes above 1.
//
// What remains: the value can reach 2, never two holders, only when two
// releases both look at the value before either posts.  That needs a
// second turn in circulation (as after such a repair) and one release to
// look, or a stopped one to be continued, exactly while the other is
// between its look and its post; the next release then finds the value
// above 0 and brings it back to 1.  Posts are not
// serialized because waiting for another's sem_post would put its system
// call in every holding's way.  A dead holder's pid reused by a new
// process looks alive, so that semaphore stays taken until the new process
// ends.  The check assumes all users of the semaphore share one pid
// namespace.  Processes of a version without the claim word (during an
// upgrade) record only their pid; they are never taken for dead, but
// between them and current processes the old window (a repair's post
// beside a stopped holder's) remains.
//
// The semaphore handle, the holder mapping and its descriptor of a
// registered table are never closed.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "throttle_attach.h"
#include "throttle_holder.h"
#include "throttle_lock.h"
#include "varn_host.h"

#if defined(__SANITIZE_THREAD__)
#define THROTTLE_LOCK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define THROTTLE_LOCK_TSAN 1
#endif
#endif
#ifdef THROTTLE_LOCK_TSAN
#include <sanitizer/tsan_interface.h>
#endif

// A context's holder record as this process maps it, for the process's life.
struct throttle_holder_t {
    throttle_holder_record_t record;
};
static_assert(sizeof(throttle_holder_t) == sizeof(throttle_holder_record_t),
              "the mapping is the record itself");

std::atomic<int> _throttle_lock_bound{_throttle_lock_default_bound};
std::atomic<int> _throttle_lock_grace{100};
std::atomic<void (*)(int point)> _throttle_lock_hook{nullptr};

static void _throttle_lock_at(int point) {
    void (*hook)(int) = _throttle_lock_hook.load(std::memory_order_relaxed);
    if (hook != nullptr)
        hook(point);
}

// getpid() is a system call; the holder stores this copy instead.
static std::atomic<int32_t> _throttle_lock_pid{0};
static pthread_once_t _throttle_lock_once = PTHREAD_ONCE_INIT;

static void _throttle_lock_forked(void) {
    _throttle_lock_pid.store(static_cast<int32_t>(getpid()), std::memory_order_relaxed);
}

// A fork child must record its own pid, not its parent's: a child that died
// holding would otherwise look alive for as long as the parent lives.
static void _throttle_lock_init(void) {
    _throttle_lock_forked();
    pthread_atfork(nullptr, nullptr, _throttle_lock_forked);
}

// ---- open and close ----

// The holder record is part of the lock: a process that held the semaphore
// without recording itself could be taken for a dead holder, so a table
// whose record cannot be had is not used at all.  Another user's record is
// refused, as another user's map file is.
static int _throttle_lock_open_holder(throttle_table_t *table, bool create) {
    throttle_holder_record_t *record =
        _throttle_holder_map(table->context, create, true, &table->holder_fd);
    if (record == nullptr)
        return -1;
    table->holder = reinterpret_cast<throttle_holder_t *>(record);
    return 0;
}

// Opens the semaphore, then the holder record, of table->context; with
// `create`, the semaphore is made when absent (mode 0660: with world
// access any local user could block or unblock clients, value 1) and so is
// the record.  Logs nothing and leaves nothing open on failure: the step
// that failed, its errno in *err.
static throttle_lock_open_t _throttle_lock_open_objects(throttle_table_t *table, bool create,
                                                        int *err) {
    pthread_once(&_throttle_lock_once, _throttle_lock_init);
    _throttle_sem_name(table->context, table->sem_name);
    table->holder = nullptr;
    table->holder_fd = -1;
    table->semaphore =
        create ? sem_open(table->sem_name, O_CREAT, 0660, 1) : sem_open(table->sem_name, 0);
    if (table->semaphore == SEM_FAILED) {
        *err = errno;
        table->semaphore = nullptr;
        return _throttle_lock_no_semaphore;
    }
    if (_throttle_lock_open_holder(table, create) != 0) {
        *err = errno;
        sem_close(table->semaphore);
        table->semaphore = nullptr;
        return _throttle_lock_no_holder;
    }
    return _throttle_lock_opened;
}

// ---- SIGXFSZ ----

void _throttle_xfsz_block(throttle_xfsz_t *saved) {
    sigset_t xfsz;
    sigemptyset(&xfsz);
    sigaddset(&xfsz, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &xfsz, &saved->old);
}

// A SIGXFSZ raised by the write is pending on this thread; unblocking would
// deliver it and end the host, so it is taken first.  Where the host had
// blocked the signal itself, whatever is pending stays its own.
void _throttle_xfsz_restore(const throttle_xfsz_t *saved) {
    if (sigismember(&saved->old, SIGXFSZ) == 0) {
        sigset_t pending;
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1) {
            sigset_t xfsz;
            sigemptyset(&xfsz);
            sigaddset(&xfsz, SIGXFSZ);
            const struct timespec now = {0, 0};
            sigtimedwait(&xfsz, nullptr, &now);
        }
    }
    pthread_sigmask(SIG_SETMASK, &saved->old, nullptr);
}

void _throttle_shm_files(int context, throttle_shm_files_t *out) {
    char name[_throttle_holder_name_size];
    _throttle_sem_name(context, name);
    snprintf(out->semaphore, sizeof(out->semaphore), "/dev/shm/sem.%s", name + 1);
    _throttle_holder_name(context, name);
    snprintf(out->holder, sizeof(out->holder), "/dev/shm/%s", name + 1);
}

// A user's name, else "uid N".  getpwuid_r may ask the system's user
// database; it is asked only on the way to an event line that is written
// once per process and context.
static void _throttle_lock_user(uid_t uid, char *out, size_t size) {
    struct passwd pw, *found = nullptr;
    char buf[1024];
    if (getpwuid_r(uid, &pw, buf, sizeof(buf), &found) == 0 && found != nullptr)
        snprintf(out, size, "%.64s", found->pw_name);
    else
        snprintf(out, size, "uid %lu", static_cast<unsigned long>(uid));
}

// What follows the failed step in the event line: the object's file and
// its owner, that the context goes unthrottled, and the remedy.  Another
// user's object is the usual cause: semaphore names are machine-wide, so
// processes of two users that share a context meet at one name.
static void _throttle_lock_consequence(const char *file, int context, char *out, size_t size) {
    struct stat st;
    if (lstat(file, &st) != 0) {
        snprintf(out, size, "context %d is not throttled", context);
        return;
    }
    char owner[80], self[80];
    _throttle_lock_user(st.st_uid, owner, sizeof(owner));
    if (st.st_uid == geteuid()) {
        snprintf(out, size,
                 "%s belongs to %s; context %d is not throttled: remove the file while no "
                 "process uses the context",
                 file, owner, context);
        return;
    }
    _throttle_lock_user(geteuid(), self, sizeof(self));
    snprintf(out, size,
             "%s belongs to %s, this process runs as %s; context %d is not throttled: run every "
             "process that uses the context as one user (VARN_USER, varnmap policy --user), or "
             "remove the file while none runs",
             file, owner, self, context);
}

// The event line of a semaphore or holder record that cannot be had.  The
// context goes unthrottled for as long as it lasts, so it is said once per
// process and context, not once per request.
static void _throttle_lock_tell(throttle_table_t *table, throttle_lock_open_t rc, int err) {
    char name[_throttle_holder_name_size];
    if (rc == _throttle_lock_no_semaphore)
        _throttle_debug("sem_open %s failed - errno = %d", table->sem_name, err);
    _throttle_holder_name(table->context, name);
    if (rc == _throttle_lock_no_holder)
        _throttle_debug("holder record %s unusable - errno = %d", name, err);
    if (table->told)
        return;
    table->told = true;
    throttle_shm_files_t files;
    _throttle_shm_files(table->context, &files);
    bool sem = rc == _throttle_lock_no_semaphore;
    char rest[512];
    _throttle_lock_consequence(sem ? files.semaphore : files.holder, table->context, rest,
                               sizeof(rest));
    const char *why = strerrordesc_np(err);
    qelog(nullptr, 4,
          sem ? "throttle: sem_open %s failed - errno = %d (%s); %s"
              : "throttle: holder record %s unusable - errno = %d (%s); %s",
          sem ? table->sem_name : name, err, why != nullptr ? why : "unknown", rest);
}

// sem_open writes the new semaphore's file and the holder record is
// extended with ftruncate: under a file-size limit either raises SIGXFSZ,
// so both are made with the signal blocked.  The lines are written once it
// is restored.
int _throttle_lock_open(throttle_table_t *table) {
    throttle_xfsz_t saved;
    _throttle_xfsz_block(&saved);
    int err = 0;
    throttle_lock_open_t rc = _throttle_lock_open_objects(table, true, &err);
    _throttle_xfsz_restore(&saved);
    if (rc != _throttle_lock_opened)
        _throttle_lock_tell(table, rc, err);
    return rc == _throttle_lock_opened ? 0 : -1;
}

throttle_lock_open_t _throttle_lock_open_existing(throttle_table_t *table, int *err) {
    return _throttle_lock_open_objects(table, false, err);
}

void _throttle_lock_close(throttle_table_t *table) {
    if (table->holder != nullptr) {
        munmap(table->holder, sizeof(throttle_holder_t));
        table->holder = nullptr;
    }
    if (table->holder_fd >= 0)
        close(table->holder_fd);
    table->holder_fd = -1;
    if (table->semaphore != nullptr)
        sem_close(table->semaphore);
    table->semaphore = nullptr;
}

// ---- recovery ----

static int _throttle_lock_value(sem_t *semaphore) {
    int value = 0;
    return sem_getvalue(semaphore, &value) == 0 ? value : -1;
}

// A killed child stays a zombie until its parent reaps it; kill(pid, 0)
// still succeeds on it, but it holds nothing any more.
static bool _throttle_lock_zombie(int32_t pid) {
    char path[32];
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char line[256];
    ssize_t n = read(fd, line, sizeof(line) - 1);
    close(fd);
    if (n <= 0)
        return false;
    line[n] = '\0';
    // "pid (comm) S ...": the name may hold ')' itself, the fields after it never.
    const char *end = strrchr(line, ')');
    return end != nullptr && end[1] == ' ' && (end[2] == 'Z' || end[2] == 'X');
}

// The record may hold anything: a pid of 0 or less names no process (and
// kill() with it would signal a whole process group).
static bool _throttle_lock_alive(int32_t pid) {
    if (pid <= 0)
        return false;
    if (kill(pid, 0) != 0 && errno != EPERM)
        return false;
    return !_throttle_lock_zombie(pid);
}

// Sleeps `ms` milliseconds of CLOCK_MONOTONIC whatever signals arrive: a
// grace cut short by a signal could break a live holder that is only
// between its wait and its first store.
static void _throttle_lock_pause(int ms) {
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += ms / 1000;
    end.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (end.tv_nsec >= 1000000000L) {
        end.tv_sec++;
        end.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
    }
}

// Whether the holder record names a live process: the claimant, one that
// is about to post, or a holder of a version that records only its pid.
static bool _throttle_lock_holder_alive(uint64_t claim, int32_t posting, int32_t pid) {
    if (_throttle_claim_phase(claim) == _throttle_claim_held &&
        _throttle_lock_alive(_throttle_claim_pid(claim)))
        return true;
    return _throttle_lock_alive(posting) || _throttle_lock_alive(pid);
}

// The process named in the "released" line: the dead claimant, else the
// dead holder of an older version, else none (0).
static int32_t _throttle_lock_named(uint64_t claim, int32_t pid) {
    if (_throttle_claim_phase(claim) == _throttle_claim_held && _throttle_claim_pid(claim) > 0)
        return _throttle_claim_pid(claim);
    return pid > 0 ? pid : 0;
}

// The caller is the machine's one repairer of this context.  It frees the
// claim it saw and posts as a release would, so that its post replaces a
// holding's, never adds to one: a holder that was only stopped finds its
// claim gone (and does not post) or, not having claimed yet, drops its turn
// when it finds another holder.
static void _throttle_lock_repair_locked(throttle_table_t *table) {
    throttle_holder_record_t *record = &table->holder->record;
    if (_throttle_lock_value(table->semaphore) != 0)
        return;
    uint64_t claim = record->claim.load(std::memory_order_acquire);
    int32_t posting = record->posting.load(std::memory_order_acquire);
    int32_t pid = record->pid.load(std::memory_order_acquire);
    uint32_t generation = record->generation.load(std::memory_order_acquire);
    if (_throttle_lock_holder_alive(claim, posting, pid))
        return;
    // A live holder between its wait and its claim shows a free claim only
    // for a few instructions; the grace outlasts that, so a repair is rare.
    _throttle_lock_pause(_throttle_lock_grace.load(std::memory_order_relaxed));
    if (_throttle_lock_value(table->semaphore) != 0 ||
        record->posting.load(std::memory_order_acquire) != posting ||
        record->pid.load(std::memory_order_acquire) != pid ||
        record->generation.load(std::memory_order_acquire) != generation)
        return;
    uint64_t free_claim =
        _throttle_claim_word(_throttle_claim_free, _throttle_claim_sequence(claim), 0);
    if (!record->claim.compare_exchange_strong(claim, free_claim, std::memory_order_acq_rel,
                                               std::memory_order_acquire))
        return;
    record->pid.store(0, std::memory_order_relaxed);
    _throttle_holder_post(record, _throttle_lock_pid.load(std::memory_order_relaxed),
                          table->semaphore);
    int32_t named = _throttle_lock_named(claim, pid);
    if (named > 0)
        qelog(nullptr, 4, "throttle: semaphore %s left taken by process %d; released",
              table->sem_name, static_cast<int>(named));
    else
        qelog(nullptr, 4, "throttle: semaphore %s left taken by an unknown process; released",
              table->sem_name);
}

// Repairs if no other thread of the machine does; else leaves it to that one.
// The lock is taken on a descriptor of its own: an OFD lock belongs to the
// open file, which the threads of a process share and fork children
// inherit, so the table's own descriptor would let them all in together.
static void _throttle_lock_repair(throttle_table_t *table) {
    char name[_throttle_holder_name_size];
    _throttle_holder_name(table->context, name);
    int fd = shm_open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd < 0)
        return;
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0)
        _throttle_lock_repair_locked(table);
    close(fd); // and with it the lock
}

// ---- wait and post ----

static int _throttle_lock_bound_seconds(void) {
    int bound = _throttle_lock_bound.load(std::memory_order_relaxed);
    if (bound < 1)
        return 1;
    return bound > 3600 ? 3600 : bound;
}

void _throttle_lock_deadline(struct timespec *deadline) {
    clock_gettime(CLOCK_MONOTONIC, deadline);
    deadline->tv_sec += _throttle_lock_bound_seconds();
}

// A wait that reached its deadline: the trace and event lines, and an
// attempt to repair.  Always -1.
static int _throttle_lock_timed_out(throttle_table_t *table) {
    _throttle_debug("Failed to lock table %d - errno = %d", table->context, ETIMEDOUT);
    qelog(nullptr, 4, "throttle: timed out after %d seconds waiting for semaphore %s",
          _throttle_lock_bound_seconds(), table->sem_name);
    _throttle_lock_repair(table);
    return -1;
}

// The contended path: a wait until the deadline, resumed after every
// signal, then, on a time-out, the log line and an attempt to repair.  On
// failure *err is the wait's errno (ETIMEDOUT after the bound).
static int _throttle_lock_wait_slow(throttle_table_t *table, const struct timespec *deadline,
                                    int *err) {
    int rc;
    while ((rc = sem_clockwait(table->semaphore, CLOCK_MONOTONIC, deadline)) != 0 &&
           errno == EINTR) {
    }
    if (rc == 0) {
#ifdef THROTTLE_LOCK_TSAN
        // ThreadSanitizer intercepts sem_post but not sem_clockwait.
        __tsan_acquire(table->semaphore);
#endif
        return 0;
    }
    *err = errno;
    if (*err != ETIMEDOUT) {
        _throttle_debug("Failed to lock table %d - errno = %d", table->context, *err);
        return -1;
    }
    return _throttle_lock_timed_out(table);
}

// A turn that finds another's claim is a second one (a repair freed the
// semaphore beside a holder that was only stopped): it is dropped without
// a post.
static void _throttle_lock_dropped(throttle_table_t *table) {
    uint64_t claim = table->holder->record.claim.load(std::memory_order_relaxed);
    qelog(nullptr, 4,
          "throttle: semaphore %s let a second process in beside holder %d; turn dropped",
          table->sem_name, static_cast<int>(_throttle_claim_pid(claim)));
}

static bool _throttle_lock_passed(const struct timespec *deadline) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline->tv_sec ||
           (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec);
}

// _throttle_lock_wait_until, with the errno of a failed wait in *err.
static int _throttle_lock_take(throttle_table_t *table, const struct timespec *deadline, int *err) {
    throttle_holder_record_t *record = &table->holder->record;
    struct timespec own;
    for (;;) {
        // The uncontended path reads no clock: sem_clockwait needs its
        // deadline before it tries the semaphore.
        if (sem_trywait(table->semaphore) != 0) {
            if (deadline == nullptr) {
                _throttle_lock_deadline(&own);
                deadline = &own;
            }
            if (_throttle_lock_wait_slow(table, deadline, err) != 0)
                return -1;
        }
        _throttle_lock_at(_throttle_lock_taken);
        if (_throttle_holder_enter(record, _throttle_lock_pid.load(std::memory_order_relaxed)) ==
            _throttle_claimed)
            return 0;
        _throttle_lock_dropped(table);
        // Waits again, within the request's deadline (one from now if the
        // turn came without waiting).
        if (deadline == nullptr) {
            _throttle_lock_deadline(&own);
            deadline = &own;
        } else if (_throttle_lock_passed(deadline)) {
            *err = ETIMEDOUT;
            return _throttle_lock_timed_out(table);
        }
    }
}

int _throttle_lock_wait_until(throttle_table_t *table, const struct timespec *deadline) {
    int err = 0;
    return _throttle_lock_take(table, deadline, &err);
}

// A request of the callouts fails open after its bound, repair or not; a
// caller that must have the table (the varnmap command) waits once more
// when the semaphore is free after the time-out: the repair, this one's or
// another waiter's, gave it back, or a slow holder left just then.
int _throttle_lock_wait_recovering(throttle_table_t *table, int *err, int *seconds) {
    *err = 0;
    *seconds = _throttle_lock_bound_seconds();
    if (_throttle_lock_take(table, nullptr, err) == 0)
        return 0;
    if (*err != ETIMEDOUT || _throttle_lock_value(table->semaphore) <= 0)
        return -1;
    return _throttle_lock_take(table, nullptr, err);
}

void _throttle_lock_post(throttle_table_t *table) {
    throttle_holder_record_t *record = &table->holder->record;
    int32_t self = _throttle_lock_pid.load(std::memory_order_relaxed);
    // A claim that is no longer this process's was freed by a repairer that
    // found it dead; the repairer has posted in its place.
    if (!_throttle_holder_release(record, self))
        return;
    _throttle_lock_at(_throttle_lock_leaving);
    if (_throttle_holder_post(record, self, table->semaphore))
        qelog(nullptr, 4, "throttle: semaphore %s was free at its release; second turn dropped",
              table->sem_name);
}
