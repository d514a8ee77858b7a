// The list loader: line splitting, address-list trimming, subnet expansion
// and its refusals, the trace lines, and the files that must not load.
#include <errno.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "accesslist_helpers.h"

using namespace accesslist_test;

namespace {

// What one load left behind: the return code of _accesslist_map, the size it reported and the list
// it filled.
struct Loaded {
    int rc;
    int size;
    accesslist_t *list;
};

Loaded load_file(const std::string &path, int is_ip) {
    accesslist_t *list = new_test_list();
    // No file has a size of -5, so a test that still finds it knows the loader never wrote the
    // size. The tests for the missing file and for the FIFO, directory and device rely on it.
    int size = -5;
    int rc = _accesslist_map(list, path.c_str(), &size, is_ip);
    return Loaded{rc, size, list};
}

// Takes its argument by value and sorts that copy, so the caller's vector keeps its order. Sorting
// both sides makes a comparison independent of the order in which the list hands out its entries.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::string> sorted_entries(const TempDir &dir, const std::string &text, int is_ip) {
    // Each call writes the same file name in the directory of the test, so one TempDir serves a
    // whole table of cases.
    Loaded l = load_file(dir.write("list.txt", text), is_ip);
    // EXPECT and not ASSERT: a wrong code or size is reported and the entries are still compared.
    EXPECT_EQ(l.rc, 0);
    EXPECT_EQ(l.size, static_cast<int>(text.size()));
    return sorted(entries_of(l.list));
}

// "prefix.first" .. "prefix.last".
std::vector<std::string> run(const std::string &prefix, int first, int last) {
    // Sorts as text, as sorted_entries does, so that the results compare directly: run("10.1", 0,
    // 15) goes 10.1.0, 10.1.1, 10.1.10 and on to 10.1.15 before 10.1.2.
    std::vector<std::string> out;
    for (int i = first; i <= last; i++)
        out.push_back(prefix + "." + std::to_string(i));
    return sorted(out);
}

using Entries = std::vector<std::string>;

TEST(AccesslistLoader, PlainListLines) {
    TempDir dir;
    // Texts holding a NUL are built with an explicit length, since the plain constructor would
    // stop at the first NUL. The length also matters for the size check: the five bytes of
    // "a\n\0b\n" are all reported although only the first line is stored.
    struct Case {
        const char *label;
        std::string text;
        Entries want;
    } cases[] = {
        {"CR LF, empty line, blank kept, duplicate, no final line end",
         "abc\r\n\r\n abc\r\nabc\r\nABC",
         {" abc", "ABC", "abc"}},
        {"no subnet expansion in a plain list", "10.0.0.0/24\n", {"10.0.0.0/24"}},
        {"lone CR ends a line", "a\rb", {"a", "b"}},
        {"NUL right after a line end ends the text", std::string("a\n\0b\n", 5), {"a"}},
        {"NUL ending an item acts as a line end", std::string("a\0b", 3), {"a", "b"}},
        {"NUL first", std::string("\0a\n", 3), {}},
        {"empty file", "", {}},
        {"tabs and blanks belong to the item", "a b\t\n", {"a b\t"}},
    };
    // The 0 loads a plain list: only line ends and NULs shape the items, and blanks, tabs, letter
    // case and a subnet notation stay as written. Equal lines are stored once, so "abc" given
    // twice comes back once.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(sorted_entries(dir, c.text, 0), sorted(c.want));
    }
}

TEST(AccesslistLoader, AddressListTrimmingAndSubnets) {
    TempDir dir;
    // The two lengths sit on either side of the limit for an entry: 75 digits plus ".100" make 79
    // characters and are stored, 76 digits make 80 and are refused.
    std::string net75(75, '1'), net76(76, '1');
    // The mask decides which part counts up. From 24 on it is the last octet, from 17 to 23 the
    // third, from 9 to 15 the second, and shorter prefixes are stored instead of single addresses:
    // /20 gives 2^(24-20) = 16 three-part entries, and /16 and /8 give one entry each.
    struct Case {
        const char *label;
        std::string text;
        Entries want;
    } cases[] = {
        {"trailing comment trimmed", "10.1.2.3   # office\n", {"10.1.2.3"}},
        {"dotted prefix", "192.168\n", {"192.168"}},
        {"letters only", "letters\n", {}},
        {"leading zeros as written", "10.0.0.007\n", {"10.0.0.007"}},
        {"ends in a digit: the whole line", "10.1.2.3 room5\n", {"10.1.2.3 room5"}},
        {"leading blank kept", " 10.1.2.3\n", {" 10.1.2.3"}},
        {"/30", "10.0.0.0/30\n", run("10.0.0", 0, 3)},
        {"/30 unaligned start", "10.0.0.5/30\n", run("10.0.0", 5, 8)},
        {"/32", "10.0.0.7/32\n", {"10.0.0.7"}},
        {"/31 with leading zeros", "10.0.0.007/31\n", {"10.0.0.7", "10.0.0.8"}},
        {"/31 empty last octet", "10.0.0./31\n", {"10.0.0.0", "10.0.0.1"}},
        {"empty network part keeps its '.'", ".5/31\n", {".5", ".6"}},
        {"a '/' first is no subnet", "/24\n", {"/24"}},
        {"a '-' means nothing", "10.0.0.1-5\n", {"10.0.0.1-5"}},
        {"/31 trailing words trimmed", "10.0.0.2/31 lab\r\n", {"10.0.0.2", "10.0.0.3"}},
        {"/20 as three-part prefixes", "10.1.0.0/20\n", run("10.1", 0, 15)},
        {"/23 unaligned third octet", "10.1.5.0/23\n", {"10.1.5", "10.1.6"}},
        {"/17", "10.1.0.9/17\n", run("10.1", 0, 127)},
        {"/16 as one two-part prefix", "10.1.0.0/16\n", {"10.1"}},
        {"/15 as two-part prefixes", "10.128.0.0/15\n", {"10.128", "10.129"}},
        {"/9", "10.128.0.0/9\n", run("10", 128, 255)},
        {"/8 as the first part", "10.0.0.0/8\n", {"10"}},
        {"largest number that fits", "10.0.0.2147483647/32\n", {"10.0.0.2147483647"}},
        {"entry of 79 characters", net75 + ".100/32\n", {net75 + ".100"}},
        // Refused items store nothing.
        {"mask below 8", "10.0.0.0/7\n", {}},
        {"mask 0", "10.0.0.0/0\n", {}},
        {"mask above 32", "10.0.0.0/33\n", {}},
        {"negative mask", "10.0.0.0/-24\n", {}},
        {"no mask after trimming", "10.0.0.1/\n", {}},
        {"no '/' in the last part", "10.0/24.5\n", {}},
        {"mask with no digits", "10.0.0.0/x5\n", {}},
        {"no '.'", "1/24\n", {}},
        {"mask below 24 on three parts", "10.1.0/20\n", {}},
        {"mask below 24 on five parts", "10.1.0.0.0/20\n", {}},
        {"network part of 80 bytes", std::string(80, '1') + ".1/32\n", {}},
        {"last octet of 80 bytes", "10.0.0." + std::string(80, '0') + "/32\n", {}},
        {"mask of 80 bytes", "10.0.0.1/" + std::string(78, '0') + "32\n", {}},
        {"entry of 80 characters", net76 + ".100/32\n", {}},
        {"numbers beyond an int", "10.0.0.2147483647/31\n", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(sorted_entries(dir, c.text, 1), sorted(c.want));
    }
}

TEST(AccesslistLoader, LargeSubnetsAndOverlaps) {
    TempDir dir;
    // A /25 counts 128 numbers from the one written, so 250 runs to 250 + 128 - 1 = 377 with no
    // wrap at 255.
    Entries e = sorted_entries(dir, "10.0.0.250/25\n", 1);
    EXPECT_EQ(e, run("10.0.0", 250, 377)) << "numbers above 255 are generated as written";
    // The /24 already stores 0 to 255, and the /25 would store 128 to 255 again. Comparing whole
    // vectors also shows that no duplicate came in.
    e = sorted_entries(dir, "10.0.0.0/24\n10.0.0.128/25\n", 1);
    EXPECT_EQ(e, run("10.0.0", 0, 255)) << "the overlapping /25 adds nothing";
}

// A refused subnet loads without an error and stores nothing, so the level 2 trace line is the one
// place where the reason shows.
TEST(AccesslistLoader, SkippedSubnetsSayWhyAtLevel2) {
    TempDir dir;
    struct Case {
        std::string text;
        std::string why;
    } cases[] = {
        {"10.0.0.0/7", "mask below 8"},
        {"10.0.0.0/33", "mask above 32"},
        {"10.0.0.0/-24", "negative mask"},
        {"10.0.0.1/ x", "no mask"},
        {"10.0/24.5", "no mask"},
        {"1/24", "no network part"},
        {"10.1.0/20", "mask below 24 needs an address of four parts"},
        {std::string(80, '1') + ".1/32", "part too long"},
        {std::string(76, '1') + ".100/32", "entry too long"},
        {"10.0.0.2147483647/31", "number out of range"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string trimmed = c.text == "10.0.0.1/ x" ? "10.0.0.1" : c.text;
        for (int level : {1, 2}) {
            // The level is global state read during the load, so it has to be set before load_file
            // runs.
            _accesslist_debug = level;
            Stdout out;
            out.start();
            load_file(dir.write("list.txt", c.text + "\n"), 1);
            EXPECT_EQ(out.stop(),
                      level < 2 ? ""
                                : "accesslist: skipping subnet " + trimmed + ": " + c.why + "\n");
        }
    }
}

TEST(AccesslistLoader, SubnetTraceAtLevels2And3) {
    TempDir dir;
    // The IP address and limit lines show the item's text from their byte
    // onwards, to the end of the item.
    std::string path = dir.write("list.txt", "10.0.0.0/30\n10.9.9.9\n");
    // One line for each stored entry, printed while the subnet is expanded and therefore ahead of
    // the summary with its bounds.
    std::string stores = "accesslist: storing 10.0.0.0\n"
                         "accesslist: storing 10.0.0.1\n"
                         "accesslist: storing 10.0.0.2\n"
                         "accesslist: storing 10.0.0.3\n";
    // The last line belongs to the second item of the file, a plain address, which is stored once
    // the subnet is done.
    std::string summary = "accesslist: subneted address -----\n"
                          "accesslist:   IP address : 10.0.0.0/30 (11 char)\n"
                          "accesslist:   lower bound: 10.0.0.0\n"
                          "accesslist:   upper bound: 10.0.0.3\n"
                          "accesslist: storing 10.9.9.9\n";
    // The count in brackets measures the part alone while the text runs on to the end of the item:
    // the last octet "0" is 1 char, though "0/30" is shown.
    std::string limits = "accesslist:   right limit: 30 (2 char)\n"
                         "accesslist:   left limit: 0/30 (1 char)\n";
    // Each level adds to the one below: nothing at 1, the stores and summary at 2, and at 3 the
    // limit lines as well, which come first because the item is split before it is expanded.
    struct Case {
        int level;
        std::string want;
    } cases[] = {{1, ""}, {2, stores + summary}, {3, limits + stores + summary}};
    for (const Case &c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level));
        _accesslist_debug = c.level;
        Stdout out;
        out.start();
        load_file(path, 1);
        EXPECT_EQ(out.stop(), c.want);
    }
}

TEST(AccesslistLoader, EveryFirstSlashOfTheLastPartPrintsARightLimit) {
    TempDir dir;
    _accesslist_debug = 3;
    Stdout out;
    out.start();
    // The last part is "1/2/31". It is read from its end, so the '/' before 31 is met first and
    // the one before 2 last, and the last one met sets where the mask begins.
    Loaded l = load_file(dir.write("list.txt", "10.0.0.1/2/31"), 1);
    EXPECT_EQ(out.stop(), "accesslist:   right limit: 31 (2 char)\n"
                          "accesslist:   right limit: 2/31 (4 char)\n"
                          "accesslist:   left limit: 1/2/31 (1 char)\n"
                          "accesslist: skipping subnet 10.0.0.1/2/31: mask below 8\n")
        << "the first '/' splits, so the mask reads as 2";
    EXPECT_TRUE(entries_of(l.list).empty());
}

// Regression: each '/' of a subnet item printed the rest of the list text,
// so the trace of one long line grew with the square of its length.  Each
// shown text now stops at the end of its item and at 80 bytes.
TEST(AccesslistLoader, Level3TraceOfALongSubnetLineIsNotQuadratic) {
    TempDir dir;
    // The address takes bytes 0 to 7, the slashes start at byte 8, and the item is 20010 bytes
    // long.
    const std::string item = "10.0.0.1" + std::string(20000, '/') + "31";
    std::string rest;
    for (int i = 0; i < 20000; i++)
        rest += "10.9." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\n";
    std::string path = dir.write("list.txt", item + "\n10.0.0.0/30 trailing words\n" + rest);
    std::string want;
    // Builds the expected lines from the last '/' to the first, the order in which the loader
    // prints them. Stopping above 7 takes in the first '/' at byte 8.
    for (int i = static_cast<int>(item.size()) - 1; i > 7; i--) {
        if (item[static_cast<size_t>(i)] != '/')
            continue;
        // The text is cut at 80 bytes but the count is not: the first '/' reports 20001 char.
        std::string after = item.substr(static_cast<size_t>(i) + 1);
        want += "accesslist:   right limit: " + after.substr(0, 80) + " (" +
                std::to_string(after.size()) + " char)\n";
    }
    // The cut at 80 bytes includes the octet itself, hence "1" and 79 slashes.
    want += "accesslist:   left limit: 1" + std::string(79, '/') + " (1 char)\n";
    // The line for a skipped subnet shows its item in full, without the cut at 80 bytes.
    want += "accesslist: skipping subnet " + item + ": part too long\n";
    want += "accesslist:   right limit: 30 trailing words (2 char)\n"
            "accesslist:   left limit: 0/30 trailing words (1 char)\n";
    _accesslist_debug = 3;
    Stdout out;
    out.start();
    load_file(path, 1);
    std::string got = out.stop();
    // Only the start is compared exactly; the stores and the summary of the /30 and the lines for
    // the plain addresses follow it.
    std::string head = got.substr(0, want.size());
    EXPECT_EQ(head, want);
    EXPECT_NE(got.find("accesslist:   IP address : 10.0.0.0/30 trailing words (11 char)\n"),
              std::string::npos)
        << "the IP address line shows its item alone";
    // Allows about 120 bytes for each '/' and three times the remaining text for its store lines.
    // Repeating the remaining text at each '/' would take over 3.6 billion bytes, 20000 times at
    // least 180000.
    EXPECT_LT(got.size(), 20000u * 120 + rest.size() * 3) << "the trace grows with the list";
}

TEST(AccesslistLoader, TraceStopsAtTheEndOfTextOnAPageBoundary) {
    // The text ends on the last byte of a page followed by an inaccessible
    // one, with no NUL after it: every trace line must stop at the end.
    long page = sysconf(_SC_PAGESIZE);
    char *pages =
        static_cast<char *>(mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(pages + page, static_cast<size_t>(page), PROT_NONE), 0);
    const std::string text = "x\n10.0.0.0/31";
    // Puts the last byte of the text at the last readable address. Reading one byte further faults
    // and ends the test program, so an overrun cannot pass unnoticed.
    char *start = pages + page - text.size();
    memcpy(start, text.data(), text.size());

    _accesslist_debug = 3;
    accesslist_t *list = new_test_list();
    Stdout out;
    out.start();
    // Calls the scan directly, since the placement of the text in memory is the point here and a
    // load from a file would not keep it. The line "x" holds no digit and prints nothing at this
    // level.
    _accesslist_scan(list, start, static_cast<int>(text.size()), 1);
    EXPECT_EQ(out.stop(), "accesslist:   right limit: 31 (2 char)\n"
                          "accesslist:   left limit: 0/31 (1 char)\n"
                          "accesslist: storing 10.0.0.0\n"
                          "accesslist: storing 10.0.0.1\n"
                          "accesslist: subneted address -----\n"
                          "accesslist:   IP address : 10.0.0.0/31 (11 char)\n"
                          "accesslist:   lower bound: 10.0.0.0\n"
                          "accesslist:   upper bound: 10.0.0.1\n");
    munmap(pages, static_cast<size_t>(2 * page));
}

TEST(AccesslistLoader, MissingFileLeavesSizeAndListAlone) {
    TempDir dir;
    Loaded l = load_file(dir.path() + "/absent.txt", 1);
    // The return code is the errno value of the failure, and the list stays usable and empty.
    EXPECT_EQ(l.rc, ENOENT);
    EXPECT_EQ(l.size, -5);
    EXPECT_TRUE(entries_of(l.list).empty());
}

TEST(AccesslistLoader, EntriesAreAddedToWhatTheListHolds) {
    TempDir dir;
    accesslist_t *list = new_test_list();
    // The 4 is the length of "kept". The file names it again, so the result shows both that
    // earlier entries survive a load and that a load does not duplicate them.
    _accesslist_store(list, "kept", 4);
    int size = 0;
    EXPECT_EQ(_accesslist_map(list, dir.write("l.txt", "new\nkept\n").c_str(), &size, 0), 0);
    EXPECT_EQ(sorted(entries_of(list)), (Entries{"kept", "new"}));
}

// Regression: a FIFO named as a list file must not hold the calling thread
// in open() waiting for a writer, and nothing but a regular file loads.
TEST(AccesslistLoader, FifoDirectoryAndDeviceDoNotBlockAndLoadNothing) {
    TempDir dir;
    std::string fifo = dir.path() + "/fifo";
    // Nothing ever opens the FIFO for writing, so a blocking open would hang the test here instead
    // of failing an expectation.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {fifo, dir.path(), std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        Loaded l = load_file(path, 0);
        // Any nonzero code will do, as the three kinds need not fail with the same one.
        EXPECT_NE(l.rc, 0);
        EXPECT_EQ(l.size, -5) << "size is written for a regular file only";
        EXPECT_TRUE(entries_of(l.list).empty());
    }
}

} // namespace
