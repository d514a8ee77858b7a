// Fault injection: the operating system failing under the callouts.  An
// interposed allocator (the test links with --wrap of malloc, calloc and the
// operator new forms, so every allocation of the library's objects and of the
// stand-in host passes through here) fails one allocation at a time, each
// allocation of a path in turn; map_open answers null; rlimits make
// descriptors run out (EMFILE) and files stop growing (a short zero-fill);
// VARN_TMP names what cannot be opened; a storm of handled signals without
// SA_RESTART hits holds, semaphore waits and loads.
//
// Every case runs in a forked child, so that each fault meets a process
// whose lazy state is fresh, and checks: the documented failure answer (0,
// `res` untouched, or a match that the fault did not touch), no crash, no
// hang (the test's timeout), the same descriptors open before and after the
// faulty call (/proc/self/fd), and that the next call, once the fault has
// cleared, answers normally.  Context numbers: 50000000 + (pid % 1000000) * 8
// + 3 to 7, used by no other test.
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "throttle_holder.h"
#include "throttle_private.h"
#include "throttle_test_util.h"
#include "varn_host.h"
#include "varn_stand_in.h"
#include "varnmap.h"

// ---- the interposed allocator ----

namespace {

// Armed on one thread only: the n-th allocation it makes fails.
thread_local bool _fault_armed = false;
thread_local int _fault_fail_at = 0;
thread_local int _fault_count = 0;

bool _fault_now() {
    return _fault_armed && ++_fault_count == _fault_fail_at;
}

void arm(int fail_at) {
    _fault_count = 0;
    _fault_fail_at = fail_at;
    _fault_armed = true;
}

// Answers whether the armed allocation was reached.
bool disarm() {
    _fault_armed = false;
    return _fault_count >= _fault_fail_at;
}

// Set by a case to make map_open fail, and the errno it then sets.
std::atomic<bool> _fault_map_open{false};
std::atomic<int> _fault_map_open_errno{EIO};

} // namespace

extern "C" {
void *__real_malloc(size_t n);
void *__real_calloc(size_t n, size_t size);
void *__real__ZnwmRKSt9nothrow_t(size_t n, const std::nothrow_t &);
void *__real__ZnamRKSt9nothrow_t(size_t n, const std::nothrow_t &);
void *__real__Znwm(size_t n);
void *__real__Znam(size_t n);
map *__real_map_open(const char *name, unsigned long length, int flags, void *reserved);

void *__wrap_malloc(size_t n) {
    if (_fault_now()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_malloc(n);
}
void *__wrap_calloc(size_t n, size_t size) {
    if (_fault_now()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_calloc(n, size);
}
void *__wrap__ZnwmRKSt9nothrow_t(size_t n, const std::nothrow_t &t) {
    return _fault_now() ? nullptr : __real__ZnwmRKSt9nothrow_t(n, t);
}
void *__wrap__ZnamRKSt9nothrow_t(size_t n, const std::nothrow_t &t) {
    return _fault_now() ? nullptr : __real__ZnamRKSt9nothrow_t(n, t);
}
void *__wrap__Znwm(size_t n) {
    if (_fault_now())
        throw std::bad_alloc();
    return __real__Znwm(n);
}
void *__wrap__Znam(size_t n) {
    if (_fault_now())
        throw std::bad_alloc();
    return __real__Znam(n);
}
map *__wrap_map_open(const char *name, unsigned long length, int flags, void *reserved) {
    if (_fault_map_open.load()) {
        errno = _fault_map_open_errno.load();
        return nullptr;
    }
    return __real_map_open(name, length, flags, reserved);
}
} // extern "C"

namespace {

using support::Answer;
using support::call;
using support::matched;
using support::untouched;

using support::open_fds;

// A child's complaint: printed, and its exit status.
int complain(int status, const std::string &what) {
    fprintf(stderr, "%s\n", what.c_str());
    return status;
}

int context_base() {
    return 50000000 + (static_cast<int>(getpid()) % 1000000) * 8;
}

void unlink_context(int context) {
    char name[_throttle_holder_name_size];
    _throttle_sem_name(context, name);
    sem_unlink(name);
    _throttle_holder_name(context, name);
    shm_unlink(name);
}

// A context's throttle works: the first call accepts, the second is
// rejected (B=1 gives a limit of no connection per sample beyond the first).
int throttle_works(varn_callout_fn fn, int context, const std::string &ip) {
    std::string arg = ip + ";B=1;C=" + std::to_string(context);
    Answer first = call(fn, arg), second = call(fn, arg);
    if (!untouched(first) || !matched(second, "$$N"))
        return complain(3, "the next calls answered " + std::to_string(first.rc) + " and " +
                               std::to_string(second.rc) + ", not 0 and -1");
    return 0;
}

// Runs `body(k)` in a child for k = 1, 2, ...: the k-th allocation of the
// faulty call fails.  `body` answers 0 when all is well, 100 once k is
// past the call's allocations, anything else on a failure.
void each_allocation(const std::function<int(int)> &body) {
    int k = 1;
    for (; k < 5000; k++) {
        int status = support::in_child([&] { return body(k); });
        if (status == 100)
            break;
        EXPECT_EQ(status, 0) << "with allocation " << k << " failing";
    }
    EXPECT_GT(k, 1) << "the call made no allocation at all";
    printf("%d allocations failed one at a time\n", k - 1);
}

class FaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        context_ = context_base() + 3;
        varnhost::set_tailor("VARN_TMP", dir_.slash());
        varnhost::set_tailor("LISTS", dir_.slash());
    }
    void TearDown() override {
        for (int c = context_base() + 3; c < context_base() + 8; c++)
            unlink_context(c);
    }
    support::TempDir dir_{"fault-inject"};
    int context_ = 0;
};

// ---- allocation failures, one at a time ----

const char *const _list_text = "10.1.2.3\n192.168\n10.0.0.0/30\n172.16.5.0/24\nwords only\n";

TEST_F(FaultTest, InjectAllocationFailureInEachListLoadAllocation) {
    std::string file = dir_.write("blocked.txt", _list_text);
    each_allocation([&](int k) {
        support::Recording rec;
        int fds = open_fds();
        arm(k);
        Answer a = call(vnmap_is_in_list_of_ip, "10.0.0.2|LISTS:blocked.txt|HIT");
        if (!disarm())
            return 100;
        if (!untouched(a) && !matched(a, "HIT"))
            return complain(1, "a faulty load answered " + std::to_string(a.rc) + " " + a.res);
        if (open_fds() != fds)
            return complain(2, "a descriptor was left open");
        // The administrator hears that the load ran short, not that the list
        // stays empty.
        for (const std::string &line : support::events())
            if (line != "4 accesslist: list file " + file +
                            " cannot be read: Cannot allocate memory; loaded again at its next "
                            "use" &&
                line != "4 accesslist: list file " + file +
                            ": out of memory while loading; loaded again at its next use")
                return complain(4, "event: " + line);
        // The fault has cleared: every entry of the file answers.
        for (const char *input : {"10.0.0.2", "10.1.2.3", "192.168.7.7", "172.16.5.200"})
            if (!matched(
                    call(vnmap_is_in_list_of_ip, std::string(input) + "|LISTS:blocked.txt|HIT"),
                    "HIT"))
                return complain(3, std::string("after the fault ") + input + " is not found");
        return 0;
    });
}

TEST_F(FaultTest, InjectAllocationFailureInEachCalloutAllocation) {
    dir_.write("names.txt", "alpha\nBeta\n");
    // An input longer than any buffer on the stack, so that the working
    // copy comes from the heap.
    std::string input(3000, 'x');
    dir_.write("long.txt", "alpha\n" + input + "\n");
    each_allocation([&](int k) {
        support::Recording rec;
        int fds = open_fds();
        arm(k);
        Answer a = call(vnmap_is_in_cilist, input + "|LISTS:long.txt|LONG");
        Answer b = call(vnmap_is_in_list, "Beta|LISTS:names.txt|B");
        if (!disarm())
            return 100;
        if ((!untouched(a) && !matched(a, "LONG")) || (!untouched(b) && !matched(b, "B")))
            return complain(1, "a faulty call answered " + std::to_string(a.rc) + " " +
                                   std::to_string(b.rc));
        if (open_fds() != fds)
            return complain(2, "a descriptor was left open");
        if (!matched(call(vnmap_is_in_cilist, input + "|LISTS:long.txt|LONG"), "LONG") ||
            !matched(call(vnmap_is_in_list, "Beta|LISTS:names.txt|B"), "B"))
            return complain(3, "after the fault the lists do not answer");
        return 0;
    });
}

// Each allocation of a table's first use fails in turn, for a private and a
// shared table: the call accepts untouched, leaves no descriptor open, and
// the throttle works at the next call.
TEST_F(FaultTest, InjectAllocationFailureInEachTableAllocation) {
    struct Case {
        const char *label;
        varn_callout_fn fn;
    } cases[] = {{"private table", vnthrottle_private}, {"shared table", vnthrottle}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        each_allocation([&](int k) {
            int fds = open_fds();
            arm(k);
            Answer a = call(c.fn, "10.0.0.1;B=1;C=" + std::to_string(context_));
            if (!disarm())
                return 100;
            if (!untouched(a))
                return complain(1, "a faulty first use answered " + std::to_string(a.rc));
            if (open_fds() != fds)
                return complain(2, "a descriptor was left open");
            return throttle_works(c.fn, context_, "10.0.0.2");
        });
    }
}

// ---- the host and the operating system failing ----

TEST_F(FaultTest, InjectMapOpenAnsweringNull) {
    dir_.write("blocked.txt", _list_text);
    dir_.write("other.txt", _list_text);
    int status = support::in_child([&] {
        int fds = open_fds();
        _fault_map_open = true;
        Answer a = call(vnmap_is_in_list_of_ip, "10.1.2.3|LISTS:blocked.txt|HIT");
        _fault_map_open = false;
        if (!untouched(a))
            return complain(1, "a list that cannot be mapped answered " + std::to_string(a.rc));
        if (open_fds() != fds)
            return complain(2, "a descriptor was left open");
        if (!matched(call(vnmap_is_in_list_of_ip, "10.1.2.3|LISTS:other.txt|HIT"), "HIT"))
            return complain(3, "after the fault a list does not load");
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// A list whose text could not be had for lack of memory is not kept empty:
// the next use loads it again.  Any other failure keeps it empty.
TEST_F(FaultTest, ListLoadThatRanOutOfMemoryIsLoadedAgainAtItsNextUse) {
    std::string file = dir_.write("blocked.txt", _list_text);
    struct row_t {
        const char *label;
        int error;
        const char *event;
        bool found_after;
    };
    const row_t rows[] = {
        {"out of memory", ENOMEM,
         "cannot be read: Cannot allocate memory; loaded again at its next use", true},
        {"an input error", EIO, "cannot be read: Input/output error; the list stays empty", false},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.label);
        int status = support::in_child([&] {
            support::Recording rec;
            _fault_map_open_errno = row.error;
            _fault_map_open = true;
            Answer a = call(vnmap_is_in_list_of_ip, "10.1.2.3|LISTS:blocked.txt|HIT");
            _fault_map_open = false;
            if (!untouched(a))
                return complain(1, "a list that cannot be mapped answered " + std::to_string(a.rc));
            std::vector<std::string> events = support::events();
            std::string want = "4 accesslist: list file " + file + " " + row.event;
            if (events.size() != 1 || events[0] != want)
                return complain(
                    4, "event log: " + (events.empty() ? std::string("nothing") : events[0]) +
                           ", wanted " + want);
            Answer b = call(vnmap_is_in_list_of_ip, "10.1.2.3|LISTS:blocked.txt|HIT");
            if (row.found_after ? !matched(b, "HIT") : !untouched(b))
                return complain(3, "the next use answered " + std::to_string(b.rc));
            return 0;
        });
        EXPECT_EQ(status, 0);
    }
}

// The lowest descriptor number not in use: a limit at it leaves none free.
int lowest_free_fd() {
    int fd = dup(0);
    if (fd >= 0)
        close(fd);
    return fd;
}

TEST_F(FaultTest, InjectDescriptorsRunningOutAtTheSemaphore) {
    support::Recording rec;
    int status = support::in_child([&] {
        struct rlimit old;
        getrlimit(RLIMIT_NOFILE, &old);
        int fds = open_fds();
        struct rlimit none = old;
        none.rlim_cur = static_cast<rlim_t>(lowest_free_fd());
        setrlimit(RLIMIT_NOFILE, &none);
        Answer a = call(vnthrottle, "10.0.0.1;B=1;C=" + std::to_string(context_));
        // Counted once descriptors can be had again: the count needs one.
        setrlimit(RLIMIT_NOFILE, &old);
        int after = open_fds();
        if (!untouched(a))
            return complain(1, "without descriptors the call answered " + std::to_string(a.rc));
        if (after != fds)
            return complain(2, "a descriptor was left open");
        char name[_throttle_sem_name_size];
        _throttle_sem_name(context_, name);
        std::vector<std::string> events = support::events();
        std::string want = std::string("4 throttle: sem_open ") + name +
                           " failed - errno = 24 (Too many open files); context " +
                           std::to_string(context_) + " is not throttled";
        if (events.empty() || events[0] != want)
            return complain(4,
                            "event log: " + (events.empty() ? std::string("nothing") : events[0]) +
                                ", wanted " + want);
        return throttle_works(vnthrottle, context_, "10.0.0.2");
    });
    EXPECT_EQ(status, 0);
}

TEST_F(FaultTest, InjectFileSizeLimitShortensTheZeroFill) {
    int status = support::in_child([&] {
        struct rlimit old;
        getrlimit(RLIMIT_FSIZE, &old);
        struct rlimit small = old;
        small.rlim_cur = 4096;
        int fds = open_fds();
        setrlimit(RLIMIT_FSIZE, &small);
        Answer a = call(vnthrottle, "10.0.0.1;B=1;C=" + std::to_string(context_));
        int after = open_fds();
        setrlimit(RLIMIT_FSIZE, &old);
        if (!untouched(a))
            return complain(1, "a short zero-fill answered " + std::to_string(a.rc));
        if (after != fds)
            return complain(2, "a descriptor was left open");
        if (int rc = throttle_works(vnthrottle, context_, "10.0.0.2"); rc != 0)
            return rc;
        struct stat st;
        std::string file = dir_.file(".throttle." + std::to_string(context_) + ".map");
        if (stat(file.c_str(), &st) != 0 || st.st_size != _throttle_table_bytes)
            return complain(5, "the short map file was not extended");
        return 0;
    });
    EXPECT_EQ(status, 0) << "a status of 128 + 25 is death by SIGXFSZ";
}

TEST_F(FaultTest, InjectUnopenableVarnTmp) {
    std::string file = dir_.write("plain-file", "x");
    struct row_t {
        const char *label;
        std::string tmp;
    };
    const row_t rows[] = {
        {"a missing directory", dir_.slash() + "missing/"},
        {"a file as its directory", file + "/"},
        {"a name too long", dir_.slash() + std::string(300, 'd') + "/"},
        {"empty", ""},
    };
    int context = context_;
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.label);
        int status = support::in_child([&] {
            varnhost::set_tailor("VARN_TMP", row.tmp);
            int fds = open_fds();
            Answer a = call(vnthrottle, "10.0.0.1;B=1;C=" + std::to_string(context));
            Answer b = call(vnthrottle, "10.0.0.1;B=1;C=" + std::to_string(context));
            if (!untouched(a) || !untouched(b))
                return complain(1, "an unusable VARN_TMP answered " + std::to_string(a.rc));
            if (open_fds() != fds)
                return complain(2, "a descriptor was left open");
            varnhost::set_tailor("VARN_TMP", dir_.slash());
            return throttle_works(vnthrottle, context, "10.0.0.2");
        });
        EXPECT_EQ(status, 0);
        unlink_context(context);
        context++;
    }
}

// ---- a storm of signals ----

void _fault_on_signal(int) {}

// Handled signals without SA_RESTART at the calling thread, every 200
// microseconds, for as long as it lives.  The first is sent before the
// constructor returns: on a loaded machine the storm's thread might
// otherwise not run before a short call is over.
class Storm {
  public:
    Storm() : target_(pthread_self()) {
        struct sigaction action = {};
        action.sa_handler = _fault_on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGUSR1, &action, nullptr);
        thread_ = std::thread([this] {
            while (!done_.load()) {
                pthread_kill(target_, SIGUSR1);
                sent_.fetch_add(1);
                usleep(200);
            }
        });
        while (sent_.load() == 0)
            sched_yield();
    }
    ~Storm() {
        done_ = true;
        thread_.join();
    }
    long sent() const { return sent_.load(); }

  private:
    pthread_t target_;
    std::atomic<bool> done_{false};
    std::atomic<long> sent_{0};
    std::thread thread_;
};

std::atomic<int64_t> _fault_clock_now{int64_t{1000000} * 128};
class _fault_clock_t final : public throttle_real_clock {
  public:
    int64_t now() override { return _fault_clock_now.load(); }
} _fault_clock;

TEST_F(FaultTest, InjectSignalStormDuringAHold) {
    int status = support::in_child([&] {
        support::Recording rec;
        _throttle_clock.store(&_fault_clock);
        // P=0: one-second samples; one hit in the last, S=-1 and R=3601
        // give a hold of (3600 + 1) / 3601 = 1 second.
        std::string arg = "10.0.0.1;P=0;S=-1;R=3601;L=-1;C=" + std::to_string(context_);
        call(vnthrottle_private, arg);
        _fault_clock_now += 1;
        int fds = open_fds();
        Answer a;
        long sent = 0;
        {
            Storm storm;
            a = call(vnthrottle_private, arg);
            sent = storm.sent();
        }
        if (!untouched(a))
            return complain(1, "a held call answered " + std::to_string(a.rc));
        if (open_fds() != fds)
            return complain(2, "a descriptor was left open");
        std::vector<std::string> events = support::events();
        if (events.size() != 1 || events[0] != "6 throttle(10.0.0.1): Holding connection for 1 "
                                               "second(s)")
            return complain(4, "event log: " + std::to_string(events.size()) + " lines");
        if (sent == 0)
            return complain(5, "no signal was sent");
        _fault_clock_now += 100;
        return throttle_works(vnthrottle_private, context_, "10.0.0.2");
    });
    EXPECT_EQ(status, 0);
}

TEST_F(FaultTest, InjectSignalStormDuringASemaphoreWait) {
    // Another process holds the table semaphore, recorded as its holder, for
    // as long as the gate stays shut.
    char name[_throttle_sem_name_size];
    _throttle_sem_name(context_, name);
    sem_t *sem = sem_open(name, O_CREAT, 0660, 1);
    ASSERT_NE(sem, SEM_FAILED);
    support::Gate held, release;
    pid_t holder = support::spawn([&] {
        release.child_side();
        int fd = -1;
        throttle_holder_record_t *record = _throttle_holder_map(context_, true, true, &fd);
        if (record == nullptr || sem_wait(sem) != 0)
            return 1;
        _throttle_holder_enter(record, static_cast<int32_t>(getpid()));
        held.open();
        release.wait();
        throttle_test::leave_holding(record);
        sem_post(sem);
        return 0;
    });
    ASSERT_TRUE(held.wait());
    int status = support::in_child([&] {
        support::Recording rec;
        _throttle_lock_bound.store(1);
        int fds = open_fds();
        Answer a;
        {
            Storm storm;
            a = call(vnthrottle, "10.0.0.1;B=1;C=" + std::to_string(context_));
        }
        if (!untouched(a))
            return complain(1, "a call that waited answered " + std::to_string(a.rc));
        if (open_fds() != fds)
            return complain(2, "a descriptor was left open");
        // The wait lasted its whole bound, signals or not, and the live
        // holder was left alone.
        std::vector<std::string> events = support::events();
        std::string want =
            std::string("4 throttle: timed out after 1 seconds waiting for semaphore ") + name;
        if (events.size() != 1 || events[0] != want)
            return complain(4,
                            "event log: " + (events.empty() ? std::string("nothing") : events[0]) +
                                ", wanted " + want);
        return 0;
    });
    EXPECT_EQ(status, 0);
    release.release_all();
    EXPECT_EQ(support::reap(holder), 0);
    sem_close(sem);
    EXPECT_EQ(support::in_child([&] { return throttle_works(vnthrottle, context_, "10.0.0.2"); }),
              0);
}

TEST_F(FaultTest, InjectSignalStormDuringALoad) {
    std::string text;
    for (int i = 0; i < 60000; i++)
        text += "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                std::to_string(i % 256) + "\n";
    dir_.write("big.txt", text);
    int status = support::in_child([&] {
        int fds = open_fds();
        Answer a, b;
        {
            Storm storm;
            a = call(vnmap_is_in_list_of_ip, "10.0.234.95|LISTS:big.txt|HIT");
            b = call(vnmap_is_in_list_of_ip, "10.0.0.0|LISTS:big.txt|HIT");
        }
        if (!matched(a, "HIT") || !matched(b, "HIT"))
            return complain(1, "a list loaded under signals misses entries");
        if (open_fds() != fds)
            return complain(2, "a descriptor was left open");
        if (!untouched(call(vnmap_is_in_list_of_ip, "11.0.0.0|LISTS:big.txt|HIT")))
            return complain(3, "an address not listed matched");
        return 0;
    });
    EXPECT_EQ(status, 0);
}

} // namespace
