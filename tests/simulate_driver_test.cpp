// The driver behind `varnmap simulate`, run in process: client syntax, the
// schedule, the worked examples in the summary, many holds at once, runs
// that do not depend on each other, and the CSV and plot files.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simulate/simulate.h"
#include "support.h"
#include "varnmap.h"

using support::lines_of;
using support::read_file;
using varnmap::sim_client;
using varnmap::sim_options;
using varnmap::sim_outcome;
using varnmap::sim_probe;
using varnmap::sim_run;

namespace {

sim_client client(const std::string &text) {
    sim_client c;
    std::string error;
    EXPECT_TRUE(varnmap::parse_client(text, &c, &error)) << text << ": " << error;
    return c;
}

// The policy of the guide's worked example, S=360 R=100, for `clients` over
// `duration` simulated seconds.
sim_options worked_policy(long long duration, const std::vector<std::string> &clients) {
    sim_options o;
    o.slowdown = 360;
    o.rate = 100;
    o.duration = duration;
    for (const std::string &text : clients)
        o.clients.push_back(client(text));
    return o;
}

sim_run run(const sim_options &o) {
    sim_run r;
    std::string error;
    EXPECT_TRUE(varnmap::run_simulation(o, &r, &error)) << error;
    return r;
}

} // namespace

TEST(SimulateClient, ParsesRatesUnitsBurstsAndIpv6Addresses) {
    struct row {
        const char *text;
        const char *address;
        long long count, per;
        bool burst;
        long long start, length, burst_count, burst_per;
    };
    const row rows[] = {
        {"10.0.0.1:20/120s", "10.0.0.1", 20, 120, false, 0, 0, 0, 0},
        {"10.0.0.2:300/h", "10.0.0.2", 300, 3600, false, 0, 0, 0, 0},
        {"10.0.0.3:5/2m", "10.0.0.3", 5, 120, false, 0, 0, 0, 0},
        {"2001:db8::1:1/s", "2001:db8::1", 1, 1, false, 0, 0, 0, 0},
        {"10.0.0.4:10/h,10m+2m:1/s", "10.0.0.4", 10, 3600, true, 600, 120, 1, 1},
        {"10.0.0.5:1/h,30+90:3/10s", "10.0.0.5", 1, 3600, true, 30, 90, 3, 10},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        sim_client c = client(r.text);
        EXPECT_EQ(c.address, r.address);
        EXPECT_EQ(c.rate.count, r.count);
        EXPECT_EQ(c.rate.per, r.per);
        EXPECT_EQ(c.has_burst, r.burst);
        if (r.burst) {
            EXPECT_EQ(c.burst.start, r.start);
            EXPECT_EQ(c.burst.length, r.length);
            EXPECT_EQ(c.burst.rate.count, r.burst_count);
            EXPECT_EQ(c.burst.rate.per, r.burst_per);
        }
    }
}

TEST(SimulateClient, RejectsMalformedClients) {
    const char *bad[] = {
        "10.0.0.1",
        "10.0.0.1:20",
        "10.0.0.1:0/s",
        "10.0.0.1:20/x",
        "10.0.0.1:20/0s",
        ":1/s",
        "a b:1/s",
        "a;b:1/s",
        "10.0.0.1:1/s,5+:1/s",
        "10.0.0.1:1/s,5+0:1/s",
        "10.0.0.1:1/s,5:1/s",
        "10.0.0.1:-1/s",
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        sim_client c;
        std::string error;
        EXPECT_FALSE(varnmap::parse_client(text, &c, &error));
        EXPECT_EQ(error, "bad client '" + std::string(text) +
                             "': expected ADDRESS:N/[K]UNIT[,START+LENGTH:N/[K]UNIT], UNIT s, m "
                             "or h, e.g. 10.0.0.1:20/120s or 10.0.0.2:300/h,10m+2m:1/s");
    }
    long long seconds = 0;
    std::string error;
    EXPECT_FALSE(varnmap::parse_duration("0", &seconds, &error));
    EXPECT_EQ(error, "bad duration '0': expected N, Ns, Nm or Nh, above 0");
    EXPECT_TRUE(varnmap::parse_duration("2h", &seconds, &error));
    EXPECT_EQ(seconds, 7200);
}

TEST(SimulateSchedule, SpacesArrivalsEvenlyAndPacksEachSecondFromItsFirstTick) {
    sim_options o;
    o.duration = 6;
    o.clients = {client("a:1/2s"), client("b:3/2s,4+10:1/s")};
    std::vector<sim_probe> probes;
    std::string error;
    ASSERT_TRUE(varnmap::make_schedule(o, &probes, &error)) << error;
    // b at 3 every 2 s arrives at 0, 0.67, 1.33, 2, 2.67, ...; its burst adds 4 and 5.
    std::string got;
    for (const sim_probe &p : probes)
        got += std::string(1, "ab"[p.client]) + std::to_string(p.second) + "." +
               std::to_string(p.subtick) + " ";
    EXPECT_EQ(got, "a0.0 b0.1 b0.2 b1.0 a2.0 b2.1 b2.2 b3.0 a4.0 b4.1 b4.2 b4.3 b5.0 b5.1 ");

    o.ticks = 7; // four arrivals in second 4 need eight ticks
    EXPECT_FALSE(varnmap::make_schedule(o, &probes, &error));
    EXPECT_EQ(error, "a simulated second has 4 arrivals: --ticks must be at least 8");
}

// 20 connections in sample 0 at S=360, R=100: every connection of sample 1
// is held 2 seconds.
TEST(SimulateRun, WorkedExampleHoldOfTwoAfterTwentyHits) {
    sim_options o = worked_policy(256, {"10.0.0.1:20/128s"});
    sim_run r = run(o);
    ASSERT_EQ(r.probes.size(), 40u);
    for (size_t i = 0; i < r.probes.size(); i++) {
        SCOPED_TRACE("arrival " + std::to_string(i + 1));
        EXPECT_EQ(r.probes[i].outcome, i < 20 ? sim_outcome::accepted : sim_outcome::held);
        EXPECT_EQ(r.probes[i].wait, i < 20 ? 0 : 2);
    }
    EXPECT_EQ(
        varnmap::format_summary(o, r),
        "256 simulated seconds, 10 ticks a second, P=7 S=360 B=-1 L=-1 R=100\n"
        "client   connections  accepted   held  mean hold  longest hold  rejected most in 128s\n"
        "10.0.0.1          40        20     20       2.00             2         0           20\n");
    EXPECT_EQ(r.late, 0);
}

// B=3600 allows 128 connections in a sample of 128 seconds: the 129th and
// every later one of that sample are rejected; the next sample starts over.
TEST(SimulateRun, WorkedExample129thConnectionIsRejected) {
    sim_options o;
    o.blocking = 3600;
    o.duration = 192;
    o.clients = {client("10.0.0.2:2/s")};
    sim_run r = run(o);
    ASSERT_EQ(r.probes.size(), 384u);
    EXPECT_EQ(r.probes[127].outcome, sim_outcome::accepted);
    EXPECT_EQ(r.probes[128].outcome, sim_outcome::rejected) << "the 129th connection";
    EXPECT_EQ(r.probes[255].outcome, sim_outcome::rejected);
    EXPECT_EQ(r.probes[256].outcome, sim_outcome::accepted) << "the first of sample 1";
    EXPECT_EQ(r.probes[256].second, 128);
    EXPECT_EQ(
        lines_of(varnmap::format_summary(o, r))[2],
        "10.0.0.2         384       256      0          -             -       128          128");
}

// With one-second samples and R=36 every connection after the first is held
// 100 seconds, so every probe of the run is held at the same time.
TEST(SimulateRun, EveryProbeHeldAtOnceStillFinishes) {
    sim_options o;
    o.period = 0;
    o.rate = 36;
    o.duration = 60;
    o.clients = {client("10.0.0.3:1/s"), client("10.0.0.4:1/s")};
    sim_run r = run(o);
    ASSERT_EQ(r.probes.size(), 120u);
    EXPECT_EQ(
        varnmap::format_summary(o, r),
        "60 simulated seconds, 10 ticks a second, P=0 S=-1 B=-1 L=-1 R=36\n"
        "client   connections  accepted   held  mean hold  longest hold  rejected   most in 1s\n"
        "10.0.0.3          60         1     59     100.00           100         0            1\n"
        "10.0.0.4          60         1     59     100.00           100         0            1\n");
    // Each hold ends at its release point, and its line shows that clock.
    for (const sim_probe &p : r.probes) {
        SCOPED_TRACE("arrival at " + std::to_string(p.second) + ":" + std::to_string(p.subtick));
        EXPECT_EQ(p.eval_time, p.second);
        EXPECT_EQ(p.eval_subtime, p.subtick);
        if (p.outcome == sim_outcome::held) {
            EXPECT_EQ(p.line_time, p.second + 100);
            EXPECT_EQ(p.line_subtime, p.subtick);
        }
    }
}

TEST(SimulateRun, KeepsTheLibraryLinesByteForByte) {
    sim_options o;
    o.blocking = 10;
    o.duration = 3;
    o.clients = {client("10.0.0.5:1/s")};
    sim_run r = run(o);
    std::vector<std::string> lines = lines_of(r.raw);
    ASSERT_EQ(lines.size(), 3u) << r.raw;
    // One thread ran all three.
    std::string tid = lines[0].substr(0, lines[0].find(' '));
    EXPECT_EQ(r.raw, tid + " 0:0 connection ACCEPTED\t wait = 0\n" + tid +
                         " 1:0 connection REJECTED\t\n" + tid + " 2:0 connection REJECTED\t\n");
}

// The CSV's rows, tallied again, give the same summary.
TEST(SimulateFiles, CsvRowsAgreeWithTheSummary) {
    sim_options o = worked_policy(600, {"10.0.0.6:20/120s", "10.0.0.7:1/h,200+100:2/s"});
    o.blocking = 1800;
    sim_run r = run(o);
    support::TempDir dir{"simulate_test"};
    std::string path = dir.file("probes.csv"), error;
    ASSERT_TRUE(varnmap::write_csv(path, o, r, &error)) << error;
    std::vector<std::string> rows = lines_of(read_file(path));
    ASSERT_EQ(rows.size(), r.probes.size() + 1);
    EXPECT_EQ(rows[0], "client,time,outcome,wait");

    std::map<std::string, size_t> index{{"10.0.0.6", 0}, {"10.0.0.7", 1}};
    std::map<std::string, sim_outcome> outcomes{{"accepted", sim_outcome::accepted},
                                                {"held", sim_outcome::held},
                                                {"rejected", sim_outcome::rejected}};
    sim_run again;
    again.ticks = r.ticks;
    for (size_t i = 1; i < rows.size(); i++) {
        std::istringstream in(rows[i]);
        std::string address, time, outcome, wait;
        std::getline(in, address, ',');
        std::getline(in, time, ',');
        std::getline(in, outcome, ',');
        std::getline(in, wait);
        sim_probe p;
        p.client = index.at(address);
        p.second = std::stoll(time);
        p.outcome = outcomes.at(outcome);
        p.wait = std::stoi(wait);
        p.eval_time = p.second; // no probe was evaluated late
        again.probes.push_back(p);
    }
    ASSERT_EQ(r.late, 0);
    std::string summary = varnmap::format_summary(o, r);
    EXPECT_EQ(varnmap::format_summary(o, again), summary);
    // The run had all three outcomes to agree on.
    for (const char *word : {"accepted", "held", "rejected"})
        EXPECT_NE(read_file(path).find(std::string(",") + word + ","), std::string::npos) << word;
}

TEST(SimulateFiles, PlotNeedsGnuplotAndAKnownImageType) {
    sim_options o;
    o.duration = 120;
    o.clients = {client("10.0.0.8:1/s")};
    sim_run r = run(o);
    support::TempDir dir{"simulate_test"};
    std::string error;
    EXPECT_FALSE(varnmap::write_plot(dir.file("plot.jpg"), o, r, &error));
    EXPECT_EQ(error, "plot file " + dir.file("plot.jpg") + " must end in .png or .svg");

    std::string saved = getenv("PATH") != nullptr ? getenv("PATH") : "";
    setenv("PATH", dir.path().c_str(), 1);
    EXPECT_FALSE(varnmap::write_plot(dir.file("plot.png"), o, r, &error));
    EXPECT_EQ(error, "gnuplot not found; install gnuplot-nox");
    setenv("PATH", saved.c_str(), 1);
}

TEST(SimulateFiles, PlotDrawsPngAndSvg) {
    if (system("command -v gnuplot >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "gnuplot is not installed";
    sim_options o = worked_policy(300, {"10.0.0.9:20/120s", "10.0.0.10:1/m"});
    sim_run r = run(o);
    support::TempDir dir{"simulate_test"};
    std::string error;
    ASSERT_TRUE(varnmap::write_plot(dir.file("plot.png"), o, r, &error)) << error;
    EXPECT_EQ(read_file(dir.file("plot.png")).substr(0, 4), "\x89PNG");
    ASSERT_TRUE(varnmap::write_plot(dir.file("plot.svg"), o, r, &error)) << error;
    EXPECT_NE(read_file(dir.file("plot.svg")).find("<svg"), std::string::npos);
}

// A steady client whose every connection after the first sample is held the
// same time: at S=360 R=50 five connections a second make 640 a sample, an
// hourly rate of 18000 and a hold of (18000 - 360) / 50 = 352 seconds, so
// from the second sample on at least 5 x 352 = 1760 are held at once.
// Holds end in evaluation order, one a tick, each at its release point (352
// seconds after the tick it was evaluated at) or, where the arrivals of one
// second were evaluated on one tick, on the ticks right after it.
TEST(SimulateRun, TwoHoursWithAThousandHoldsAtOnceEndEachHoldOnTime) {
    sim_options o;
    o.slowdown = 360;
    o.rate = 50;
    o.duration = 7200;
    o.clients = {client("10.0.0.1:5/1s")};
    sim_run r = run(o);
    ASSERT_EQ(r.probes.size(), 36000u);
    EXPECT_EQ(
        varnmap::format_summary(o, r),
        "7200 simulated seconds, 10 ticks a second, P=7 S=360 B=-1 L=-1 R=50\n"
        "client   connections  accepted   held  mean hold  longest hold  rejected most in 128s\n"
        "10.0.0.1       36000       640  35360     352.00           352         0          640\n");
    EXPECT_EQ(r.late, 0);
    std::map<long long, int> change; // held connections: +1 at evaluation, -1 at the end
    long long last_end = -1;
    for (size_t i = 0; i < r.probes.size(); i++) {
        const sim_probe &p = r.probes[i];
        if (p.outcome != sim_outcome::held)
            continue;
        long long evaluated = p.eval_time * r.ticks + p.eval_subtime;
        long long ended = p.line_time * r.ticks + p.line_subtime;
        long long late = ended - evaluated - 352 * r.ticks;
        if (late < 0 || late >= 5 || ended <= last_end) {
            ADD_FAILURE() << "arrival " << i + 1 << " evaluated at " << p.eval_time << ":"
                          << p.eval_subtime << " ended at " << p.line_time << ":" << p.line_subtime;
            break;
        }
        last_end = ended;
        change[evaluated]++;
        change[ended]--;
    }
    int held = 0, most = 0;
    for (const auto &c : change)
        most = std::max(most, held += c.second);
    // 352 seconds of arrivals are held at once, and at the moment of a
    // second's evaluation perhaps its arrivals too: 1760 to 5 x 353.
    EXPECT_GE(most, 1760);
    EXPECT_LE(most, 1765);
}

// The engine owns its table and clock: a second run in the same process
// starts from nothing, as the first did.
TEST(SimulateRun, TwoRunsInOneProcessGiveTheSameOutput) {
    sim_options o = worked_policy(600, {"10.0.0.6:20/120s", "10.0.0.7:1/h,200+100:2/s"});
    o.blocking = 1800;
    o.linger = 200;
    sim_run first = run(o), second = run(o);
    EXPECT_EQ(second.raw, first.raw);
    EXPECT_EQ(varnmap::format_csv(o, second), varnmap::format_csv(o, first));
    EXPECT_EQ(varnmap::format_summary(o, second), varnmap::format_summary(o, first));
    EXPECT_NE(first.raw.find("REJECTED"), std::string::npos);
    EXPECT_NE(first.raw.find("wait = 2\n"), std::string::npos);
}
