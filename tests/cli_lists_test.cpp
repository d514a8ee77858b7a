// varnmap query and varnmap config: the built command run as a child, on
// lists and tailor files of a temporary directory; standard output, error
// and status compared whole.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

using support::Command;
using support::Outcome;

class CliLists : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.write("blocked.txt", "10.1.2.3\nspam.example\n198.51.100\nAlice@Example.org\n"
                                  "203.0.113.8/30\n");
        // Points VARN_TABLE and VARN_TMP at the temporary directory, with the trailing slash, so
        // VARN_TABLE:blocked.txt resolves to the file written above.
        tailor_ = dir_.write("tailor",
                             "VARN_TABLE=" + dir_.slash() + "\nVARN_TMP=" + dir_.slash() + "\n");
    }

    // Puts the tailor option in front of the arguments, ahead of the subcommand. args is a copy,
    // so the tables of cases stay unchanged.
    Outcome run(std::vector<std::string> args, const std::string &input = "") const {
        args.insert(args.begin(), {"--tailor", tailor_});
        Command c;
        c.args = args;
        c.input = input;
        return support::run_varnmap(c);
    }

    support::TempDir dir_{"varnmap-lists"};
    std::string tailor_;
};

// The exit status tells whether a key was found: 0 with at least one hit, 1 with none. Misses are
// left out unless --all is given, which prints them with a dash.
TEST_F(CliLists, QueryPrintsEachHitOnceLoaded) {
    const std::string list = "VARN_TABLE:blocked.txt";
    struct Case {
        const char *label;
        std::vector<std::string> args;
        // input is what the child reads on standard input, used when no key or a single dash
        // stands on the command line. A CR before the line end is dropped, an empty line is a key
        // of its own and gives " -", and a last line without a newline still counts.
        std::string input, out;
        int status;
    };
    const Case cases[] = {
        {"exact", {"query", list, "spam.example", "SPAM.example"}, "", "spam.example FOUND\n", 0},
        {"all", {"query", list, "--all", "spam.example", "x"}, "", "spam.example FOUND\nx -\n", 0},
        {"ignoring case",
         {"query", list, "--ci", "alice@example.org"},
         "",
         "alice@example.org FOUND\n",
         0},
        {"address, prefix and subnet",
         {"query", list, "--address", "--result", "BLOCKED", "198.51.100.7", "203.0.113.10",
          "203.0.113.12", "10.1.2.30"},
         "",
         "198.51.100.7 BLOCKED\n203.0.113.10 BLOCKED\n",
         0},
        {"none found", {"query", list, "nobody"}, "", "", 1},
        {"keys from standard input",
         {"query", list, "--all"},
         "spam.example\r\nnobody\n\n",
         "spam.example FOUND\nnobody -\n -\n",
         0},
        {"dash", {"query", list, "-"}, "spam.example", "spam.example FOUND\n", 0},
        {"keys with the separators",
         {"query", list, "--all", "a|b;c", "spam.example|x", "spam.example"},
         "",
         "a|b;c -\nspam.example|x -\nspam.example FOUND\n",
         0},
        {"result with a bar",
         {"query", list, "--result", "A|B", "10.1.2.3"},
         "",
         "10.1.2.3 A|B\n",
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Outcome r = run(c.args, c.input);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        // Even a miss leaves standard error empty, so text there means a real failure.
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(CliLists, QueryOfAListThatCannotBeReadIsAnError) {
    // A directory can be opened for reading but not read, so this case takes another error path
    // than the missing file.
    ASSERT_EQ(mkdir(dir_.file("dir.txt").c_str(), 0700), 0);
    struct Case {
        const char *label;
        std::string list, err;
    };
    const Case cases[] = {
        {"missing", "VARN_TABLE:nonexist.txt",
         "varnmap: cannot read list " + dir_.file("nonexist.txt") +
             ": No such file or directory\n"},
        {"a directory", "VARN_TABLE:dir.txt",
         "varnmap: cannot read list " + dir_.file("dir.txt") + ": Is a directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Outcome r = run({"query", c.list, "x"});
        // The same status as for a query without hits; a script has to look at standard error to
        // tell the two apart.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(CliLists, ConfigShowsEachSettingAndWhereItCameFrom) {
    std::string events = dir_.file("event.log");
    // The command runs under the same effective user as the test, so this is the name it should
    // report as itself and as the owner.
    const std::string self = getpwuid(geteuid())->pw_name;
    // VARN_TMP is left out on purpose of the comparison: its value then comes from XDG_RUNTIME_DIR
    // and is marked built-in. The directory none/ is never made, which gives the "not usable"
    // line, and level 0 clears the warning bit. OTHER, a setting nothing here uses, is still
    // listed.
    std::string tailor =
        dir_.write("tailor2", "VARN_TABLE=" + dir_.file("none/") + "\nVARN_EVENT_LOG=" + events +
                                  "\nVARN_LOG_LEVEL=0\nOTHER=x\n");
    // Built by hand instead of through run(), which would pass the fixture's own tailor file and
    // no environment.
    Command c;
    c.args = {"--tailor", tailor, "config"};
    c.env = {{"XDG_RUNTIME_DIR", dir_.path()}, {"ACCESSLIST_DEBUG", "2"}};
    Outcome r = support::run_varnmap(c);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string lib = std::string(VARNMAP_TEST_BINARY_DIR) + "/bin/libvarnmap.so";
    // Settings from the file are listed by name and not in file order: OTHER stands last in the
    // file and first here. Settings without a value appear as comment lines that say what happens
    // instead.
    EXPECT_EQ(r.out, "# tailor file: " + tailor +
                         "\n"
                         "OTHER=x  # file\n"
                         "VARN_EVENT_LOG=" +
                         events +
                         "  # file\n"
                         "VARN_LOG_LEVEL=0  # file\n"
                         "VARN_TABLE=" +
                         dir_.file("none/") +
                         "  # file\n"
                         "VARN_TMP=" +
                         dir_.path() +
                         "/varnmap/  # built-in\n"
                         "# VARN_USER not set: every command runs as the user that starts it\n"
                         "# VARN_TRACE_LOG not set: standard error\n"
                         "# VARN_WARNING_LOG not set: standard error\n"
                         "VARN_THROTTLE_TABLES=256  # the library's default\n"
                         "VARN_THROTTLE_MAX_HOLD=3600  # the library's default\n"
                         "# VARN_THROTTLE_REDIS not set: no Redis: shared counts in map files "
                         "under VARN_TMP\n"
                         "VARN_THROTTLE_REDIS_CONNECT_TIMEOUT=50  # the library's default\n"
                         "VARN_THROTTLE_REDIS_TIMEOUT=50  # the library's default\n"
                         "VARN_THROTTLE_REDIS_TTL=86400  # the library's default\n"
                         "# VARN_THROTTLE_IPV6_PREFIX not set: each IPv6 address counted whole\n"
                         "# VARN_THROTTLE_SLOTS not set: the 997-slot table\n"
                         "# VARN_POLICY_SYSLOG not set: varnmap policy writes its logs to their "
                         "files\n"
                         "VARN_POLICY_SYSLOG_TAG=varnmap  # varnmap policy's default, with "
                         "VARN_POLICY_SYSLOG\n"
                         "# VARN_LIST_RELOAD not set: lists are not reloaded (the library's "
                         "default)\n"
                         "# directories\n"
                         "VARN_TABLE: " +
                         dir_.file("none/") + ", directory " + dir_.file("none") +
                         ": not usable: No such file or directory\n"
                         "VARN_TMP: " +
                         dir_.path() + "/varnmap/, directory " + dir_.path() +
                         "/varnmap: usable (can make map files)\n"
                         "# shared state\n"
                         "runs as " +
                         self +
                         "\n"
                         "event log " +
                         events + ": owner " + self +
                         "\n"
                         "VARN_TMP directory " +
                         dir_.path() + "/varnmap: owner " + self +
                         "\n"
                         "# logs\n"
                         "event log: " +
                         events +
                         "\n"
                         "trace log: standard error\n"
                         "warning log: standard error\n"
                         "warnings off (bit 0x4000 of VARN_LOG_LEVEL)\n"
                         "# library\n"
                         "library: " +
                         lib +
                         "\n"
                         "_lib_version: 1\n"
                         "# environment\n"
                         "ACCESSLIST_DEBUG=2\n"
                         "VARNMAP_DEBUG: not set\n"
                         "RELAYED_IP: not set\n"
                         "VARN_TAILOR: not set\n");
    EXPECT_EQ(r.err, "");

    // No tailor file at all: the built-in defaults, said so.
    c.args = {"config"};
    // The environment of the first call is still in c, so the default VARN_TMP lies in the
    // temporary directory again.
    r = support::run_varnmap(c);
    EXPECT_EQ(r.status, 0) << r.err;
    // Searching backwards from position 0 can match at the very start alone, so this is a
    // starts-with test. The rest of the report is left open.
    EXPECT_EQ(r.out.rfind("# tailor file: none (built-in defaults)\nVARN_TMP=" + dir_.path() +
                              "/varnmap/  # built-in\nVARN_LOG_LEVEL=0x4000  # built-in\n",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("VARN_TABLE: not set"), std::string::npos) << r.out;
}

} // namespace

namespace {

TEST_F(CliLists, CheckReportsEachLineTheLoaderWouldNotTakeAsMeant) {
    dir_.write("mixed.txt", "10.1.2.3\n"
                            "192.0.2.77   open relay probe\n"
                            "10.64.20.0/20\n"
                            "10.1.2.3 room5\n"
                            "10.1.2.3\r\n"
                            "2001:db8::1\n"
                            "abc\n"
                            "203.0.113.8/30\n"
                            "203.0.113.8/31\n"
                            "\n"
                            "10.0.0/33\n");
    std::string file = dir_.file("mixed.txt");
    Outcome r = run({"check", "VARN_TABLE:mixed.txt", "--address"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              file +
                  ":3: covers 10.64.20.0 to 10.64.35.255, not the aligned block 10.64.16.0/20: "
                  "10.64.20.0/20\n" +
                  file +
                  ":4: never matches (holds a blank, a comment or another byte that no address "
                  "holds): 10.1.2.3 room5\n" +
                  file + ":5: duplicate of line 1: 10.1.2.3\n" + file +
                  ":7: skipped (no digit): abc\n" + file +
                  ":9: 2 of its 2 entries duplicate earlier ones (first: line 8): "
                  "203.0.113.8/31\n" +
                  file + ":11: skipped (mask above 32): 10.0.0/33\n" + file +
                  ": 11 lines, 10 items, 23 entries stored (20 generated from 3 subnet items), 1 "
                  "IPv6 prefix, 6 problems\n");
    EXPECT_EQ(r.err, "");

    // As a plain list the same file stores every line as written.
    r = run({"check", "VARN_TABLE:mixed.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, file + ":5: duplicate of line 1: 10.1.2.3\n" + file +
                         ": 11 lines, 10 items, 9 entries stored (0 generated from 0 subnet "
                         "items), 1 problem\n");
}

TEST_F(CliLists, CheckFailedOnACommentLineOfAnAddressList) {
    // The second line is indented and has digits in it, so it would look like an address item if
    // the comment sign were not recognized behind blanks.
    dir_.write("office.txt", "# office networks\n  # 10.9.9.9 old\n10.1.2.0/24\n");
    Outcome r = run({"check", "VARN_TABLE:office.txt", "--address"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The two comment lines count as lines but not as items. The /24 is stored as 256 full
    // addresses, one for each value of the last octet.
    EXPECT_EQ(r.out, dir_.file("office.txt") + ": 3 lines, 1 item, 256 entries stored (256 "
                                               "generated from 1 subnet item), 0 problems\n");
    // A plain list has no comments: the line is an entry, and noted so.
    r = run({"check", "VARN_TABLE:office.txt"});
    EXPECT_EQ(r.status, 1) << "the leading blank of line 2 is part of its entry";
    std::string file = dir_.file("office.txt");
    // Three remarks but 1 problem: the comment look-alike is a note and does not count, while the
    // blank at the start does. Without that blank the status would be 0.
    EXPECT_EQ(r.out, file +
                         ":1: looks like a comment, stored as an entry (a plain list has no "
                         "comments): # office networks\n" +
                         file +
                         ":2: blank at the start or end, part of the entry:   # 10.9.9.9 old\n" +
                         file +
                         ":2: looks like a comment, stored as an entry (a plain list has no "
                         "comments):   # 10.9.9.9 old\n" +
                         file +
                         ": 3 lines, 3 items, 3 entries stored (0 generated from 0 subnet items), "
                         "1 problem\n");
}

// IPv6 items are held as prefixes and counted apart from the stored entries, which here are the 4
// addresses of the IPv4 subnet.
TEST_F(CliLists, CheckReportedIPv6ItemsAsMatchingTheirTextOnly) {
    dir_.write("v6.txt", "2001:db8:bad::/48\n"
                         "2001:DB8:BAD:0::/48   # the same, spelt otherwise\n"
                         "2001:db8::1:abcd\n"
                         "2001:db8::1/64\n"
                         "2001:db8:::1\n"
                         "10.0.0.5/30\n");
    std::string file = dir_.file("v6.txt");
    Outcome r = run({"check", "VARN_TABLE:v6.txt", "--address"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, file +
                         ":2: duplicate of line 1 (IPv6 prefix 2001:db8:bad::/48): "
                         "2001:DB8:BAD:0::/48   # the same, spelt otherwise\n" +
                         file +
                         ":4: host bits set below the mask, stored as 2001:db8::/64: "
                         "2001:db8::1/64\n" +
                         file + ":5: skipped (not an IPv6 address): 2001:db8:::1\n" + file +
                         ":6: covers 10.0.0.5 to 10.0.0.8, not the aligned block 10.0.0.4/30: "
                         "10.0.0.5/30\n" +
                         file +
                         ": 6 lines, 6 items, 4 entries stored (4 generated from 1 subnet item), "
                         "3 IPv6 prefixes, 4 problems\n");
    r = run({"query", "VARN_TABLE:v6.txt", "--address", "--all", "2001:db8:bad::1",
             "2001:db8::1:abcd", "2001:db8::ffff", "2001:db8:1::", "10.0.0.8", "10.0.0.4"});
    EXPECT_EQ(r.out, "2001:db8:bad::1 FOUND\n2001:db8::1:abcd FOUND\n2001:db8::ffff FOUND\n"
                     "2001:db8:1:: -\n10.0.0.8 FOUND\n10.0.0.4 -\n")
        << "check says what the list answers";
}

// Any problem makes the status 1, as does a file that cannot be read; 0 is left for a list without
// problems.
TEST_F(CliLists, CheckOfAGoodListExitsZeroAndAnUnreadableOneOne) {
    dir_.write("good.txt", "spam.example\n  blank.example\n");
    Outcome r = run({"check", "VARN_TABLE:good.txt"});
    EXPECT_EQ(r.status, 1) << "a leading blank is part of the entry";
    EXPECT_EQ(r.out, dir_.file("good.txt") +
                         ":2: blank at the start or end, part of the entry:   blank.example\n" +
                         dir_.file("good.txt") +
                         ": 2 lines, 2 items, 2 entries stored (0 generated from 0 subnet items), "
                         "1 problem\n");
    dir_.write("ok.txt", "10.1.2.3\n198.51.100\n203.0.113.8/30\n");
    r = run({"check", "VARN_TABLE:ok.txt", "--address"});
    EXPECT_EQ(r.status, 0) << r.out;
    // One entry each for the address and the prefix, and 4 for the /30, make 6.
    EXPECT_EQ(r.out, dir_.file("ok.txt") + ": 3 lines, 3 items, 6 entries stored (4 generated "
                                           "from 1 subnet item), 0 problems\n");
    // The explicit length of 7 is needed, because a string made from the literal alone would end
    // at the NUL. The NUL is the third byte, so 4 bytes follow it. The report still counts 3
    // lines, but the single item before the NUL is all that gets stored.
    dir_.write("nul.txt", std::string("a\n\0b\nc\n", 7));
    r = run({"check", "VARN_TABLE:nul.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              dir_.file("nul.txt") +
                  ":2: a NUL byte ends the list here: the 4 bytes after it are never read\n" +
                  dir_.file("nul.txt") +
                  ": 3 lines, 1 item, 1 entry stored (0 generated from 0 subnet items), "
                  "1 problem\n");
    r = run({"check", "VARN_TABLE:nonexist.txt"});
    EXPECT_EQ(r.status, 1);
    // The same words as for a query of a missing list, so both commands report the failure alike.
    EXPECT_EQ(r.err, "varnmap: cannot read list " + dir_.file("nonexist.txt") +
                         ": No such file or directory\n");
}

// Follows a lookup as the callout makes it: the answer first, then the load, the attempts in order
// and, on a hit, the file line behind the entry.
TEST_F(CliLists, ExplainNamesTheAttemptAndTheLineOfTheEntry) {
    const std::string list = "|VARN_TABLE:blocked.txt|BLOCKED";
    const std::string file = dir_.file("blocked.txt");
    // Shared by the cases that use the address routine. The plain routine describes its list in
    // other words, so the cilist case spells out its own.
    const std::string head = "list: loaded now, at its first use in this process, as an address "
                             "list (subnets expanded; the input and its dotted prefixes asked)\n";
    struct Case {
        const char *label;
        std::string routine, argument, out;
    };
    const Case cases[] = {
        {"prefix", "vnmap_is_in_list_of_ip", "198.51.100.7" + list,
         "vnmap_is_in_list_of_ip answers -1 BLOCKED\ninput 198.51.100.7, list " + file +
             ", result BLOCKED\n" + head +
             "attempt 1: 198.51.100.7, the whole input: no entry\n"
             "attempt 2: 198.51.100, a dotted prefix: matches entry 198.51.100\n"
             "entry 198.51.100: line 3 of " +
             file + ": 198.51.100\n"},
        {"subnet", "vnmap_is_in_list_of_ip", "203.0.113.10" + list,
         "vnmap_is_in_list_of_ip answers -1 BLOCKED\ninput 203.0.113.10, list " + file +
             ", result BLOCKED\n" + head +
             "attempt 1: 203.0.113.10, the whole input: matches entry 203.0.113.10\n"
             "entry 203.0.113.10: generated by line 5 of " +
             file + ": 203.0.113.8/30 (203.0.113.8 to 203.0.113.11)\n"},
        {"miss", "vnmap_is_in_list_of_ip", "10.1.3" + list,
         "vnmap_is_in_list_of_ip answers 0\ninput 10.1.3, list " + file + ", result BLOCKED\n" +
             head +
             "attempt 1: 10.1.3, the whole input: no entry\n"
             "attempt 2: 10.1, a dotted prefix: no entry\n"
             "attempt 3: 10, a dotted prefix: no entry\n"
             "no attempt matched: the answer is 0\n"},
        {"case ignored", "vnmap_is_in_cilist", "ALICE@example.ORG" + list,
         "vnmap_is_in_cilist answers -1 BLOCKED\ninput alice@example.org, list " + file +
             ", result BLOCKED\n"
             "list: loaded now, at its first use in this process, as a plain list (each entry as "
             "written; asked ignoring case)\n"
             "attempt 1: alice@example.org, the whole input: matches entry Alice@Example.org\n"
             "entry Alice@Example.org: line 4 of " +
             file + ": Alice@Example.org\n"},
        {"two fields", "vnmap_is_in_list", "a|b",
         "vnmap_is_in_list answers 0\nthe argument does not split into an input, a list and a "
         "result (separator |): the answer is 0 without a look at any list\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A new process for each case, which is why the list is reported as loaded at its first
        // use every time.
        Outcome r = run({"explain", c.routine, c.argument});
        // The status is 0 for a miss and for an argument that does not split as well: explaining
        // succeeded, whatever the answer was.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

// An IPv6 input is asked of the list's IPv6 prefixes, and a mapped one then
// as its IPv4 address, each said in its own words.
TEST_F(CliLists, ExplainTellsAnIPv6InputByTheListsPrefixes) {
    // write() returns the full path, which goes into the argument as it is, without the
    // VARN_TABLE: form. The /8 is stored as the single entry 10, so a mapped address has to be
    // shortened down to its first octet to match.
    std::string file = dir_.write("six.txt", "10.0.0.0/8\n2001:db8:bad::/48\n");
    const std::string head = "list: loaded now, at its first use in this process, as an address "
                             "list (subnets expanded; the input and its dotted prefixes asked)\n";
    struct Case {
        const char *label;
        // The look at the IPv6 prefixes has a line of its own and no attempt number; numbering
        // starts with the mapped IPv4 address. The mapped case opens its argument with the
        // separator, as the input itself begins with a colon, and that leading bar is not reported
        // as part of the input.
        std::string argument, out;
    } cases[] = {
        {"in a prefix", "2001:DB8:bad:0::1|" + file + "|BLOCKED",
         "vnmap_is_in_list_of_ip answers -1 BLOCKED\ninput 2001:DB8:bad:0::1, list " + file +
             ", result BLOCKED\n" + head +
             "IPv6 address 2001:DB8:bad:0::1: inside a prefix the list holds: a match\n"},
        {"in none", "2001:db8:1::1|" + file + "|BLOCKED",
         "vnmap_is_in_list_of_ip answers 0\ninput 2001:db8:1::1, list " + file +
             ", result BLOCKED\n" + head +
             "IPv6 address 2001:db8:1::1: inside no prefix the list holds\n"
             "no attempt matched: the answer is 0\n"},
        {"mapped", "|::ffff:10.9.8.7|" + file + "|BLOCKED",
         "vnmap_is_in_list_of_ip answers -1 BLOCKED\ninput ::ffff:10.9.8.7, list " + file +
             ", result BLOCKED\n" + head +
             "IPv6 address ::ffff:10.9.8.7: inside no prefix the list holds; an IPv4-mapped "
             "address, so its IPv4 address is asked next\n"
             "attempt 1: 10.9.8.7, the IPv4 address it maps: no entry\n"
             "attempt 2: 10.9.8, a dotted prefix: no entry\n"
             "attempt 3: 10.9, a dotted prefix: no entry\n"
             "attempt 4: 10, a dotted prefix: matches entry 10\n"
             "entry 10: generated by line 1 of " +
             file + ": 10.0.0.0/8 (10 to 10)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The whole output is compared, so an IPv6 input that is not mapped must show no dotted
        // attempts.
        Outcome r = run({"explain", "vnmap_is_in_list_of_ip", c.argument});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

} // namespace

namespace {

// The plain view stores a subnet as written; the address view expands it
// and trims comments, as the address callout loads the file.
TEST_F(CliLists, DumpAddressShowsTheListAsTheAddressCalloutLoadsIt) {
    std::string file = dir_.write("d.txt", "203.0.113.8/31 two\nabc\n");
    // Keeps the entry lines, which a dump indents by two blanks, and drops the bucket headers. The
    // order stays that of the dump, by bucket and not by file line, which is why abc comes first
    // in the plain view below.
    auto entries = [](const std::string &out) {
        std::string got;
        for (const std::string &line : support::lines_of(out))
            if (line.rfind("  ", 0) == 0)
                got += line.substr(2) + "\n";
        return got;
    };
    Outcome r = run({"dump", file, "--address"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The /31 becomes its two addresses and the word behind it is dropped; abc has no digit and is
    // skipped.
    EXPECT_EQ(entries(r.out), "203.0.113.8\n203.0.113.9\n");
    // A dump prints a header for all 137 buckets, empty or not, plus the 2 entries.
    EXPECT_EQ(support::lines_of(r.out).size(), 137u + 2u);
    r = run({"dump", file});
    EXPECT_EQ(entries(r.out), "abc\n203.0.113.8/31 two\n");
}

} // namespace
