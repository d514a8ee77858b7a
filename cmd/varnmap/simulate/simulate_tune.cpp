// Targets: "at most N connections in any T seconds", how many connections a
// run let through in a window, and parameters proposed for a target and
// checked against it.
//
// The arithmetic.  Samples are 2^P seconds, aligned to the epoch; with B > 0
// the first max(1, B x 2^P / 3600) connections of a sample are accepted and
// the rest rejected (the first of every sample passes).  A window of T
// seconds meets at most ceil((T - 1) / 2^P) + 1 samples (one second at the
// end of one, whole ones, one second at the start of the last), so no
// window lets more than that many times the per-sample limit through; a
// client that sends a burst in the last second of a sample and again at
// the start of each later one reaches it.  Those bursts, of the limit and
// of one more, are what the engine runs to check a set of parameters, with
// the evaluation the callouts run.
//
// Holds move connections later without letting more through in a sample,
// but a hold that shrinks from one sample to the next would let the
// connections of two samples out at once.  With 0 <= L and L x 2^P < 3600
// the forgiveness between two samples in a row is under a second, so it
// truncates to none, and over a gap of d samples it is under d seconds:
// each sample's connections come out after the last of the sample before,
// and the bound counts connections by the second they are let through.
// The proposal's holds keep to that.
//
// Every run here is bounded by the target's own limits (N at most
// sim_max_target_count, T at most a week): bursts past a million arrivals
// stop once more than N could have come through, and a steady client's run
// stops at a million arrivals.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "simulate/simulate.h"
#include "throttle_map.h"

namespace varnmap {

namespace {

const char *const tune_address = "192.0.2.1";
constexpr long long tune_max_steady_arrivals = 1000000;

// Decimal digits only; values past 10^15 stop there, so a long number is
// out of range instead of wrapping.
bool parse_whole(const std::string &text, long long *value) {
    if (text.empty())
        return false;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = std::min(v * 10 + (c - '0'), 1000000000000000LL);
    }
    *value = v;
    return true;
}

long long unit_of(char c) {
    return c == 's' ? 1 : c == 'm' ? 60 : c == 'h' ? 3600 : 0;
}

// "K[UNIT]" or a bare UNIT into seconds.
bool parse_window(const std::string &text, long long *seconds) {
    if (text.empty())
        return false;
    long long unit = unit_of(text.back());
    std::string digits = unit != 0 ? text.substr(0, text.size() - 1) : text;
    if (unit != 0 && digits.empty())
        digits = "1";
    long long n = 0;
    if (!parse_whole(digits, &n))
        return false;
    *seconds = std::min(n * (unit != 0 ? unit : 1), 1000000000000000LL);
    return true;
}

long long sample_of(const sim_options &o) {
    return 1LL << sim_period(o);
}

// The most samples a window of `window` seconds meets.
long long samples_met(long long window, long long sample) {
    return (window - 1 + sample - 1) / sample + 1;
}

// Most accepted in one sample; 0 when B does not reject.
long long per_sample_of(const sim_options &o) {
    if (o.blocking <= 0)
        return 0;
    return std::max(1LL, static_cast<long long>(o.blocking) * sample_of(o) / 3600);
}

bool holds_may_bunch(const sim_options &o) {
    return o.rate > 0 && !(o.linger >= 0 && o.linger * sample_of(o) < 3600);
}

sim_options one_client(const sim_options &parameters, const sim_rate &rate) {
    sim_options o = parameters;
    o.clients.assign(1, sim_client());
    o.clients[0].address = tune_address;
    o.clients[0].rate = rate;
    o.progress = nullptr;
    return o;
}

// `count` arrivals in simulated second `second`, on its first ticks.
void add_burst(long long second, long long count, std::vector<sim_probe> *probes) {
    for (long long i = 0; i < count; i++) {
        sim_probe p;
        p.second = second;
        p.subtick = static_cast<int>(i);
        probes->push_back(p);
    }
}

// A burst of `size` in the last second of sample 0 and in the first second
// of each later sample a window meets, stopped once more than N could have
// come through if the whole set would pass a million arrivals; the most let
// through in any window of T.
long long run_bursts(const sim_target &target, const sim_options &parameters, long long per_sample,
                     long long size) {
    long long sample = sample_of(parameters);
    long long bursts = samples_met(target.window, sample);
    if (per_sample <= 0)
        bursts = 1;
    else if (bursts * size > tune_max_steady_arrivals)
        bursts = std::min(
            bursts, std::max(tune_max_steady_arrivals / size, (target.count + 1) / per_sample + 2));
    std::vector<sim_probe> probes;
    add_burst(sample - 1, size, &probes);
    for (long long j = 1; j < bursts; j++)
        add_burst(j * sample, size, &probes);
    sim_options o = one_client(parameters, sim_rate{1, 1});
    sim_run run;
    run_schedule(o, std::move(probes), static_cast<int>(std::max(10LL, 2 * size)), &run);
    return most_in_window(run, 0, target.window);
}

// A steady client at `rate` for four windows (or samples, if longer), at
// most a million arrivals.
tune_steady run_steady(const sim_target &target, const sim_options &parameters,
                       const sim_rate &rate) {
    tune_steady out;
    out.rate = rate;
    long long duration = 4 * std::max(target.window, sample_of(parameters));
    duration = std::min(duration, tune_max_steady_arrivals * rate.per / rate.count);
    std::vector<sim_probe> probes;
    int most = 0;
    for (long long j = 0;; j++) {
        long long second = static_cast<long long>(static_cast<__int128>(j) * rate.per / rate.count);
        if (second >= duration)
            break;
        bool same = !probes.empty() && probes.back().second == second;
        add_burst(second, 1, &probes);
        probes.back().subtick = same ? probes[probes.size() - 2].subtick + 1 : 0;
        most = std::max(most, probes.back().subtick + 1);
    }
    sim_run run;
    run_schedule(one_client(parameters, rate), std::move(probes), std::max(10, 2 * most), &run);
    out.connections = static_cast<long long>(run.probes.size());
    out.most = most_in_window(run, 0, target.window);
    for (const sim_probe &p : run.probes) {
        if (p.outcome == sim_outcome::held && out.first_held < 0)
            out.first_held = p.second;
        if (p.outcome == sim_outcome::rejected && out.first_rejected < 0)
            out.first_rejected = p.second;
    }
    return out;
}

// The arithmetic and the bursts, without the steady clients.
void assess_bound(const sim_target &target, const sim_options &parameters, tune_report *r) {
    *r = tune_report();
    r->target = target;
    r->parameters = parameters;
    r->parameters.clients.clear();
    r->parameters.progress = nullptr;
    r->per_sample = per_sample_of(parameters);
    r->samples = samples_met(target.window, sample_of(parameters));
    r->bound = r->per_sample > 0 ? r->samples * r->per_sample : -1;
    r->holds_bunch = holds_may_bunch(parameters);
    // Bursts one over the limit are rejected in part and draw holds; bursts
    // at the limit are neither, and a hold moves connections out of the
    // window: either may be the worse.
    long long limit = std::min(r->per_sample > 0 ? r->per_sample : target.count, target.count);
    for (long long size : {limit, limit + 1}) {
        long long most = run_bursts(target, r->parameters, r->per_sample, size);
        if (most > r->simulated) {
            r->simulated = most;
            r->burst_size = size;
        }
    }
}

// The parameters of P whose limit per sample is the most at or under
// `most`, with the holds that cannot bunch connections when the sample is
// under an hour.
sim_options candidate(int period, long long most) {
    long long sample = 1LL << period;
    long long blocking = std::max(1LL, ((most + 1) * 3600 - 1) / sample);
    long long limit = std::max(1LL, blocking * sample / 3600);
    blocking = std::max(1LL, (limit * 3600 + sample - 1) / sample);
    sim_options o;
    o.period = period;
    o.blocking = static_cast<int>(blocking);
    if (sample < 3600) {
        o.slowdown = static_cast<int>(limit * 3600 / sample);
        o.rate = static_cast<int>(std::max(1LL, 3600 / sample));
        o.linger = static_cast<int>(3599 / sample);
    }
    return o;
}

// Whether `a` keeps more per second for a steady client than `b`; on a tie,
// the lower bound.
bool better(const tune_report &a, const tune_report &b) {
    __int128 left = static_cast<__int128>(a.per_sample) * sample_of(b.parameters);
    __int128 right = static_cast<__int128>(b.per_sample) * sample_of(a.parameters);
    return left != right ? left > right : a.bound < b.bound;
}

std::string seconds_or_dash(long long second) {
    return second < 0 ? "-" : std::to_string(second);
}

std::string rate_text(const sim_rate &rate) {
    return std::to_string(rate.count) + "/" + window_text(rate.per);
}

std::string rule_of(const sim_options &o) {
    char text[160];
    std::snprintf(text, sizeof(text), "ADDRESS;P=%d;S=%d;B=%d;L=%d;R=%d", sim_period(o), o.slowdown,
                  o.blocking, o.linger, o.rate);
    return text;
}

// The lowest bound any P and B give a window, and where: for targets that
// none can keep.
struct least_limit {
    long long bound = -1;
    int period = 0;
    long long samples = 0, limit = 0;
};

std::string refusal(const sim_target &target, const least_limit &least) {
    return "no parameters let at most " + std::to_string(target.count) + " connection" +
           (target.count == 1 ? "" : "s") + " through in any " + window_text(target.window) +
           ": the least any P and B allow is " + std::to_string(least.bound) +
           " (P=" + std::to_string(least.period) + ": a window meets " +
           std::to_string(least.samples) + " samples, and the least B lets " +
           std::to_string(least.limit) + " through in each); ask for " +
           std::to_string(least.bound) + " or more";
}

} // namespace

bool parse_target(const std::string &text, sim_target *target, std::string *error) {
    size_t slash = text.find('/');
    sim_target t;
    if (slash == std::string::npos || !parse_whole(text.substr(0, slash), &t.count) ||
        !parse_window(text.substr(slash + 1), &t.window)) {
        *error = "bad target '" + text + "': expected N/T, T in seconds or with s, m or h, " +
                 "e.g. 30/10m, 100/1h or 5/1s";
        return false;
    }
    if (t.count < 1 || t.count > sim_max_target_count) {
        *error = "bad target '" + text + "': N must be from 1 to " +
                 std::to_string(sim_max_target_count);
        return false;
    }
    if (t.window < 1 || t.window > sim_max_target_window) {
        *error =
            "bad target '" + text + "': T must be from 1s to " + window_text(sim_max_target_window);
        return false;
    }
    *target = t;
    return true;
}

std::string window_text(long long seconds) {
    if (seconds > 0 && seconds % 3600 == 0)
        return std::to_string(seconds / 3600) + "h";
    if (seconds > 0 && seconds % 60 == 0)
        return std::to_string(seconds / 60) + "m";
    return std::to_string(seconds) + "s";
}

long long let_through_second(const sim_probe &p) {
    return p.outcome == sim_outcome::rejected ? -1 : p.eval_time + p.wait;
}

long long most_in_window(const sim_run &run, size_t client, long long window) {
    return most_in_windows(run, client + 1, window)[client];
}

std::vector<long long> most_in_windows(const sim_run &run, size_t clients, long long window) {
    std::vector<std::vector<long long>> seconds(clients);
    for (const sim_probe &p : run.probes)
        if (p.client < clients && p.outcome != sim_outcome::rejected)
            seconds[p.client].push_back(let_through_second(p));
    std::vector<long long> most(clients, 0);
    for (size_t c = 0; c < clients; c++) {
        std::vector<long long> &s = seconds[c];
        std::sort(s.begin(), s.end());
        for (size_t i = 0, first = 0; i < s.size(); i++) {
            while (s[i] - s[first] >= window)
                first++;
            most[c] = std::max(most[c], static_cast<long long>(i - first + 1));
        }
    }
    return most;
}

void assess(const sim_target &target, const sim_options &parameters, tune_report *report) {
    assess_bound(target, parameters, report);
    const long long n = target.count, t = target.window;
    report->steady.push_back(run_steady(target, report->parameters, sim_rate{n, t}));
    report->steady.push_back(run_steady(target, report->parameters, sim_rate{2 * n, t}));
    if (report->per_sample > 0)
        report->steady.push_back(run_steady(target, report->parameters,
                                            sim_rate{report->per_sample, sample_of(parameters)}));
}

bool propose(const sim_target &target, tune_report *report, std::string *error) {
    bool found = false;
    tune_report best;
    least_limit least;
    for (int period = 0; period <= 30; period++) {
        long long sample = 1LL << period, samples = samples_met(target.window, sample);
        long long most = target.count / samples;
        // B=1, the least, lets sample / 3600 through when that is above 1.
        long long floor_limit = std::max(1LL, sample / 3600);
        if (least.bound < 0 || samples * floor_limit < least.bound)
            least = least_limit{samples * floor_limit, period, samples, floor_limit};
        if (most >= floor_limit) {
            tune_report r;
            assess_bound(target, candidate(period, most), &r);
            // The engine has the last word: a candidate it lets past N is
            // not proposed.
            if (r.simulated <= target.count && (!found || better(r, best))) {
                best = r;
                found = true;
            }
        }
        // Longer samples meet as many samples of a window, and keep less
        // per second.
        if (sample >= target.window - 1)
            break;
    }
    if (!found) {
        *error = refusal(target, least);
        return false;
    }
    assess(target, best.parameters, report);
    return true;
}

namespace {

std::string plural(long long n, const char *word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// The limit of a sample and the bound it gives a window.
std::string bound_lines(const tune_report &r) {
    const sim_options &o = r.parameters;
    const long long sample = sample_of(o);
    std::string out = "samples of " + window_text(sample);
    if (r.per_sample <= 0)
        return out + "\nworst case: no limit (B is not above 0)\n";
    char line[512];
    std::snprintf(line, sizeof(line),
                  ": B x 2^P / 3600 = %d x %lld / 3600 = %lld, so at most %lld accepted in a "
                  "sample\nworst case: a window of %s meets %s: %lld x %lld = %lld\n",
                  o.blocking, sample, static_cast<long long>(o.blocking) * sample / 3600,
                  r.per_sample, window_text(r.target.window).c_str(),
                  plural(r.samples, "sample").c_str(), r.samples, r.per_sample, r.bound);
    return out + line;
}

// What the bursts got through, whether the target holds, and the holds.
std::string verdict_lines(const tune_report &r) {
    const sim_options &o = r.parameters;
    const std::string t = window_text(r.target.window), n = std::to_string(r.target.count);
    char line[512];
    std::snprintf(line, sizeof(line),
                  "simulated: bursts of %lld at second %lld and at the start of each later "
                  "sample: %lld in the worst window of %s\n",
                  r.burst_size, sample_of(o) - 1, r.simulated, t.c_str());
    std::string out = line;
    bool kept = r.bound >= 0 && r.bound <= r.target.count && r.simulated <= r.target.count &&
                !r.holds_bunch;
    out += "verdict: " + std::string(kept ? "no" : "some") + " window of " + t +
           " lets more than " + n + " through\n";
    if (r.holds_bunch)
        return out + "warning: a hold that shrinks between samples (L < 0, or L x 2^P >= 3600) "
                     "can let the connections of two samples through at once\n";
    if (o.rate > 0) {
        std::snprintf(line, sizeof(line),
                      "holds: a sample above S=%d an hour adds (rate - %d) / %d seconds to the "
                      "client's hold; L=%d forgives none between samples in a row, so holds do "
                      "not bunch\n",
                      o.slowdown, o.slowdown, o.rate, o.linger);
        out += line;
    }
    return out;
}

std::string steady_table(const tune_report &r) {
    char line[256];
    std::string most = "most in " + window_text(r.target.window);
    std::snprintf(line, sizeof(line), "%-13s %11s %12s %10s %14s\n", "steady client", "connections",
                  most.c_str(), "first held", "first rejected");
    std::string out = line;
    for (const tune_steady &s : r.steady) {
        std::snprintf(line, sizeof(line), "%-13s %11lld %12lld %10s %14s\n",
                      rate_text(s.rate).c_str(), s.connections, s.most,
                      seconds_or_dash(s.first_held).c_str(),
                      seconds_or_dash(s.first_rejected).c_str());
        out += line;
    }
    return out;
}

} // namespace

std::string format_report(const tune_report &r) {
    std::string out = "target: at most " + std::to_string(r.target.count) +
                      " connections in any window of " + window_text(r.target.window) + "\n";
    out += "rule: " + rule_of(r.parameters) + "\n";
    return out + bound_lines(r) + verdict_lines(r) + steady_table(r);
}

std::string format_proposals(const std::vector<tune_report> &reports) {
    char line[256];
    std::snprintf(line, sizeof(line), "%-11s %2s %7s %9s %9s %4s %4s %10s %6s %6s\n", "target", "P",
                  "sample", "B", "S", "R", "L", "per sample", "worst", "steady");
    std::string out = line;
    for (const tune_report &r : reports) {
        const sim_options &o = r.parameters;
        std::string target = std::to_string(r.target.count) + "/" + window_text(r.target.window);
        long long steady = r.steady.empty() ? 0 : r.steady[0].most;
        std::snprintf(line, sizeof(line), "%-11s %2d %7s %9d %9d %4d %4d %10lld %6lld %6lld\n",
                      target.c_str(), sim_period(o), window_text(sample_of(o)).c_str(), o.blocking,
                      o.slowdown, o.rate, o.linger, r.per_sample, r.simulated, steady);
        out += line;
    }
    return out;
}

} // namespace varnmap
