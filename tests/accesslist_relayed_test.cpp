// The dump entry points: the relayed-address list's name rules, reloads,
// warning and trace level, and dump_accesslist.
#include <pthread.h>
#include <stdlib.h>

#include <thread>

#include "accesslist_helpers.h"
#include "varn_stand_in.h"

using namespace accesslist_test;

namespace {

// Compared whole with the recorded warning texts, so a change to the host's wording must be made
// here too.
const char kWarning[] = "VARN_TABLE not configured in varn_tailor";

// The dump of a list holding `entries`, stored in that order.
std::string dump_of(const std::vector<std::string> &entries) {
    // The hash indexes this vector with no range check, so it has to lie in 0..136. A different
    // bucket count in the list code must be changed here and in the loop below.
    std::vector<std::vector<std::string>> buckets(137);
    // Appending keeps the order given within a bucket, so callers must name colliding entries in
    // the order the file stores them.
    for (const std::string &e : entries)
        buckets[static_cast<size_t>(_accesslist_hash(e.data(), static_cast<int>(e.size())))]
            .push_back(e);
    std::string out;
    // Empty buckets get their header too, so a dump of no entries is still 137 lines and differs
    // from no output at all.
    for (int n = 0; n < 137; n++) {
        out += "Bucket " + std::to_string(n) + " -----\n";
        for (const std::string &e : buckets[static_cast<size_t>(n)])
            out += "  " + e + "\n";
    }
    return out;
}

std::string dump_relayed() {
    Stdout out;
    out.start();
    dump_relayed_ip();
    return out.stop();
}

// The length is separate from the name so that a case can pass one that doesn't match, such as -1
// or only the leading bytes.
std::string dump_file(const std::string &name, int len) {
    Stdout out;
    out.start();
    dump_accesslist(name.data(), len);
    return out.stop();
}

class AccesslistRelayed : public testing::Test {
  protected:
    // Environment variables, the tailor value and the log level belong to the whole process.
    // Without this reset, a RELAYED_IP left by one test would decide which file the next one
    // loads.
    void SetUp() override {
        unsetenv("RELAYED_IP");
        unsetenv("VARNMAP_DEBUG");
        unsetenv("ACCESSLIST_DEBUG");
        varnhost::unset_tailor("VARN_TABLE");
        vnlog_level = VARN_LOG_WARNING_BIT;
        varnhost::record(true);
        varnhost::clear_recorded();
    }
    std::vector<std::string> warnings() { return varnhost::recorded_texts(varnhost::Log::warning); }
    TempDir dir;
};

TEST_F(AccesslistRelayed, RelayedIpNamesTheFileAndTheTailorIsNotAsked) {
    setenv("RELAYED_IP", dir.write("mine.txt", "10.0.0.0/31\n192.168\n").c_str(), 1);
    EXPECT_EQ(dump_relayed(), dump_of({"10.0.0.0", "10.0.0.1", "192.168"}))
        << "loaded as an address list: the subnet is expanded";
    EXPECT_TRUE(warnings().empty());
    // Looked up under the very name just loaded, so a null answer can't come from a different
    // spelling of the path.
    std::string name = dir.path() + "/mine.txt";
    EXPECT_EQ(_accesslist_get(name.data(), static_cast<int>(name.size())), nullptr)
        << "the relayed list stays outside the registry";
}

TEST_F(AccesslistRelayed, EmptyRelayedIpLoadsNothing) {
    varnhost::set_tailor("VARN_TABLE", dir.path() + "/");
    // A loadable file waits under the tailor value, so an empty dump shows that the tailor value
    // was not used.
    dir.write("relayed_ip.txt", "10.0.0.1\n");
    setenv("RELAYED_IP", "", 1);
    EXPECT_EQ(dump_relayed(), empty_dump());
    EXPECT_TRUE(warnings().empty());
}

TEST_F(AccesslistRelayed, TailorValueIsJoinedToTheFileNameDirectly) {
    dir.write("relayed_ip.txt", "10.0.0.1\n");
    dir.write("prerelayed_ip.txt", "10.0.0.2\n");
    struct Case {
        std::string value;
        std::vector<std::string> want;
    } cases[] = {
        {dir.path() + "/", {"10.0.0.1"}},
        {dir.path() + "/pre", {"10.0.0.2"}},
        {dir.path(), {}},
    };
    // No separator is added: a value ending in "/pre" gives prerelayed_ip.txt inside the
    // directory, while the bare directory path gives a name beside the directory, where no file
    // exists.
    for (const Case &c : cases) {
        SCOPED_TRACE("VARN_TABLE=" + c.value);
        varnhost::set_tailor("VARN_TABLE", c.value);
        EXPECT_EQ(dump_relayed(), dump_of(c.want));
        // Checked for the missing file as well: the name is recorded even when nothing could be
        // loaded from it.
        EXPECT_STREQ(_relay_accesslist.file, (c.value + "relayed_ip.txt").c_str());
    }
    EXPECT_TRUE(warnings().empty());
}

TEST_F(AccesslistRelayed, WarningOnlyWhenTheHostEnablesIt) {
    struct Case {
        int level;
        std::vector<std::string> want;
    } cases[] = {
        {VARN_LOG_WARNING_BIT, {kWarning}},
        {0, {}},
        {~VARN_LOG_WARNING_BIT, {}},
    };
    // The complement sets every bit except the warning one, so its case shows that this single bit
    // decides and not merely a nonzero level.
    for (const Case &c : cases) {
        SCOPED_TRACE("vnlog_level " + std::to_string(c.level));
        varnhost::clear_recorded();
        vnlog_level = c.level;
        // With no name set nothing is loaded and the list prints as it stands, so this expects a
        // relayed list that is empty when the test begins.
        EXPECT_EQ(dump_relayed(), empty_dump());
        EXPECT_EQ(warnings(), c.want);
    }
}

TEST_F(AccesslistRelayed, NoNameAfterALoadPrintsTheEarlierContents) {
    setenv("RELAYED_IP", dir.write("r.txt", "10.9.9.9\n").c_str(), 1);
    std::string first = dump_relayed();
    EXPECT_EQ(first, dump_of({"10.9.9.9"}));
    unsetenv("RELAYED_IP");
    // Having no name is not the same as naming a missing file: here the list is left alone,
    // whereas a named file that is gone empties it.
    EXPECT_EQ(dump_relayed(), first);
    EXPECT_EQ(warnings(), std::vector<std::string>{kWarning});
}

TEST_F(AccesslistRelayed, EachCallReloadsTheFile) {
    std::string path = dir.write("r.txt", "10.0.0.0/31\n");
    setenv("RELAYED_IP", path.c_str(), 1);
    EXPECT_EQ(dump_relayed(), dump_of({"10.0.0.0", "10.0.0.1"}));
    dir.write("r.txt", "10.0.0.2\n10.0.0.3\n");
    EXPECT_EQ(dump_relayed(), dump_of({"10.0.0.2", "10.0.0.3"}));
    unlink(path.c_str());
    EXPECT_EQ(dump_relayed(), empty_dump()) << "a file that went away reloads empty";
}

TEST_F(AccesslistRelayed, TraceLevelFromTheEnvironment) {
    // A missing file stores no entries, so no storing lines mix with the dump in the cases that
    // raise the level to 2 or more.
    setenv("RELAYED_IP", (dir.path() + "/absent").c_str(), 1);
    // VARNMAP_DEBUG wins whenever it is set, even as "0" or "x", which both give 0.
    // ACCESSLIST_DEBUG counts only without it, and with neither the level stays as it was. A
    // number too large for an int stops at 2147483647, and leading zeros don't matter however many
    // there are.
    struct Case {
        const char *varnmap_debug;
        const char *accesslist_debug;
        int before, after;
    } cases[] = {
        {nullptr, nullptr, 5, 5},
        {"0", "2", 4, 0},
        {nullptr, "2", 4, 2},
        {"3", nullptr, 4, 3},
        {"x", "2", 4, 0},
        {"-1", "2", 4, -1},
        {"99999999999", nullptr, 4, 2147483647},
        {"0000000000000000000000000000000000000000000000000000000000000000000003", nullptr, 4, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("VARNMAP_DEBUG=") + (c.varnmap_debug ? c.varnmap_debug : "unset") +
                     " ACCESSLIST_DEBUG=" + (c.accesslist_debug ? c.accesslist_debug : "unset"));
        unsetenv("VARNMAP_DEBUG");
        unsetenv("ACCESSLIST_DEBUG");
        if (c.varnmap_debug != nullptr)
            setenv("VARNMAP_DEBUG", c.varnmap_debug, 1);
        if (c.accesslist_debug != nullptr)
            setenv("ACCESSLIST_DEBUG", c.accesslist_debug, 1);
        _accesslist_debug = c.before;
        EXPECT_EQ(dump_relayed(), empty_dump());
        EXPECT_EQ(_accesslist_debug.load(), c.after);
    }
}

TEST_F(AccesslistRelayed, StoringLinesFollowTheNewLevel) {
    setenv("RELAYED_IP", dir.write("r.txt", "10.0.0.1\n").c_str(), 1);
    setenv("ACCESSLIST_DEBUG", "2", 1);
    // The storing line comes from the same call that reads the variable, so the level has to be
    // set before the file is loaded.
    EXPECT_EQ(dump_relayed(), "accesslist: storing 10.0.0.1\n" + dump_of({"10.0.0.1"}));
}

TEST_F(AccesslistRelayed, NamesTooLongForTheFieldAreRefusedNotCut) {
    std::string base = dir.path() + "/";
    // RELAYED_IP: 247 bytes load, 248 bytes (a real file too) do not.
    std::string name247 = base + std::string(247 - base.size(), 'r');
    dir.write(name247.substr(base.size()), "10.0.0.1\n");
    dir.write(name247.substr(base.size()) + "x", "10.0.0.2\n");
    setenv("RELAYED_IP", name247.c_str(), 1);
    EXPECT_EQ(dump_relayed(), dump_of({"10.0.0.1"}));
    setenv("RELAYED_IP", (name247 + "x").c_str(), 1);
    setenv("ACCESSLIST_DEBUG", "1", 1);
    EXPECT_EQ(dump_relayed(),
              "accesslist: relayed-address list name longer than 247 bytes, not loaded\n" +
                  empty_dump());
    unsetenv("ACCESSLIST_DEBUG");
    // With both variables unset a call keeps the current level, so the 1 set above would last and
    // add the refusal line to the dumps below.
    _accesslist_debug = 0;

    // VARN_TABLE: 233 bytes plus relayed_ip.txt fit, 234 do not.
    unsetenv("RELAYED_IP");
    // relayed_ip.txt has 14 bytes, and 233 + 14 = 247, the longest name accepted.
    std::string value233 = base + std::string(233 - base.size(), 'p');
    dir.write(value233.substr(base.size()) + "relayed_ip.txt", "10.0.0.3\n");
    // This is the file that the 234-byte value names, so the empty dump below comes from the
    // length and not from a missing file.
    dir.write(value233.substr(base.size()) + "prelayed_ip.txt", "10.0.0.4\n");
    varnhost::set_tailor("VARN_TABLE", value233);
    EXPECT_EQ(dump_relayed(), dump_of({"10.0.0.3"}));
    varnhost::set_tailor("VARN_TABLE", value233 + "p");
    EXPECT_EQ(dump_relayed(), empty_dump());
    EXPECT_TRUE(warnings().empty());
}

TEST_F(AccesslistRelayed, DumpAccesslistLoadsAPlainListEveryCall) {
    std::string name = dir.write("plain.txt", "10.0.0.0/30\nabc\n");
    // The subnet stays one entry as written, unlike in the relayed list, where a subnet is
    // expanded into its addresses.
    EXPECT_EQ(dump_file(name, static_cast<int>(name.size())), dump_of({"10.0.0.0/30", "abc"}));
    accesslist_t *first = _accesslist_get(name.data(), static_cast<int>(name.size()));
    ASSERT_NE(first, nullptr);
    dir.write("plain.txt", "xyz\n");
    EXPECT_EQ(dump_file(name, static_cast<int>(name.size())), dump_of({"xyz"}));
    accesslist_t *second = _accesslist_get(name.data(), static_cast<int>(name.size()));
    EXPECT_NE(second, first) << "a further list is registered and shadows the first";
    // Reading through the old pointer also needs the first list to outlive the second load.
    EXPECT_EQ(entries_of(first).size(), 2u) << "the first list keeps what it loaded";
}

TEST_F(AccesslistRelayed, DumpAccesslistRefusesWhatNoListCanHold) {
    std::string base = dir.path() + "/";
    std::string name248 = base + std::string(248 - base.size(), 'n');
    dir.write(name248.substr(base.size()), "abc\n");
    // The name cut to 247 bytes exists as well, so a cut name would print abc instead of nothing.
    dir.write(name248.substr(base.size(), 247 - base.size()), "abc\n");
    EXPECT_EQ(dump_file(name248, 248), "") << "no list: nothing printed";
    EXPECT_EQ(dump_file(name248, -1), "");
    // The 7 counts the bytes of "/absent". A missing file still gets a list, printed as bare
    // bucket headers, while a refused name prints nothing.
    EXPECT_EQ(dump_file(dir.path() + "/absent", static_cast<int>(dir.path().size()) + 7),
              empty_dump());
    std::string named = dir.write("short", "abc\n");
    EXPECT_EQ(dump_file(named + "-ignored", static_cast<int>(named.size())), dump_of({"abc"}))
        << "only filename_len bytes name the file";
}

} // namespace

namespace {

// Threads released together dump the relayed list, dump a plain list and
// ask a membership routine at once: dumps serialise on their own, and the
// trace level they rewrite is read by the callouts without a race.
TEST_F(AccesslistRelayed, DumpsBesideCalloutsAcrossThreads) {
    setenv("RELAYED_IP", dir.write("r.txt", "10.0.0.0/30\n").c_str(), 1);
    // Level 0 keeps storing lines out of the captured text, and having the variable set makes each
    // relayed dump write the level while other threads read it.
    setenv("VARNMAP_DEBUG", "0", 1);
    std::string plain = dir.write("plain.txt", "alpha\n");
    // A multiple of three, so each of the three roles gets four threads and the counts below come
    // out exact.
    const int threads = 12;
    pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, threads);
    // Sized before the threads start; each asking thread writes only its own element, so no lock
    // is needed.
    std::vector<int> answers(threads, 0);
    std::vector<std::thread> pool;
    Stdout out;
    out.start();
    for (int i = 0; i < threads; i++) {
        // The index is captured by value because the loop changes it while threads run; the rest
        // is shared by reference and must outlive the joins.
        pool.emplace_back([&, i] {
            pthread_barrier_wait(&barrier);
            if (i % 3 == 0)
                dump_relayed_ip();
            else if (i % 3 == 1)
                dump_accesslist(plain.data(), static_cast<int>(plain.size()));
            else
                answers[static_cast<size_t>(i)] =
                    call(vnmap_is_in_list, "alpha|" + plain + "|A").rc;
        });
    }
    // Joining comes first because the threads use the barrier and print into the capture until
    // they end.
    for (std::thread &t : pool)
        t.join();
    pthread_barrier_destroy(&barrier);
    std::string text = out.stop();
    for (int i = 2; i < threads; i += 3)
        EXPECT_EQ(answers[static_cast<size_t>(i)], -1);
    std::vector<std::string> lines = lines_of(text);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "  10.0.0.3"), threads / 3);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "  alpha"), threads / 3);
}

} // namespace
