// Faults of the throttle tables and holds, each pinned by a test named after
// it: waits that outlast the bound, a file-size limit, a hold that never
// ends, foreign map files, unbounded tables and holds, a map file truncated
// under a running server, and a VARN_TMP that cannot be used.  Shared cases
// use real named semaphores, holder records and map files in a scratch
// directory, and real processes (fork); context numbers from 400000000 up,
// 16 per test process, are used by no other test.
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "throttle_holder.h"
#include "throttle_test_util.h"

using namespace throttle_test;

namespace {

using support::Gate;
using support::read_lines;
using support::spawn;

// The child's exit status, 128 + the signal that ended it; or -1 when it
// is still running after `seconds` (it is then killed): a watchdog for
// faults that hang, not a measure of speed.
int reap_within(pid_t pid, int seconds) {
    int status = 0;
    for (int i = 0; i < seconds * 100; i++) {
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        poll(nullptr, 0, 10);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

int reap(pid_t pid) {
    return reap_within(pid, 60);
}

void on_signal(int) {}

// Signals (handled, no SA_RESTART) to one thread every few milliseconds
// until `done` is set: each ends a real hold's poll.
void storm_until(pthread_t thread, const std::atomic<bool> &done) {
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    while (!done.load()) {
        pthread_kill(thread, SIGUSR1);
        poll(nullptr, 0, 5);
    }
}

void save_lines(const std::string &path, const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    support::write_file(path, text);
}

size_t count_of(const std::vector<std::string> &lines, const std::string &line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

class ThrottleFault : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.dir.empty());
        base = 400000000 + static_cast<int>(getpid() % 1000000) * 16;
        for (int i = 0; i < 16; i++)
            tmp.contexts.push_back(base + i);
        ctx = base;
        varnhost::set_tailor("VARN_TMP", tmp.dir + "/");
        varnhost::record(true);
        varnhost::clear_recorded();
        use_clock(int64_t{1000000} * 128);
        _throttle_lock_bound.store(1);
        _throttle_debug_on = 1;
    }
    void TearDown() override { varnhost::record(false); }

    std::string arg(const std::string &ip, int context, const std::string &params = "") const {
        return ip + ";C=" + std::to_string(context) + params;
    }
    int sem_value(int context) const { return table_sem_value(context); }
    throttle_t file_slot(int context, const std::string &ip) const {
        return map_file_slot(tmp.map_name(context), ip);
    }
    // A child that takes the shared table of `context` and keeps it until
    // `done` opens.
    pid_t spawn_holder(int context, Gate &held, Gate &done) {
        return spawn([&, context] {
            throttle_table_t *t = _throttle_get_table(context, 1);
            if (t == nullptr)
                return 2;
            held.open();
            done.child_side();
            done.wait();
            _throttle_release_table(t, 1);
            return 0;
        });
    }
    std::string timed_out_line(int context) const {
        return "4 throttle: timed out after 1 seconds waiting for semaphore " + sem_name(context);
    }
    // Writes a slot of the private table of `context` as a damaged or
    // extreme one would stand: the address's hold time is `wait`.
    void plant_hold(int context, const std::string &ip, int32_t wait, int32_t sample) {
        throttle_table_t *t = _throttle_get_table(context, 0);
        ASSERT_NE(t, nullptr);
        throttle_t *slot = &t->map[slot_of(ip)];
        memset(slot, 0, sizeof(*slot));
        memcpy(slot->ip, ip.data(), ip.size());
        slot->wait_time = wait;
        slot->hits = 1;
        slot->sample = sample;
        _throttle_release_table(t, 0);
    }

    scratch tmp;
    int base = 0;
    int ctx = 0;
};

// ---- waits far past the bound ----

// A live process holds the semaphore of a context that this process has
// never used.  Eight threads ask for it at once: one builds the table and
// waits its bound; the others wait for its outcome within their own bound
// and share it, instead of each waiting a whole bound in turn behind the
// registry mutex (8 bounds for the last one).
TEST_F(ThrottleFault, FirstUseByQueuedThreadsWaitsOneBoundNotOneEach) {
    Gate held, done;
    pid_t holder = spawn_holder(ctx, held, done);
    ASSERT_TRUE(held.wait());
    const int threads = 8;
    pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, threads);
    std::vector<int> rc(threads, 99);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++)
        pool.emplace_back([&, i] {
            pthread_barrier_wait(&barrier);
            rc[i] = call(vnthrottle_debug, arg("10.0.0.1", ctx)).rc;
        });
    for (std::thread &t : pool)
        t.join();
    pthread_barrier_destroy(&barrier);
    EXPECT_EQ(rc, std::vector<int>(threads, 0));
    std::vector<std::string> lines = traces(true);
    EXPECT_EQ(count_of(lines, "Creating new table for context " + std::to_string(ctx)), 1u)
        << "one build, the others share its outcome";
    EXPECT_EQ(events(), std::vector<std::string>{timed_out_line(ctx)});
    done.open();
    EXPECT_EQ(reap(holder), 0);
    // Once the semaphore is free the next request builds and counts.
    EXPECT_EQ(call(vnthrottle, arg("10.0.0.1", ctx, ";B=10")).rc, 0);
    EXPECT_EQ(call(vnthrottle, arg("10.0.0.1", ctx, ";B=10")).rc, -1);
}

// While one thread waits for the semaphore of a context it is building
// (and then logs its time-out), another builds a table of another context:
// neither the wait nor its log line holds the registry mutex.
TEST_F(ThrottleFault, SlowPathHoldsNoRegistryLockWhileWaiting) {
    _throttle_lock_bound.store(3);
    Gate held, done;
    pid_t holder = spawn_holder(ctx, held, done);
    ASSERT_TRUE(held.wait());
    std::atomic<bool> waiter_done{false};
    std::thread waiter([&] {
        call(vnthrottle_debug, arg("10.0.0.1", ctx));
        waiter_done.store(true);
    });
    std::string building = "Creating new table for context " + std::to_string(ctx);
    for (std::vector<std::string> l = traces(true); count_of(l, building) == 0; l = traces(true))
        poll(nullptr, 0, 2);
    EXPECT_EQ(call(vnthrottle_private, arg("10.0.0.2", ctx + 1, ";B=10")).rc, 0);
    EXPECT_EQ(call(vnthrottle_private, arg("10.0.0.2", ctx + 1, ";B=10")).rc, -1);
    EXPECT_FALSE(waiter_done.load()) << "the other context waited for the registry mutex";
    waiter.join();
    done.open();
    EXPECT_EQ(reap(holder), 0);
}

// ---- fork ----

// A host process forks while one of its threads is building a shared table
// (waiting for a semaphore that another process holds).  The child has no
// such thread: once the semaphore is free it must build the table itself,
// not wait on a build that never ends.
TEST_F(ThrottleFault, ForkDuringAnotherThreadsBuildLeavesTheChildWorking) {
    _throttle_lock_bound.store(2);
    Gate held, done, free_now;
    pid_t holder = spawn_holder(ctx, held, done);
    ASSERT_TRUE(held.wait());
    std::thread builder([&] { call(vnthrottle_debug, arg("10.0.0.1", ctx)); });
    std::string building = "Creating new table for context " + std::to_string(ctx);
    for (std::vector<std::string> l = traces(true); count_of(l, building) == 0; l = traces(true))
        poll(nullptr, 0, 2);
    pid_t child = spawn([&] {
        free_now.child_side();
        free_now.wait();
        int first = call(vnthrottle, arg("10.0.0.2", ctx, ";B=10")).rc;
        int second = call(vnthrottle, arg("10.0.0.2", ctx, ";B=10")).rc;
        return first == 0 && second == -1 ? 0 : 3;
    });
    builder.join();
    done.open();
    EXPECT_EQ(reap(holder), 0);
    free_now.release_all();
    EXPECT_EQ(reap(child), 0) << "3: the child's requests were not evaluated";
}

// A host process forks while another of its threads holds a private table
// (its mutex, or in the larger layout every group's lock): the child's
// copies of the locks would stay taken for ever, unless the child makes
// them anew.
TEST_F(ThrottleFault, ForkWhileAnotherThreadHoldsAPrivateTableLeavesTheChildWorking) {
    for (int context : {ctx, base + 15}) {
        const char *slots = context == ctx ? "" : "1024";
        SCOPED_TRACE(std::string("VARN_THROTTLE_SLOTS=") + slots);
        varnhost::set_tailor("VARN_THROTTLE_SLOTS", slots);
        ASSERT_EQ(call(vnthrottle_private, arg("10.0.0.2", context)).rc, 0);
        Gate got, release;
        std::thread holder([&] {
            throttle_table_t *t = _throttle_get_table(context, 0);
            got.open();
            release.wait();
            _throttle_release_table(t, 0);
        });
        ASSERT_TRUE(got.wait());
        pid_t child = spawn([&] {
            int first = call(vnthrottle_private, arg("10.0.0.3", context, ";B=10")).rc;
            int second = call(vnthrottle_private, arg("10.0.0.3", context, ";B=10")).rc;
            return first == 0 && second == -1 ? 0 : 3;
        });
        EXPECT_EQ(reap_within(child, 30), 0) << "-1: the child hung on the table's lock";
        release.open();
        holder.join();
    }
    varnhost::set_tailor("VARN_THROTTLE_SLOTS", "");
}

// ---- thread cancellation ----

// AddressSanitizer (GCC 12) reports a false stack-buffer overflow in its own
// sigaltstack interceptor when a thread unwinds after pthread_cancel; the
// cancellation cases run in the plain and ThreadSanitizer builds.
#if defined(__SANITIZE_ADDRESS__)
#define THROTTLE_FAULT_SKIP_UNDER_ASAN()                                                           \
    GTEST_SKIP() << "AddressSanitizer misreads cancelled threads"
#else
#define THROTTLE_FAULT_SKIP_UNDER_ASAN() (void)0
#endif

// A host thread cancelled while it builds a table (here: waiting for a
// semaphore that another process holds) must not leave the table "being
// built" for ever; the build runs with cancellation deferred and the
// cancellation acts once the request is over.
TEST_F(ThrottleFault, CancelledBuilderLeavesTheTableBuildable) {
    THROTTLE_FAULT_SKIP_UNDER_ASAN();
    _throttle_lock_bound.store(2);
    Gate held, done;
    pid_t holder = spawn_holder(ctx, held, done);
    ASSERT_TRUE(held.wait());
    pthread_t builder;
    std::string a = arg("10.0.0.1", ctx);
    ASSERT_EQ(pthread_create(
                  &builder, nullptr,
                  [](void *p) -> void * {
                      call(vnthrottle_debug, *static_cast<std::string *>(p));
                      for (;;)
                          pause(); // a cancellation point: the deferred cancel acts here
                  },
                  &a),
              0);
    std::string building = "Creating new table for context " + std::to_string(ctx);
    for (std::vector<std::string> l = traces(true); count_of(l, building) == 0; l = traces(true))
        poll(nullptr, 0, 2);
    pthread_cancel(builder);
    void *result = nullptr;
    pthread_join(builder, &result);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    done.open();
    EXPECT_EQ(reap(holder), 0);
    EXPECT_EQ(call(vnthrottle, arg("10.0.0.2", ctx, ";B=10")).rc, 0);
    EXPECT_EQ(call(vnthrottle, arg("10.0.0.2", ctx, ";B=10")).rc, -1)
        << "the table was never built again";
}

// A host thread cancelled during a hold: the cancellation unwinds through
// the callout and ends the thread, never the process.
TEST_F(ThrottleFault, CancelledHoldEndsTheThreadNotTheProcess) {
    THROTTLE_FAULT_SKIP_UNDER_ASAN();
    pid_t child = spawn([&] {
        plant_hold(ctx, "10.0.0.1", 600, static_cast<int32_t>(throttle_test::now.load() >> 7));
        pthread_t caller;
        std::string a = arg("10.0.0.1", ctx);
        if (pthread_create(
                &caller, nullptr,
                [](void *p) -> void * {
                    call(vnthrottle_private, *static_cast<std::string *>(p));
                    return nullptr;
                },
                &a) != 0)
            return 2;
        while (support::events().empty())
            poll(nullptr, 0, 2); // the hold's line comes just before the hold
        pthread_cancel(caller);
        void *result = nullptr;
        pthread_join(caller, &result);
        return result == PTHREAD_CANCELED ? 0 : 3;
    });
    EXPECT_EQ(reap_within(child, 30), 0) << 128 + SIGABRT << ": the process aborted";
}

// ---- SIGXFSZ ----

// Under a file-size limit the writes of a new table (the semaphore's file,
// the holder record's extension, the map file's zero fill) would raise
// SIGXFSZ, whose default action ends the host while it may hold the
// semaphore.  Each fails with EFBIG instead, the request fails open, the
// thread's signal mask is as it was, and once the limit is lifted the next
// request works.
TEST_F(ThrottleFault, FileSizeLimitFailsOpenInsteadOfKillingTheHost) {
    struct Case {
        const char *label;
        rlim_t limit;
        bool semaphore_exists;
        std::function<std::string(int)> line; // the trace line of the failed write
        bool whole;                           // else: its start (the C library's errno)
    } cases[] = {
        {"zero fill", 1000, false,
         [&](int c) { return "write " + tmp.map_name(c) + " failed - errno = 27"; }, true},
        {"holder record", 40, true,
         [&](int c) {
             return "holder record /." + std::to_string(c) +
                    ".throttle.holder unusable - errno = 27";
         },
         true},
        {"semaphore file", 16, false,
         [&](int c) { return "sem_open " + sem_name(c) + " failed - errno = "; }, false},
    };
    int context = ctx;
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.label);
        if (cs.semaphore_exists) {
            sem_t *s = sem_open(sem_name(context).c_str(), O_CREAT, 0660, 1);
            ASSERT_NE(s, SEM_FAILED);
            sem_close(s);
        }
        std::string out = tmp.dir + "/child." + std::to_string(context);
        pid_t child = spawn([&, context] {
            varnhost::clear_recorded();
            struct rlimit limit = {cs.limit, RLIM_INFINITY};
            setrlimit(RLIMIT_FSIZE, &limit);
            int rc = call(vnthrottle_debug, arg("10.0.0.1", context)).rc;
            sigset_t mask, pending;
            pthread_sigmask(SIG_SETMASK, nullptr, &mask);
            sigpending(&pending);
            limit.rlim_cur = RLIM_INFINITY;
            setrlimit(RLIMIT_FSIZE, &limit);
            std::vector<std::string> lines = traces();
            save_lines(out, lines);
            if (rc != 0 || sigismember(&mask, SIGXFSZ) || sigismember(&pending, SIGXFSZ))
                return 3;
            // The fault has cleared: counted now, so B=10 rejects the second.
            call(vnthrottle, arg("10.0.0.1", context, ";B=10"));
            return call(vnthrottle, arg("10.0.0.1", context, ";B=10")).rc == -1 ? 0 : 4;
        });
        EXPECT_EQ(reap(child), 0) << "128 + " << SIGXFSZ << " is death by SIGXFSZ";
        std::vector<std::string> lines = read_lines(out);
        std::string want = cs.line(context);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string &l) {
                                    return cs.whole ? l == want
                                                    : l.compare(0, want.size(), want) == 0;
                                }),
                  1)
            << ::testing::PrintToString(lines);
        EXPECT_EQ(count_of(lines, "Unable to map context " + std::to_string(context) + " table"),
                  strcmp(cs.label, "zero fill") == 0 ? 1u : 0u);
        EXPECT_EQ(sem_value(context), 1);
        context++;
    }
}

// ---- holds ----

// A real hold in a process that once ran throttle_simul waited for a
// simulated clock that nothing moved any more.  It now ends after its wait
// in real time as well.
TEST_F(ThrottleFault, RealHoldEndsAfterSimulationWasUsed) {
    pid_t child = spawn([&] {
        throttle_simul("10.9.9.9", 7, -1, -1, -1, 0, 1, 0);
        // The simulated clock stands at 1: sample 0 for P=7.
        plant_hold(ctx, "10.0.0.1", 1, 0);
        Answer a = call(vnthrottle_private, arg("10.0.0.1", ctx));
        return a.rc == 0 ? 0 : 3;
    });
    EXPECT_EQ(reap_within(child, 30), 0) << "-1: the hold never ended";
}

// A damaged slot (hold time near 2^31) or extreme parameters would hold
// every connection of the address for up to 24.8 days; the hold is cut to
// VARN_THROTTLE_MAX_HOLD (an hour unless set) with a trace line, and the
// event line gives the hold carried out.  Signals end each real hold early.
TEST_F(ThrottleFault, HoldWithoutACeilingIsCappedByTheTailorOption) {
    struct Case {
        const char *label;
        const char *option; // null: unset
        int32_t wait;
        int held;
        bool capped;
    } cases[] = {
        {"default ceiling, damaged slot", nullptr, INT32_MAX - 3, 3600, true},
        {"ceiling set", "60", 1000, 60, true},
        {"below the ceiling", "60", 59, 59, false},
        {"not a number", "1h", 7200, 3600, true},
    };
    int64_t sample = throttle_test::now.load() >> 7;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.option == nullptr)
            varnhost::unset_tailor("VARN_THROTTLE_MAX_HOLD");
        else
            varnhost::set_tailor("VARN_THROTTLE_MAX_HOLD", c.option);
        plant_hold(ctx, "10.0.0.1", c.wait, static_cast<int32_t>(sample));
        varnhost::clear_recorded();
        std::atomic<bool> done{false};
        Answer a;
        std::thread caller([&] {
            a = call(vnthrottle_private_debug, arg("10.0.0.1", ctx));
            done.store(true);
        });
        storm_until(caller.native_handle(), done);
        caller.join();
        EXPECT_EQ(a.rc, 0);
        int found = std::min<int64_t>(c.wait, _throttle_max_hold);
        std::string cap_line = "10.0.0.1: hold of " + std::to_string(found) +
                               " second(s) capped at " + std::to_string(c.held) +
                               " (VARN_THROTTLE_MAX_HOLD)";
        std::string held = "Holding connection for " + std::to_string(c.held) + " second(s)";
        std::string hold = "10.0.0.1: " + held;
        std::vector<std::string> lines = traces(true);
        EXPECT_EQ(count_of(lines, cap_line), c.capped ? 1u : 0u);
        EXPECT_EQ(lines.back(), hold);
        EXPECT_EQ(events(), std::vector<std::string>{"6 throttle(10.0.0.1): " + held});
        std::vector<std::string> warnings = varnhost::recorded_texts(varnhost::Log::warning);
        if (strcmp(c.label, "not a number") == 0)
            EXPECT_EQ(warnings, std::vector<std::string>{
                                    "throttle: VARN_THROTTLE_MAX_HOLD=1h is not a whole number "
                                    "from 1 to 2147483; 3600 is used"});
        else
            EXPECT_TRUE(warnings.empty());
    }
}

// ---- foreign map files ----

// A second hard link makes the map file another file too: the table's
// writes (and its zero fill) would land there.  It is refused like any file
// that is not the table's own, and the other file is left as it is.
TEST_F(ThrottleFault, MapFileWithTwoHardLinksIsRefused) {
    std::string other = tmp.dir + "/other", name = tmp.map_name(ctx);
    std::ofstream(other) << "keep";
    ASSERT_EQ(link(other.c_str(), name.c_str()), 0);
    std::string refused = name + " is not a regular file owned by uid " + std::to_string(geteuid());
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE("request " + std::to_string(i + 1));
        varnhost::clear_recorded();
        EXPECT_EQ(call(vnthrottle_debug, arg("10.0.0.1", ctx, ";B=10")).rc, 0);
        std::vector<std::string> lines = traces();
        EXPECT_EQ(count_of(lines, refused), 1u);
        EXPECT_EQ(events(), std::vector<std::string>{"4 throttle: " + refused});
        EXPECT_EQ(sem_value(ctx), 1);
    }
    struct stat st;
    ASSERT_EQ(stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
}

// ---- unbounded tables ----

// Past VARN_THROTTLE_TABLES records, requests for new contexts fail open
// (B=10 would reject every second connection) with one event-log line for
// the process; contexts already in use go on as before.
TEST_F(ThrottleFault, UnboundedTablesAreCappedWithOneEventLine) {
    varnhost::set_tailor("VARN_THROTTLE_TABLES", "3");
    for (int c = 1; c <= 3; c++) {
        SCOPED_TRACE("context " + std::to_string(c));
        EXPECT_EQ(call(vnthrottle_private, arg("10.0.0.1", c, ";B=10")).rc, 0);
        EXPECT_EQ(call(vnthrottle_private, arg("10.0.0.1", c, ";B=10")).rc, -1);
    }
    varnhost::clear_recorded();
    for (int c = 4; c <= 5; c++) {
        SCOPED_TRACE("context " + std::to_string(c));
        for (int i = 0; i < 2; i++) {
            Answer a = call(vnthrottle_private_debug, arg("10.0.0.1", c, ";B=10"));
            EXPECT_EQ(a.rc, 0);
            EXPECT_EQ(a.res, "untouched");
        }
    }
    EXPECT_EQ(events(), std::vector<std::string>{
                            "4 throttle: limit of 3 tables (VARN_THROTTLE_TABLES) reached; context "
                            "4 and any later new context are not throttled"});
    std::vector<std::string> lines = traces();
    EXPECT_EQ(count_of(lines, "table limit of 3 reached - context 5 not created"), 2u);
    EXPECT_EQ(call(vnthrottle_private, arg("10.0.0.1", 1, ";B=10")).rc, -1);
}

TEST_F(ThrottleFault, TableLimitOptionThatIsNotANumberKeepsTheDefault) {
    varnhost::set_tailor("VARN_THROTTLE_TABLES", "-1");
    for (int c = 1; c <= 4; c++)
        EXPECT_EQ(call(vnthrottle_private, arg("10.0.0.1", c)).rc, 0);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(varnhost::recorded_texts(varnhost::Log::warning),
              std::vector<std::string>{"throttle: VARN_THROTTLE_TABLES=-1 is not a whole number "
                                       "from 1 to 65536; 256 is used"});
}

// Many contexts: each is created once and found again as itself, and the
// creation order is kept (the lookup is a hash, the order a list).
TEST_F(ThrottleFault, ManyContextsAreEachFoundAgain) {
    _throttle_debug_on = 0;
    varnhost::set_tailor("VARN_THROTTLE_TABLES", "2000");
    const int n = 2000;
    std::vector<throttle_table_t *> made;
    for (int i = 0; i < n; i++) {
        int c = i * 7919 - 5000; // negative and positive, spread
        throttle_table_t *t = _throttle_get_table(c, 0);
        ASSERT_NE(t, nullptr) << "context " << c;
        made.push_back(t);
        _throttle_release_table(t, 0);
    }
    for (int i = 0; i < n; i++) {
        throttle_table_t *t = _throttle_get_table(i * 7919 - 5000, 0);
        ASSERT_EQ(t, made[i]) << "context " << i * 7919 - 5000;
        _throttle_release_table(t, 0);
    }
    int i = 0;
    for (throttle_table_t *t = _throttle_registry_head(); t != nullptr; t = t->next.load(), i++)
        ASSERT_EQ(t, made[i]);
    EXPECT_EQ(i, n);
    EXPECT_EQ(_throttle_get_table(123456789, 0), nullptr) << "the limit is reached";
}

// ---- a map file truncated while mapped ----

// A process still maps the file when it is truncated (touching it now would
// be death by SIGBUS, the hazard the guide describes).  A process started
// afterwards extends the file to its size and counts in it as usual.
TEST_F(ThrottleFault, MapFileTruncatedWhileMappedIsExtendedByTheNextProcess) {
    Gate used, done;
    pid_t first = spawn([&] {
        call(vnthrottle, arg("10.0.0.1", ctx));
        call(vnthrottle, arg("10.0.0.1", ctx));
        used.open();
        done.child_side();
        done.wait();
        return 0; // without touching the table again
    });
    ASSERT_TRUE(used.wait());
    std::string name = tmp.map_name(ctx);
    EXPECT_EQ(file_slot(ctx, "10.0.0.1").hits, 2);
    ASSERT_EQ(truncate(name.c_str(), 100), 0);
    std::string out = tmp.dir + "/next";
    pid_t next = spawn([&] {
        varnhost::clear_recorded();
        int rc = call(vnthrottle_debug, arg("10.0.0.1", ctx, ";B=10")).rc;
        rc |= call(vnthrottle_debug, arg("10.0.0.1", ctx, ";B=10")).rc != -1;
        save_lines(out, traces());
        return rc;
    });
    EXPECT_EQ(reap(next), 0);
    done.open();
    EXPECT_EQ(reap(first), 0);
    std::vector<std::string> lines = read_lines(out);
    EXPECT_EQ(count_of(lines, "Extending " + name), 1u);
    EXPECT_EQ(count_of(lines, "10.0.0.1: 1000000: new IP address for this slot"), 1u)
        << "the slot's counts were in the cut part";
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 31904);
    EXPECT_EQ(file_slot(ctx, "10.0.0.1").hits, 2);
}

// ---- an unusable VARN_TMP ----

// A shared table that cannot be had because VARN_TMP is not set (the empty
// string included), names a directory that does not exist or cannot be
// written, or makes the file name too long: one event-log line per
// process and context, naming the
// directory and the error; every request is still accepted (B=10 would
// reject the second if it were counted).
TEST_F(ThrottleFault, UnusableVarnTmpIsLoggedOncePerContext) {
    std::string file = tmp.dir + "/plain";
    std::ofstream(file) << "x";
    struct Case {
        const char *label;
        const char *value; // null: unset
        std::string dir;
    } cases[] = {
        {"unset", nullptr, ""},
        {"empty", "", ""},
        {"missing directory", "set", tmp.dir + "/missing/"},
        {"not a directory", "set", file + "/"},
        {"unwritable directory", "set", "/sys/"},
        {"name too long", "set", tmp.dir + "/" + std::string(300, 'd') + "/"},
    };
    int context = ctx;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.value == nullptr)
            varnhost::unset_tailor("VARN_TMP");
        else
            varnhost::set_tailor("VARN_TMP", c.dir);
        std::string want;
        std::string n = std::to_string(context);
        std::string name = c.dir + ".throttle." + n + ".map";
        if (c.dir.empty()) {
            want = "4 throttle: VARN_TMP is not set; context " + n + " is not throttled";
        } else if (name.size() > 255) {
            want = "4 throttle: VARN_TMP=" + c.dir.substr(0, 200) + " unusable: map file name of " +
                   std::to_string(name.size()) + " characters is too long; context " + n +
                   " is not throttled";
        } else {
            // The error that creating the file in that directory gives.
            int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            int err = errno;
            ASSERT_LT(fd, 0);
            want = "4 throttle: VARN_TMP=" + c.dir + " unusable: open " + name +
                   " failed - errno = " + std::to_string(err) + " (" + strerrordesc_np(err) +
                   "); context " + n + " is not throttled";
        }
        varnhost::clear_recorded();
        for (int i = 0; i < 3; i++) {
            Answer a = call(vnthrottle, arg("10.0.0.1", context, ";B=10"));
            EXPECT_EQ(a.rc, 0);
            EXPECT_EQ(a.res, "untouched");
        }
        EXPECT_EQ(events(), std::vector<std::string>{want});
        struct stat st;
        EXPECT_NE(stat((".throttle." + n + ".map").c_str(), &st), 0)
            << "nothing in the current directory";
        context++;
    }
    // Another context with the same problem is told of too.
    varnhost::clear_recorded();
    call(vnthrottle, arg("10.0.0.1", context));
    EXPECT_EQ(events().size(), 1u);
}

} // namespace
