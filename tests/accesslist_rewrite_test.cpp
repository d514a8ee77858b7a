// A list file rewritten in place while processes load it: each process keeps
// a copy read whole or says, in one event line, that it could not; a list
// not read settled is read again when its time comes; and a read the host
// answers with an input error, or from another file, is tried again.  The
// host's map_open is wrapped (-Wl,--wrap) so that a case can make its reads
// fail.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "accesslist_helpers.h"

using namespace accesslist_test;

namespace {

// Set by a case: the next this many reads fail, with EIO or as a read of
// another file; and the reads asked so far.
std::atomic<int> _eio_reads{0}, _other_file_reads{0}, _reads{0};

} // namespace

extern "C" {
map *__real_map_open(const char *name, unsigned long length, int flags, void *reserved);

map *__wrap_map_open(const char *name, unsigned long length, int flags, void *reserved) {
    _reads++;
    if (_eio_reads.load() > 0) {
        _eio_reads--;
        errno = EIO;
        return nullptr;
    }
    map *m = __real_map_open(name, length, flags, reserved);
    if (m != nullptr && _other_file_reads.load() > 0) {
        _other_file_reads--;
        m->inode ^= 1;
    }
    return m;
}
} // extern "C"

namespace {

const char _last_entry[] = "last@feed.example";

// `n` sender lines, the last one _last_entry.
std::string feed(int n) {
    std::string text;
    for (int i = 0; i < n - 1; i++)
        text += "s" + std::to_string(i) + "@feed.example\n";
    return text + _last_entry + "\n";
}

// Rewrites `path` in place for ever, as cp does: truncate, then the text in
// chunks of 64 KiB, then a pause of `pause_ms`.  Runs in a child until
// killed.
int rewrite_in_place(const std::string &path, const std::string &text, int pause_ms) {
    for (;;) {
        int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            return 1;
        for (size_t at = 0; at < text.size();) {
            size_t n = text.size() - at < 65536 ? text.size() - at : 65536;
            ssize_t w = write(fd, text.data() + at, n);
            if (w <= 0)
                return 2;
            at += static_cast<size_t>(w);
        }
        close(fd);
        struct timespec pause = {0, pause_ms * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

// How a child's first use of the list ended.
enum Outcome {
    found = 0,   // the last entry answered from a complete copy, nothing said
    kept = 1,    // the last entry answered from the last copy read whole, and said so
    told = 2,    // not found, and the event line says why
    partial = 3, // not found, or fewer entries, and nothing said
    other = 4,   // anything else
};

// Whether the event log says the file was not read settled.
bool said_not_read_whole(const std::string &path) {
    std::string changed = "4 accesslist: list file " + path + " changed during each of 5 reads; ";
    std::string kept =
        "4 accesslist: list file " + path + " was being written during each of 5 reads; ";
    for (const std::string &e : support::events())
        if (e.compare(0, changed.size(), changed) == 0 || e.compare(0, kept.size(), kept) == 0)
            return true;
    return false;
}

int first_use(const std::string &path, uint32_t lines) {
    support::Recording rec;
    Answer a = call(vnmap_is_in_list, std::string(_last_entry) + "|" + path + "|HIT");
    bool told_so = said_not_read_whole(path);
    accesslist_t *list = _accesslist_get(path.data(), static_cast<int>(path.size()));
    uint32_t count = list != nullptr ? _accesslist_count(list) : 0;
    if (told_so)
        return a.rc == -1 ? kept : told;
    if (a.rc == -1 && count == lines)
        return found;
    return a.rc == 0 || count != lines ? partial : other;
}

// 200 processes each load a list of 100,000 lines for the first time while
// another process rewrites the file in place, without a pause between its
// rewrites (as `cp` in a loop) and with 30 ms between them.  Every one of
// them finds the last entry in a complete copy or says in the event log that
// the file changed while it was read; none keeps a partial list silently.
TEST(AccesslistRewrite, ListRewrittenInPlaceDuringItsFirstLoadIsNeverKeptPartialSilently) {
    TempDir dir;
    const int n = 100000;
    std::string text = feed(n);
    for (int pause_ms : {0, 30}) {
        SCOPED_TRACE("rewrites " + std::to_string(pause_ms) + " ms apart");
        std::string path = dir.write("list" + std::to_string(pause_ms) + ".txt", text);
        pid_t writer = support::spawn([&] { return rewrite_in_place(path, text, pause_ms); });
        const int children = 200, at_once = 20;
        int outcomes[5] = {0, 0, 0, 0, 0};
        for (int started = 0; started < children; started += at_once) {
            std::vector<pid_t> wave;
            for (int i = 0; i < at_once; i++)
                wave.push_back(
                    support::spawn([&] { return first_use(path, static_cast<uint32_t>(n)); }));
            for (pid_t pid : wave) {
                int status = support::reap(pid);
                outcomes[status >= 0 && status < other ? status : other]++;
            }
        }
        kill(writer, SIGKILL);
        support::reap(writer);
        printf("rewrites %d ms apart: %d of %d children found the last entry in a settled copy, "
               "%d in the last copy read whole (said so), %d said the list stays empty, %d kept "
               "a partial list silently\n",
               pause_ms, outcomes[found], children, outcomes[kept], outcomes[told],
               outcomes[partial]);
        EXPECT_EQ(outcomes[partial], 0) << "children that kept a partial list and said nothing";
        EXPECT_EQ(outcomes[other], 0);
    }
}

// A file whose stamp stays in the future (a clock ahead, or a writer that
// keeps writing) never reads settled: the last copy read whole is kept, one
// event line says so, and the list is read again at its first use once due.
// A file read settled says nothing and is never read again.
TEST(AccesslistRewrite, ListNotReadSettledIsKeptWithALineAndReadAgainWhenDue) {
    TempDir dir;
    support::Recording rec;
    std::string settled = dir.write("settled.txt", "a@x\nb@x\n");
    std::string ahead = dir.write("ahead.txt", "a@x\nb@x\n");
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += 3600;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, ahead.c_str(), times, 0), 0);
    EXPECT_EQ(call(vnmap_is_in_list, "b@x|" + settled + "|HIT").rc, -1);
    EXPECT_EQ(call(vnmap_is_in_list, "b@x|" + ahead + "|HIT").rc, -1);
    std::string want = "4 accesslist: list file " + ahead +
                       " was being written during each of 5 reads; kept the last copy read "
                       "whole (8 bytes) until its next use after 10 s";
    EXPECT_EQ(support::events(), std::vector<std::string>{want});
    accesslist_t *kept = _accesslist_get(ahead.data(), static_cast<int>(ahead.size()));
    accesslist_t *read = _accesslist_get(settled.data(), static_cast<int>(settled.size()));
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->reload_ms, 0);
    EXPECT_NE(kept->reload_ms, 0);

    // Replaced by rename with a settled file, and due: read again, quietly.
    std::string fresh = dir.write("fresh.txt", "c@x\n");
    ASSERT_EQ(rename(fresh.c_str(), ahead.c_str()), 0);
    EXPECT_EQ(call(vnmap_is_in_list, "c@x|" + ahead + "|HIT").rc, 0) << "not due yet";
    kept->reload_ms = 1;
    EXPECT_EQ(call(vnmap_is_in_list, "c@x|" + ahead + "|HIT").rc, -1);
    EXPECT_EQ(call(vnmap_is_in_list, "b@x|" + ahead + "|HIT").rc, 0);
    accesslist_t *again = _accesslist_get(ahead.data(), static_cast<int>(ahead.size()));
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, kept);
    EXPECT_EQ(again->reload_ms, 0);
    EXPECT_EQ(support::events().size(), 1u) << "the line is said at the first load only";
}

// A file that never reads settled is read again a bounded number of times:
// no list is freed, so each read again leaves a copy for the process's life.
// The last one says so and is kept.
TEST(AccesslistRewrite, FileNeverReadSettledIsReadAgainABoundedNumberOfTimes) {
    TempDir dir;
    support::Recording rec;
    std::string ahead = dir.write("ahead.txt", "a@x\n");
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += 3600;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, ahead.c_str(), times, 0), 0);
    int len = static_cast<int>(ahead.size());
    std::vector<accesslist_t *> copies;
    for (int use = 0; use < 20; use++) {
        EXPECT_EQ(call(vnmap_is_in_list, "a@x|" + ahead + "|HIT").rc, -1);
        accesslist_t *list = _accesslist_get(ahead.data(), len);
        ASSERT_NE(list, nullptr);
        if (copies.empty() || copies.back() != list)
            copies.push_back(list);
        if (list->reload_ms != 0)
            list->reload_ms = 1; // due at once
    }
    EXPECT_EQ(copies.size(), 7u) << "the first read and six reads again";
    EXPECT_EQ(copies.back()->reload_ms, 0);
    std::vector<std::string> events = support::events();
    ASSERT_EQ(events.size(), 2u) << testing::PrintToString(events);
    EXPECT_EQ(events[1], "4 accesslist: list file " + ahead +
                             " not read settled after 6 more reads; kept as it is for the life "
                             "of the process (replace it by rename)");
}

// Written 10 s ago: the first read is settled.
std::string settled_file(const TempDir &dir, const std::string &name, const std::string &text) {
    std::string path = dir.write(name, text);
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 10;
    times[1] = times[0];
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
}

// A read that the host answers with EIO, or from a file other than the one
// measured, is read again; five failed reads in a row leave the list empty
// with the line of an input error.
TEST(AccesslistRewrite, ShortReadOrInputErrorIsReadAgain) {
    TempDir dir;
    struct Case {
        const char *label;
        int eio, other;   // reads that fail so
        int reads;        // reads asked
        int rc;           // the callout's answer
        const char *line; // the event line after the name, or ""
    } cases[] = {
        {"two input errors", 2, 0, 3, -1, ""},
        {"two reads of another file", 0, 2, 3, -1, ""},
        {"input errors at every read", 5, 0, 5, 0,
         " cannot be read: Input/output error; the list stays empty"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = settled_file(dir, "list" + std::to_string(n++), "a@x\nb@x\n");
        support::Recording rec;
        _reads = 0;
        _eio_reads = c.eio;
        _other_file_reads = c.other;
        EXPECT_EQ(call(vnmap_is_in_list, "b@x|" + path + "|HIT").rc, c.rc);
        EXPECT_EQ(_reads.load(), c.reads);
        std::vector<std::string> want;
        if (c.line[0] != '\0')
            want.push_back("4 accesslist: list file " + path + c.line);
        EXPECT_EQ(support::events(), want);
        _eio_reads = 0;
        _other_file_reads = 0;
    }
}

} // namespace
