// The table semaphore: names, creation, the holder record, bounded waits
// that fail open, and the recovery of a semaphore left taken by a killed
// process.  Multi-process cases fork real processes over real named
// semaphores and shared-memory objects, whose names carry a context number
// unique to the test process; everything created is unlinked at the end.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pwd.h>
#include <sys/mman.h>

#include <atomic>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "throttle_attach.h"
#include "throttle_holder.h"
#include "throttle_private.h"
#include "throttle_test_util.h"
#include "varn_host.h"
#include "varn_stand_in.h"
#include "varnmap.h"

namespace {

using support::events;
using support::Gate;
using support::read_lines;
using support::reap;
using support::spawn;

// The trace prefix of the calling thread.
std::string prefix() {
    return "throttle p=" + std::to_string(getpid()) + " t=" + std::to_string(syscall(SYS_gettid)) +
           " ";
}

// Writes the event lines recorded in this (child) process to `path`.
void save_events(const std::string &path) {
    std::string text;
    for (const std::string &line : events())
        text += line + '\n';
    support::write_file(path, text);
}

int sem_value(sem_t *semaphore) {
    int value = -100;
    sem_getvalue(semaphore, &value);
    return value;
}

class ThrottleLock : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = scratch_.path();
        context_ = throttle_test::own_context(1000000, sem_name_, holder_name_);
        _throttle_lock_bound.store(1);
        varnhost::set_tailor("VARN_TMP", dir_ + "/");
        varnhost::record(true);
        varnhost::clear_recorded();
        _throttle_debug_on.store(1);
    }

    void TearDown() override {
        for (throttle_table_t *table : tables_) {
            _throttle_lock_close(table);
            delete table;
        }
        sem_unlink(sem_name_);
        shm_unlink(holder_name_);
        rmdir(shm_path(sem_file()).c_str());
        rmdir(shm_path(holder_name_ + 1).c_str());
        unlink(shm_path(holder_name_ + 1).c_str());
    }

    // A shared table record as the registry would start it, semaphore open.
    throttle_table_t *open_table() {
        throttle_table_t *table = new throttle_table_t();
        table->context = context_;
        table->shared = 1;
        table->size = _throttle_table_bytes;
        table->fd = -1;
        table->holder_fd = -1;
        tables_.push_back(table);
        EXPECT_EQ(_throttle_lock_open(table), 0);
        return table;
    }

    // The holder record, mapped on its own.
    throttle_holder_record_t *record() {
        int fd = -1;
        throttle_holder_record_t *r = _throttle_holder_map(context_, false, false, &fd);
        EXPECT_NE(r, nullptr) << "errno " << errno;
        close(fd);
        return r;
    }

    static std::string shm_path(const std::string &name) { return "/dev/shm/" + name; }
    std::string sem_file() const { return std::string("sem.") + (sem_name_ + 1); }
    std::string child_file(int i) {
        files_.push_back(dir_ + "/child-" + std::to_string(i));
        return files_.back();
    }

    // A child that takes the semaphore through the holder protocol, opens
    // `held`, and then waits for `done` before it posts.
    pid_t spawn_holder(throttle_table_t *table, Gate &held, Gate &done) {
        return spawn([&] {
            if (_throttle_lock_wait_until(table, nullptr) != 0)
                return 2;
            held.open();
            done.wait();
            _throttle_lock_post(table);
            return 0;
        });
    }

    // The lines of a wait that timed out on a live holder; `trace_prefix` is
    // the waiting thread's.
    void expect_timed_out(const std::string &trace_prefix) const {
        EXPECT_EQ(varnhost::recorded_texts(varnhost::Log::trace),
                  std::vector<std::string>{trace_prefix + "Failed to lock table " +
                                           std::to_string(context_) + " - errno = 110"});
        EXPECT_EQ(events(), std::vector<std::string>{timed_out_line()});
    }

    // Lets a holder from spawn_holder post and end; the semaphore is free.
    static void end_holder(pid_t holder, Gate &done, throttle_table_t *table) {
        done.open();
        EXPECT_EQ(reap(holder), 0);
        EXPECT_EQ(sem_value(table->semaphore), 1);
    }

    // A child that took the semaphore by `take` (which answers 0 once it has
    // it) and was killed holding it, reaped; answers its pid.
    template <typename F> pid_t killed_holder_by(F take) {
        Gate held, done;
        pid_t holder = spawn([&] {
            if (take() != 0)
                return 2;
            held.open();
            done.wait();
            return 0;
        });
        EXPECT_TRUE(held.wait());
        kill(holder, SIGKILL);
        EXPECT_EQ(reap(holder), 128 + SIGKILL);
        return holder;
    }
    // The same, through the holder protocol.
    pid_t killed_holder(throttle_table_t *table) {
        return killed_holder_by([table] { return _throttle_lock_wait_until(table, nullptr); });
    }

    // Children started together at one gate: each runs `body` and leaves
    // the event lines it recorded for event_lines_of(i).
    template <typename F> std::vector<pid_t> spawn_together(int n, F body) {
        Gate go;
        std::vector<pid_t> children;
        for (int i = 0; i < n; i++) {
            std::string file = child_file(i);
            children.push_back(spawn([&, file] {
                go.child_side();
                go.wait();
                int rc = body();
                save_events(file);
                return rc;
            }));
        }
        go.release_all();
        return children;
    }
    std::vector<std::string> event_lines_of(size_t i) const { return read_lines(files_.at(i)); }

    std::string timed_out_line() const {
        return std::string("4 throttle: timed out after 1 seconds waiting for semaphore ") +
               sem_name_;
    }

    support::TempDir scratch_{"varnmap-lock"};
    std::string dir_;
    int context_ = 0;
    char sem_name_[_throttle_sem_name_size] = {};
    char holder_name_[_throttle_holder_name_size] = {};
    std::vector<throttle_table_t *> tables_;
    std::vector<std::string> files_;
};

TEST(ThrottleLockNames, SemaphoreNameIsCutTo13CharactersAndHolderNameIsWhole) {
    struct Case {
        int context;
        const char *sem;
        const char *holder;
    } cases[] = {
        {7, "/.7.throttle", "/.7.throttle.holder"},
        {-1, "/.-1.throttle", "/.-1.throttle.holder"},
        {123, "/.123.throttl", "/.123.throttle.holder"},
        {0, "/.0.throttle", "/.0.throttle.holder"},
        {INT_MIN, "/.-2147483648", "/.-2147483648.throttle.holder"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("context " + std::to_string(c.context));
        char sem[_throttle_sem_name_size];
        char holder[_throttle_holder_name_size];
        _throttle_sem_name(c.context, sem);
        _throttle_holder_name(c.context, holder);
        EXPECT_STREQ(sem, c.sem);
        EXPECT_STREQ(holder, c.holder);
    }
}

TEST_F(ThrottleLock, OpenCreatesSemaphoreAndHolderRecordWithMode0660) {
    mode_t old_mask = umask(0);
    throttle_table_t *table = open_table();
    umask(old_mask);
    EXPECT_STREQ(table->sem_name, sem_name_);
    ASSERT_NE(table->semaphore, nullptr);
    EXPECT_EQ(sem_value(table->semaphore), 1);
    struct stat st;
    ASSERT_EQ(stat(shm_path(sem_file()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    ASSERT_EQ(stat(shm_path(holder_name_ + 1).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(sizeof(throttle_holder_record_t)));
    EXPECT_GE(table->holder_fd, 0);
    EXPECT_TRUE(varnhost::recorded().empty());
}

TEST_F(ThrottleLock, ReopeningKeepsTheValueOfAnExistingSemaphore) {
    throttle_table_t *first = open_table();
    ASSERT_EQ(_throttle_lock_wait_until(first, nullptr), 0);
    throttle_table_t *second = open_table();
    EXPECT_EQ(sem_value(second->semaphore), 0);
    _throttle_lock_post(first);
    EXPECT_EQ(sem_value(second->semaphore), 1);
}

TEST_F(ThrottleLock, WaitRecordsTheHolderAndPostClearsIt) {
    throttle_table_t *table = open_table();
    throttle_holder_record_t *r = record();
    uint32_t generation = r->generation.load();
    uint32_t sequence = _throttle_claim_sequence(r->claim.load());
    ASSERT_EQ(_throttle_lock_wait_until(table, nullptr), 0);
    EXPECT_EQ(sem_value(table->semaphore), 0);
    EXPECT_EQ(r->pid.load(), getpid());
    EXPECT_EQ(r->generation.load(), generation + 1);
    EXPECT_EQ(r->claim.load(), _throttle_claim_word(_throttle_claim_held, sequence + 1, getpid()));
    _throttle_lock_post(table);
    EXPECT_EQ(r->pid.load(), 0);
    EXPECT_EQ(r->generation.load(), generation + 1);
    EXPECT_EQ(r->claim.load(), _throttle_claim_word(_throttle_claim_free, sequence + 1, 0));
    EXPECT_EQ(sem_value(table->semaphore), 1);
    munmap(r, sizeof(*r));
}

// The pid is cached; a fork child that recorded its parent's pid would look
// alive after its own death.
TEST_F(ThrottleLock, ForkChildRecordsItsOwnPid) {
    throttle_table_t *table = open_table();
    throttle_holder_record_t *r = record();
    pid_t child = spawn([&] {
        if (_throttle_lock_wait_until(table, nullptr) != 0)
            return 2;
        int ok = r->pid.load() == getpid() ? 0 : 1;
        _throttle_lock_post(table);
        return ok;
    });
    EXPECT_EQ(reap(child), 0);
    EXPECT_EQ(sem_value(table->semaphore), 1);
    munmap(r, sizeof(*r));
}

// A semaphore or a holder record that cannot be had fails the table, with a
// trace and an event line, and leaves nothing open.  The table is not used
// without its holder record: a holder that could not record itself might be
// taken for a dead one and broken.
TEST_F(ThrottleLock, UnusableSemaphoreOrHolderRecordFailsTheTable) {
    std::string sem_path = shm_path(sem_file());
    std::string holder_path = shm_path(holder_name_ + 1);
    std::string holder_line = std::string("holder record ") + holder_name_ + " unusable - errno = ";
    struct Case {
        const char *label;
        std::function<int()> make; // puts the unusable thing in place
        std::string line;          // the trace line
        int err;
        std::string file; // what the event line names
    } cases[] = {
        {"semaphore is a directory", [&] { return mkdir(sem_path.c_str(), 0700); },
         std::string("sem_open ") + sem_name_ + " failed - errno = 21", EISDIR, sem_path},
        {"holder record is a directory", [&] { return mkdir(holder_path.c_str(), 0700); },
         holder_line + std::to_string(EINVAL), EINVAL, holder_path},
        {"holder record is a fifo", [&] { return mkfifo(holder_path.c_str(), 0600); },
         holder_line + std::to_string(EINVAL), EINVAL, holder_path},
        {"holder record is a symbolic link",
         [&] { return symlink("/dev/null", holder_path.c_str()); },
         holder_line + std::to_string(ELOOP), ELOOP, holder_path},
    };
    std::string self = getpwuid(geteuid())->pw_name;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        varnhost::clear_recorded();
        ASSERT_EQ(c.make(), 0) << strerror(errno);
        throttle_table_t table{};
        table.context = context_;
        table.holder_fd = -1;
        EXPECT_EQ(_throttle_lock_open(&table), -1);
        EXPECT_EQ(table.semaphore, nullptr);
        EXPECT_EQ(table.holder, nullptr);
        EXPECT_EQ(table.holder_fd, -1);
        EXPECT_EQ(varnhost::recorded_texts(varnhost::Log::trace),
                  std::vector<std::string>{prefix() + c.line});
        EXPECT_EQ(events(),
                  std::vector<std::string>{
                      "4 throttle: " + c.line + " (" + strerrordesc_np(c.err) + "); " + c.file +
                      " belongs to " + self + "; context " + std::to_string(context_) +
                      " is not throttled: remove the file while no process uses the "
                      "context"});
        // Said once per process and context: a second try traces alone.
        varnhost::clear_recorded();
        EXPECT_EQ(_throttle_lock_open(&table), -1);
        EXPECT_EQ(varnhost::recorded_texts(varnhost::Log::trace),
                  std::vector<std::string>{prefix() + c.line});
        EXPECT_EQ(events(), std::vector<std::string>{});
        for (const std::string &path : {sem_path, holder_path}) {
            rmdir(path.c_str());
            unlink(path.c_str());
        }
    }
}

// The trap of two users sharing a context: a process running as one user
// meets the semaphore or holder record that another made (a command run as
// root beside a server running as nobody, or the other way round).  The
// event line names the owner found, the user of the process, that the
// context is not throttled and the remedy, and is written once, not on
// every request.
TEST_F(ThrottleLock, AnotherUsersSemaphoreIsToldOnceWithItsOwnerAndTheRemedy) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to hand the objects to another user";
    throttle_shm_files_t files;
    _throttle_shm_files(context_, &files);
    const uid_t nobody = 65534;
    struct Case {
        const char *label;
        const char *file;
        uid_t owner, as;   // who made the objects, who then calls
        std::string start; // the failed step, as the trace says it
    } cases[] = {
        {"root's semaphore, a nobody server", files.semaphore, 0, nobody,
         std::string("sem_open ") + sem_name_ + " failed - errno = 13 (Permission denied)"},
        {"nobody's holder record, a root server", files.holder, nobody, 0,
         std::string("holder record ") + holder_name_ +
             " unusable - errno = 1 (Operation not permitted)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Made as a umask of 027 leaves them: 0640.
        mode_t mask = umask(027);
        sem_t *s = sem_open(sem_name_, O_CREAT, 0660, 1);
        int fd = shm_open(holder_name_, O_RDWR | O_CREAT, 0660);
        umask(mask);
        ASSERT_NE(s, SEM_FAILED);
        ASSERT_GE(fd, 0);
        sem_close(s);
        close(fd);
        ASSERT_EQ(chown(files.semaphore, c.owner, c.owner), 0);
        ASSERT_EQ(chown(files.holder, c.owner, c.owner), 0);
        int pipefd[2];
        ASSERT_EQ(pipe(pipefd), 0);
        pid_t child = spawn([&] {
            close(pipefd[0]);
            if (c.as != 0 && (setgid(c.as) != 0 || setuid(c.as) != 0))
                return 1;
            varnhost::clear_recorded();
            for (int i = 0; i < 3; i++)
                support::call(vnthrottle, "10.0.0.1;B=1;C=" + std::to_string(context_));
            std::string text;
            for (const std::string &line : events())
                text += line + '\n';
            return write(pipefd[1], text.data(), text.size()) == static_cast<ssize_t>(text.size())
                       ? 0
                       : 2;
        });
        close(pipefd[1]);
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = read(pipefd[0], buf, sizeof(buf))) > 0;)
            got.append(buf, static_cast<size_t>(n));
        close(pipefd[0]);
        EXPECT_EQ(reap(child), 0);
        std::string owner = c.owner == 0 ? "root" : "nobody", as = c.as == 0 ? "root" : "nobody";
        EXPECT_EQ(got, "4 throttle: " + c.start + "; " + c.file + " belongs to " + owner +
                           ", this process runs as " + as + "; context " +
                           std::to_string(context_) +
                           " is not throttled: run every process that uses the context as one "
                           "user (VARN_USER, varnmap policy --user), or remove the file while "
                           "none runs\n");
        unlink(files.semaphore);
        unlink(files.holder);
    }
}

// A holder that lives, running or stopped, is slow, not dead: the waiter
// fails open after the bound and the semaphore stays taken.
TEST_F(ThrottleLock, LiveHolderIsNeverBroken) {
    for (bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped holder" : "running holder");
        varnhost::clear_recorded();
        throttle_table_t *table = open_table();
        Gate held, done;
        pid_t holder = spawn_holder(table, held, done);
        ASSERT_TRUE(held.wait());
        if (stopped)
            kill(holder, SIGSTOP);
        EXPECT_EQ(_throttle_lock_wait_until(table, nullptr), -1);
        EXPECT_EQ(sem_value(table->semaphore), 0);
        EXPECT_EQ(record()->pid.load(), holder);
        expect_timed_out(prefix());
        if (stopped)
            kill(holder, SIGCONT);
        end_holder(holder, done, table);
    }
}

// Several processes time out on a semaphore whose holder was killed: one of
// them frees it, once, and the value never goes above 1.  The table is
// opened before the fork, so the children share its descriptors.
TEST_F(ThrottleLock, KilledHolderIsReleasedOnceWhenSeveralWaitersTimeOut) {
    throttle_table_t *table = open_table();
    pid_t holder = killed_holder(table);
    std::vector<pid_t> waiters = spawn_together(4, [&] {
        // The first wait may time out or get the freed semaphore; the
        // second must get it.
        int rc = 0;
        for (int round = 0; round < 2; round++) {
            rc = _throttle_lock_wait_until(table, nullptr);
            if (rc == 0)
                _throttle_lock_post(table);
        }
        return rc == 0 ? 0 : 1;
    });
    int timed_out = 0;
    std::vector<std::string> released;
    for (size_t i = 0; i < waiters.size(); i++) {
        EXPECT_EQ(reap(waiters[i]), 0) << "waiter " << i;
        for (const std::string &line : event_lines_of(i)) {
            if (line == timed_out_line())
                timed_out++;
            else
                released.push_back(line);
        }
    }
    EXPECT_GE(timed_out, 1);
    EXPECT_EQ(released, std::vector<std::string>{"4 throttle: semaphore " + std::string(sem_name_) +
                                                 " left taken by process " +
                                                 std::to_string(holder) + "; released"});
    EXPECT_EQ(sem_value(table->semaphore), 1);
    EXPECT_EQ(record()->pid.load(), 0);
}

// A holder that died between its wait and its first store left pid 0.
TEST_F(ThrottleLock, HolderKilledBeforeRecordingItselfIsReleased) {
    throttle_table_t *table = open_table();
    killed_holder_by([table] { return sem_wait(table->semaphore); });
    EXPECT_EQ(_throttle_lock_wait_until(table, nullptr), -1);
    EXPECT_EQ(events(), (std::vector<std::string>{
                            timed_out_line(), "4 throttle: semaphore " + std::string(sem_name_) +
                                                  " left taken by an unknown process; released"}));
    EXPECT_EQ(sem_value(table->semaphore), 1);
    EXPECT_EQ(_throttle_lock_wait_until(table, nullptr), 0);
    _throttle_lock_post(table);
}

// kill(pid, 0) succeeds on a killed child that its parent has not reaped.
TEST_F(ThrottleLock, UnreapedKilledHolderIsReleased) {
    throttle_table_t *table = open_table();
    Gate held, done;
    pid_t holder = spawn_holder(table, held, done);
    ASSERT_TRUE(held.wait());
    kill(holder, SIGKILL);
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(holder), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(_throttle_lock_wait_until(table, nullptr), -1);
    EXPECT_EQ(events(), (std::vector<std::string>{
                            timed_out_line(), "4 throttle: semaphore " + std::string(sem_name_) +
                                                  " left taken by process " +
                                                  std::to_string(holder) + "; released"}));
    EXPECT_EQ(sem_value(table->semaphore), 1);
    EXPECT_EQ(reap(holder), 128 + SIGKILL);
}

void on_signal(int) {}

// Sends SIGUSR1 (handled, without SA_RESTART) to one thread every few
// milliseconds until stopped: a signal storm.
struct SignalStorm {
    pthread_t target;
    std::atomic<bool> stop{false};
    std::thread sender;
    explicit SignalStorm(pthread_t t) : target(t) {
        struct sigaction action = {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, nullptr);
        sender = std::thread([this] {
            while (!stop.load()) {
                pthread_kill(target, SIGUSR1);
                poll(nullptr, 0, 5);
            }
        });
    }
    ~SignalStorm() {
        stop.store(true);
        sender.join();
    }
};

// Runs _throttle_lock_wait_until on a thread of its own under a signal storm.
int wait_under_storm(throttle_table_t *table, std::vector<std::string> *trace_prefix) {
    struct Waiter {
        throttle_table_t *table;
        int rc = 0;
        std::string prefix;
    } w{table, 0, ""};
    pthread_t thread;
    std::atomic<bool> started{false};
    std::pair<Waiter *, std::atomic<bool> *> arg{&w, &started};
    pthread_create(
        &thread, nullptr,
        [](void *p) -> void * {
            auto *a = static_cast<std::pair<Waiter *, std::atomic<bool> *> *>(p);
            Waiter *waiter = a->first;
            waiter->prefix = prefix();
            a->second->store(true);
            waiter->rc = _throttle_lock_wait_until(waiter->table, nullptr);
            return nullptr;
        },
        &arg);
    while (!started.load())
        sched_yield();
    {
        SignalStorm storm(thread);
        pthread_join(thread, nullptr);
    }
    trace_prefix->push_back(w.prefix);
    return w.rc;
}

// A handled signal does not end the wait: it is resumed against the same
// deadline, so the waiter still times out at the bound (errno 110, not 4),
// with the time-out's event line, and a live holder stays untouched.
TEST_F(ThrottleLock, SignalStormDuringWaitKeepsTheBound) {
    throttle_table_t *table = open_table();
    Gate held, done;
    pid_t holder = spawn_holder(table, held, done);
    ASSERT_TRUE(held.wait());
    std::vector<std::string> p;
    EXPECT_EQ(wait_under_storm(table, &p), -1);
    expect_timed_out(p[0]);
    EXPECT_EQ(sem_value(table->semaphore), 0);
    end_holder(holder, done, table);
}

// Signals every few milliseconds while the holder is dead: the wait still
// reaches its time-out and the repair, and the semaphore is freed.
TEST_F(ThrottleLock, SignalStormDuringWaitStillRepairsAKilledHolder) {
    throttle_table_t *table = open_table();
    pid_t holder = killed_holder(table);
    std::vector<std::string> p;
    EXPECT_EQ(wait_under_storm(table, &p), -1);
    EXPECT_EQ(events(), (std::vector<std::string>{
                            timed_out_line(), "4 throttle: semaphore " + std::string(sem_name_) +
                                                  " left taken by process " +
                                                  std::to_string(holder) + "; released"}));
    EXPECT_EQ(sem_value(table->semaphore), 1);
    EXPECT_EQ(_throttle_lock_wait_until(table, nullptr), 0);
    _throttle_lock_post(table);
}

// The repair grace is what keeps a live holder that is only between its
// wait and its first store from being broken; a signal must not cut it
// short.  Here the "holder" took the semaphore without recording itself
// (pid 0, as such a holder shows) and records itself while the repairer's
// grace runs under a signal storm: the repairer must see the new
// generation and leave the semaphore taken.
TEST_F(ThrottleLock, SignalDuringRepairGraceDoesNotCutItShort) {
    _throttle_lock_grace.store(3000);
    throttle_table_t *table = open_table();
    ASSERT_EQ(sem_wait(table->semaphore), 0);
    throttle_holder_record_t *rec = record();
    struct Repairer {
        throttle_table_t *table;
        int rc = 0;
        std::atomic<bool> done{false};
    } r{table};
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void *p) -> void * {
                      Repairer *repairer = static_cast<Repairer *>(p);
                      repairer->rc = _throttle_lock_wait_until(repairer->table, nullptr);
                      repairer->done.store(true);
                      return nullptr;
                  },
                  &r),
              0);
    {
        SignalStorm storm(thread);
        // The time-out's line comes just before the repair and its grace.
        while (events().empty() && !r.done.load())
            poll(nullptr, 0, 5);
        poll(nullptr, 0, 200); // signals keep landing in the grace meanwhile
        _throttle_holder_enter(rec, getpid());
        pthread_join(thread, nullptr);
    }
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(events(), std::vector<std::string>{timed_out_line()}) << "nothing released";
    EXPECT_EQ(sem_value(table->semaphore), 0);
    _throttle_lock_post(table);
    munmap(rec, sizeof(*rec));
}

// A turn of the semaphore that finds the table claimed by another process
// is a second one (a repair beside a stopped holder makes one): it is
// dropped without a post, the wait goes on to its bound, and the live
// holder is left alone.
TEST_F(ThrottleLock, SecondTurnBesideALiveHolderIsDroppedUnposted) {
    throttle_table_t *table = open_table();
    Gate held, done;
    pid_t holder = spawn_holder(table, held, done);
    ASSERT_TRUE(held.wait());
    throttle_holder_record_t *r = record();
    uint64_t claim = r->claim.load();
    sem_post(table->semaphore); // the second turn
    EXPECT_EQ(_throttle_lock_wait_until(table, nullptr), -1);
    EXPECT_EQ(sem_value(table->semaphore), 0);
    EXPECT_EQ(events(),
              (std::vector<std::string>{"4 throttle: semaphore " + std::string(sem_name_) +
                                            " let a second process in beside holder " +
                                            std::to_string(holder) + "; turn dropped",
                                        timed_out_line()}));
    EXPECT_EQ(r->claim.load(), claim) << "left alone";
    end_holder(holder, done, table);
    munmap(r, sizeof(*r));
}

// A live process that has checked the value and is about to post is named
// in the record: the semaphore is taken with the claim free, but the repair
// leaves it alone, since its post will come and a second one would let two
// in.
TEST_F(ThrottleLock, ProcessAboutToPostIsNeverRepairedBeside) {
    throttle_table_t *table = open_table();
    throttle_holder_record_t *r = record();
    Gate done;
    pid_t poster = spawn([&] {
        done.child_side();
        done.wait();
        return 0;
    });
    ASSERT_EQ(_throttle_lock_wait_until(table, nullptr), 0);
    throttle_test::leave_holding(r);
    r->posting.store(poster);
    EXPECT_EQ(_throttle_lock_wait_until(table, nullptr), -1);
    EXPECT_EQ(events(), std::vector<std::string>{timed_out_line()}) << "nothing released";
    EXPECT_EQ(sem_value(table->semaphore), 0);
    r->posting.store(0);
    sem_post(table->semaphore);
    done.release_all();
    EXPECT_EQ(reap(poster), 0);
    munmap(r, sizeof(*r));
}

// A release that finds the semaphore free already (a second turn is in
// circulation) leaves its post out, so the value stays 1.
TEST_F(ThrottleLock, ReleaseLeavesItsPostOutWhenTheSemaphoreIsFree) {
    throttle_table_t *table = open_table();
    throttle_holder_record_t *r = record();
    ASSERT_EQ(_throttle_lock_wait_until(table, nullptr), 0);
    sem_post(table->semaphore); // the second turn
    _throttle_lock_post(table);
    EXPECT_EQ(sem_value(table->semaphore), 1);
    EXPECT_EQ(events(), std::vector<std::string>{"4 throttle: semaphore " + std::string(sem_name_) +
                                                 " was free at its release; second turn dropped"});
    EXPECT_EQ(_throttle_claim_phase(r->claim.load()), _throttle_claim_free);
    munmap(r, sizeof(*r));
}

// What the processes of a stop-and-continue case saw, in memory they all
// share (an anonymous shared mapping made before the forks).
struct Overlap {
    std::atomic<int> inside;  // processes holding the table now
    std::atomic<int> most;    // the most that ever held it at once
    std::atomic<int> highest; // the highest semaphore value seen by anyone
};

void note_value(Overlap *o, sem_t *semaphore) {
    int value = sem_value(semaphore);
    int seen = o->highest.load();
    while (value > seen && !o->highest.compare_exchange_weak(seen, value)) {
    }
}

// The point at which the holder of a case stops itself, once.
std::atomic<int> stop_at{0};
void stop_here(int point) {
    int want = point;
    if (stop_at.compare_exchange_strong(want, 0))
        raise(SIGSTOP);
}

// Holds the table as a callout does, counted in `o`: opens `inside` once it
// holds (or has failed open), and gives the table back when `leave` opens
// (at once without one).  0 when it held, 1 when it failed open.
int hold_counted(throttle_table_t *table, Overlap *o, Gate *inside, Gate *leave) {
    if (_throttle_lock_wait_until(table, nullptr) != 0) {
        if (inside != nullptr)
            inside->open();
        return 1;
    }
    int now = o->inside.fetch_add(1) + 1;
    int most = o->most.load();
    while (now > most && !o->most.compare_exchange_weak(most, now)) {
    }
    note_value(o, table->semaphore);
    if (inside != nullptr)
        inside->open();
    if (leave != nullptr)
        leave->wait();
    o->inside.fetch_sub(1);
    _throttle_lock_post(table);
    return 0;
}

// A holder that stops itself at `point` of its holding: right after its
// wait, before the holder record shows it, or after the record has stopped
// showing it, before its post.  Answers once it is stopped there.
pid_t stopped_holder(throttle_table_t *table, Overlap *o, int point, Gate *inside, Gate *leave) {
    pid_t holder = spawn([=] {
        if (leave != nullptr)
            leave->child_side();
        stop_at.store(point);
        _throttle_lock_hook.store(stop_here);
        hold_counted(table, o, inside, leave);
        return 0;
    });
    int status = 0;
    EXPECT_EQ(waitpid(holder, &status, WUNTRACED), holder);
    EXPECT_TRUE(WIFSTOPPED(status)) << "status " << status;
    return holder;
}

// A holder stopped where its record does not show it looks dead to a waiter
// that has waited the whole bound.  Whatever the waiter then does, and
// whenever the holder is continued, two processes never hold the table at
// once and the semaphore's value never goes above 1: a second post would
// let two holders in from then on.
TEST_F(ThrottleLock, HolderStoppedWhereItsRecordDoesNotShowItNeverLetsTwoIn) {
    struct Case {
        const char *label;
        std::function<void(throttle_table_t *, Overlap *)> run;
    } cases[] = {
        {"stopped after its wait, continued while another holds",
         [](throttle_table_t *table, Overlap *o) {
             pid_t holder = stopped_holder(table, o, _throttle_lock_taken, nullptr, nullptr);
             EXPECT_EQ(reap(spawn(
                           [=] { return _throttle_lock_wait_until(table, nullptr) == 0 ? 2 : 0; })),
                       0);
             note_value(o, table->semaphore);
             Gate inside, leave;
             pid_t other = spawn([&] {
                 leave.child_side();
                 hold_counted(table, o, &inside, &leave);
                 return 0;
             });
             EXPECT_TRUE(inside.wait());
             kill(holder, SIGCONT);
             EXPECT_EQ(reap(holder), 0);
             note_value(o, table->semaphore);
             leave.open();
             EXPECT_EQ(reap(other), 0);
         }},
        {"stopped after its wait, continued after another held and gave back",
         [](throttle_table_t *table, Overlap *o) {
             Gate inside, leave;
             pid_t holder = stopped_holder(table, o, _throttle_lock_taken, &inside, &leave);
             EXPECT_EQ(reap(spawn(
                           [=] { return _throttle_lock_wait_until(table, nullptr) == 0 ? 2 : 0; })),
                       0);
             EXPECT_EQ(reap(spawn([=] { return hold_counted(table, o, nullptr, nullptr); })), 0);
             note_value(o, table->semaphore);
             kill(holder, SIGCONT);
             EXPECT_TRUE(inside.wait());
             EXPECT_EQ(reap(spawn([=] { return hold_counted(table, o, nullptr, nullptr); })), 1)
                 << "a second process held the table";
             note_value(o, table->semaphore);
             leave.open();
             EXPECT_EQ(reap(holder), 0);
         }},
        {"stopped between the end of its record and its post",
         [](throttle_table_t *table, Overlap *o) {
             pid_t holder = stopped_holder(table, o, _throttle_lock_leaving, nullptr, nullptr);
             EXPECT_EQ(reap(spawn(
                           [=] { return _throttle_lock_wait_until(table, nullptr) == 0 ? 2 : 0; })),
                       0);
             note_value(o, table->semaphore);
             Gate inside, leave;
             pid_t other = spawn([&] {
                 leave.child_side();
                 hold_counted(table, o, &inside, &leave);
                 return 0;
             });
             EXPECT_TRUE(inside.wait());
             kill(holder, SIGCONT);
             EXPECT_EQ(reap(holder), 0);
             note_value(o, table->semaphore);
             // It holds, or finds the table held and fails open.
             reap(spawn([=] { return hold_counted(table, o, nullptr, nullptr); }));
             leave.open();
             EXPECT_EQ(reap(other), 0);
         }},
    };
    throttle_table_t *table = open_table();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        void *shared = mmap(nullptr, sizeof(Overlap), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        Overlap *o = new (shared) Overlap{{0}, {0}, {0}};
        // Each case starts from a free semaphore and a free record.
        while (sem_trywait(table->semaphore) == 0) {
        }
        sem_post(table->semaphore);
        throttle_holder_record_t *r = record();
        r->claim.store(0);
        r->pid.store(0);
        munmap(r, sizeof(*r));
        c.run(table, o);
        note_value(o, table->semaphore);
        EXPECT_EQ(o->most.load(), 1) << "processes that held the table at once";
        EXPECT_LE(o->highest.load(), 1) << "highest value of the semaphore";
        EXPECT_EQ(sem_value(table->semaphore), 1) << "the table is free at the end";
        EXPECT_EQ(o->inside.load(), 0);
        munmap(shared, sizeof(Overlap));
    }
}

// The whole path: a process is killed while it holds a shared table, and
// processes that keep calling vnthrottle on that context first fail open,
// then, once one of them has freed the semaphore, are evaluated again.
TEST_F(ThrottleLock, KilledHolderWhileOthersKeepCalling) {
    _throttle_debug_on.store(0);
    // Getting the shared table takes its semaphore, kept until the kill.
    pid_t holder = killed_holder_by([this] { return _throttle_get_table(context_, 1) ? 0 : 1; });
    // B=10 rejects every connection of a sample but its first one, so a
    // rejection shows that a call was evaluated and counted.
    std::string arg = "10.9.8.7;B=10;C=" + std::to_string(context_);
    std::vector<pid_t> callers = spawn_together(3, [&] {
        int rejected = 0;
        for (int call = 0; call < 10 && rejected == 0; call++) {
            char res[VARN_RES_SIZE];
            int res_len = 0;
            int len = static_cast<int>(arg.size());
            rejected = vnthrottle(arg.data(), &len, res, &res_len) == -1;
        }
        return rejected ? 0 : 1;
    });
    int timed_out = 0;
    int released = 0;
    std::string released_line = "4 throttle: semaphore " + std::string(sem_name_) +
                                " left taken by process " + std::to_string(holder) + "; released";
    for (size_t i = 0; i < callers.size(); i++) {
        EXPECT_EQ(reap(callers[i]), 0) << "caller " << i << " never got an evaluation";
        for (const std::string &line : event_lines_of(i)) {
            timed_out += line == timed_out_line();
            released += line == released_line;
        }
    }
    EXPECT_GE(timed_out, 1);
    EXPECT_EQ(released, 1);
    sem_t *semaphore = sem_open(sem_name_, 0);
    ASSERT_NE(semaphore, SEM_FAILED);
    EXPECT_EQ(sem_value(semaphore), 1);
    sem_close(semaphore);
}

} // namespace
