// The run engine: a schedule (simulate_schedule.cpp) run through the core's
// throttle evaluation on a simulated clock, as a discrete-event simulation in
// one thread.
//
// The clock counts ticks; a simulated second has `ticks` of them, and the
// evaluation is handed the simulated second (tick / ticks).  The timeline is
// that of a host calling throttle_simul once a tick, each call ticking once
// when it returns:
// - a probe is evaluated when the clock reaches its arrival tick (second x
//   ticks + subtick), after every hold due at or before that tick has ended;
// - a probe that is rejected or not held shows the tick it was evaluated at,
//   then ticks;
// - a probe held w seconds is due at the first tick at or after its
//   evaluation tick + w x ticks, so at the same subtick w seconds later.
//   When the clock has passed a tick, the holds at that tick's subtick are
//   looked at one by one in evaluation order, and each one that is due ends:
//   it shows the clock as it is then, and ticks.  So a second hold due at
//   the same tick shows the next tick, and a hold looked at while earlier
//   endings have pushed the clock a whole second past it ends then, in its
//   place in that order;
// - every tick at which nothing is due passes with no other effect, so the
//   engine steps from one event straight to the next instead of tick by
//   tick;
// - after the last arrival the clock runs on until every hold has ended.
//
// The cost of a run is that of its events (arrivals and endings), each a few
// operations on ordered sets, whatever the holds' lengths: no thread, signal
// or wait in real time.  Each run evaluates on a table of its own, started
// empty, so a run is reproducible and independent of any other in the
// process; the callouts' tables and clock are not touched.
#include "simulate/simulate.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <queue>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "throttle_eval.h"

namespace varnmap {

namespace {

// A held probe by where it is looked at: its subtick, its release tick, then
// evaluation order (its index in the schedule).
using hold_key = std::tuple<int, long long, size_t>;

class engine {
  public:
    engine(const sim_options &options, sim_run *run)
        : options_(options), run_(run), ticks_(run->ticks),
          slots_(static_cast<size_t>(_throttle_hash_size)),
          tid_(static_cast<int>(syscall(SYS_gettid))) {}

    void drive();

  private:
    void evaluate(size_t index);
    void end_due();
    void look_at(int subtick);
    void end_hold(const hold_key &key);
    void tick();
    void skip_to(long long tick);
    void report();
    void print_line(const sim_probe &p);

    const sim_options &options_;
    sim_run *run_;
    const long long ticks_;
    std::vector<throttle_t> slots_;
    const int tid_;           // shown on the lines: the thread that ran them all
    long long clock_ = 0;     // ticks so far
    long long looked_ = 0;    // the holds of every tick up to this one have been looked at
    std::set<hold_key> held_; // by subtick, release tick, evaluation order
    // The same holds by release tick and evaluation order: the next due first.
    std::set<std::pair<long long, size_t>> by_release_;
    long long reported_ = -1; // the simulated second last reported as progress
};

// The library's own line for a probe, byte for byte.
void engine::print_line(const sim_probe &p) {
    char line[128];
    _throttle_simul_line(line, sizeof(line), tid_, p.line_time, p.line_subtime,
                         p.outcome == sim_outcome::rejected ? -1 : p.wait);
    run_->raw += line;
}

void engine::report() {
    long long second = clock_ / ticks_;
    if (second == reported_ || !options_.progress)
        return;
    reported_ = second;
    options_.progress(second);
}

void engine::tick() {
    clock_++;
    report();
}

// Moves the clock over ticks at which nothing is due, straight to `tick`;
// the holds of the ticks passed over have been looked at with nothing due.
void engine::skip_to(long long tick) {
    looked_ = tick - 1;
    clock_ = tick;
    report();
}

// A hold ends: its line shows the clock now, and it ticks.
void engine::end_hold(const hold_key &key) {
    sim_probe &p = run_->probes[std::get<2>(key)];
    p.line_time = clock_ / ticks_;
    p.line_subtime = static_cast<int>(clock_ % ticks_);
    print_line(p);
    by_release_.erase({std::get<1>(key), std::get<2>(key)});
    held_.erase(key);
    tick();
}

// Looks at the holds of one subtick in evaluation order: each one due by the
// clock as it stands when its turn comes ends.  Those due at the start take
// their turns in order; each ending moves the clock a tick, which may make
// due a hold of this subtick a whole second later, and that one ends in
// this pass if its turn has not gone by.
void engine::look_at(int subtick) {
    using turn_t = std::pair<size_t, long long>; // evaluation order, release tick
    std::priority_queue<turn_t, std::vector<turn_t>, std::greater<turn_t>> turns;
    for (auto it = held_.lower_bound({subtick, 0, 0});
         it != held_.end() && std::get<0>(*it) == subtick && std::get<1>(*it) <= clock_; ++it)
        turns.push({std::get<2>(*it), std::get<1>(*it)});
    while (!turns.empty()) {
        turn_t turn = turns.top();
        turns.pop();
        end_hold({subtick, turn.second, turn.first});
        for (auto it = held_.lower_bound({subtick, clock_, 0});
             it != held_.end() && std::get<0>(*it) == subtick && std::get<1>(*it) == clock_; ++it)
            if (std::get<2>(*it) > turn.first)
                turns.push({std::get<2>(*it), clock_});
    }
}

// Looks at the holds of every tick the clock has passed.  Endings tick, so
// this goes on until the clock stands still; once no hold is due by the
// clock, no look can end one, and the rest are passed over.
void engine::end_due() {
    while (looked_ < clock_) {
        if (by_release_.empty() || by_release_.begin()->first > clock_) {
            looked_ = clock_;
            return;
        }
        looked_++;
        look_at(static_cast<int>(looked_ % ticks_));
    }
}

// Evaluates probe `index` at the clock now: a line and a tick, or a hold.
void engine::evaluate(size_t index) {
    sim_probe &p = run_->probes[index];
    p.eval_time = clock_ / ticks_;
    p.eval_subtime = static_cast<int>(clock_ % ticks_);
    if (p.eval_time != p.second)
        run_->late++;
    throttle_probe_t probe;
    probe.ip = options_.clients[p.client].address.c_str();
    probe.period = options_.period;
    probe.slowdown_threshold = options_.slowdown;
    probe.blocking_threshold = options_.blocking;
    probe.linger = options_.linger;
    probe.rate = options_.rate;
    probe.current_time_sample = 0;
    int wait = _throttle_evaluate_slots(slots_.data(), &probe, p.eval_time);
    p.outcome = wait < 0    ? sim_outcome::rejected
                : wait == 0 ? sim_outcome::accepted
                            : sim_outcome::held;
    p.wait = wait < 0 ? -1 : wait;
    if (p.outcome == sim_outcome::held) {
        long long release = clock_ + static_cast<long long>(wait) * ticks_;
        held_.insert({p.eval_subtime, release, index});
        by_release_.insert({release, index});
        return;
    }
    p.line_time = p.eval_time;
    p.line_subtime = p.eval_subtime;
    print_line(p);
    tick();
}

void engine::drive() {
    report();
    std::vector<sim_probe> &probes = run_->probes;
    for (size_t i = 0; i < probes.size(); i++) {
        long long at = probes[i].second * ticks_ + probes[i].subtick;
        for (end_due(); clock_ < at; end_due()) {
            long long next = at;
            if (!by_release_.empty())
                next = std::min(next, std::max(by_release_.begin()->first, clock_ + 1));
            skip_to(next);
        }
        evaluate(i);
    }
    for (end_due(); !by_release_.empty(); end_due())
        skip_to(std::max(by_release_.begin()->first, clock_ + 1));
}

} // namespace

void run_schedule(const sim_options &options, std::vector<sim_probe> probes, int ticks,
                  sim_run *run) {
    *run = sim_run();
    run->probes = std::move(probes);
    run->ticks = ticks;
    engine(options, run).drive();
}

bool run_simulation(const sim_options &options, sim_run *run, std::string *error) {
    *run = sim_run();
    std::vector<sim_probe> probes;
    if (!make_schedule(options, &probes, error))
        return false;
    int ticks = sim_ticks(options, probes);
    error->clear();
    run_schedule(options, std::move(probes), ticks, run);
    return true;
}

} // namespace varnmap
