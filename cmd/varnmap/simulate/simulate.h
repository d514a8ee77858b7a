// The driver behind `varnmap simulate`, in three parts, each a file:
// - simulate_schedule.cpp: the clients' syntax, the limits of a run, and the
//   schedule of evenly spaced arrivals, each on its tick;
// - simulate_run.cpp: the engine that runs a schedule through the core's
//   throttle evaluation on a simulated clock of its own (one thread, events);
// - simulate_report.cpp: what came of each arrival, as a summary, a CSV
//   file and a plot;
// - simulate_tune.cpp: targets ("at most N connections in any T"), the most
//   let through in a window, and parameters proposed for a target and
//   checked against it by runs of the engine.
//
// A run owns its table and its clock: runs are independent of each other and
// of the library's tables and clock, and any number may be made in one
// process, one at a time per sim_run.
#ifndef VARNMAP_SIMULATE_H
#define VARNMAP_SIMULATE_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace varnmap {

// `count` arrivals every `per` simulated seconds, evenly spaced.
struct sim_rate {
    long long count = 0;
    long long per = 1; // simulated seconds, > 0
};

// Extra arrivals at `rate` from simulated second `start` for `length`
// seconds, on top of the client's own rate.
struct sim_burst {
    long long start = 0;  // simulated seconds
    long long length = 0; // simulated seconds
    sim_rate rate;
};

struct sim_client {
    std::string address;
    sim_rate rate;
    bool has_burst = false;
    sim_burst burst;
};

struct sim_options {
    int period = 7;            // P
    int slowdown = -1;         // S
    int blocking = -1;         // B
    int linger = -1;           // L
    int rate = 0;              // R
    long long duration = 3600; // simulated seconds
    int ticks = 0;             // ticks per simulated second; 0: 10, or twice the most
                               // arrivals of any one second if that is more
    std::vector<sim_client> clients;
    long long window = 0; // seconds of the summary's "most in" column; 0: the sample, 2^P
    // Called by the engine at most once per simulated second, with the
    // simulated seconds done so far (seconds in which nothing happens may be
    // passed over); may be empty.
    std::function<void(long long)> progress;
};

// The limits of one run: more is a mistake, not a schedule.
constexpr long long sim_max_arrivals = 5000000;
constexpr int sim_max_ticks = 1000000;         // ticks per simulated second
constexpr long long sim_max_steps = 100000000; // ticks of a run (duration x ticks a second)

enum class sim_outcome { accepted, held, rejected };

// One arrival of one client, and what the throttle said of it.
struct sim_probe {
    size_t client = 0;    // index into sim_options::clients
    long long second = 0; // the simulated second it arrives in
    int subtick = 0;      // its tick within that second
    sim_outcome outcome = sim_outcome::accepted;
    int wait = 0;            // seconds held; 0 accepted at once; -1 rejected
    long long eval_time = 0; // the clock it was evaluated at
    int eval_subtime = 0;
    long long line_time = 0; // the clock on its line (after any hold)
    int line_subtime = 0;
};

struct sim_run {
    std::vector<sim_probe> probes; // in arrival order
    std::string raw;               // the probes' lines as throttle_simul prints them, in order
    int ticks = 0;                 // ticks per simulated second the run used
    int late = 0;                  // probes evaluated in a later second than they were scheduled in
};

// "ADDRESS:RATE[,START+LENGTH:RATE]", RATE "N/[K]UNIT" (20/120s, 300/h),
// START and LENGTH "N[UNIT]", UNIT s, m or h.  False with *error set.
bool parse_client(const std::string &text, sim_client *client, std::string *error);
// "N[UNIT]": simulated seconds.  False with *error set.
bool parse_duration(const std::string &text, long long *seconds, std::string *error);

// Checks --ticks and the number of steps (duration x ticks) that a run of
// `options` would make with `ticks` ticks a second (0: options.ticks, or
// the least a run can have).  False with *error set.
bool check_limits(const sim_options &options, int ticks, std::string *error);

// The arrivals of every client in arrival order, each on its tick.  False
// with *error set when the limits are passed or a second has too many
// arrivals for the ticks.
bool make_schedule(const sim_options &options, std::vector<sim_probe> *probes, std::string *error);

// The ticks a second a run of `probes` uses: options.ticks, else 10, or
// twice the most arrivals of any one second if that is more.
int sim_ticks(const sim_options &options, const std::vector<sim_probe> &probes);

// P as the library applies it: clamped to 0..30.
int sim_period(const sim_options &options);

// Runs the schedule through the throttle evaluation on a table and clock of
// the run's own.  False with *error set when the schedule cannot be made.
bool run_simulation(const sim_options &options, sim_run *run, std::string *error);

// Runs `probes` (in arrival order, each on its tick) at `ticks` ticks a
// second through the throttle evaluation, as run_simulation does once the
// schedule is made; options.clients names the probes' clients.  The caller
// bounds the schedule: the cost is that of its events.
void run_schedule(const sim_options &options, std::vector<sim_probe> probes, int ticks,
                  sim_run *run);

// The table of connections, accepted at once, held and rejected per client.
std::string format_summary(const sim_options &options, const sim_run &run);

// One row per probe: client,time,outcome,wait.
std::string format_csv(const sim_options &options, const sim_run &run);
bool write_csv(const std::string &path, const sim_options &options, const sim_run &run,
               std::string *error);

// Checks before a run that `path` can be written: its directory exists and
// is writable, and the path is not a directory nor a file that cannot be
// written.  Creates nothing.  False with *error set.
bool check_output_path(const std::string &path, std::string *error);

// Checks before a run what write_plot needs: the extension and gnuplot.
bool check_plot(const std::string &path, std::string *error);

// Accepted, held and rejected connections per simulated minute, one panel
// per client, drawn by gnuplot into a .png or .svg file.
bool write_plot(const std::string &path, const sim_options &options, const sim_run &run,
                std::string *error);

// "At most `count` connections in any `window` seconds".
struct sim_target {
    long long count = 0;  // N, 1..sim_max_target_count
    long long window = 0; // T in seconds, 1..sim_max_target_window
};

constexpr long long sim_max_target_count = 100000;
constexpr long long sim_max_target_window = 168 * 3600; // a week

// "N/T", T "K[UNIT]" or a bare UNIT (s, m, h): 30/10m, 100/h, 5/1s.  False
// with *error set (one line) when N or T is not a whole number within the
// bounds above.
bool parse_target(const std::string &text, sim_target *target, std::string *error);

// A window length as the summary and the proposals write it: "10m", "1h",
// "90s".
std::string window_text(long long seconds);

// The second a probe was let through: the second it was evaluated in plus
// its hold; -1 for a rejected one.
long long let_through_second(const sim_probe &p);

// The most connections of `client` let through (at once or after a hold)
// in any `window` consecutive simulated seconds, by let_through_second.
long long most_in_window(const sim_run &run, size_t client, long long window);
// The same for clients 0 to `clients` - 1 at once.
std::vector<long long> most_in_windows(const sim_run &run, size_t clients, long long window);

// How a steady client fares under a set of parameters: arrivals evenly
// spaced at `rate` for a few windows.
struct tune_steady {
    sim_rate rate;
    long long connections = 0;
    long long most = 0;            // the most let through in any window of the target
    long long first_held = -1;     // arrival second of its first held connection; -1 none
    long long first_rejected = -1; // arrival second of its first rejection; -1 none
};

// A set of parameters against a target: the arithmetic's bound and what the
// engine made of the worst bursts and of steady clients.
struct tune_report {
    sim_target target;
    sim_options parameters;   // P, S, B, L, R; no clients
    long long per_sample = 0; // most accepted in one sample: max(1, B x 2^P / 3600); 0: B <= 0
    long long samples = 0;    // most samples a window of T meets: ceil((T - 1) / 2^P) + 1
    long long bound = 0;      // samples x per_sample; -1 none (B <= 0)
    bool holds_bunch = false; // R > 0 and not 0 <= L x 2^P < 3600: the bound may not hold
    long long burst_size = 0; // arrivals of each simulated burst
    long long simulated = 0;  // the most let through in any window of T under the bursts
    std::vector<tune_steady> steady; // at the target's rate, twice it, and per_sample per 2^P
};

// Checks `parameters` against `target` by the arithmetic and by runs of the
// engine (a burst at the last second of a sample and at the first of each
// later one that a window can meet; steady clients).
void assess(const sim_target &target, const sim_options &parameters, tune_report *report);

// Searches P (0 up to the first sample as long as the window) and B for the
// most a steady client keeps per second while no window of T lets more
// than N through, checks each candidate with the engine, and adds the holds
// (S, R, L) that cannot bunch connections.  False with *error set when no
// parameters can (N = 1 with T above a second).
bool propose(const sim_target &target, tune_report *report, std::string *error);

// The report of one target, and one row per target for several.
std::string format_report(const tune_report &report);
std::string format_proposals(const std::vector<tune_report> &reports);

} // namespace varnmap

#endif
