// Parameters proposed for "at most N connections in any T", run in process:
// the proposals hold against bursts at sample boundaries, floods and
// random clients (counted here by a second way, per second); the figures
// for 30 in 10 minutes; a window that catches a burst straddling two
// samples; holds that shrink between samples; targets refused.
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simulate/simulate.h"

using varnmap::sim_options;
using varnmap::sim_outcome;
using varnmap::sim_probe;
using varnmap::sim_run;
using varnmap::sim_target;
using varnmap::tune_report;

namespace {

sim_target target(const std::string &text) {
    sim_target t;
    std::string error;
    EXPECT_TRUE(varnmap::parse_target(text, &t, &error)) << text << ": " << error;
    return t;
}

tune_report proposal(const std::string &text) {
    tune_report r;
    std::string error;
    EXPECT_TRUE(varnmap::propose(target(text), &r, &error)) << text << ": " << error;
    return r;
}

// Arrivals of one client, `counts[s]` in simulated second s, each second's
// on its first ticks.
std::vector<sim_probe> schedule(const std::map<long long, long long> &counts) {
    std::vector<sim_probe> probes;
    for (const auto &second : counts) {
        for (long long i = 0; i < second.second; i++) {
            sim_probe p;
            p.second = second.first;
            p.subtick = static_cast<int>(i);
            probes.push_back(p);
        }
    }
    return probes;
}

sim_run run(const sim_options &parameters, const std::map<long long, long long> &counts) {
    sim_options o = parameters;
    o.clients.assign(1, varnmap::sim_client());
    o.clients[0].address = "192.0.2.7";
    long long most = 1;
    for (const auto &second : counts)
        most = std::max(most, second.second);
    sim_run r;
    varnmap::run_schedule(o, schedule(counts), static_cast<int>(std::max(10LL, 2 * most)), &r);
    return r;
}

// The most let through in any `window` seconds, counted per second and
// summed over each window: a second way to what most_in_window computes.
long long most_by_seconds(const sim_run &r, long long window) {
    std::map<long long, long long> out; // let-through second -> connections
    for (const sim_probe &p : r.probes)
        if (p.outcome != sim_outcome::rejected)
            out[p.eval_time + p.wait]++;
    long long most = 0;
    for (const auto &start : out) {
        long long sum = 0;
        for (auto it = out.find(start.first); it != out.end() && it->first < start.first + window;
             ++it)
            sum += it->second;
        most = std::max(most, sum);
    }
    return most;
}

// Clients that try to get more through: a burst of the limit, and of one
// more, at every boundary; one more than the limit every second; random
// bursts and gaps.
std::vector<std::map<long long, long long>> attackers(const tune_report &r) {
    long long sample = 1LL << r.parameters.period, k = r.per_sample;
    long long span = 2 * r.target.window + 3 * sample;
    std::vector<std::map<long long, long long>> out;
    for (long long size : {k, k + 1}) {
        std::map<long long, long long> boundaries;
        for (long long s = sample; s <= span; s += sample)
            boundaries[s - 1] = boundaries[s] = size;
        out.push_back(boundaries);
    }
    std::map<long long, long long> flood;
    for (long long s = 0; s < span; s++)
        flood[s] = k + 1;
    out.push_back(flood);
    std::mt19937 random(20261226);
    for (int n = 0; n < 20; n++) {
        std::map<long long, long long> bursts;
        for (long long s = random() % sample; s < span; s += 1 + random() % (2 * sample))
            bursts[s] = 1 + random() % (2 * k + 2);
        out.push_back(bursts);
    }
    return out;
}

} // namespace

TEST(SimulateTune, ProposalsLetNoMoreThanNThroughAnyWindow) {
    for (const char *text : {"30/10m", "100/1h", "10/1m", "5/1s", "2/10m", "7/90s", "1/1s"}) {
        SCOPED_TRACE(text);
        tune_report r = proposal(text);
        EXPECT_LE(r.bound, r.target.count);
        EXPECT_LE(r.simulated, r.target.count);
        EXPECT_FALSE(r.holds_bunch);
        std::vector<std::map<long long, long long>> clients = attackers(r);
        for (size_t i = 0; i < clients.size(); i++) {
            SCOPED_TRACE("attacker " + std::to_string(i));
            sim_run got = run(r.parameters, clients[i]);
            long long most = most_by_seconds(got, r.target.window);
            EXPECT_LE(most, r.target.count);
            EXPECT_EQ(varnmap::most_in_window(got, 0, r.target.window), most);
        }
        for (const varnmap::tune_steady &s : r.steady)
            EXPECT_LE(s.most, r.target.count) << s.rate.count << "/" << s.rate.per;
    }
}

// 30 in 10 minutes: samples of 128 s with 5 each; a window meets 6 samples,
// and the bursts at the boundaries reach the 30 exactly.  A client at the
// target's own rate, one every 20 s, sends a 6th in its first sample
// (second 100) and is held from the next; 5 every 128 s pass untouched.
TEST(SimulateTune, ThirtyInTenMinutesProposesSamplesOf128WithFiveEach) {
    tune_report r = proposal("30/10m");
    const sim_options &o = r.parameters;
    EXPECT_EQ(o.period, 7);
    EXPECT_EQ(o.blocking, 141);
    EXPECT_EQ(o.slowdown, 140);
    EXPECT_EQ(o.rate, 28);
    EXPECT_EQ(o.linger, 28);
    EXPECT_EQ(r.per_sample, 5);
    EXPECT_EQ(r.samples, 6);
    EXPECT_EQ(r.bound, 30);
    EXPECT_EQ(r.simulated, 30);
    ASSERT_EQ(r.steady.size(), 3u);
    EXPECT_EQ(r.steady[0].rate.count, 30);
    EXPECT_EQ(r.steady[0].rate.per, 600);
    EXPECT_EQ(r.steady[0].most, 25);
    EXPECT_EQ(r.steady[0].first_rejected, 100);
    EXPECT_EQ(r.steady[0].first_held, 140);
    EXPECT_EQ(r.steady[2].rate.count, 5);
    EXPECT_EQ(r.steady[2].rate.per, 128);
    EXPECT_EQ(r.steady[2].first_held, -1);
    EXPECT_EQ(r.steady[2].first_rejected, -1);
}

// Five in the last second of sample 0 and five in the first of sample 1
// all pass: ten in two seconds, twice what any one sample lets through.
TEST(SimulateTune, BurstStraddlingTwoSamplesIsCountedInOneWindow) {
    sim_options o;
    o.period = 7;
    o.blocking = 141;
    sim_run r = run(o, {{127, 6}, {128, 6}});
    EXPECT_EQ(varnmap::most_in_window(r, 0, 2), 10);
    EXPECT_EQ(varnmap::most_in_window(r, 0, 1), 5);
    EXPECT_EQ(varnmap::most_in_window(r, 0, 600), 10);
}

// With L=-1 a hold is cleared at each new sample: a long hold of sample 1
// and a shorter one of sample 2 let both samples out with sample 3, 15 in
// one sample's length where the arithmetic allows 10.  The proposal's L
// (28, under 3600 / 128) forgives nothing between samples in a row, and
// the same client gets no more than 10 through.
TEST(SimulateTune, HoldsClearedEachSampleBunchConnectionsAndAreFlagged) {
    sim_options o;
    o.period = 7;
    o.blocking = 141;
    o.slowdown = 140;
    o.rate = 28;
    const std::map<long long, long long> client{{0, 260}, {128, 130}, {256, 5}, {384, 5}};
    o.linger = -1;
    long long bunched = varnmap::most_in_window(run(o, client), 0, 128);
    tune_report checked;
    varnmap::assess(target("10/128s"), o, &checked);
    EXPECT_EQ(checked.bound, 10);
    EXPECT_TRUE(checked.holds_bunch);
    EXPECT_GT(bunched, 10);
    o.linger = 28;
    EXPECT_LE(varnmap::most_in_window(run(o, client), 0, 128), 10);
    varnmap::assess(target("10/128s"), o, &checked);
    EXPECT_FALSE(checked.holds_bunch);
}

TEST(SimulateTune, TargetsOutOfRangeAreRefusedInOneLine) {
    struct row {
        const char *text;
        const char *error; // empty: parsed
        long long count, window;
    };
    const char *const form = "': expected N/T, T in seconds or with s, m or h, e.g. 30/10m, "
                             "100/1h or 5/1s";
    const row rows[] = {
        {"30/10m", "", 30, 600},
        {"100/h", "", 100, 3600},
        {"5/1s", "", 5, 1},
        {"7/90", "", 7, 90},
        {"100000/168h", "", 100000, 604800},
        {"0/10m", "bad target '0/10m': N must be from 1 to 100000", 0, 0},
        {"100001/1h", "bad target '100001/1h': N must be from 1 to 100000", 0, 0},
        {"99999999999999999999999/1h",
         "bad target '99999999999999999999999/1h': N must be from 1 to 100000", 0, 0},
        {"30/0m", "bad target '30/0m': T must be from 1s to 168h", 0, 0},
        {"30/169h", "bad target '30/169h': T must be from 1s to 168h", 0, 0},
        {"30/99999999999999999999h",
         "bad target '30/99999999999999999999h': T must be from 1s to 168h", 0, 0},
        {"30", nullptr, 0, 0},
        {"30/", nullptr, 0, 0},
        {"/10m", nullptr, 0, 0},
        {"-3/10m", nullptr, 0, 0},
        {"30/10d", nullptr, 0, 0},
        {"30/1.5h", nullptr, 0, 0},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.text);
        sim_target t;
        std::string error;
        bool ok = varnmap::parse_target(w.text, &t, &error);
        std::string wanted =
            w.error != nullptr ? w.error : "bad target '" + std::string(w.text) + form;
        EXPECT_EQ(ok, wanted.empty());
        if (ok) {
            EXPECT_EQ(t.count, w.count);
            EXPECT_EQ(t.window, w.window);
        } else {
            EXPECT_EQ(error, wanted);
        }
    }
}

// One connection in a window longer than a second: a window can meet two
// samples, and the first connection of each passes.  Over a week the least
// B (1 an hour) lets 2^P / 3600 through a sample, so no P keeps a window
// under 149.
TEST(SimulateTune, TargetsNoParametersKeepAreRefusedWithTheLeastThatCan) {
    struct row {
        const char *text;
        const char *error;
    };
    const row rows[] = {
        {"1/10m", "no parameters let at most 1 connection through in any 10m: the least any P and "
                  "B allow is 2 (P=10: a window meets 2 samples, and the least B lets 1 through in "
                  "each); ask for 2 or more"},
        {"148/168h",
         "no parameters let at most 148 connections through in any 168h: the least any "
         "P and B allow is 149 (P=12: a window meets 149 samples, and the least B lets 1 "
         "through in each); ask for 149 or more"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.text);
        tune_report r;
        std::string error;
        EXPECT_FALSE(varnmap::propose(target(w.text), &r, &error));
        EXPECT_EQ(error, w.error);
    }
    for (const char *text : {"1/1s", "2/10m", "149/168h"}) {
        SCOPED_TRACE(text);
        tune_report r = proposal(text);
        EXPECT_LE(r.simulated, r.target.count);
        EXPECT_LE(r.bound, r.target.count);
    }
}
