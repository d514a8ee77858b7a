// throttle_simul: the throttle evaluation against the simulated clock, for
// choosing P, S, B, L and R before they go into a mapping rule.
//
// A driving program calls it once for each simulated arrival.  With do_probe
// non-zero the call evaluates one connection in the private table of context
// -1 (the table vnthrottle_private uses without a C parameter), holds or
// rejects it and prints the outcome on standard output; with do_probe 0 it
// only counts an arrival.  Either way the call then moves the simulated clock
// one tick.  A held probe waits (in _throttle_sleep) until other calls have
// moved the clock to its release point, so a driver that lets probes be held
// must call from more than one thread.
//
// Locks: the table's own mutex covers the evaluation and is released before
// any wait or output; _throttle_fake_mutex covers each advance of the clock
// and the reading of the (time, subtime) pair that a printed line shows.
// The clock's statics are atomics, so the waits read them whole without it.
//
// The first call switches the whole process to the simulated clock for
// good, the real callouts included, and switches the throttle trace off.
// The process environment is never consulted: a switch that could move a
// production server onto a simulated clock is not offered.
#include <limits.h>
#include <stdio.h>

#include "throttle_callout.h"
#include "varn_core.h"

namespace {

// The simulated clock as one consistent pair.
struct throttle_fake_clock_t {
    int time;    // simulated seconds
    int subtime; // ticks within the current simulated second
};

} // namespace

// Reads time and subtime under the clock's mutex, so a line never pairs the
// time of one tick with the subtime of another.
static throttle_fake_clock_t _throttle_simul_now(void) {
    throttle_fake_clock_t now;
    pthread_mutex_lock(&_throttle_fake_mutex);
    now.time = _throttle_fake_time.load();
    now.subtime = _throttle_fake_subtime.load();
    pthread_mutex_unlock(&_throttle_fake_mutex);
    return now;
}

// One tick: the subtime goes up by one; at `incoming_rate` ticks (or at once
// when the rate is 1 or less) the time goes up by one and the subtime
// returns to 0.  The subtime is stored before the time, so a wait that reads
// the two without the mutex never sees the new second with the old subtime.
// The time stops at INT_MAX rather than wrap.
static void _throttle_simul_tick(void) {
    pthread_mutex_lock(&_throttle_fake_mutex);
    int subtime = _throttle_fake_subtime.load() + 1;
    if (subtime >= _throttle_fake_incoming_rate.load()) {
        _throttle_fake_subtime.store(0);
        int time = _throttle_fake_time.load();
        if (time < INT_MAX)
            _throttle_fake_time.store(time + 1);
    } else {
        _throttle_fake_subtime.store(subtime);
    }
    pthread_mutex_unlock(&_throttle_fake_mutex);
}

// Evaluates one probe and reports it.  A table that cannot be had (memory
// exhausted) is reported as a connection accepted with no wait, which is
// what the callouts do with it: the throttle fails open.
static void _throttle_simul_probe(throttle_probe_t *probe) {
    int wait_time = 0;
    throttle_table_t *table = _throttle_get_table(-1, 0);
    if (table != nullptr) {
        wait_time = _throttle_lookup(table, probe);
        _throttle_release_table(table, 0);
    }
    if (wait_time < 0) {
        throttle_fake_clock_t now = _throttle_simul_now();
        printf("t@%d %d:%d connection REJECTED\t\n", _throttle_tid(), now.time, now.subtime);
        return;
    }
    _throttle_sleep(wait_time);
    throttle_fake_clock_t now = _throttle_simul_now();
    printf("t@%d %d:%d connection ACCEPTED\t wait = %d\n", _throttle_tid(), now.time, now.subtime,
           wait_time);
}

void _throttle_simul(const char *arg, int period, int slowdown_threshold, int blocking_threshold,
                     int linger, int rate, int incoming_rate, int do_probe) {
    _throttle_fake.store(1);
    _throttle_debug_on.store(0);
    _throttle_fake_incoming_rate.store(incoming_rate);
    // A probe without an address has nothing to count; it still ticks.
    if (do_probe != 0 && arg != nullptr) {
        throttle_probe_t probe;
        probe.ip = arg;
        probe.period = period;
        probe.slowdown_threshold = slowdown_threshold;
        probe.blocking_threshold = blocking_threshold;
        probe.linger = linger;
        probe.rate = rate;
        probe.current_time_sample = 0;
        _throttle_simul_probe(&probe);
    }
    _throttle_simul_tick();
}
