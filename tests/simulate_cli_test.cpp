// `varnmap simulate` as an administrator runs it: the built command prints
// the summary, and fails with one clear line on standard error.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using support::Outcome;
using support::read_file;

// Runs the built command once or more per test and compares its exit status, standard output and
// standard error with literal text, so a change of wording or column width in the command must be
// made here too. Most tests go through varnmap(); those that need a time-out or a terminal fill in
// a support::Command themselves.
class SimulateCli : public ::testing::Test {
  protected:
    // Runs bin/varnmap with `args`; `path` replaces $PATH when not null.
    Outcome varnmap(const std::vector<std::string> &args, const char *path = nullptr) {
        support::Command c;
        c.args = args;
        // With null the command is given no environment entry of its own, so just the cases that
        // name a path run with another PATH.
        if (path != nullptr)
            c.env = {{"PATH", path}};
        return support::run_varnmap(c);
    }

    // GoogleTest builds a new fixture object for each test, so files made by one test are not seen
    // by the next. LimitsAndOutputPathsFailBeforeTheRun relies on this when it expects the
    // directory to be empty.
    support::TempDir dir_{"simulate_cli"};
};

// Shared by the plain and the --raw test. 20 connections in 120 seconds is one every 6 seconds, so
// 240 seconds give 40, at 0, 6, ... 234. Those at 0 to 126 are the 22 accepted, and those from 132
// on are the 18 held. The mean hold is taken over the held ones alone: 18 holds of 2 seconds give
// 2.00, where a mean over all 40 would be 0.90.
const char *const worked_summary =
    "240 simulated seconds, 10 ticks a second, P=7 S=360 B=-1 L=-1 R=100\n"
    "client   connections  accepted   held  mean hold  longest hold  rejected most in 128s\n"
    "10.0.0.1          40        22     18       2.00             2         0           22\n";

} // namespace

// 20 connections in two minutes: 22 fall into the first 128-second sample,
// and every connection of the second sample is held 2 seconds.
TEST_F(SimulateCli, PrintsTheSummaryOfTheWorkedExample) {
    Outcome r = varnmap(
        {"simulate", "-S", "360", "-R", "100", "--client", "10.0.0.1:20/120s", "--duration", "4m"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, worked_summary);
}

// Two hours of a client held 352 seconds at each of its five connections a
// second, 1,760 held at once: the run ends well within its time-out.
TEST_F(SimulateCli, TwoHoursWithThousandsHeldAtOnceFinish) {
    support::Command c;
    c.args = {"simulate", "-S", "360", "-R", "50", "--client", "10.0.0.1:5/1s", "--duration", "2h"};
    c.timeout_seconds = 60;
    Outcome r = support::run_varnmap(c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // 5 a second for 7200 seconds is 36000 connections. The first 128-second sample takes 5 x 128
    // = 640 of them without a hold, which leaves 35360 held.
    EXPECT_EQ(r.out, "7200 simulated seconds, 10 ticks a second, P=7 S=360 B=-1 L=-1 R=50\n"
                     "client   connections  accepted   held  mean hold  longest hold  rejected "
                     "most in 128s\n"
                     "10.0.0.1       36000       640  35360     352.00           352         0 "
                     "         640\n");
}

// Uses the run of the worked example again, so the raw lines and the CSV rows can be checked
// against the same 22 accepted and 18 held.
TEST_F(SimulateCli, RawPrintsTheLibraryLinesAndCsvOneRowPerConnection) {
    std::string csv = dir_.file("probes.csv");
    Outcome r = varnmap({"simulate", "-S", "360", "-R", "100", "--client", "10.0.0.1:20/120s",
                         "--duration", "240", "--raw", "--csv", csv});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = support::lines_of(r.out);
    // One raw line for each of the 40 connections, then the three lines of the summary. This has
    // to be an ASSERT, as the loop below indexes the first 40 lines.
    ASSERT_EQ(lines.size(), 43u) << r.out;
    for (size_t i = 0; i < 40; i++) {
        SCOPED_TRACE(lines[i]);
        // The raw lines say ACCEPTED for held connections too, so the wait at the end is what
        // tells the two apart. Index 21 is the arrival at 126 seconds, the last of the first
        // sample.
        const std::string tail =
            i < 22 ? " connection ACCEPTED\t wait = 0" : " connection ACCEPTED\t wait = 2";
        EXPECT_EQ(lines[i].compare(0, 2, "t@"), 0);
        // Without this check a line shorter than the tail would make the unsigned subtraction
        // below wrap, and substr would throw.
        ASSERT_GE(lines[i].size(), tail.size());
        EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail);
    }
    EXPECT_EQ(r.out.substr(r.out.size() - std::string(worked_summary).size()), worked_summary);
    std::string rows = read_file(csv);
    // 58 characters are the header (25), the first row (22) and the second row up to its time
    // (11), which shows the 6-second spacing.
    EXPECT_EQ(rows.substr(0, 58), "client,time,outcome,wait\n10.0.0.1,0,accepted,0\n10.0.0.1,6,");
    // The two rows on either side of the sample boundary at 128 seconds: 126 is still accepted,
    // 132 is the first held.
    EXPECT_NE(rows.find("\n10.0.0.1,126,accepted,0\n10.0.0.1,132,held,2\n"), std::string::npos);
}

TEST_F(SimulateCli, FailuresAreOneLineOnStandardError) {
    struct row {
        const char *label;
        std::vector<std::string> args;
        const char *path;
        // The whole of standard error, compared exactly, so an extra line after the message fails
        // the case as well.
        const char *err;
    };
    // Some rows sit just past a limit. 3 arrivals a second need 6 ticks, and 5 are given.
    // 4294967297 is 2^32 + 1, which would pass as 1 if it were cut to 32 bits before the range
    // check. For 1/10m, even P=10, with samples of 1024 seconds, fails: a 10-minute window can lie
    // across a sample boundary, and one connection let through on each side makes 2.
    const row rows[] = {
        {"bad client",
         {"simulate", "--client", "10.0.0.1"},
         nullptr,
         "varnmap: bad client '10.0.0.1': expected ADDRESS:N/[K]UNIT[,START+LENGTH:N/[K]UNIT], "
         "UNIT s, m or h, e.g. 10.0.0.1:20/120s or 10.0.0.2:300/h,10m+2m:1/s\n"},
        {"bad duration",
         {"simulate", "--client", "10.0.0.1:1/s", "--duration", "1d"},
         nullptr,
         "varnmap: bad duration '1d': expected N, Ns, Nm or Nh, above 0\n"},
        {"too few ticks",
         {"simulate", "--client", "10.0.0.1:3/s", "--ticks", "5"},
         nullptr,
         "varnmap: a simulated second has 3 arrivals: --ticks must be at least 6\n"},
        {"no gnuplot",
         {"simulate", "--client", "10.0.0.1:1/s", "--duration", "60", "--plot", "x.png"},
         "/nonexistent",
         "varnmap: gnuplot not found; install gnuplot-nox\n"},
        {"neither clients nor a target",
         {"simulate", "-B", "10"},
         nullptr,
         "varnmap: give the clients (--client) or a target (--want N/T)\n"},
        {"a target of none",
         {"simulate", "--want", "0/10m"},
         nullptr,
         "varnmap: bad target '0/10m': N must be from 1 to 100000\n"},
        {"a target too large to simulate",
         {"simulate", "--want", "4294967297/1h"},
         nullptr,
         "varnmap: bad target '4294967297/1h': N must be from 1 to 100000\n"},
        {"a window of none",
         {"simulate", "--want", "30/0s"},
         nullptr,
         "varnmap: bad target '30/0s': T must be from 1s to 168h\n"},
        {"one in a window of minutes",
         {"simulate", "--want", "1/10m"},
         nullptr,
         "varnmap: no parameters let at most 1 connection through in any 10m: the least any P "
         "and B allow is 2 (P=10: a window meets 2 samples, and the least B lets 1 through in "
         "each); ask for 2 or more\n"},
        {"two windows for one summary",
         {"simulate", "--client", "10.0.0.1:1/s", "--want", "30/10m", "--want", "5/1s"},
         nullptr,
         "varnmap: with --client, --want takes one target: the window of the summary\n"},
        {"raw lines of no client",
         {"simulate", "--want", "30/10m", "--raw"},
         nullptr,
         "varnmap: --raw, --csv and --plot need clients (--client)\n"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.label);
        Outcome r = varnmap(w.args, w.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, w.err);
    }
}

// Every limit and every output path is checked before the run: a mistake
// fails at once, with nothing printed on standard output and no file made.
TEST_F(SimulateCli, LimitsAndOutputPathsFailBeforeTheRun) {
    const std::string client = "10.0.0.1:1/s";
    struct row {
        const char *label;
        std::vector<std::string> args;
        // A std::string, unlike the literal in the test above, because several messages contain
        // the path of the temporary directory, known only at run time.
        std::string err;
    };
    // The step limit is on seconds times ticks: 1000000 seconds at 200 ticks make 200000000 steps,
    // twice the limit. The 99999999h row also shows that the seconds, 359999996400, are worked out
    // without overflowing 32 bits.
    const row rows[] = {
        {"ticks above the most",
         {"--client", client, "--duration", "10m", "--ticks", "1000001"},
         "varnmap: --ticks must be at most 1000000\n"},
        {"a run of too many steps",
         {"--client", "10.0.0.1:1/h", "--duration", "99999999h", "--plot", dir_.file("x.png")},
         "varnmap: a run of 359999996400 simulated seconds at 10 ticks a second makes more than "
         "100000000 steps: shorten --duration or lower --ticks or the rates\n"},
        {"too many steps for the ticks given",
         {"--client", client, "--duration", "1000000", "--ticks", "200"},
         "varnmap: a run of 1000000 simulated seconds at 200 ticks a second makes more than "
         "100000000 steps: shorten --duration or lower --ticks or the rates\n"},
        {"CSV in a missing directory",
         {"--client", client, "--duration", "10m", "--csv", dir_.file("none/rows.csv")},
         "varnmap: cannot write " + dir_.file("none/rows.csv") + ": No such file or directory\n"},
        {"CSV onto a directory",
         {"--client", client, "--duration", "10m", "--csv", dir_.path()},
         "varnmap: cannot write " + dir_.path() + ": it is a directory\n"},
        {"plot in a missing directory",
         {"--client", client, "--duration", "10m", "--plot", dir_.file("none/plot.png")},
         "varnmap: cannot write " + dir_.file("none/plot.png") + ": No such file or directory\n"},
        {"plot of an unknown kind",
         {"--client", client, "--duration", "10m", "--plot", dir_.file("plot.jpg")},
         "varnmap: plot file " + dir_.file("plot.jpg") + " must end in .png or .svg\n"},
        {"raw lines and CSV rows both on standard output",
         {"--client", client, "--duration", "10m", "--raw", "--csv", "-"},
         "varnmap: --raw and --csv - both write to standard output; write the CSV to a file\n"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.label);
        std::vector<std::string> args{"simulate"};
        args.insert(args.end(), w.args.begin(), w.args.end());
        Outcome r = varnmap(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, w.err);
        EXPECT_EQ(r.out, "");
    }
    // Checked once after all the rows, so it also covers the row whose plot path is valid but
    // whose run is too long.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path())) << "a file was made";
}

// With --csv - the summary is left out, so the output can be read as plain CSV. A rejected
// connection has no hold, and its wait column shows -1.
TEST_F(SimulateCli, CsvToStandardOutputIsTheRowsAlone) {
    Outcome r = varnmap(
        {"simulate", "-B", "10", "--client", "10.0.0.1:1/s", "--duration", "3", "--csv", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "client,time,outcome,wait\n10.0.0.1,0,accepted,0\n10.0.0.1,1,rejected,-1\n"
                     "10.0.0.1,2,rejected,-1\n");
}

// The library clamps P to 0..30; the summary shows the P that was applied.
TEST_F(SimulateCli, SummaryShowsThePeriodAsTheLibraryClampsIt) {
    // One value above the range, one below it and the upper bound itself, which must come through
    // unchanged. The -3 also checks that a value starting with a dash is taken as the argument of
    // -P.
    struct row {
        const char *period;
        const char *shown;
    } rows[] = {{"40", "P=30"}, {"-3", "P=0"}, {"30", "P=30"}};
    for (const row &w : rows) {
        SCOPED_TRACE(w.period);
        Outcome r =
            varnmap({"simulate", "-P", w.period, "--client", "10.0.0.1:1/m", "--duration", "60"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(support::lines_of(r.out).at(0),
                  std::string("60 simulated seconds, 10 ticks a second, ") + w.shown +
                      " S=-1 B=-1 L=-1 R=0");
    }
}

// On a terminal a run tells how far it has come, and wipes the line at the
// end; elsewhere standard error stays empty (the cases above).
TEST_F(SimulateCli, ProgressOnATerminalOnly) {
    support::Command c;
    c.args = {"simulate", "--client", "10.0.0.1:1/s", "--duration", "10m"};
    c.stderr_terminal = true;
    Outcome r = support::run_varnmap(c);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string first = "\rvarnmap: simulating: 0 of 600 simulated seconds";
    EXPECT_EQ(r.err.substr(0, first.size()), first) << r.err;
    // A carriage return to the start of the line, then the terminal sequence that erases from the
    // cursor to the end of the line.
    const std::string wipe = "\r\x1b[K";
    ASSERT_GE(r.err.size(), wipe.size());
    EXPECT_EQ(r.err.substr(r.err.size() - wipe.size()), wipe);
    // The progress is rewritten in place with carriage returns; a newline would leave part of it
    // on the screen after the wipe.
    EXPECT_EQ(r.err.find('\n'), std::string::npos) << r.err;
    EXPECT_EQ(support::lines_of(r.out).size(), 3u) << r.out;
}

// Several targets make one row each; the parameters of a row, given back
// with the same target, are checked and found to hold it.
TEST_F(SimulateCli, WantProposesParametersThatCheckAsHoldingTheTarget) {
    Outcome r = varnmap({"simulate", "--want", "30/10m", "--want", "5/1s"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = support::lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    // B counts by the hour, so 141 allows 141 x 128 / 3600, just over 5, in a sample. A 10-minute
    // window can meet 6 samples of 128 seconds (the end of one, four whole ones, the start of
    // another), and 6 x 5 = 30 is exactly the target.
    EXPECT_EQ(lines[1],
              "30/10m       7    128s       141       140   28   28          5     30     25");
    Outcome check = varnmap({"simulate", "--want", "30/10m", "-P", "7", "-B", "141", "-S", "140",
                             "-R", "28", "-L", "28"});
    ASSERT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(support::lines_of(check.out).at(1), "rule: ADDRESS;P=7;S=140;B=141;L=28;R=28");
    EXPECT_NE(check.out.find("\nverdict: no window of 10m lets more than 30 through\n"),
              std::string::npos)
        << check.out;
    // B=3600 is one a second, so 128 in each 128-second sample, far over the target.
    Outcome loose = varnmap({"simulate", "--want", "30/10m", "-B", "3600"});
    // A target that is not held is a verdict on standard output and not a failure: the status is
    // still 0.
    ASSERT_EQ(loose.status, 0) << loose.err;
    EXPECT_NE(loose.out.find("\nworst case: a window of 10m meets 6 samples: 6 x 128 = 768\n"),
              std::string::npos)
        << loose.out;
    EXPECT_NE(loose.out.find("\nverdict: some window of 10m lets more than 30 through\n"),
              std::string::npos)
        << loose.out;
}

// With clients, the target's window is the summary's last column.
TEST_F(SimulateCli, WantWithClientsCountsTheirWindow) {
    Outcome r = varnmap({"simulate", "-P", "7", "-B", "141", "--client", "10.0.0.1:1/s",
                         "--duration", "20m", "--want", "30/10m"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = support::lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[1].substr(lines[1].size() - 12), " most in 10m");
    // 25 and not the worst case of 30: one connection a second uses up the 5 of a sample in its
    // first seconds, and six sample starts span 5 x 128 = 640 seconds, more than the 600 of the
    // window. The leading space keeps a longer number such as 125 from matching.
    EXPECT_EQ(lines[2].substr(lines[2].size() - 3), " 25") << lines[2];
}
