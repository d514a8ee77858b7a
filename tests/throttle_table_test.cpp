// Tests of the throttle table registry: private tables, shared tables over
// real map files in a scratch directory and real named semaphores, other
// processes (fork) and threads sharing a context.  Context numbers derive
// from the process id so that parallel test processes never meet.
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "throttle_test_util.h"

using namespace throttle_test;
using support::in_child;

namespace {

// Gives each test a scratch directory, a context number taken from the process id and a clock that
// stands still, then drives the table registry directly through get and release or through the
// callouts. Results are judged from outside: recorded trace and event lines, slots read back from
// the map file, the semaphore's value and the number of open descriptors. Since traces are
// compared as whole lists, SetUp clears the record first and tests clear it again before a later
// request they compare. Tests with processes or threads rely on the still clock to keep their hits
// in one sample.
class ThrottleTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // An empty name would make the tailor value below "/", and the map files would land in the
        // root directory. A fatal failure here also keeps the test body from running.
        ASSERT_FALSE(tmp.dir.empty());
        ctx = static_cast<int>(getpid());
        tmp.contexts = {ctx, -ctx};
        varnhost::set_tailor("VARN_TMP", tmp.dir + "/");
        varnhost::record(true);
        varnhost::clear_recorded();
        // Second 128000000 opens sample 1000000 at the default P=7, where a sample lasts 2^7 = 128
        // seconds.
        use_clock(int64_t{1000000} * 128);
        // Set by hand so that vnthrottle and direct registry calls are traced too, not just
        // requests through vnthrottle_debug.
        _throttle_debug_on = 1;
    }
    void TearDown() override { varnhost::record(false); }

    std::string arg(const std::string &ip, const std::string &params = "") const {
        return ip + ";C=" + std::to_string(ctx) + params;
    }
    // Reads a slot straight from the map file.
    throttle_t file_slot(const std::string &ip) const {
        // Going through the file and not through this process's mapping shows what another process
        // would find there.
        return map_file_slot(tmp.map_name(ctx), ip);
    }
    // A value of 1 means the semaphore is free; 0 after a request would mean it was taken and not
    // given back.
    int sem_value() const { return table_sem_value(ctx); }
    static int open_fds() { return support::open_fds(); }

    scratch tmp;
    int ctx = 0;
};

TEST_F(ThrottleTableTest, PrivateTableIsCreatedZeroedThenFound) {
    // The second argument picks the kind, 0 for private and 1 for shared, and the release names
    // the same kind.
    throttle_table_t *t = _throttle_get_table(ctx, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(traces(),
              std::vector<std::string>{"Creating new table for context " + std::to_string(ctx)});
    EXPECT_EQ(t->shared, 0);
    // 997 slots of 32 bytes make 31904. The descriptor stays -1 because a private table has no
    // file behind it.
    EXPECT_EQ(t->size, 31904);
    EXPECT_EQ(t->fd, -1);
    static const throttle_t zero{};
    for (int i = 0; i < _throttle_hash_size; i++)
        ASSERT_EQ(memcmp(&t->map[i], &zero, sizeof(zero)), 0) << "slot " << i;
    _throttle_release_table(t, 0);
    varnhost::clear_recorded();
    // The same pointer comes back, so a release does not take the table out of the registry.
    EXPECT_EQ(_throttle_get_table(ctx, 0), t);
    EXPECT_EQ(traces(),
              std::vector<std::string>{"table for context " + std::to_string(ctx) + " exists."});
    _throttle_release_table(t, 0);
}

TEST_F(ThrottleTableTest, TablesAreRegisteredInCreationOrder) {
    // This order tells the possible list disciplines apart: inserting at the head would give 2, 1,
    // 3 and sorting would give 1, 2, 3.
    for (int c : {3, 1, 2})
        _throttle_release_table(_throttle_get_table(c, 0), 0);
    std::vector<int> order;
    for (throttle_table_t *t = _throttle_registry_head(); t != nullptr; t = t->next.load())
        order.push_back(t->context);
    EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
}

// Either thread may win the race; the other has to find the winner's table and not add a second
// one for the same context.
TEST_F(ThrottleTableTest, TwoThreadsGetOneTableCreatedOnce) {
    pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, 2);
    throttle_table_t *got[2] = {};
    auto ask = [&](int i) {
        // The barrier lines both lookups up on an empty registry. Each thread writes its own
        // element of got, and the elements are read after the joins.
        pthread_barrier_wait(&barrier);
        got[i] = _throttle_get_table(ctx, 0);
        _throttle_release_table(got[i], 0);
    };
    std::thread a(ask, 0), b(ask, 1);
    a.join();
    b.join();
    pthread_barrier_destroy(&barrier);
    EXPECT_EQ(got[0], got[1]);
    std::vector<std::string> lines = traces(true);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Creating new table for context " + std::to_string(ctx)),
              1);
}

TEST_F(ThrottleTableTest, SharedTableCreatesItsMapFileAndSemaphore) {
    // With the umask at 0 the creation mode reaches the file unchanged; a umask of 022 would cut
    // 0660 down to 0640. The umask belongs to the whole process, so it is put back right after the
    // call.
    mode_t old = umask(0);
    Answer a = call(vnthrottle_debug, arg("10.0.0.1"));
    umask(old);
    EXPECT_EQ(a.rc, 0);
    std::string c = std::to_string(ctx), name = tmp.map_name(ctx);
    // The new file is empty and therefore extended before the slot is looked at. The line that
    // starts with a colon prints the slot's stored address, which is still empty.
    std::vector<std::string> want = {
        "10.0.0.1: L=-1, P=7, R=0, S=-1, B=-1",
        "Creating new table for context " + c,
        "Mapping context " + c + " table",
        "Extending " + name,
        "10.0.0.1: 1000000 starting evaluation - current time = 128000000",
        ": wait time = 0, current hits = 0, last recorded = 0",
        "10.0.0.1: 1000000: new IP address for this slot",
        "10.0.0.1: accepting connection with no wait",
    };
    EXPECT_EQ(traces(), want);
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 31904);
    // The mask drops the file type and keeps the set-id and sticky bits, so none of those may be
    // set either.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(sem_value(), 1);
    throttle_t s = file_slot("10.0.0.1");
    EXPECT_STREQ(s.ip, "10.0.0.1");
    EXPECT_EQ(s.hits, 1);
    EXPECT_EQ(s.sample, 1000000);
}

TEST_F(ThrottleTableTest, TailorValueWithoutSlashPrefixesTheName) {
    varnhost::set_tailor("VARN_TMP", tmp.dir + "/x");
    // The value ends in "x" and not in a slash, so a dot joins it to the rest: "/x.throttle.", the
    // context number, then ".map".
    call(vnthrottle, arg("10.0.0.1"));
    struct stat st;
    EXPECT_EQ(stat((tmp.dir + "/x.throttle." + std::to_string(ctx) + ".map").c_str(), &st), 0);
}

TEST_F(ThrottleTableTest, WithoutVarnTmpEveryRequestFailsOpenAndRetries) {
    varnhost::unset_tailor("VARN_TMP");
    std::string c = std::to_string(ctx);
    std::vector<std::string> want = {
        "10.0.0.1: L=-1, P=7, R=0, S=-1, B=10",  "Creating new table for context " + c,
        "Mapping context " + c + " table",       "VARN_TMP not configured in varn_tailor",
        "Unable to map context " + c + " table",
    };
    // Counted once before both requests, so a descriptor leaked by either of them shows in the
    // comparison after the loop.
    int fds = open_fds();
    // Both rounds expect the same lines, "Creating new table" included: a table that could not be
    // mapped is dropped, and the next request starts from nothing.
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE("request " + std::to_string(i + 1));
        varnhost::clear_recorded();
        // B=10 lets one connection through per sample, so a second answer of 0 also shows that
        // nothing was counted.
        Answer a = call(vnthrottle_debug, arg("10.0.0.1", ";B=10"));
        EXPECT_EQ(a.rc, 0);
        EXPECT_EQ(a.res, "untouched");
        EXPECT_EQ(traces(), want);
        EXPECT_EQ(sem_value(), 1);
    }
    EXPECT_EQ(open_fds(), fds) << "a failed mapping keeps no descriptor";
    EXPECT_EQ(_throttle_registry_head(), nullptr);
    // A private table needs no map file, so the same context works at once, and its second
    // connection is rejected as B=10 demands.
    EXPECT_EQ(call(vnthrottle_private, arg("10.0.0.1", ";B=10")).rc, 0);
    EXPECT_EQ(call(vnthrottle_private, arg("10.0.0.1", ";B=10")).rc, -1);
}

// Anything at the map file's name but a regular file of ours is refused,
// with an event-log line naming it; what was taken is given back.
TEST_F(ThrottleTableTest, MapFileSafetyRefusesLinksForeignFilesAndSpecials) {
    std::string name = tmp.map_name(ctx), target = tmp.dir + "/target";
    std::string c = std::to_string(ctx);
    std::string refused = name + " is not a regular file owned by uid " + std::to_string(geteuid());
    struct {
        const char *label;
        std::function<void()> plant;
        std::vector<std::string> want;
    } cases[] = {
        {"symbolic link",
         [&] {
             // Four bytes, so that the size check at the end of the loop notices if the target was
             // extended or emptied through the link.
             std::ofstream(target) << "keep";
             ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
         },
         {"open " + name + " failed - errno = 40", refused}},
        {"dangling symbolic link",
         [&] { symlink((tmp.dir + "/nowhere").c_str(), name.c_str()); },
         {"open " + name + " failed - errno = 40", refused}},
        {"FIFO", [&] { mkfifo(name.c_str(), 0600); }, {refused}},
        {"another user's file",
         [&] {
             // The size is right and the content is zero, which leaves the owner as the one ground
             // for refusal.
             std::ofstream(name) << std::string(31904, '\0');
             chown(name.c_str(), 12345, 12345);
         },
         {refused}},
    };
    for (auto &cs : cases) {
        SCOPED_TRACE(cs.label);
        // Each case starts with both names free, or the next plant would run into what the last
        // one left.
        unlink(name.c_str());
        unlink(target.c_str());
        cs.plant();
        int fds = open_fds();
        varnhost::clear_recorded();
        Answer a = call(vnthrottle_debug, arg("10.0.0.1"));
        EXPECT_EQ(a.rc, 0);
        std::vector<std::string> want = {"10.0.0.1: L=-1, P=7, R=0, S=-1, B=-1",
                                         "Creating new table for context " + c,
                                         "Mapping context " + c + " table"};
        // The case's own lines sit between the three that open every request here and the final
        // "Unable to map".
        want.insert(want.end(), cs.want.begin(), cs.want.end());
        want.push_back("Unable to map context " + c + " table");
        EXPECT_EQ(traces(), want);
        // The event log carries the refusal alone; the failed open with its errno stays in the
        // trace.
        EXPECT_EQ(events(), std::vector<std::string>{"4 throttle: " + refused});
        EXPECT_EQ(sem_value(), 1);
        EXPECT_EQ(open_fds(), fds);
        struct stat st;
        // The target exists in the first case alone, where it must still hold its four bytes.
        if (stat(target.c_str(), &st) == 0) {
            EXPECT_EQ(st.st_size, 4) << "the link's target is left alone";
        }
    }
}

// The one check of a map file, which `varnmap throttle show` and `clear`
// run too: each reason, the event log's words for it, and the words with
// the reason that the command prints.
TEST_F(ThrottleTableTest, MapCheckGivesEachReasonAndItsText) {
    std::string name = tmp.map_name(ctx), other = tmp.dir + "/other";
    std::string refused = name + " is not a regular file owned by uid " + std::to_string(geteuid());
    // Opening the stream truncates, so the file ends up with exactly this many NUL bytes.
    auto sized = [&](off_t size) {
        std::ofstream(name) << std::string(static_cast<size_t>(size), '\0');
    };
    // A file of 31904 bytes or more is usable. For a short file the two texts are equal, because
    // its size is already the reason.
    struct {
        const char *label;
        std::function<void()> plant;
        throttle_map_fault_t fault;
        std::string text, why; // without and with the reason
    } cases[] = {
        {"the table's own", [&] { sized(31904); }, _throttle_map_usable, "", ""},
        {"larger", [&] { sized(40000); }, _throttle_map_usable, "", ""},
        {"short", [&] { sized(100); }, _throttle_map_short,
         name + " has 100 bytes, fewer than 31904", name + " has 100 bytes, fewer than 31904"},
        {"symbolic link", [&] { ASSERT_EQ(symlink(other.c_str(), name.c_str()), 0); },
         _throttle_map_link, refused, refused + " (a symbolic link)"},
        {"directory", [&] { ASSERT_EQ(mkdir(name.c_str(), 0700), 0); }, _throttle_map_special,
         refused, refused + " (a directory)"},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(name.c_str(), 0600), 0); }, _throttle_map_special, refused,
         refused + " (a FIFO)"},
        {"another user's file",
         [&] {
             // A full-sized file, so that the changed owner is the fault found and not the length.
             sized(31904);
             ASSERT_EQ(chown(name.c_str(), 12345, 12345), 0);
         },
         _throttle_map_foreign, refused, refused + " (owned by uid 12345)"},
        {"second hard link",
         [&] {
             // Full size again; the second name raises the link count to 2, the number quoted in
             // the text.
             sized(31904);
             ASSERT_EQ(link(name.c_str(), other.c_str()), 0);
         },
         _throttle_map_linked, refused, refused + " (2 hard links)"},
    };
    for (auto &cs : cases) {
        SCOPED_TRACE(cs.label);
        if (geteuid() != 0 && cs.fault == _throttle_map_foreign)
            continue; // only root can give a file away
        // unlink does not remove a directory and rmdir removes nothing else, so both are tried on
        // the name and their failures are ignored.
        unlink(name.c_str());
        rmdir(name.c_str());
        unlink(other.c_str());
        cs.plant();
        // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK lets a FIFO open for
        // reading without waiting for a writer.
        int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        ASSERT_TRUE(fd >= 0 || errno == ELOOP) << strerror(errno);
        // A link yields no descriptor to examine, so its result comes from a function of its own
        // that takes none.
        throttle_map_check_t c = fd >= 0 ? _throttle_map_check(fd) : _throttle_map_check_link();
        if (fd >= 0)
            close(fd);
        EXPECT_EQ(c.fault, cs.fault);
        // A short file is a fault with a text but not a refusal, since mapping extends it.
        EXPECT_EQ(_throttle_map_refused(c.fault),
                  !cs.text.empty() && cs.fault != _throttle_map_short);
        char text[_throttle_map_text_size];
        _throttle_map_text(&c, name.c_str(), false, text, sizeof(text));
        EXPECT_EQ(text, cs.text);
        _throttle_map_text(&c, name.c_str(), true, text, sizeof(text));
        EXPECT_EQ(text, cs.why);
    }
    unlink(name.c_str());
    rmdir(name.c_str());
    unlink(other.c_str());
}

TEST_F(ThrottleTableTest, ShortFileIsExtendedKeepingItsSlots) {
    std::string name = tmp.map_name(ctx);
    int n = slot_of("10.0.0.1");
    throttle_t s{};
    strcpy(s.ip, "10.0.0.1");
    s.hits = 5;
    // The current sample, so that the request adds to the five hits and makes six; an older sample
    // would restart the count at 1.
    s.sample = 1000000;
    {
        int fd = open(name.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // The bytes skipped before the offset read as zeros, which makes those slots free ones.
        ASSERT_EQ(pwrite(fd, &s, sizeof(s), static_cast<off_t>(n) * 32), 32);
        close(fd);
    }
    call(vnthrottle_debug, arg("10.0.0.1"));
    std::vector<std::string> got = traces();
    EXPECT_NE(std::find(got.begin(), got.end(), "Extending " + name), got.end());
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 31904);
    EXPECT_EQ(file_slot("10.0.0.1").hits, 6);
}

TEST_F(ThrottleTableTest, LongFileIsMappedOverItsFirst31904Bytes) {
    std::string name = tmp.map_name(ctx);
    std::ofstream(name) << std::string(31904, '\0') << "tail";
    call(vnthrottle_debug, arg("10.0.0.1"));
    std::vector<std::string> got = traces();
    EXPECT_EQ(std::find(got.begin(), got.end(), "Extending " + name), got.end());
    EXPECT_EQ(file_slot("10.0.0.1").hits, 1);
    std::ifstream in(name);
    // The extra parentheses keep this from being parsed as the declaration of a function.
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all.size(), 31908u);
    EXPECT_EQ(all.substr(31904), "tail");
}

TEST_F(ThrottleTableTest, NameLongerThan255CharactersIsRefused) {
    std::string c = std::to_string(ctx);
    // dir + "/" + pad + ".throttle." + c + ".map" is 256 characters.
    size_t fixed = tmp.dir.size() + 1 + 10 + c.size() + 4;
    // The subtraction is unsigned and substr(1) below needs at least one character, so the scratch
    // directory's name must be short enough to keep the fixed part under 256.
    std::string pad(256 - fixed, 'a');
    varnhost::set_tailor("VARN_TMP", tmp.dir + "/" + pad);
    EXPECT_EQ(call(vnthrottle_debug, arg("10.0.0.1")).rc, 0);
    std::vector<std::string> want = {
        "10.0.0.1: L=-1, P=7, R=0, S=-1, B=-1", "Creating new table for context " + c,
        "Mapping context " + c + " table", "map file name of 256 characters is too long",
        "Unable to map context " + c + " table"};
    EXPECT_EQ(traces(), want);
    // One character less fits.
    varnhost::set_tailor("VARN_TMP", tmp.dir + "/" + pad.substr(1));
    varnhost::clear_recorded();
    call(vnthrottle_debug, arg("10.0.0.1"));
    struct stat st;
    EXPECT_EQ(stat((tmp.dir + "/" + pad.substr(1) + ".throttle." + c + ".map").c_str(), &st), 0);
}

// A private and a shared request for one context number get tables of
// their own, each with its own lock and counts.
TEST_F(ThrottleTableTest, OtherKindGetsItsOwnTable) {
    EXPECT_EQ(call(vnthrottle_private, arg("10.0.0.1", ";B=10")).rc, 0);
    EXPECT_EQ(call(vnthrottle, arg("10.0.0.1", ";B=10")).rc, 0) << "a count of its own";
    EXPECT_EQ(call(vnthrottle_private, arg("10.0.0.1", ";B=10")).rc, -1);
    EXPECT_EQ(call(vnthrottle, arg("10.0.0.1", ";B=10")).rc, -1);
    std::vector<std::string> lines = traces();
    std::string created = "Creating new table for context " + std::to_string(ctx);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), created), 2);
    // Both tables are held at the same moment, which works because a context's two kinds do not
    // share a lock.
    throttle_table_t *p = _throttle_get_table(ctx, 0), *s = _throttle_get_table(ctx, 1);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(p, s);
    EXPECT_EQ(p->shared, 0);
    EXPECT_NE(s->shared, 0);
    _throttle_release_table(s, 1);
    _throttle_release_table(p, 0);
    // The rejected connection is counted as well: one accepted and one rejected make 2.
    EXPECT_EQ(file_slot("10.0.0.1").hits, 2);
}

// Counts live in the map file: a process that fills it ends, and a new one
// finds them.
TEST_F(ThrottleTableTest, CountsSurviveARestart) {
    // B=3600 allows 3600 x 128 / 3600 = 128 connections in a sample of 128 seconds.
    std::string a = arg("10.0.0.1", ";B=3600");
    // The child inherits the still clock, so its hits and those of the next child fall into one
    // sample.
    EXPECT_EQ(in_child([&] {
                  for (int i = 0; i < 128; i++)
                      if (call(vnthrottle, a).rc != 0)
                          return 1;
                  return 0;
              }),
              0);
    EXPECT_EQ(file_slot("10.0.0.1").hits, 128);
    EXPECT_EQ(in_child([&] { return call(vnthrottle, a).rc == -1 ? 0 : 1; }), 0)
        << "the 129th connection, in a new process, is rejected";
    EXPECT_EQ(file_slot("10.0.0.1").hits, 129);
}

// Processes released together on one address, each with threads: every
// connection is counted once in the shared slot.
TEST_F(ThrottleTableTest, ProcessesAndThreadsShareExactCounts) {
    const int procs = 3, threads = 4, calls = 200;
    // Made before the forks so that parent and children share it. The children also race to create
    // and extend the map file.
    support::Gate go;
    std::string a = arg("10.7.7.7");
    std::vector<pid_t> kids;
    for (int p = 0; p < procs; p++) {
        kids.push_back(support::spawn([&] {
            go.child_side();
            // Exit code 2 tells a failed start from a wrong count; reap expects 0.
            if (go.wait())
                return 2;
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; t++)
                pool.emplace_back([&] {
                    for (int i = 0; i < calls; i++)
                        call(vnthrottle, a);
                });
            for (std::thread &t : pool)
                t.join();
            return 0;
        }));
    }
    go.release_all();
    for (pid_t pid : kids)
        EXPECT_EQ(support::reap(pid), 0);
    // 3 x 4 x 200 = 2400 hits; one lost update between threads or processes would leave fewer.
    EXPECT_EQ(file_slot("10.7.7.7").hits, procs * threads * calls);
    EXPECT_EQ(sem_value(), 1);
}

// Threads of one process on a shared table (run under ThreadSanitizer too).
TEST_F(ThrottleTableTest, ThreadsOnASharedTableCountExactly) {
    // Turned off before the threads start, so no thread changes the flag while others read it.
    _throttle_debug_on = 0;
    const int threads = 8, calls = 300;
    pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, threads);
    std::string a = arg("10.7.7.8");
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&] {
            // The first calls meet before the table exists, so creating and mapping it is part of
            // the race.
            pthread_barrier_wait(&barrier);
            for (int i = 0; i < calls; i++)
                call(vnthrottle, a);
        });
    for (std::thread &t : pool)
        t.join();
    pthread_barrier_destroy(&barrier);
    EXPECT_EQ(file_slot("10.7.7.8").hits, threads * calls);
}

} // namespace
