// What the administrator is told, once, when a list cannot serve a rule as
// written: a file that gives no entries, address items that are skipped or
// can never match, a list asked by the other kind of callout.  Every answer
// stays what it was without the line.
#include <sys/stat.h>

#include "accesslist_helpers.h"
#include "varn_stand_in.h"

using namespace accesslist_test;

namespace {

class AccesslistWarnings : public testing::Test {
  protected:
    // Recording is switched on first and then emptied, so a test starts without lines from earlier
    // set-up. The level holds the warning bit alone.
    void SetUp() override {
        vnlog_level = VARN_LOG_WARNING_BIT;
        varnhost::record(true);
        varnhost::clear_recorded();
    }
    void TearDown() override { varnhost::record(false); }
    // Picks the event-log lines of exactly this level, in the order they were logged; warnings go
    // to a log of their own and are read by the function below.
    static std::vector<std::string> events(int level) {
        std::vector<std::string> out;
        for (const varnhost::Line &l : varnhost::recorded())
            if (l.log == varnhost::Log::event && l.level == level)
                out.push_back(l.text);
        return out;
    }
    static std::vector<std::string> warnings() {
        return varnhost::recorded_texts(varnhost::Log::warning);
    }
    TempDir dir;
};

using Lines = std::vector<std::string>;

// A list file that gives no entries is logged at its first load only, by
// callouts and dumps alike; the answer stays 0.
TEST_F(AccesslistWarnings, ListFileThatCannotBeLoadedIsLoggedOnceAtLevel4) {
    // A blocking open of a FIFO for reading waits until a writer comes, and none does here. A
    // loader that opened it that way before looking at the file type would hang this test instead
    // of failing it.
    std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string missing = dir.path() + "/nonexist.txt";
    struct Case {
        std::string path;
        std::string line;
    } cases[] = {
        {missing, "accesslist: list file " + missing +
                      " cannot be opened: No such file or directory; the list stays empty"},
        {dir.path(),
         "accesslist: list file " + dir.path() + " is not a regular file; the list stays empty"},
        {fifo, "accesslist: list file " + fifo + " is not a regular file; the list stays empty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        varnhost::clear_recorded();
        // Three calls and one expected line: the failed load still leaves a list behind, empty and
        // registered, which the second and third call use without trying the file again.
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(call(vnmap_is_in_list, "a|" + c.path + "|X").rc, 0);
        EXPECT_EQ(events(4), Lines{c.line});
    }
}

TEST_F(AccesslistWarnings, DumpOfAMissingFileIsLoggedAtItsFirstLoadOnly) {
    std::string missing = dir.path() + "/gone.txt";
    Stdout out;
    out.start();
    dump_accesslist(missing.data(), static_cast<int>(missing.size()));
    dump_accesslist(missing.data(), static_cast<int>(missing.size()));
    // Both dumps print the bucket headers, so the file that is missing shows in the log and not in
    // the output.
    EXPECT_EQ(out.stop(), empty_dump() + empty_dump());
    EXPECT_EQ(events(4), Lines{"accesslist: list file " + missing +
                               " cannot be opened: No such file or directory; the list stays "
                               "empty"});
}

TEST_F(AccesslistWarnings, SkippedAndNeverMatchingAddressItemsOneWarningPerFile) {
    std::string list = dir.write("blocked.txt", "# blocked ranges\n"
                                                "10.1.2.3\n"
                                                "10.64.20.0/20\n"
                                                "10.1.2.4 room5\n"
                                                "10.0.0.0/7\n"
                                                "192.0.2.0/24 office\n");
    struct Case {
        const char *input;
        int rc;
    } cases[] = {
        {"10.1.2.3", -1}, {"10.64.21.9", -1}, {"10.1.2.4", 0}, {"192.0.2.9", -1}, {"10.0.0.1", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(call(vnmap_is_in_list_of_ip, std::string(c.input) + "|" + list + "|B").rc, c.rc);
    }
    EXPECT_EQ(warnings(), Lines{"accesslist: list file " + list +
                                ": 3 address items skipped or never matching; the first, line 3: "
                                "10.64.20.0/20 (covers 10.64.20.0 to 10.64.35.255, not the aligned "
                                "block 10.64.16.0/20)"})
        << "the heading has no digit; 192.0.2.0/24 office is a sound subnet";
}

TEST_F(AccesslistWarnings, AddressItemsAreNotWarnedAboutWithTheWarningBitClear) {
    // Has to come before the first call, since the items are examined when the file is loaded.
    vnlog_level = 0;
    std::string list = dir.write("blocked.txt", "10.0.0.0/7\n10.1.2.3\n");
    EXPECT_EQ(call(vnmap_is_in_list_of_ip, "10.1.2.3|" + list + "|B").rc, -1);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(AccesslistWarnings, RelayedListWarnsAtTheFirstLoadOfEachName) {
    std::string list = dir.write("relayed_ip.txt", "10.0.0.0/33\n127.0.0.1\n");
    setenv("RELAYED_IP", list.c_str(), 1);
    // The dump itself is of no interest here; capturing it keeps it out of the test's own output.
    Stdout out;
    out.start();
    dump_relayed_ip();
    dump_relayed_ip();
    out.stop();
    // The variable belongs to the process, so it is removed before the check, which may end the
    // test.
    unsetenv("RELAYED_IP");
    EXPECT_EQ(warnings(), Lines{"accesslist: list file " + list +
                                ": 1 address items skipped or never matching; the first, line "
                                "1: 10.0.0.0/33 (mask above 32)"});
}

TEST_F(AccesslistWarnings, ListAskedByTheOtherKindOfCalloutWarnsOncePerList) {
    std::string plain = dir.write("plain.txt", "10.1.2\n10.0.0.0/30\n");
    std::string address = dir.write("address.txt", "10.0.0.0/30\n");
    // The first callout to name a file fixes how it is loaded: this one as a plain list, the next
    // one as an address list.
    EXPECT_EQ(call(vnmap_is_in_list, "10.1.2|" + plain + "|P").rc, -1);
    EXPECT_EQ(call(vnmap_is_in_list_of_ip, "10.0.0.1|" + address + "|A").rc, -1);
    // Leaves just the lines that the mismatched calls below cause.
    varnhost::clear_recorded();
    for (int i = 0; i < 2; i++) {
        // Still a hit, because the address callout asks the prefix 10.1.2, and that is an entry as
        // written.
        EXPECT_EQ(call(vnmap_is_in_list_of_ip, "10.1.2.3|" + plain + "|P").rc, -1);
        EXPECT_EQ(call(vnmap_is_in_list_of_ip, "10.0.0.1|" + plain + "|P").rc, 0)
            << "the subnet stays unexpanded";
        EXPECT_EQ(call(vnmap_is_in_cilist, "10.0.0.1|" + address + "|A").rc, -1);
        // Gives no line of its own: the list has already been reported for vnmap_is_in_cilist, and
        // the limit is one per list, not one per routine.
        EXPECT_EQ(call(vnmap_is_in_list, "10.0.0.1|" + address + "|A").rc, -1);
    }
    EXPECT_EQ(warnings(),
              (Lines{"accesslist: list file " + plain +
                         " was first loaded as a plain list; vnmap_is_in_list_of_ip uses it as "
                         "loaded",
                     "accesslist: list file " + address +
                         " was first loaded as an address list; vnmap_is_in_cilist uses it as "
                         "loaded"}));
}

} // namespace
