// The membership callouts: argument grammar, answers and result handling,
// dotted prefixes, list identity by expanded name, the once-only environment
// read, trace lines, and many threads at a list's first use.
#include <pthread.h>
#include <stdlib.h>

#include <thread>

#include "accesslist_helpers.h"
#include "varn_stand_in.h"

using namespace accesslist_test;

namespace {

// Replaces every "LIST" in `pattern` with `path`.
std::string with_list(std::string pattern, const std::string &path) {
    // The search starts again from the front after each replacement, so `path` must not itself
    // contain "LIST", or the loop would not end.
    for (size_t at = pattern.find("LIST"); at != std::string::npos; at = pattern.find("LIST"))
        pattern.replace(at, 4, path);
    return pattern;
}

// `res` counts only when `rc` is not 0. For a 0 the Answer must still hold the fill values
// "untouched" and -7, so tables of cases may pass any `res` for their misses.
void expect_answer(const Answer &got, int rc, const std::string &res) {
    EXPECT_EQ(got.rc, rc);
    if (rc == 0) {
        EXPECT_EQ(got.res, "untouched") << "res must not be written on 0";
        EXPECT_EQ(got.res_len, -7) << "*res_len must not be written on 0";
    } else {
        EXPECT_EQ(got.res, res);
        EXPECT_EQ(got.res_len, static_cast<int>(res.size()));
    }
}

TEST(AccesslistCallout, ArgumentGrammar) {
    TempDir dir;
    std::string list = dir.write("one", "alpha\na|b\n[10.0.0.7]\n");
    struct Case {
        std::string arg;
        int rc;
        std::string res;
    } cases[] = {
        {"alpha|LIST|FOUND", -1, "FOUND"},
        {";a|b;LIST;FOUND", -1, "FOUND"},
        {"alpha||LIST|FOUND|extra", -1, "FOUND"},
        {"|alpha|LIST|FOUND", -1, "FOUND"},
        {"||alpha|||LIST||FOUND||", -1, "FOUND"},
        {"[10.0.0.7]|LIST|FOUND", 0, ""},
        {"|[10.0.0.7]|LIST|FOUND", -1, "FOUND"},
        {"alpha|LIST", 0, ""},
        {"alpha|LIST|", 0, ""},
        {"", 0, ""},
        {"|", 0, ""},
        {"||||", 0, ""},
        {std::string("alpha|LIST|FOUND\0junk", 21), -1, "FOUND"},
        {std::string("alpha\0|LIST|FOUND", 17), 0, ""},
        {std::string("\0alpha|LIST|FOUND", 17), 0, ""},
        {"beta|LIST|FOUND", 0, ""},
    };
    for (const Case &c : cases) {
        std::string arg = with_list(c.arg, list);
        SCOPED_TRACE("argument \"" + arg + "\"");
        expect_answer(call(vnmap_is_in_list, arg), c.rc, c.res);
    }
    // The result pointers are null here too, so each of these calls has to answer 0 before it
    // writes a result.
    int len = 5;
    EXPECT_EQ(vnmap_is_in_list("alpha", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(vnmap_is_in_list(nullptr, &len, nullptr, nullptr), 0);
    len = -1;
    EXPECT_EQ(vnmap_is_in_list("alpha", &len, nullptr, nullptr), 0);
}

TEST(AccesslistCallout, AnswersOfTheThreeRoutines) {
    TempDir dir;
    std::string words = dir.write("words", "Alpha\n");
    std::string nets = dir.write("nets", "10.1.2\n10.1.2.3\n");
    struct Case {
        const char *label;
        varn_callout_fn fn;
        std::string arg;
        int rc;
    } cases[] = {
        {"exact: other case", vnmap_is_in_list, "alpha|" + words + "|R", 0},
        {"exact: same case", vnmap_is_in_list, "Alpha|" + words + "|R", -1},
        {"exact: prefix of an entry", vnmap_is_in_list, "Alph|" + words + "|R", 0},
        {"caseless: lower", vnmap_is_in_cilist, "alpha|" + words + "|R", -1},
        {"caseless: upper", vnmap_is_in_cilist, "ALPHA|" + words + "|R", -1},
        {"caseless: same", vnmap_is_in_cilist, "Alpha|" + words + "|R", -1},
        {"caseless: longer", vnmap_is_in_cilist, "Alphas|" + words + "|R", 0},
        {"address: entry itself", vnmap_is_in_list_of_ip, "10.1.2|" + nets + "|R", -1},
        {"address: under a prefix", vnmap_is_in_list_of_ip, "10.1.2.200|" + nets + "|R", -1},
        {"address: exact address", vnmap_is_in_list_of_ip, "10.1.2.3|" + nets + "|R", -1},
        {"address: other third part", vnmap_is_in_list_of_ip, "10.1.20.3|" + nets + "|R", 0},
        {"address: shorter than the entry", vnmap_is_in_list_of_ip, "10.1|" + nets + "|R", 0},
        {"address: whole parts only", vnmap_is_in_list_of_ip, "10.1.2x|" + nets + "|R", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // "R" is passed for the misses as well; expect_answer ignores it when `rc` is 0.
        expect_answer(call(c.fn, c.arg), c.rc, "R");
    }
}

TEST(AccesslistCallout, AddressEntriesMatchWholeParts) {
    TempDir dir;
    std::string nets = dir.write("nets", "10.1.2.3\n");
    expect_answer(call(vnmap_is_in_list_of_ip, "10.1.2.34|" + nets + "|R"), 0, "");
    expect_answer(call(vnmap_is_in_list_of_ip, "10.1.2.3|" + nets + "|R"), -1, "R");
}

// The trace prints the whole input each time, and the number in parentheses is the length being
// sought. "10.1." is tried with 5 characters, then cut at its last dot to the 4 of "10.1", then to
// the 2 of "10". The list holds nothing that matches, so every step shows.
TEST(AccesslistCallout, DottedPrefixesLongestFirstAtLevel1) {
    TempDir dir;
    std::string nets = dir.write("nets", "192.0\n");
    _accesslist_debug = 1;
    Stdout out;
    out.start();
    expect_answer(call(vnmap_is_in_list_of_ip, "10.1.|" + nets + "|HIT"), 0, "");
    EXPECT_EQ(out.stop(), "accesslist: input: 10.1. - filename: " + nets +
                              " - result: HIT\n"
                              "accesslist: looking for 10.1. (5 char) - partial = 1\n"
                              "accesslist: looking for 10.1. (4 char) - partial = 1\n"
                              "accesslist: looking for 10.1. (2 char) - partial = 1\n");
}

// The caseless routine traces the input in lower case, ALPHA as alpha, while the result "Yes"
// keeps its capital. Its own name stands at the head of the first line only.
TEST(AccesslistCallout, TraceOfAMatchAndOfTheCaselessRoutine) {
    TempDir dir;
    std::string words = dir.write("words", "alpha\n");
    _accesslist_debug = 1;
    Stdout out;
    out.start();
    expect_answer(call(vnmap_is_in_cilist, "ALPHA|" + words + "|Yes"), -1, "Yes");
    EXPECT_EQ(out.stop(), "vnmap_is_in_cilist: input: alpha - filename: " + words +
                              " - result: Yes\n"
                              "accesslist: looking for alpha (5 char) - partial = 0\n"
                              "accesslist: comparing input=alpha (5 char) with element alpha (5 "
                              "char)\n"
                              "accesslist: match found!\n");
    out.start();
    // The argument has no result field, so the call ends at the splitting. The level is still 1,
    // so the silence is not due to tracing being off.
    call(vnmap_is_in_list, "alpha|" + words);
    EXPECT_EQ(out.stop(), "") << "a call that stops at the splitting prints nothing";
}

TEST(AccesslistCallout, LevelComesFromTheEnvironmentOnceOnly) {
    TempDir dir;
    std::string words = dir.write("words", "alpha\n");
    std::string arg = "alpha|" + words + "|R";
    // The variable has to be set before the first call, since that is the call that reads the
    // environment.
    setenv("ACCESSLIST_DEBUG", "1", 1);
    Stdout out;
    out.start();
    call(vnmap_is_in_list, arg);
    setenv("ACCESSLIST_DEBUG", "0", 1);
    call(vnmap_is_in_list, arg);
    // Two match lines are expected, one from each call; had the second call read the new "0",
    // there would be one.
    std::vector<std::string> lines = lines_of(out.stop());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "accesslist: match found!"), 2)
        << "the second call still traces: the environment is read once per process";
    _accesslist_get_environment();
    EXPECT_EQ(_accesslist_debug.load(), 0) << "the exported reader itself reads afresh";
    unsetenv("ACCESSLIST_DEBUG");
}

// The input is chosen to do much work: "alpha.b" is missed as a whole and then found as "alpha",
// steps that would each be traced at level 1.
TEST(AccesslistCallout, LevelZeroPrintsNothing) {
    TempDir dir;
    std::string words = dir.write("words", "alpha\n");
    Stdout out;
    out.start();
    call(vnmap_is_in_list_of_ip, "alpha.b|" + words + "|R");
    EXPECT_EQ(out.stop(), "");
}

// The first callout to load a file decides how it is read for every later
// caller in the process: an ordinary list keeps "10.0.0.0/30" as a word, an
// address list expands it into its addresses.
TEST(AccesslistCallout, FirstCallerDecidesWhetherAFileIsAnAddressList) {
    struct Ask {
        varn_callout_fn fn;
        const char *input;
        int rc;
        const char *res;
    };
    struct Case {
        const char *label;
        std::vector<Ask> asks; // in order, the first one loads the file
    } cases[] = {
        {"ordinary list first; used as loaded, without expansion",
         {{vnmap_is_in_list, "10.0.0.0/30", -1, "R"},
          {vnmap_is_in_list_of_ip, "10.0.0.1", 0, ""},
          {vnmap_is_in_list_of_ip, "10.0.0.0/30", -1, "R"}}},
        {"address list first; expanded for everyone",
         {{vnmap_is_in_list_of_ip, "10.0.0.1", -1, "R"},
          {vnmap_is_in_list, "10.0.0.0/30", 0, ""},
          {vnmap_is_in_list, "10.0.0.3", -1, "R"}}},
    };
    TempDir dir;
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Each case needs a file name of its own: a list stays as first loaded for the whole
        // process, so a shared name would carry the first case's reading into the second.
        std::string subnet = dir.write("subnet" + std::to_string(n++), "10.0.0.0/30\n");
        for (const Ask &a : c.asks) {
            SCOPED_TRACE(a.input);
            expect_answer(call(a.fn, std::string(a.input) + "|" + subnet + "|R"), a.rc, a.res);
        }
    }
}

// The first call settles the list as empty under this name. The file written afterwards does hold
// the word, so the second 0 shows that it is not read again.
TEST(AccesslistCallout, MissingFileStaysEmptyForTheProcess) {
    TempDir dir;
    std::string later = dir.path() + "/later";
    expect_answer(call(vnmap_is_in_list, "alpha|" + later + "|R"), 0, "");
    dir.write("later", "alpha\n");
    expect_answer(call(vnmap_is_in_list, "alpha|" + later + "|R"), 0, "");
    EXPECT_NE(_accesslist_get(later.data(), static_cast<int>(later.size())), nullptr);
}

TEST(AccesslistCallout, FileNameExpandedThroughTheHost) {
    TempDir dir;
    dir.write("blocked.txt", "10.1.2\n");
    // The value ends in "/" because the expansion puts it straight before "blocked.txt", with no
    // separator added.
    varnhost::set_tailor("VARN_TABLE", dir.path() + "/");
    _accesslist_debug = 1;
    Stdout out;
    out.start();
    expect_answer(call(vnmap_is_in_list_of_ip, "10.1.2.3|VARN_TABLE:blocked.txt|BLOCKED"), -1,
                  "BLOCKED");
    std::vector<std::string> lines = lines_of(out.stop());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "accesslist: input: 10.1.2.3 - filename: " + dir.path() +
                            "/blocked.txt - result: BLOCKED");
    std::string expanded = dir.path() + "/blocked.txt";
    EXPECT_NE(_accesslist_get(expanded.data(), static_cast<int>(expanded.size())), nullptr)
        << "the registry key is the expanded name";
}

TEST(AccesslistCallout, ExpansionFailureAnswersZeroSilently) {
    // The stand-in host refuses an expansion longer than its 258-byte body.
    std::string name(300, 'n');
    // Tracing is on so that the empty output means something: a failed expansion does not print
    // even the input line.
    _accesslist_debug = 1;
    Stdout out;
    out.start();
    expect_answer(call(vnmap_is_in_list, "alpha|" + name + "|R"), 0, "");
    EXPECT_EQ(out.stop(), "");
}

// Both files hold the word, so a miss can only come from refusing the name. If the 248-byte name
// were cut to 247 it would reach the list just loaded and match, and the 249-byte name cut to 248
// would reach the second file.
TEST(AccesslistCallout, ExpandedNameOver247BytesRefusedNotCut) {
    TempDir dir;
    std::string base = dir.path() + "/";
    std::string name247 = base + std::string(247 - base.size(), 'n');
    std::string name248 = name247 + "z";
    dir.write(name247.substr(base.size()), "alpha\n");
    dir.write(name248.substr(base.size()), "alpha\n");
    expect_answer(call(vnmap_is_in_list, "alpha|" + name247 + "|R"), -1, "R");
    expect_answer(call(vnmap_is_in_list, "alpha|" + name248 + "|R"), 0, "");
    expect_answer(call(vnmap_is_in_list, "alpha|" + name248 + "x|R"), 0, "");
}

// The result needs room for its NUL, so 1023 characters fit the 1024-byte buffer and 1024 do not.
// A result that does not fit turns a match into the answer 0, with nothing written, instead of
// being shortened.
TEST(AccesslistCallout, ResultCopiedOnlyWhenItFitsTheHostBuffer) {
    TempDir dir;
    std::string words = dir.write("words", "alpha\n");
    std::string fits(VARN_RES_SIZE - 1, 'r');
    std::string too_long(VARN_RES_SIZE, 'r');
    expect_answer(call(vnmap_is_in_list, "alpha|" + words + "|" + fits), -1, fits);
    expect_answer(call(vnmap_is_in_list, "alpha|" + words + "|" + too_long), 0, "");
    _accesslist_debug = 1;
    Stdout out;
    out.start();
    call(vnmap_is_in_list, "alpha|" + words + "|" + too_long);
    std::vector<std::string> lines = lines_of(out.stop());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "accesslist: result of 1024 char does not fit the result buffer of "
                            "1024 bytes");
}

// The entry is 284 bytes long, with its one capital at byte 281, and the miss differs from it in
// the last byte alone. A comparison that gave up folding or comparing earlier would get one of the
// two answers wrong.
TEST(AccesslistCallout, LongEntriesThroughTheCaselessRoutine) {
    TempDir dir;
    std::string entry = std::string(280, 'q') + "Tail";
    std::string words = dir.write("words", entry + "\n");
    std::string lower = std::string(280, 'q') + "tail";
    std::string off_late = std::string(280, 'q') + "tair";
    expect_answer(call(vnmap_is_in_cilist, lower + "|" + words + "|R"), -1, "R");
    expect_answer(call(vnmap_is_in_cilist, off_late + "|" + words + "|R"), 0, "");
}

// Threads released together ask for lists at their first use: one shared
// list and one list per thread.  Every answer must be a match.
TEST(AccesslistCallout, ManyThreadsAtFirstUse) {
    TempDir dir;
    const int threads = 16;
    std::string shared = dir.write("shared", "10.0.0.0/24\n");
    std::string words = dir.write("words", "alpha\n");
    std::vector<std::string> own;
    for (int i = 0; i < threads; i++)
        own.push_back(dir.write("own" + std::to_string(i), "10." + std::to_string(i) + "\n"));
    // The count must equal the number of threads that wait, or none of them would be released.
    pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, threads);
    // The slots start at 0, the answer for no match, so a slot left unwritten fails the check.
    // Thread i writes slots 3i to 3i+2 and no others, which is why the vector needs no lock.
    std::vector<int> answers(static_cast<size_t>(threads) * 3, 0);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++) {
        // `i` is captured by value because the loop goes on changing it while the threads run.
        pool.emplace_back([&, i] {
            std::string ip = "10.0.0." + std::to_string(i);
            pthread_barrier_wait(&barrier);
            answers[static_cast<size_t>(3 * i)] =
                call(vnmap_is_in_list_of_ip, ip + "|" + shared + "|S").rc;
            answers[static_cast<size_t>(3 * i + 1)] =
                call(vnmap_is_in_list_of_ip,
                     "10." + std::to_string(i) + ".7.7|" + own[static_cast<size_t>(i)] + "|O")
                    .rc;
            answers[static_cast<size_t>(3 * i + 2)] =
                call(vnmap_is_in_list, "alpha|" + words + "|A").rc;
        });
    }
    // Joining comes first: the threads use the barrier and `answers` by reference, so neither may
    // be destroyed or read before they have ended.
    for (std::thread &t : pool)
        t.join();
    pthread_barrier_destroy(&barrier);
    for (int i = 0; i < threads * 3; i++) {
        SCOPED_TRACE("answer " + std::to_string(i));
        EXPECT_EQ(answers[static_cast<size_t>(i)], -1);
    }
}

} // namespace
