// Lists that follow their files while reloading is on: a changed file
// answers from its new copy after the interval, a copy that fails leaves the
// one in use, a list whose file was missing loads once the file appears,
// answers during swaps come whole from one copy, and the copies replaced are
// freed (memory and reader slots) while threads keep asking.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "accesslist_helpers.h"

using namespace accesslist_test;

namespace {

// The interval of these tests, in ms: short, so that every use after a
// change checks the file.
const long long _interval_ms = 1;

#ifdef VARNMAP_RELOAD_SYMMETRIC
// Before any test's first callout: no section has begun yet.
class SymmetricReaders : public testing::Environment {
  public:
    void SetUp() override { _accesslist_reclaim_keep_symmetric(); }
};
testing::Environment *const _symmetric = testing::AddGlobalTestEnvironment(new SymmetricReaders);
#endif

class ReloadTest : public testing::Test {
  protected:
    void SetUp() override {
        // The first callout reads VARN_LIST_RELOAD once; the tests' interval
        // is set after it.
        call(vnmap_is_in_list, "x|/nonexistent/none|y");
        _accesslist_reload_ms.store(_interval_ms);
    }
    // Reloading stays on once on: a thread's recent list may have been freed.
    void TearDown() override {
        EXPECT_EQ(_accesslist_reclaim(), 0) << "replaced lists left unfreed";
    }
    // Replaces `path` by a new file of `text`, as an administrator should.
    void replace(const std::string &path, const std::string &text) {
        std::string next = path + ".new";
        ASSERT_TRUE(support::write_file(next, text));
        ASSERT_EQ(rename(next.c_str(), path.c_str()), 0);
    }
    // Asks `entry` of the list at `path` until the answer is `want`, or 5 s.
    bool answers(const std::string &path, const std::string &entry, bool want) {
        for (int i = 0; i < 500; i++) {
            if (matched(call(vnmap_is_in_list, entry + "|" + path + "|hit"), "hit") == want)
                return true;
            usleep(10000);
        }
        return false;
    }
    TempDir dir;
    support::Recording recording;
};

bool has_line(const std::vector<std::string> &lines, const std::string &start) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &l) { return l.rfind(start, 0) == 0; });
}

TEST_F(ReloadTest, ChangedFileAnswersFromItsNewCopyWithOneEventLine) {
    std::string path = dir.write("senders.txt", "old@example.org\n");
    EXPECT_TRUE(matched(call(vnmap_is_in_list, "old@example.org|" + path + "|hit"), "hit"));
    replace(path, "new@example.org\nother@example.org\n");
    EXPECT_TRUE(answers(path, "new@example.org", true));
    EXPECT_TRUE(untouched(call(vnmap_is_in_list, "old@example.org|" + path + "|hit")));
    EXPECT_TRUE(has_line(support::events(),
                         "6 accesslist: reloaded list " + path + ": 2 entries from 34 bytes in "));
    EXPECT_TRUE(has_line(support::events(), "6 accesslist: reloaded list"));
    std::vector<std::string> ev = support::events();
    auto it = std::find_if(ev.begin(), ev.end(), [](const std::string &l) {
        return l.find("reloaded list") != std::string::npos;
    });
    ASSERT_NE(it, ev.end());
    EXPECT_NE(it->find(" ms, 1 entries before"), std::string::npos) << *it;
}

// An interval of whole seconds: calls within it skip the check on the wall
// clock's seconds alone, and the change is read once it passes.
TEST_F(ReloadTest, ChangeReadOnceAnIntervalOfSecondsPasses) {
    _accesslist_reload_ms.store(1000);
    std::string path = dir.write("seconds.txt", "old@example.org\n");
    auto loaded = std::chrono::steady_clock::now();
    EXPECT_TRUE(matched(call(vnmap_is_in_list, "old@example.org|" + path + "|hit"), "hit"));
    replace(path, "new@example.org\n");
    bool old_answers = matched(call(vnmap_is_in_list, "old@example.org|" + path + "|hit"), "hit");
    if (std::chrono::steady_clock::now() - loaded < std::chrono::milliseconds(500)) {
        EXPECT_TRUE(old_answers) << "checked before the interval passed";
    }
    EXPECT_TRUE(answers(path, "new@example.org", true));
    _accesslist_reload_ms.store(_interval_ms);
}

TEST_F(ReloadTest, MissingFileLoadsOnceItAppears) {
    std::string path = dir.file("late.txt");
    EXPECT_TRUE(untouched(call(vnmap_is_in_list, "a@example.org|" + path + "|hit")));
    replace(path, "a@example.org\n");
    EXPECT_TRUE(answers(path, "a@example.org", true));
}

// A reload that fails keeps the copy in use and says why once, however
// many intervals pass; the file put right is then loaded.
TEST_F(ReloadTest, FailedReloadKeepsTheLastGoodCopy) {
    struct Case {
        const char *name;
        bool address;
        std::function<void(const std::string &)> spoil;
        const char *why;
    };
    std::vector<Case> cases = {
        {"missing", false, [](const std::string &p) { unlink(p.c_str()); },
         "cannot be opened: No such file or directory"},
        {"directory", false,
         [](const std::string &p) {
             unlink(p.c_str());
             mkdir(p.c_str(), 0700);
         },
         "is not a regular file"},
        {"unreadable", false,
         [&](const std::string &p) {
             replace(p, "192.0.2.9\n");
             chmod(p.c_str(), 0);
         },
         "cannot be opened: Permission denied"},
        {"mostly skipped", true,
         [&](const std::string &p) { replace(p, "192.0.2.7\n10.64.20.0/20\n10.1.2.4 room5\n"); },
         "has more than half of its items skipped or never matching"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.name == std::string("unreadable") && geteuid() == 0)
            continue; // root reads it anyway
        recording.clear();
        std::string path =
            dir.write(std::string("l") + std::to_string(&c - &cases[0]), "192.0.2.7\n");
        varn_callout_fn fn = c.address ? vnmap_is_in_list_of_ip : vnmap_is_in_list;
        EXPECT_TRUE(matched(call(fn, "192.0.2.7|" + path + "|hit"), "hit"));
        c.spoil(path);
        for (int i = 0; i < 20; i++) {
            EXPECT_TRUE(matched(call(fn, "192.0.2.7|" + path + "|hit"), "hit"));
            usleep(3000);
        }
        std::vector<std::string> ev = support::events();
        std::string line = "4 accesslist: list file " + path + " " + c.why +
                           "; the copy in use (1 entries) stays, read again in 0 s";
        EXPECT_EQ(std::count(ev.begin(), ev.end(), line), 1) << testing::PrintToString(ev);
        rmdir(path.c_str());
        chmod(path.c_str(), 0600);
        replace(path, "192.0.2.9\n");
        for (int i = 0; i < 500 && !matched(call(fn, "192.0.2.9|" + path + "|hit"), "hit"); i++)
            usleep(10000);
        EXPECT_TRUE(matched(call(fn, "192.0.2.9|" + path + "|hit"), "hit"));
    }
}

// Two versions with disjoint entries and one entry in common, a writer
// putting them in turn, eight threads asking: the common entry always
// matches, and every copy a reader holds has all of one version's entries
// and none of the other's.
TEST_F(ReloadTest, AnswersDuringSwapsComeWholeFromOneCopy) {
    const int n = 2000;
    std::string a = "common\n", b = "common\n";
    for (int i = 0; i < n; i++) {
        a += "a" + std::to_string(i) + "\n";
        b += "b" + std::to_string(i) + "\n";
    }
    std::string path = dir.write("alt.txt", a);
    ASSERT_TRUE(matched(call(vnmap_is_in_list, "common|" + path + "|hit"), "hit"));
    std::atomic<bool> stop{false};
    std::atomic<long> torn{0}, empty{0}, asked{0}, seen_a{0}, seen_b{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; t++) {
        readers.emplace_back([&, t] {
            unsigned seed = static_cast<unsigned>(t) * 7919u + 1;
            while (!stop.load()) {
                if (!matched(call(vnmap_is_in_list, "common|" + path + "|hit"), "hit"))
                    empty++;
                _accesslist_section_t section(true);
                const accesslist_t *l =
                    _accesslist_get(path.c_str(), static_cast<int>(path.size()));
                if (l == nullptr)
                    continue;
                int has_a = 0, has_b = 0;
                for (int k = 0; k < 8; k++) {
                    std::string i = std::to_string((seed = seed * 1103515245u + 12345u) % n);
                    has_a += _accesslist_find(l, ("a" + i).c_str(), _accesslist_exact, false);
                    has_b += _accesslist_find(l, ("b" + i).c_str(), _accesslist_exact, false);
                }
                if (!((has_a == 8 && has_b == 0) || (has_a == 0 && has_b == 8)))
                    torn++;
                (has_a != 0 ? seen_a : seen_b)++;
                asked++;
            }
        });
    }
    for (int swap = 0; swap < 200; swap++) {
        replace(path, swap % 2 == 0 ? b : a);
        usleep(3000);
    }
    stop = true;
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(empty.load(), 0);
    EXPECT_GT(seen_a.load(), 0);
    EXPECT_GT(seen_b.load(), 0);
    EXPECT_GT(asked.load(), 0);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool _sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
const bool _sanitized = true;
#else
const bool _sanitized = false;
#endif
#else
const bool _sanitized = false;
#endif

// The resident bytes of the process, counted page by page: /proc/self/statm
// reads the kernel's per-processor counters without adding them up, and
// with several threads faulting pages in they can be megabytes off.
long long rss_bytes() {
    FILE *f = fopen("/proc/self/smaps_rollup", "r");
    long long kib = 0;
    char line[256];
    while (f != nullptr && fgets(line, sizeof(line), f) != nullptr) {
        if (sscanf(line, "Rss: %lld kB", &kib) == 1)
            break;
    }
    if (f != nullptr)
        fclose(f);
    return kib * 1024;
}

// Reloads of a 100,000-entry list while eight threads ask it leave the
// process about one copy larger than before the first load: replaced copies
// are freed.  VARNMAP_RELOAD_ROUNDS sets the reloads (100 by default, 20 sanitized;
// the figures go to standard output).
TEST_F(ReloadTest, ReplacedCopiesAreFreedWhileReadersAsk) {
    const int n = 100000;
    const char *env = getenv("VARNMAP_RELOAD_ROUNDS");
    int rounds = env != nullptr ? atoi(env) : _sanitized ? 20 : 100;
    std::string a, b;
    for (int i = 0; i < n; i++) {
        a += "a" + std::to_string(i) + "@feed.example\n";
        b += "b" + std::to_string(i) + "@feed.example\n";
    }
    std::string path = dir.file("big.txt");
    long long baseline = rss_bytes();
    replace(path, a);
    ASSERT_TRUE(matched(call(vnmap_is_in_list, "a1@feed.example|" + path + "|hit"), "hit"));
    long long one = rss_bytes() - baseline;
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; t++)
        readers.emplace_back([&] {
            while (!stop.load())
                call(vnmap_is_in_list, "a7@feed.example|" + path + "|hit");
        });
    // The readers' own stacks and arenas are part of the baseline.
    usleep(200000);
    long long readers_up = rss_bytes() - baseline - one;
    long long warm = 0;
    // Until every replaced copy is freed: the thread that frees one may be
    // any reader, and its memory is back once the reclaim answers 0.
    auto settle = [] {
        for (int i = 0; i < 5000 && _accesslist_reclaim() != 0; i++)
            usleep(1000);
    };
    for (int r = 0; r < rounds; r++) {
        const std::string &text = r % 2 == 0 ? b : a;
        replace(path, text);
        std::string probe = (r % 2 == 0 ? "b" : "a") + std::to_string(r % n) + "@feed.example";
        ASSERT_TRUE(answers(path, probe, true)) << "round " << r;
        recording.clear(); // the event lines of every reload would be counted with the lists
        if (r == 9) {
            settle();
            warm = rss_bytes() - baseline - readers_up;
        }
    }
    // The copy replaced last is freed once the sections that began before
    // its swap have ended.
    settle();
    long long after = rss_bytes() - baseline - readers_up;
    stop = true;
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(_accesslist_reclaim(), 0);
    printf("rss: baseline %lld KiB, one copy %lld KiB, readers %lld KiB; above them after 10 "
           "reloads %lld KiB, after %d reloads %lld KiB (%.1f%% of one copy over one copy)\n",
           baseline / 1024, one / 1024, readers_up / 1024, warm / 1024, rounds, after / 1024,
           100.0 * static_cast<double>(after - one) / static_cast<double>(one));
    // The allocator keeps a little freed memory in the arena of each thread
    // that loaded a copy (glibc's: one arena a thread, up to 8 per core), a
    // few per cent of a copy; a replaced copy kept, or one still being freed
    // when the reclaim said all were gone, is a whole copy more.  The
    // sanitizers' allocators hold freed memory back on purpose; there the
    // leak checker at exit finds a copy never freed.
    if (!_sanitized) {
        EXPECT_LT(after, one + one / 2) << "one copy " << one;
    }
}

// More threads than reader slots, each calling once and exiting: their
// slots come back, and a list replaced meanwhile is still freed.
TEST_F(ReloadTest, ReaderSlotsOfExitedThreadsAreGivenBack) {
    std::string path = dir.write("few.txt", "x@example.org\n");
    for (int wave = 0; wave < 3; wave++) {
        std::vector<std::thread> threads;
        std::atomic<int> hits{0};
        for (int t = 0; t < 2 * _accesslist_reader_slots; t++)
            threads.emplace_back([&] {
                if (matched(call(vnmap_is_in_list, "x@example.org|" + path + "|hit"), "hit"))
                    hits++;
            });
        for (std::thread &t : threads)
            t.join();
        EXPECT_EQ(hits.load(), 2 * _accesslist_reader_slots);
        replace(path, "x@example.org\nw" + std::to_string(wave) + "@example.org\n");
        EXPECT_TRUE(answers(path, "w" + std::to_string(wave) + "@example.org", true));
    }
}

} // namespace
